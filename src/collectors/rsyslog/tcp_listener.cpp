#include "collectors/rsyslog/line_cutter.hpp"
#include "collectors/rsyslog/listeners.hpp"
#include "runtime/admission.hpp"
#include "runtime/log.hpp"
#include "runtime/task_set.hpp"
#include "runtime/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>
#include <vector>

namespace qf::collectors::rsyslog {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "collectors::rsyslog::servers::tcp";
// Reads in a row without a wait, before the connection yields its thread.
constexpr int kEagerReads = 16;

log::Logger& logger() {
  static log::Logger& l = log::get(kTarget);
  return l;
}

int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t steady_ns(runtime::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Half-open connections (a rebooted device) end after about two minutes of
// silence from the peer's kernel.
void enable_keepalive(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  const int fd = s.native_handle();
  int idle = 60, interval = 10, count = 6;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::string peer_text(const IpAddress& ip, uint16_t port) {
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
}

// Sleeps on the state's clock; false when the stop came first.
runtime::Task<bool> pause(const ListenerState& st, runtime::Clock::duration d) {
  auto sleep = st.clock->sleep_until(st.clock->deadline_after(d));
  co_return co_await runtime::until_stopped(st.stop.token(), std::move(sleep));
}

// Keeps what the connection's line cutter holds in the books of the cap
// across connections.
void track_held(ListenerState& st, Interruptible& slot, const LineCutter& cutter) {
  const std::size_t before = slot.partial_bytes.load(std::memory_order_relaxed);
  const std::size_t after = cutter.held();
  if (after == before) return;
  slot.partial_bytes.store(after, std::memory_order_relaxed);
  if (after > before) {
    st.partial_bytes.fetch_add(after - before, std::memory_order_relaxed);
    st.enforce_partial_cap();
  } else {
    st.partial_bytes.fetch_sub(before - after, std::memory_order_relaxed);
  }
}

// Progress is an event: bytes that bring none (an unfinished line, lines
// with no content) start or continue the stretch the stale check ages.
void track_progress(ListenerState& st, Interruptible& slot, const LineCutter& cutter, bool got_event) {
  const int64_t now = steady_ns(st.clock->now());
  if (got_event) {
    slot.last_event.store(now, std::memory_order_relaxed);
    slot.partial_since.store(cutter.in_line() ? now : 0, std::memory_order_relaxed);
  } else if (slot.partial_since.load(std::memory_order_relaxed) == 0) {
    slot.partial_since.store(now, std::memory_order_relaxed);
  }
  track_held(st, slot, cutter);
}

// Waits until the agent holds less read and not yet stored than its bound;
// false when the listener stops or the connection is closed meanwhile. The
// wait is the agent's, not the sender's: it ages neither the connection's
// idle time nor its unfinished line.
runtime::Task<bool> wait_admission(ListenerState& st, Interruptible& slot) {
  const int64_t since = slot.partial_since.exchange(0, std::memory_order_relaxed);
  slot.held_back.store(true, std::memory_order_relaxed);
  struct Done {
    ListenerState& st;
    Interruptible& slot;
    int64_t since;
    ~Done() {
      const int64_t now = steady_ns(st.clock->now());
      slot.last_active.store(now, std::memory_order_relaxed);
      if (since != 0) slot.partial_since.store(now, std::memory_order_relaxed);
      slot.held_back.store(false, std::memory_order_relaxed);
    }
  } done{st, slot, since};
  for (;;) {
    // In slices, so that a close of this connection is not kept waiting.
    auto wait = st.admission->wait_room(st.stop.token());
    auto room = co_await runtime::timeout(*st.clock, std::chrono::seconds(1), std::move(wait));
    if (room) co_return *room;
    if (st.stop.stop_requested() || slot.partial_closed.load() || slot.idle_closed.load() || slot.evicted.load())
      co_return false;
  }
}

runtime::Task<void> tcp_connection(std::shared_ptr<ListenerState> st, std::shared_ptr<tcp::socket> sock,
                                   IpAddress peer, uint16_t port) {
  auto& log = logger();
  const auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Interruptible>();
  slot->is_connection = true;
  std::weak_ptr<tcp::socket> weak = sock;
  slot->cancel = [ex, weak] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        boost::system::error_code ec;
        s->cancel(ec);
      }
    });
  };
  slot->peer = peer_text(peer, port);
  slot->accepted_at.store(steady_ns(st->clock->now()), std::memory_order_relaxed);
  const bool watch_idle = st->limits.idle_timeout.count() > 0;
  if (watch_idle) slot->last_active.store(steady_ns(st->clock->now()), std::memory_order_relaxed);

  std::vector<types::LogEventPtr> batch;
  std::size_t in_send = 0;
  // Whatever ends the task (the peer, a stop, an abort at the deadline),
  // its slot goes, and the lines it had cut but not handed on are counted.
  struct Leave {
    ListenerState* st;
    uint64_t id;
    std::vector<types::LogEventPtr>* batch;
    std::size_t* in_send;
    std::shared_ptr<tcp::socket> sock;
    Interruptible* slot;
    ~Leave() {
      st->partial_bytes.fetch_sub(slot->partial_bytes.load(), std::memory_order_relaxed);
      if (slot->evicted.load()) st->evicting.fetch_sub(1);
      st->interrupts.remove(id);
      const std::size_t lost = batch->size() + *in_send;
      if (lost) st->counters.lost_at_stop.fetch_add(lost, std::memory_order_relaxed);
      boost::system::error_code ec;
      sock->close(ec);
      st->open_connections.fetch_sub(1, std::memory_order_relaxed);
    }
  } leave{st.get(), st->interrupts.add(slot), &batch, &in_send, sock, slot.get()};

  SenderRoute route = st->route_for(peer);
  const std::string peer_addr = peer_text(peer, port);
  HostRecord host;
  bool joined = st->gate->lookup(route.ip_text) == JoinGate::Known::joined;
  LineCutter cutter(st->limits.max_line_bytes);
  std::string scratch;
  std::size_t overlong_seen = 0;
  RateReport no_channel;
  const auto interval = st->limits.report_interval;
  const bool debug = log.enabled(log::Level::debug);
  batch.reserve(256);
  boost::system::error_code nb;
  sock->non_blocking(true, nb);
  int eager_reads = 0;
  runtime::AdmissionBatch admitted(st->admission);

  for (;;) {
    if (st->stop.stop_requested() || slot->partial_closed.load() || slot->idle_closed.load() || slot->evicted.load())
      break;
    // The agent holds as much read and not yet stored as it may: the
    // sender waits in the socket (TCP slows it) until some is handed on.
    if (st->admission && st->admission->over()) {
      eager_reads = 0;
      if (!co_await wait_admission(*st, *slot)) break;
      continue;
    }
    auto room = cutter.writable();
    // While bytes keep coming, read them at once: a trip through the reactor
    // per read costs more than cutting the lines it brings. Every so often
    // the connection waits its turn, so it cannot hold its thread.
    boost::system::error_code ec;
    std::size_t n = 0;
    if (eager_reads < kEagerReads) {
      n = sock->read_some(asio::buffer(room.data(), room.size()), ec);
      ++eager_reads;
    } else {
      ec = asio::error::would_block;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      eager_reads = 0;
      // A connection that waits gives back what a long line or a busy
      // stretch grew: thousands of idle ones must not hold it.
      if (cutter.shrink()) {
        track_held(*st, *slot, cutter);
        room = cutter.writable();
      }
      std::tie(ec, n) = co_await sock->async_read_some(asio::buffer(room.data(), room.size()),
                                                       asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
      if (ec == asio::error::eof) {
        log.debug("TCP connection closed: {}", peer_addr);
      } else if (ec == asio::error::interrupted) {
        continue;
      } else if (ec == asio::error::operation_aborted) {
        if (slot->partial_closed.load() || slot->evicted.load()) {
          // Logged by whoever closed it.
        } else if (slot->idle_closed.load())
          log.info("TCP connection from {} closed after {} s without data", peer_addr,
                   st->limits.idle_timeout.count());
      } else {
        log.error("TCP read error from {}: {}", peer_addr, ec.message());
      }
      break;
    }
    if (watch_idle) slot->last_active.store(steady_ns(st->clock->now()), std::memory_order_relaxed);
    if (route.generation != st->routing.generation()) {
      // The sources changed while connected: this read's lines go where
      // the new ones say.
      route = st->route_for(peer);
      host = HostRecord{};
    }
    const auto& h = host.get(route, *st->identity);
    bool got_event = false;
    std::optional<LineBatch> lines;  // made at the read's first line
    cutter.commit(n, [&](std::string_view raw) {
      const auto text = line_text(raw, scratch);
      if (text.empty()) return;
      got_event = true;
      if (!lines) lines.emplace(route, *h, now_millis());
      if (auto ev = lines->event(text, admitted)) batch.push_back(std::move(ev));
    });
    // Counted from here until each event is delivered, stored or dropped.
    admitted.seal();
    track_progress(*st, *slot, cutter, got_event);
    if (cutter.overlong() != overlong_seen) {
      if (overlong_seen == 0)
        log.warn("TCP line from {} longer than {} bytes: cut at the limit, the rest of the line dropped", peer_addr,
                 st->limits.max_line_bytes);
      st->counters.overlong.fetch_add(cutter.overlong() - overlong_seen, std::memory_order_relaxed);
      overlong_seen = cutter.overlong();
    }
    if (batch.empty()) continue;

    // The sender joins once per connection; reading waits meanwhile, so the
    // wait reaches the sender through TCP.
    if (!joined) {
      JoinVerdict v;
      for (;;) {
        v = co_await st->gate->join(route.ip_text, st->tickets, st->stop.token());
        if (v != JoinVerdict::busy) break;
        if (!co_await pause(*st, 100ms)) {
          v = JoinVerdict::stopped;
          break;
        }
      }
      if (v == JoinVerdict::stopped) break;
      if (v == JoinVerdict::refused) {
        st->counters.dropped_join.fetch_add(batch.size(), std::memory_order_relaxed);
        uint64_t count = 0;
        if (st->join_reports.hit(route.ip_text, st->clock->now(), interval, count, batch.size()))
          log.warn("Device join failed for {}, skipping event ({} lines skipped)", route.ip_text, count);
        batch.clear();
        continue;
      }
      joined = true;
    }
    while (!st->may_send_now()) {
      if (!co_await pause(*st, 1s)) break;
    }
    if (!route.sender) {
      st->counters.dropped_no_channel.fetch_add(batch.size(), std::memory_order_relaxed);
      uint64_t count = 0;
      if (no_channel.hit(st->clock->now(), interval, count, batch.size()))
        log.warn("TCP publish event to source identifier: {} not found ({} lines from {} dropped)",
                 route.settings->identifier, count, route.ip_text);
      batch.clear();
      continue;
    }
    if (debug)
      for (std::size_t i = 0; i < batch.size(); ++i)
        log.debug("TCP publish event to source identifier: {}", route.settings->identifier);
    // Waits while the channel is full: no accepted line is dropped.
    in_send = batch.size();
    auto send = route.sender->send_batch(std::move(batch));
    batch = {};
    const std::size_t sent = co_await std::move(send);
    st->counters.lines.fetch_add(sent, std::memory_order_relaxed);
    if (sent < in_send) {
      log.warn("TCP source channel {} is closed: {} lines dropped", route.settings->identifier, in_send - sent);
      in_send = 0;
      break;
    }
    in_send = 0;
    batch.reserve(256);
  }
}

