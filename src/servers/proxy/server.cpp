/*
 * Runs the listening side of the proxy: it decides whether the configuration may be served at all,
 * binds the port, accepts clients and hands each to its own task. start() parses the address,
 * checks the exposure, binds, fills the shared Core and only then spawns the accept loop. The loop
 * holds back before it accepts, by a permit or by a count of open descriptors, so that a crowd of
 * clients waits in the kernel's backlog. stop() ends the tasks first and closes the listener after
 * them.
 */
#include "servers/proxy/server.hpp"

#include "net/ip_address.hpp"
#include "net/listen_socket.hpp"
#include "runtime/log.hpp"
#include "runtime/open_files.hpp"
#include "runtime/rate_report.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task_set.hpp"
#include "servers/proxy/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>

namespace qf::servers::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get(kProxyTarget);
  return l;
}

bool loopback_address(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6().is_loopback();
}

Result<tcp::endpoint> parse_socket_address(std::string_view text) {
  auto target = net::parse_listen_address(text);
  if (!target) return std::move(target).error();
  boost::system::error_code ec;
  // Must agree with the address family: "::1" without brackets and an IPv4 address inside them are
  // both refused.
  const bool bracketed = !text.empty() && text.front() == '[';
  auto addr = asio::ip::make_address(target->host, ec);
  // A literal only: a name, or an IPv6 address without its brackets, is no
  // socket address.
  if (ec || (addr.is_v6() != bracketed)) return Error(ErrorKind::invalid_input, "invalid socket address syntax");
  return tcp::endpoint(addr, target->port);
}

// SO_REUSEADDR only: with SO_REUSEPORT a second agent would bind the same
// port and silently take part of the clients.
Result<std::shared_ptr<tcp::acceptor>> bind_proxy_listener(const runtime::Executor& ex, const tcp::endpoint& ep) {
  auto acc = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  // Each step runs only if those before it succeeded, so `ec` keeps the first failure for the
  // message.
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep.address().is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(1024, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc->close(ignored);
    return Error(kind_of(ec), ec.message());
  }
  return acc;
}

std::size_t count_open_fds() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  // 0 also stands for a count that failed; accept_loop then reckons with the proxy's own
  // descriptors only.
  if (!d) return 0;
  while (::readdir(d)) ++n;
  ::closedir(d);
  // Ten entries mean seven descriptors.
  return n > 3 ? n - 3 : 0;  // ".", ".." and the directory's own
}

net::IpAddress to_ip(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return net::IpAddress::v4({b[0], b[1], b[2], b[3]});
  }
  const auto b = a.to_v6().to_bytes();
  std::array<uint8_t, 16> b16;
  std::copy(b.begin(), b.end(), b16.begin());
  return net::IpAddress::v6(b16);
}

}  // namespace

// Half a pair is refused on any address, even loopback, as a likely slip in the configuration. A
// full pair may listen anywhere, no pair only on loopback. An address that does not parse is not
// loopback, so without credentials it is refused too.
Result<void> check_proxy_exposure(const config::ProxyServerConfig& c) {
  if (c.username.has_value() != c.password.has_value())
    return Error::format(ErrorKind::invalid_input,
                         "Refusing to start the HTTP CONNECT proxy on {}: `{}` is set without `{}`; set both for "
                         "Basic authentication, or neither",
                         c.addr, c.username ? "username" : "password", c.username ? "password" : "username");
  if (c.username && c.password) return ok();
  auto ep = parse_socket_address(c.addr);
  if (ep && loopback_address(ep->address())) return ok();
  return Error::format(ErrorKind::invalid_input,
                       "Refusing to run an open HTTP CONNECT proxy on {}: set both `username` and `password`, or "
                       "listen on a loopback address (127.0.0.1 or [::1])",
                       c.addr);
}

