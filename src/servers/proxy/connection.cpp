/*
 * Carries one accepted proxy client from its request head to the end of its tunnel. The head is
 * read under the authentication limit, parsed and checked for credentials; then the target is
 * resolved, screened address by address and connected, and the bytes are relayed both ways. The
 * shared Core keeps, under one mutex, the count of connections per address still sending a head,
 * the failed logins that lock an address out, and the throttled error reports. Core::admit must
 * have let the peer in before the task starts, because the task gives that place back.
 */
#include "servers/proxy/connection.hpp"

#include "net/listen_socket.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/timeout.hpp"
#include "servers/proxy/head.hpp"
#include "servers/proxy/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/core.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <climits>

namespace qf::servers::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kConnectAnswer = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::size_t kHeadRead = 1024;

log::Logger& logger() {
  static log::Logger& l = log::get(kProxyTarget);
  return l;
}

// Seconds from a u64 setting, saturating far below the clock's range.
runtime::Clock::duration seconds(uint64_t s) {
  // 3,153,600,000 s, which as nanoseconds is about a third of what a signed 64-bit count holds
  // (9.2e18), so adding it to a current time does not overflow.
  constexpr uint64_t max_s = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(s, max_s));
}

std::string endpoint_text(const tcp::endpoint& ep) {
  return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                              : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Error io_error(std::string_view what, const boost::system::error_code& ec) {
  return Error(kind_of(ec), ec.message()).context(std::string(what));
}

// The far end dropping the connection is everyday traffic, so the callers log these codes as a
// warning or as info, not as errors. End of file and a cancelled operation are not among them.
bool peer_gone(const boost::system::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe;
}

void tune(tcp::socket& s, const config::ProxyServerConfig& c) {
  boost::system::error_code ec;
  if (c.nodelay) s.set_option(tcp::no_delay(true), ec);
  if (c.keepalive_sec == 0) return;
  // A vanished peer ends the tunnel (and frees its permit) even with no
  // idle limit.
  s.set_option(asio::socket_base::keep_alive(true), ec);
  // With keepalive_sec 60 the first probe goes out after 60 s of silence and further ones every 60
  // s; 100000 is cut to 32767, and clamping before the cast also keeps a huge u64 from turning
  // negative.
  const int secs = static_cast<int>(std::min<uint64_t>(c.keepalive_sec, 32767));  // the kernel's maximum
  (void)::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  (void)::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

struct Head {
  HeadBuffer buf;
  explicit Head(std::size_t limit, std::size_t cap) : buf(limit, cap) {}
};

// One read into the head; none while the head is incomplete.
std::optional<Result<void>> take(Head& h, std::size_t n) {
  switch (h.buf.commit(n)) {
    case HeadBuffer::State::complete:
      return Result<void>(ok());
    case HeadBuffer::State::too_large:
      return Result<void>(Error(ErrorKind::invalid_input, "Request headers too large"));
    case HeadBuffer::State::more:
      return std::nullopt;
  }
  return std::nullopt;
}

// Each prepare is matched by a commit, with 0 when the read failed, so no unread bytes count as
// head. The pending read writes into `h`, which must therefore stay alive until this task has
// ended; the caller holds it in its own frame.
runtime::Task<Result<void>> read_head(tcp::socket& s, Head& h) {
  for (;;) {
    char* p = h.buf.prepare(kHeadRead);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(p, kHeadRead), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      (void)h.buf.commit(0);
      co_return Error(ErrorKind::closed, "Client disconnected during header reading");
    }
    if (ec) {
      (void)h.buf.commit(0);
      co_return io_error("Failed to read from client", ec);
    }
    if (auto done = take(h, n)) co_return std::move(*done);
  }
}

// Without a limit to wait: only what is there already.
Result<void> read_head_now(tcp::socket& s, Head& h) {
  boost::system::error_code ec;
  // A synchronous read_some on a non-blocking socket returns would_block instead of holding up the
  // executor's thread. The mode stays on afterwards, which asynchronous operations tolerate.
  s.non_blocking(true, ec);
  for (;;) {
    char* p = h.buf.prepare(kHeadRead);
    const std::size_t n = s.read_some(asio::buffer(p, kHeadRead), ec);
    // A head that has arrived only in part counts as late too. The text has to match the one of
    // the timed path, as handle_proxy_connection compares it to leave a timeout unwrapped.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      (void)h.buf.commit(0);
      return Error(ErrorKind::timed_out, "Authentication timeout");
    }
    if (ec == asio::error::eof) {
      (void)h.buf.commit(0);
      return Error(ErrorKind::closed, "Client disconnected during header reading");
    }
    if (ec) {
      (void)h.buf.commit(0);
      return io_error("Failed to read from client", ec);
    }
    if (auto done = take(h, n)) return std::move(*done);
  }
}