runtime::Task<void> idle_watch(std::shared_ptr<ListenerState> st) {
  const auto idle = std::chrono::duration_cast<runtime::Clock::duration>(st->limits.idle_timeout);
  const auto age = std::chrono::duration_cast<runtime::Clock::duration>(st->limits.partial_line_age);
  auto shortest = idle.count() > 0 ? idle : age;
  if (age.count() > 0) shortest = std::min(shortest, age);
  const auto period = std::clamp<runtime::Clock::duration>(shortest / 4, 10ms, 1s);
  while (co_await pause(*st, period)) {
    st->close_stale_partials();
    if (idle.count() <= 0) continue;
    const int64_t now = steady_ns(st->clock->now());
    const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count();
    st->interrupts.for_each([&](Interruptible& item) {
      if (!item.is_connection || item.held_back.load(std::memory_order_relaxed)) return;
      if (item.idle_closed.load()) {
        item.cancel();  // still here: its cancel may have come before it waited
        return;
      }
      if (now - item.last_active.load(std::memory_order_relaxed) >= limit) {
        item.idle_closed.store(true);
        item.cancel();
      }
    });
  }
}

// Gives up the spare descriptor, accepts and closes what waits in the
// backlog, takes the spare again. Returns the connections closed.
std::size_t shed_backlog(int listen_fd, int& spare) {
  std::size_t shed = 0;
  if (spare >= 0) ::close(spare);
  spare = -1;
  for (int i = 0; i < 1024; ++i) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
    ++shed;
  }
  spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return shed;
}

}  // namespace