// Members are built in the order they are declared: `rt` has to stay before `tasks`, which takes
// its executor. `tasks` is last and so is destroyed first, while the core and the acceptor still
// exist.
struct ProxyServer::Impl {
  Impl(config::ProxyServerConfig c, ProxyServices s)
      : rt(s.runtime ? s.runtime : runtime::Runtime::current()), tasks(rt->executor()) {
    core = std::make_shared<Core>();
    core->config = std::move(c);
    core->limits = s.limits;
    core->clock = s.clock ? s.clock : runtime::real_time();
    core->allow_loopback = s.allow_loopback_targets;
    host_addresses = std::move(s.host_addresses);
    core->blocking = &rt->blocking_pool();
    // At least one permit, since with none no lookup could ever start.
    core->lookups = std::make_shared<runtime::Semaphore>(std::max<std::size_t>(s.limits.concurrent_lookups, 1));
    // A maximum of 0 leaves `limiter` null, and accept_loop watches the descriptors instead.
    if (core->config.max_connections > 0)
      core->limiter = std::make_shared<runtime::Semaphore>(static_cast<std::size_t>(core->config.max_connections));
  }

  runtime::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acc);

  runtime::Runtime* rt;
  std::function<std::vector<asio::ip::address>()> host_addresses;
  std::shared_ptr<Core> core;
  std::shared_ptr<tcp::acceptor> acceptor;
  uint16_t port = 0;
  runtime::TaskSet tasks;
};

runtime::Task<void> ProxyServer::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acc) {
  auto& log = logger();
  const auto& limits = core->limits;
  const auto& clock = *core->clock;
  auto backoff = runtime::Clock::duration(limits.accept_backoff_min);
  runtime::RateReport accept_errors, refused;
  const std::size_t fd_limit = runtime::open_files_soft_limit();
  // For example, a soft limit of 1024 at 80 percent pauses accepting at 819 and leaves the rest to
  // other parts of the process.
  const std::size_t fd_pause = fd_limit * limits.fd_pause_percent / 100;
  std::size_t others = count_open_fds();  // descriptors the rest of the agent holds
  auto others_at = clock.now();
  // Joins a count that may be old with a live one: `others` is a snapshot, `descriptors` is read
  // afresh each time.
  auto fds_in_use = [&] { return others + core->descriptors.load(std::memory_order_relaxed); };

  for (;;) {
    // The permit comes first: beyond the cap, clients wait in the backlog
    // and cost no descriptor.
    runtime::Semaphore::Permit permit;
    // The permit belongs to one turn of the loop. It moves into the connection's task at the end,
    // and a turn that gives up earlier drops it.
    if (core->limiter) {
      permit = co_await core->limiter->acquire();
    } else if (fd_limit > 0) {
      for (;;) {
        // Reading the descriptor directory costs system calls, so it is done at most once a second
        // and not for each client.
        if (clock.now() - others_at >= 1s) {
          const std::size_t total = count_open_fds();
          const std::size_t own = core->descriptors.load(std::memory_order_relaxed) + 1;  // and the listener
          // With 300 open and 200 of the proxy's own plus the listener, others hold 99. The test
          // keeps the unsigned difference from wrapping when the total is smaller, as after a
          // failed count.
          others = total > own ? total - own : 0;
          others_at = clock.now();
        }
        if (fds_in_use() < fd_pause) break;
        // Nothing signals a closed descriptor here, so look again after a short sleep.
        co_await clock.sleep_until(clock.deadline_after(10ms));
      }
    }
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    // Ends the loop when the wait was cancelled or the listener closed; other errors are retried
    // below.
    if (ec == asio::error::operation_aborted || !acc->is_open()) co_return;
    if (ec) {
      // EMFILE and the like last a while: back off instead of spinning.
      uint64_t count = 0;
      if (accept_errors.hit(clock.now(), limits.report_interval, count)) {
        if (count > 1) log.warn("Failed to accept connection error={} ({} errors since the last report)", ec.message(), count);
        else log.warn("Failed to accept connection error={}", ec.message());
      }
      co_await clock.sleep_until(clock.deadline_after(backoff));
      // Doubles with each failure in a row up to the maximum; a successful accept sets it back.
      backoff = std::min<runtime::Clock::duration>(backoff * 2, limits.accept_backoff_max);
      others_at = {};  // look again: someone else may hold the descriptors
      continue;
    }
    backoff = limits.accept_backoff_min;
    boost::system::error_code e;
    const auto remote = sock.remote_endpoint(e);
    // The client may be gone already. Its socket closes at the end of this turn, and nothing is
    // counted or logged.
    if (e) continue;
    const net::IpAddress peer = to_ip(remote.address());
    // A value is the reason to refuse this peer. It is asked before `accepted` is raised, so
    // refused clients are not in that number.
    if (auto why = core->admit(peer)) {
      uint64_t count = 0;
      if (refused.hit(clock.now(), limits.report_interval, count))
        log.warn("Connection from {} closed at once: {} ({} closed since the last report)", peer.to_string(), *why,
                 count);
      sock.close(e);
      continue;
    }
    core->accepted.fetch_add(1, std::memory_order_relaxed);
    // From here the task owns the socket and the permit. It runs in `tasks`, which lets stop() end
    // it.
    tasks.spawn(handle_proxy_connection(core, std::move(sock), remote, peer, clock.now(), std::move(permit)), kProxyTarget);
  }
}