runtime::Task<boost::system::error_code> connect_one(tcp::socket& s, tcp::endpoint ep) {
  auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

using Lookup = Result<std::vector<asio::ip::address>>;

// The name is looked up on the blocking pool, a few at once; the caller may
// give up at its deadline and the lookup ends on its own.
runtime::Task<void> lookup_task(asio::thread_pool* pool, std::string host, runtime::Semaphore::Permit permit,
                                runtime::OneshotSender<Lookup> tx) {
  auto lookup = [host] { return net::resolve_listen_host(host); };
  Lookup r = co_await runtime::spawn_blocking(*pool, lookup);
  // The permit travelled here with the lookup, so one whose caller gave up still holds its slot
  // while it occupies a pool thread. It is freed before the answer goes out, so the slot is open
  // again by the time the caller runs on.
  permit.reset();
  tx.send(std::move(r));
}

// One point in time shared by all steps of a connect: with a limit of 10 s, a lookup of 4 s leaves
// 6 s for all addresses together.
struct Deadline {
  const runtime::TimeSource* clock;
  std::optional<runtime::Clock::time_point> at;  // none: no limit
  runtime::Clock::duration left() const {
    // A quarter of the maximum stands for no limit, leaving room to add it to the current time
    // without overflow.
    if (!at) return runtime::Clock::duration::max() / 4;
    const auto now = clock->now();
    return *at > now ? *at - now : runtime::Clock::duration(0);
  }
};

// Finds the addresses of `hostport`, filters out those the proxy may not reach, and tries the rest
// in order until one connects. Expects a numeric port after the last colon, in the form handed on
// from parse_proxy_target; std::stoul throws on anything else.
runtime::Task<Result<tcp::socket>> connect_target(const std::shared_ptr<ProxyServer::Core>& core,
                                                  const std::string& hostport, Deadline deadline) {
  // The last colon, since an IPv6 host has its own: "[2001:db8::1]:443" splits into
  // "[2001:db8::1]" and 443, and the brackets go before make_address sees it.
  const std::size_t colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon);
  const uint16_t port = static_cast<uint16_t>(std::stoul(hostport.substr(colon + 1)));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const Error timed_out(ErrorKind::timed_out, "Connection timeout");

  std::vector<asio::ip::address> addrs;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    addrs.push_back(literal);
  } else {
    auto permit = co_await runtime::timeout(*core->clock, deadline.left(), core->lookups->acquire());
    if (!permit) co_return timed_out;
    auto [tx, rx] = runtime::oneshot<Lookup>();
    auto ex = co_await asio::this_coro::executor;
    runtime::spawn(ex, lookup_task(core->blocking, host, std::move(*permit), std::move(tx)), kProxyTarget);
    // Three layers to unwrap: none from the timeout, none from a sender gone without an answer,
    // then the lookup's own result. On a timeout only the receiver is dropped; lookup_task runs on
    // and its late answer goes nowhere.
    auto got = co_await runtime::timeout(*core->clock, deadline.left(), rx.recv());
    if (!got) co_return timed_out;
    if (!*got) co_return Error(ErrorKind::internal, "lookup ended without an answer");
    if (!**got)
      co_return std::move(**got).error().context(fmt::format("Failed to connect to {}", log_text(hostport)));
    addrs = std::move(***got);
  }

  // Every address is checked, and only one that passed is connected: no
  // second lookup that a rebinding name could answer differently.
  std::vector<tcp::endpoint> allowed;
  std::string refusal;
  for (const auto& a : addrs) {
    std::optional<std::string_view> why = refused_target(a, core->allow_loopback);
    if (!why) why = core->own_service(a, port);
    if (why) {
      // Only the first refused address is named; the error is used only if none passes, so a name
      // with one allowed and one refused address can still connect.
      if (refusal.empty()) refusal = fmt::format("{} is {}", a.to_string(), *why);
      continue;
    }
    allowed.emplace_back(a, port);
  }
  if (allowed.empty()) {
    core->refused_targets.fetch_add(1, std::memory_order_relaxed);
    co_return Error::format(ErrorKind::invalid_input, "Target address not allowed: {}", refusal);
  }

  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& ep : allowed) {
    tcp::socket s(ex);
    auto r = co_await runtime::timeout(*core->clock, deadline.left(), connect_one(s, ep));
    // A connect cut by the limit may come back as its cancelled value.
    if (!r || (*r == asio::error::operation_aborted && deadline.left() == runtime::Clock::duration(0)))
      co_return timed_out;
    if (!*r) co_return std::move(s);
    last = *r;
  }
  co_return io_error(fmt::format("Failed to connect to {}", log_text(hostport)), last);
}