runtime::Task<void> run_tcp_listener(std::shared_ptr<ListenerState> st, std::shared_ptr<tcp::acceptor> acceptor,
                                     std::string addr_text, std::shared_ptr<ListenerState::Retire> retire) {
  auto& log = logger();
  const auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Interruptible>();
  std::weak_ptr<tcp::acceptor> weak = acceptor;
  slot->cancel = [ex, weak] {
    asio::post(ex, [weak] {
      if (auto a = weak.lock()) {
        boost::system::error_code ec;
        a->cancel(ec);
      }
    });
  };
  struct Leave {
    ListenerState* st;
    uint64_t id;
    std::shared_ptr<tcp::acceptor> acceptor;
    ~Leave() {
      st->interrupts.remove(id);
      boost::system::error_code ec;
      acceptor->close(ec);
    }
  } leave{st.get(), st->interrupts.add(slot), acceptor};

  log.info("TCP syslog listening on {}", addr_text);
  // Kept open for the moment no descriptor is left.
  struct Spare {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ~Spare() {
      if (fd >= 0) ::close(fd);
    }
  } spare_fd;
  int& spare = spare_fd.fd;

  auto delay = runtime::Clock::duration(50ms);
  RateReport accept_errors;
  const auto interval = st->limits.report_interval;
  auto ending = [&] { return st->stop.stop_requested() || retire->requested.load(); };
  for (;;) {
    if (ending()) break;
    auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ending()) break;
    if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
      // Out of descriptors: the spare one makes room to take each waiting
      // connection and close it at once, so none hangs in the backlog.
      const std::size_t shed = shed_backlog(acceptor->native_handle(), spare);
      uint64_t count = 0;
      if (st->count_refusal(count, shed) && count > 0)
        log.warn("TCP connections refused: no descriptor is free ({} refused since the last report)", count);
      if (shed == 0 && !co_await pause(*st, 10ms)) break;
      continue;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::interrupted) continue;
      // EMFILE and the like last a while: back off instead of spinning.
      uint64_t count = 0;
      if (accept_errors.hit(st->clock->now(), interval, count)) {
        if (count > 1) log.error("TCP accept error: {} ({} errors since the last report)", ec.message(), count);
        else log.error("TCP accept error: {}", ec.message());
      }
      if (!co_await pause(*st, delay)) break;
      delay = std::min<runtime::Clock::duration>(delay * 2, 1s);
      continue;
    }
    delay = 50ms;
    boost::system::error_code pe;
    const auto remote = sock.remote_endpoint(pe);
    if (pe) continue;  // gone already
    std::array<uint8_t, 16> b16{};
    IpAddress peer;
    if (remote.address().is_v4()) {
      const auto b = remote.address().to_v4().to_bytes();
      peer = IpAddress::v4({b[0], b[1], b[2], b[3]});
    } else {
      const auto b = remote.address().to_v6().to_bytes();
      std::copy(b.begin(), b.end(), b16.begin());
      peer = IpAddress::v6(b16);
    }
    const std::size_t open = st->open_connections.load(std::memory_order_relaxed);
    const std::size_t leaving = st->evicting.load();
    if (open >= st->connection_cap + std::min(open, leaving) &&
        !st->make_room(peer_text(peer, remote.port()))) {
      uint64_t count = 0;
      if (st->count_refusal(count))
        log.warn("TCP connection from {} refused: {} connections are open, the limit ({} refused since the last report)",
                 peer.to_string(), st->connection_cap, count);
      sock.close(pe);
      continue;
    }
    enable_keepalive(sock);
    log.debug("TCP accept from {}: {}", peer.to_string(), remote.port());
    st->open_connections.fetch_add(1, std::memory_order_relaxed);
    auto conn = tcp_connection(st, std::make_shared<tcp::socket>(std::move(sock)), peer, remote.port());
    st->tasks->spawn(std::move(conn), kTarget);
  }
  if (retire->requested.load() && !st->stop.stop_requested())
    log.info("TCP syslog listener on {} closed: the server section now names another address", addr_text);
  else
    log.info("TCP syslog listener shutting down");
}

runtime::Task<void> run_idle_watch(std::shared_ptr<ListenerState> st) { return idle_watch(std::move(st)); }

runtime::Task<void> run_tcp_report(std::shared_ptr<ListenerState> st) {
  const auto period = std::chrono::duration_cast<runtime::Clock::duration>(st->limits.report_interval);
  for (;;) {
    const bool go_on = co_await pause(*st, period);
    if (!go_on) break;
    st->report_tcp();
  }
}

}  // namespace qf::collectors::rsyslog