ProxyServer::ProxyServer(config::ProxyServerConfig config, ProxyServices services)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(services))) {}

// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
ProxyServer::~ProxyServer() = default;

// 0 until start() has bound the listener.
uint16_t ProxyServer::port() const { return impl_->port; }

// The counters are read one after another while connections go on, so they need not fit the same
// instant.
ProxyStats ProxyServer::stats() const {
  ProxyStats s;
  s.open_connections = impl_->core->open.load();
  s.accepted = impl_->core->accepted.load();
  s.refused_targets = impl_->core->refused_targets.load();
  return s;
}

runtime::Task<Result<void>> ProxyServer::start() {
  auto& log = logger();
  const auto& c = impl_->core->config;
  auto ep = parse_socket_address(c.addr);
  if (!ep) co_return std::move(ep).error().context("Failed to parse proxy server address");
  // Comes before the bind, so a refused configuration never opens its port.
  QF_CO_TRY_VOID(check_proxy_exposure(c));
  auto acc = bind_proxy_listener(impl_->rt->executor(), *ep);
  if (!acc) co_return std::move(acc).error().context("Failed to bind proxy listener");
  impl_->acceptor = *acc;
  boost::system::error_code ec;
  const auto bound = impl_->acceptor->local_endpoint(ec);
  // Taken from the socket, not from the configuration: with port 0 the system picks one, and this
  // is where it becomes known.
  impl_->port = bound.port();
  // The core has to be complete before accept_loop is spawned below, as connection tasks share it.
  impl_->core->listen = bound;
  impl_->core->own_addresses = impl_->host_addresses
                                    ? std::make_shared<HostAddresses>(impl_->host_addresses, false)
                                    : std::make_shared<HostAddresses>();

  log.info("HTTP CONNECT proxy listening on {}",
           bound.address().is_v6() ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                                   : fmt::format("{}:{}", bound.address().to_string(), bound.port()));
  if (c.username && c.password) log.info("Proxy authentication enabled for user: {}", *c.username);
  if (c.max_connections == 0) log.info("Max connections: unlimited");
  else log.info("Max connections: {}", c.max_connections);
  // Heads may take twice the buffer size. Comparing with half the maximum avoids a doubling that
  // could overflow, and the message guards its own doubling in the same way.
  if (c.buffer_size > impl_->core->limits.max_head_bytes / 2)
    log.warn("Proxy buffer_size {} allows request heads of {} bytes; heads are cut at {} bytes", c.buffer_size,
             c.buffer_size > UINT64_MAX / 2 ? UINT64_MAX : c.buffer_size * 2, impl_->core->limits.max_head_bytes);
  impl_->tasks.spawn(impl_->accept_loop(impl_->acceptor), kProxyTarget);
  co_return ok();
}

runtime::Task<void> ProxyServer::stop() {
  // Aborting the tasks cancels every wait; the sockets close with their
  // frames.
  co_await impl_->tasks.stop();
  // The accept loop has ended by now, so nothing waits on the acceptor. A second stop() finds it
  // null and does not log again.
  if (impl_->acceptor) {
    boost::system::error_code ec;
    impl_->acceptor->close(ec);
    impl_->acceptor.reset();
    logger().info("Proxy server stopped");
  }
}

// A failure is logged here and comes back as a null pointer, not as an error, so the caller must
// test for null.
runtime::Task<std::unique_ptr<ProxyServer>> start_proxy_server(const config::ProxyServerConfig& section,
                                                             ProxyServices services) {
  logger().info("Starting HTTP CONNECT proxy on {}", section.addr);
  auto server = std::make_unique<ProxyServer>(section, std::move(services));
  auto started = co_await server->start();
  if (!started) {
    logger().error("HTTP CONNECT proxy not started: {}", started.error().full());
    co_return nullptr;
  }
  co_return server;
}

}  // namespace qf::servers::proxy