// The kind a failure is counted under: its outer line and the start of its
// cause (client bytes stay out).
std::string kind_of_failure(const Error& e) {
  std::string k = e.message();
  const std::string& root = e.root_cause();
  k += '/';
  k += root.substr(0, root.find(':'));
  return k;
}

}  // namespace

// Checks the lockout first, then takes a place in the head stage under the same lock, so two
// connections accepted at once cannot both take the last one. After admission, leave_head_stage
// must be called exactly once. The returned views point at string literals and stay valid.
std::optional<std::string_view> ProxyServer::Core::admit(const net::IpAddress& peer) {
  std::lock_guard lock(mu_);
  if (auto it = failures_.find(peer); it != failures_.end()) {
    const auto now = clock->now();
    if (now - it->second.window_start < limits.lockout_window) {
      if (it->second.count >= limits.lockout_failures) return "locked out after failed authentication";
    }
  }
  std::size_t& n = head_stage_[peer];
  if (n >= limits.head_stage_per_address) return "too many connections of this address are sending their head";
  ++n;
  return std::nullopt;
}

void ProxyServer::Core::leave_head_stage(const net::IpAddress& peer) {
  std::lock_guard lock(mu_);
  auto it = head_stage_.find(peer);
  if (it == head_stage_.end()) return;
  if (--it->second == 0) head_stage_.erase(it);
}

// The window is fixed at its first failure and does not slide: with a window of 60 s, failures at
// 0 s and 50 s both count until 60 s, and one at 61 s starts anew with 1.
void ProxyServer::Core::auth_failed(const net::IpAddress& peer) {
  std::lock_guard lock(mu_);
  const auto now = clock->now();
  auto it = failures_.find(peer);
  if (it == failures_.end()) {
    // A full table forgets the address that was entered first, so failures from many addresses
    // cannot grow it. The max keeps front() off an empty list when lockout_table is 0.
    if (failures_.size() >= std::max<std::size_t>(limits.lockout_table, 1)) {
      failures_.erase(failure_order_.front());
      failure_order_.pop_front();
    }
    failure_order_.push_back(peer);
    it = failures_.emplace(peer, Failures{now, 0, std::prev(failure_order_.end())}).first;
  } else if (now - it->second.window_start >= limits.lockout_window) {
    it->second.window_start = now;
    it->second.count = 0;
  }
  ++it->second.count;
}

bool ProxyServer::Core::report_due(const std::string& kind, uint64_t& count) {
  std::lock_guard lock(mu_);
  if (reports_.size() > 256 && !reports_.count(kind)) reports_.clear();  // kinds are few; bound them anyway
  return reports_[kind].hit(clock->now(), limits.report_interval, count);
}

std::optional<std::string_view> ProxyServer::Core::own_service(const asio::ip::address& a, uint16_t port) const {
  const auto target = comparable_address(a);
  // Loopback is refused (or let through for tests) on its own; only the
  // proxy's own port is always refused there.
  if (target.is_loopback()) return port == listen.port() ? std::optional<std::string_view>("the proxy itself") : std::nullopt;
  if (port == listen.port() && target == comparable_address(listen.address())) return "the proxy itself";
  // The host's other addresses reach its services on every port, as they
  // are now (an address added since the start counts).
  if (own_addresses && own_addresses->contains(target))
    return port == listen.port() ? "the proxy itself" : "this host";
  if (target == comparable_address(listen.address())) return "this host";
  return std::nullopt;
}

runtime::Task<void> handle_proxy_connection(std::shared_ptr<ProxyServer::Core> core, tcp::socket client,
                                            tcp::endpoint client_ep, net::IpAddress peer,
                                            runtime::Clock::time_point accepted_at,
                                            runtime::Semaphore::Permit permit) {
  auto& log = logger();
  const auto& c = core->config;
  const std::string client_addr = endpoint_text(client_ep);
  core->open.fetch_add(1, std::memory_order_relaxed);
  core->descriptors.fetch_add(1, std::memory_order_relaxed);
  // Whatever ends the task, its counts and its permit go with it.
  struct Leave {
    // A raw pointer is enough: `core` is a parameter of the coroutine and outlives this local. The
    // permit is a member, so it is released after the destructor's body has lowered the counts.
    ProxyServer::Core* core;
    net::IpAddress peer;
    bool in_head = true;
    std::size_t fds = 1;
    runtime::Semaphore::Permit permit;
    ~Leave() {
      if (in_head) core->leave_head_stage(peer);
      core->descriptors.fetch_sub(fds, std::memory_order_relaxed);
      core->open.fetch_sub(1, std::memory_order_relaxed);
    }
  } leave{core.get(), peer, true, 1, std::move(permit)};

  // Failures of a client not yet through the head: counted, and logged once
  // per interval per kind.
  auto report_early = [&](const Error& e) {
    uint64_t count = 0;
    if (!core->report_due(kind_of_failure(e), count)) return;
    if (count > 1) log.error("Connection error client_addr={} error={} ({} like it since the last report)", client_addr, e.full(), count);
    else log.error("Connection error client_addr={} error={}", client_addr, e.full());
  };

  tune(client, c);

  // The head, within the authentication limit counted from the accept.
  const std::size_t limit =
      static_cast<std::size_t>(std::min<uint64_t>(c.buffer_size > UINT64_MAX / 2 ? UINT64_MAX : c.buffer_size * 2,
                                                  core->limits.max_head_bytes));
  // The limit is twice buffer_size, capped by max_head_bytes: 8192 gives 16384 if the cap allows.
  // The check against UINT64_MAX / 2 keeps the doubling from wrapping to a small limit.
  auto head = std::make_unique<Head>(limit, core->limits.max_head_bytes);
  Result<void> got = ok();
  if (c.auth_timeout_sec == 0) {
    got = read_head_now(client, *head);
  } else {
    // Counted from the accept, so time the connection spent waiting before this task ran is part
    // of the limit.
    const auto deadline = runtime::saturating_add(accepted_at, seconds(c.auth_timeout_sec));
    const auto now = core->clock->now();
    const auto left = deadline > now ? deadline - now : runtime::Clock::duration(0);
    auto read = co_await runtime::timeout(*core->clock, left, read_head(client, *head));
    // A read cut by the limit may come back as its cancelled value.
    if (!read || (!*read && core->clock->now() >= deadline))
      got = Error(ErrorKind::timed_out, "Authentication timeout");
    else
      got = std::move(*read);
  }
  std::optional<ProxyRequestHead> request;
  if (got) {
    // Each step runs only if the one before it passed, and only a failed credential check counts
    // towards the lockout; a malformed head does not. Credentials are asked for only when both
    // user name and password are configured.
    if (auto bad = utf8_error(head->buf.head())) {
      got = Error(ErrorKind::invalid_input, *bad).context("Invalid UTF-8 in request");
    } else if (auto parsed = parse_proxy_request_head(head->buf.head()); !parsed) {
      got = std::move(parsed).error();
    } else {
      request = std::move(*parsed);
      if (c.username && c.password) {
        if (auto checked = check_proxy_auth(request->proxy_authorization, *c.username, *c.password); !checked) {
          core->auth_failed(peer);
          got = std::move(checked).error();
        }
      }
    }
  }
  if (!got) {
    Error e = std::move(got).error();
    // Wrapped in place: assigning the wrapped value back would move the
    // error into itself and lose its text.
    if (e.message() != "Authentication timeout") e.context("Authentication failed");
    report_early(e);
    co_return;
  }
  // The flag must drop together with the call: were it still set, Leave would lower the count a
  // second time and free a place that another connection of this address holds.
  core->leave_head_stage(peer);
  leave.in_head = false;

  auto target_text = parse_proxy_target(request->target);
  if (!target_text) {
    report_early(target_text.error());
    co_return;
  }
  const std::string& target = *target_text;
  const bool is_connect = request->method == "CONNECT";
  // A plain request carries its own body only: what follows it may be a
  // request for another host, with the credentials in it again.
  std::optional<RequestBody> body;
  if (!is_connect) {
    auto framed = RequestBody::of(head->buf.head());
    if (!framed) {
      report_early(std::move(framed).error());
      co_return;
    }
    body = std::move(*framed);
  }

  Deadline deadline{core->clock.get(), std::nullopt};
  if (c.connect_timeout_sec > 0)
    deadline.at = runtime::saturating_add(core->clock->now(), seconds(c.connect_timeout_sec));
  auto connected = co_await connect_target(core, target, deadline);
  if (!connected) {
    Error e = std::move(connected).error().context(fmt::format("Failed to connect to target: {}", log_text(target)));
    if (e.root_cause().rfind("Target address not allowed", 0) == 0) report_early(e);
    else log.error("Connection error client_addr={} error={}", client_addr, e.full());
    co_return;
  }
  tcp::socket upstream = std::move(*connected);
  core->descriptors.fetch_add(1, std::memory_order_relaxed);
  // Raised together with the counter, so Leave takes off both sockets; left at 1, the count would
  // creep up by one per tunnel.
  leave.fds = 2;
  tune(upstream, c);

  // The answer only once the target has accepted: a client is never told a
  // tunnel stands that does not.
  if (is_connect) {
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(kConnectAnswer.data(), kConnectAnswer.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      Error e = io_error("Failed to send CONNECT response", ec);
      if (peer_gone(ec)) log.warn("Client disconnected: {} client_addr={}", ec.message(), client_addr);
      else log.error("Connection error client_addr={} error={}", client_addr, e.full());
      co_return;
    }
  }
  log.info("Connection established client_addr={} target={}", client_addr, log_text(target));

  // Every byte after the head goes to the target, CONNECT or not.
  std::string first = is_connect ? std::string() : forward_head(head->buf.head());
  // A view into the head buffer, so it has to be copied into `first` before head.reset() below.
  std::string_view rest = head->buf.rest();
  if (body) {
    auto taken = body->take(rest);
    if (!taken) {
      log.error("Connection error client_addr={} error={}", client_addr,
                std::move(taken).error().context("Data transfer failed").full());
      co_return;
    }
    // Bytes beyond the body's end are dropped here: if 150 came after the head and the body takes
    // 100, the last 50 are not sent.
    rest = rest.substr(0, *taken);
  }
  first += rest;
  head.reset();
  request.reset();
  Error failed;
  bool failed_set = false;
  if (!first.empty()) {
    auto [ec, n] = co_await asio::async_write(upstream, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      failed = io_error("Failed to send initial data to target", ec);
      failed_set = true;
    }
  }
  std::string().swap(first);

  if (!failed_set) {
    RelayOptions options;
    options.clock = core->clock.get();
    options.idle = seconds(c.idle_timeout_sec);
    options.buffer = std::max<std::size_t>(core->limits.relay_buffer, 512);
    options.end_with_target = !is_connect;
    // `body` lives in this frame and the relay is awaited here, so the pointer stays valid. It has
    // already been fed the bytes taken above.
    options.body = body ? &*body : nullptr;
    const RelayOutcome out = co_await relay_data(client, upstream, options);
    // The specific reasons come first, so a body error or an idle timeout is what gets reported
    // even if a socket error is set beside it.
    if (!out.body_error.empty()) {
      failed = Error(ErrorKind::invalid_input, out.body_error);
      failed_set = true;
    } else if (out.idle_timeout) {
      failed = Error(ErrorKind::timed_out, "Idle timeout during data transfer");
      failed_set = true;
    } else if (out.error == asio::error::operation_aborted) {
      // The proxy is stopping: not the tunnel's failure.
    } else if (out.error && peer_gone(out.error)) {
      log.info("Connection closed by peer client_addr={}", client_addr);
    } else if (out.error) {
      failed = Error(kind_of(out.error), out.error.message());
      failed_set = true;
    } else {
      log.info("Data transfer completed successfully bytes_c2s={} bytes_s2c={}", out.c2s, out.s2c);
    }
  }
  if (failed_set) {
    Error e = std::move(failed).context("Data transfer failed");
    log.error("Connection error client_addr={} error={}", client_addr, e.full());
  }
  log.info("Connection closed client_addr={} target={}", client_addr, log_text(target));
}

}  // namespace qf::servers::proxy
