#include "collectors/rsyslog/line_cutter.hpp"
#include "collectors/rsyslog/listeners.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "runtime/task_set.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qf::collectors::rsyslog {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "collectors::rsyslog::servers::udp";
// Datagrams taken per system call, each up to the largest UDP payload.
constexpr std::size_t kSlots = 16;
constexpr std::size_t kSlotBytes = 65536;
// Batches taken in a row before the listener lets the other tasks of its
// thread run.
constexpr int kBatchesPerTurn = 16;

log::Logger& logger() {
  static log::Logger& l = log::get(kTarget);
  return l;
}

// A sender's join in flight, shared with the task that waits for it. Lines
// that arrive meanwhile wait here, in order; the join task hands them on
// under the lock before it marks the join done, so a sender's lines keep
// their order. What they weigh counts against the sender's share and the
// listener's total of held bytes.
struct PendingJoin {
  std::mutex mu;
  bool done = false;
  JoinVerdict verdict = JoinVerdict::stopped;
  std::vector<types::LogEventPtr> held;
  std::size_t bytes = 0;
};

struct UdpSender {
  enum class State : uint8_t { joined, pending, backoff, busy };
  SenderRoute route;
  HostRecord host;
  State state = State::busy;
  runtime::Clock::time_point until{};
  std::shared_ptr<PendingJoin> pending;
  RateReport join_drops, no_channel, held_overflow;
};

runtime::Task<void> udp_join(std::shared_ptr<ListenerState> st, std::shared_ptr<PendingJoin> p, std::string ip,
                             std::optional<types::EventSender> held_for) {
  const types::EventSender* channel = held_for ? &*held_for : nullptr;
  JoinVerdict v = JoinVerdict::stopped;
  struct Done {
    std::shared_ptr<PendingJoin>* p;
    JoinVerdict* v;
    ListenerState* st;
    const types::EventSender* channel;
    ~Done() {
      std::lock_guard lock((*p)->mu);
      if ((*p)->done) return;
      if (*v == JoinVerdict::joined && channel) {
        // Cut off at the stop deadline while the lines before them waited
        // for room: taken in but not handed on, as for a TCP connection.
        st->counters.lost_at_stop.fetch_add((*p)->held.size(), std::memory_order_relaxed);
      } else if (*v == JoinVerdict::joined) {
        st->counters.dropped_no_channel.fetch_add((*p)->held.size(), std::memory_order_relaxed);
      } else {
        st->counters.dropped_join.fetch_add((*p)->held.size(), std::memory_order_relaxed);
        st->counters.udp_dropped_join.fetch_add((*p)->held.size(), std::memory_order_relaxed);
      }
      (*p)->held.clear();
      st->held_bytes.fetch_sub((*p)->bytes, std::memory_order_relaxed);
      (*p)->bytes = 0;
      (*p)->verdict = *v;
      (*p)->done = true;
    }
  } done{&p, &v, st.get(), channel};
  v = co_await st->gate->join(std::move(ip), st->tickets, st->stop.token());
  if (v != JoinVerdict::joined || !channel) co_return;
  // The held lines were taken in already: they wait for room here, in this
  // task, not in the listener (whose socket cannot wait). The sender's new
  // lines are held behind them until none is left, so its order stays.
  // The batch in hand (send_from may empty it when it takes it whole, so
  // its size is kept apart); a cut counts what went and what did not.
  struct Sending {
    std::vector<types::LogEventPtr> batch;
    std::size_t total = 0, next = 0;
    ListenerState* st;
    void settle(std::atomic<uint64_t>& rest) {
      st->counters.lines.fetch_add(next, std::memory_order_relaxed);
      if (next < total) rest.fetch_add(total - next, std::memory_order_relaxed);
      batch.clear();
      total = next = 0;
    }
    ~Sending() { settle(st->counters.lost_at_stop); }
  } sending{{}, 0, 0, st.get()};
  for (;;) {
    {
      std::lock_guard lock(p->mu);
      sending.batch.swap(p->held);
      sending.total = sending.batch.size();
      st->held_bytes.fetch_sub(p->bytes, std::memory_order_relaxed);
      p->bytes = 0;
      // What fits goes in under the lock the listener holds a line by, so the
      // join ends with the last held line in: a later line of the sender goes
      // to the channel itself and finds its place taken by none of these.
      // What does not fit waits below; nothing is dropped here.
      const auto put = sending.total ? channel->try_send_from(sending.batch, sending.next) : runtime::SendStatus::ok;
      if (put != runtime::SendStatus::full) {
        sending.settle(st->counters.dropped_no_channel);  // short only when the channel closed
        p->verdict = v;
        p->done = true;
        co_return;
      }
    }
    (void)co_await channel->send_from(sending.batch, sending.next);
    sending.settle(st->counters.dropped_no_channel);
  }
}

class UdpReceiver {
 public:
  UdpReceiver(std::shared_ptr<ListenerState> st) : st_(std::move(st)), buf_(kSlots * kSlotBytes) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      iov_[i].iov_base = buf_.data() + i * kSlotBytes;
      iov_[i].iov_len = kSlotBytes;
    }
  }

  // Takes what the socket holds, a batch at a time; false on a receive error.
  bool drain(int fd, int& err, bool& more) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      std::memset(&msgs_[i], 0, sizeof msgs_[i]);
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_name = &addrs_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof addrs_[i];
      msgs_[i].msg_hdr.msg_control = control_[i];
      msgs_[i].msg_hdr.msg_controllen = sizeof control_[i];
    }
    const int n = ::recvmmsg(fd, msgs_, kSlots, MSG_DONTWAIT, nullptr);
    more = false;
    if (n < 0) {
      err = errno;
      return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
    }
    const bool allowed = st_->may_send_now();
    for (int i = 0; i < n; ++i) {
      const std::size_t len = std::min<std::size_t>(msgs_[i].msg_len, kSlotBytes);
      if (!allowed) continue;
      auto peer = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&addrs_[i]));
      if (!peer) continue;
      datagram(*peer, std::string_view(static_cast<const char*>(iov_[i].iov_base), len));
    }
    if (!allowed) {
      st_->counters.dropped_join.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      st_->counters.udp_dropped_join.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
    more = static_cast<std::size_t>(n) == kSlots;
    count_kernel_drops(n);
    return true;
  }

 private:
  UdpSender& sender(const IpAddress& peer) {
    if (last_ && last_addr_ == peer) return fresh_route(peer, *last_);
    auto it = senders_.find(peer);
    if (it == senders_.end()) {
      if (senders_.size() >= st_->limits.max_udp_senders) {
        // Spoofed sources must not grow the table without bound: keep only
        // the joins in flight.
        std::erase_if(senders_, [](const auto& e) { return e.second->state != UdpSender::State::pending; });
      }
      auto s = std::make_unique<UdpSender>();
      s->route = st_->route_for(peer);
      it = senders_.emplace(peer, std::move(s)).first;
      settle(*it->second, true);
    }
    last_addr_ = peer;
    last_ = it->second.get();
    return fresh_route(peer, *last_);
  }

  // The sources changed since the sender was last seen: its lines go where
  // the new ones say.
  UdpSender& fresh_route(const IpAddress& peer, UdpSender& s) {
    if (s.route.generation != st_->routing.generation()) {
      s.route = st_->route_for(peer);
      s.host = HostRecord{};
    }
    return s;
  }

  // Works out a sender's state from what the gate knows, starting a join
  // when nobody knows it yet.
  void settle(UdpSender& s, bool fresh) {
    runtime::Clock::time_point until{};
    switch (st_->gate->lookup(s.route.ip_text, &until)) {
      case JoinGate::Known::joined:
        s.state = UdpSender::State::joined;
        return;
      case JoinGate::Known::backoff:
        s.state = UdpSender::State::backoff;
        s.until = until;
        return;
      case JoinGate::Known::unknown:
        break;
    }
    (void)fresh;
    if (st_->gate->pending_count() >= st_->limits.max_pending_joins) {
      s.state = UdpSender::State::busy;
      s.until = st_->clock->deadline_after(1s);
      return;
    }
    s.pending = std::make_shared<PendingJoin>();
    s.state = UdpSender::State::pending;
    std::optional<types::EventSender> channel;
    if (s.route.sender) channel = *s.route.sender;
    st_->tasks->spawn(udp_join(st_, s.pending, s.route.ip_text, std::move(channel)), kTarget);
  }

  void datagram(const IpAddress& peer, std::string_view bytes) {
    UdpSender& s = sender(peer);
    if (s.state == UdpSender::State::pending) {
      std::unique_lock lock(s.pending->mu);
      if (!s.pending->done) {
        hold(s, bytes);
        return;
      }
      const JoinVerdict v = s.pending->verdict;
      lock.unlock();
      s.pending.reset();
      if (v == JoinVerdict::joined) s.state = UdpSender::State::joined;
      else settle(s, false);
    }
    if ((s.state == UdpSender::State::backoff || s.state == UdpSender::State::busy)) {
      if (st_->clock->now() >= s.until) settle(s, false);
      if (s.state == UdpSender::State::pending) {
        std::lock_guard lock(s.pending->mu);
        hold(s, bytes);
        return;
      }
    }
    if (s.state != UdpSender::State::joined) {
      uint64_t lines = 0;
      cut_datagram(bytes, [&](std::string_view) { ++lines; });
      st_->counters.dropped_join.fetch_add(lines, std::memory_order_relaxed);
      st_->counters.udp_dropped_join.fetch_add(lines, std::memory_order_relaxed);
      uint64_t count = 0;
      if (s.state == UdpSender::State::backoff && s.join_drops.hit(st_->clock->now(), st_->limits.report_interval, count, lines))
        logger().warn("Device join failed for {}, skipping event ({} lines skipped)", s.route.ip_text, count);
      return;
    }
    if (!s.route.sender) {
      uint64_t lines = 0;
      cut_datagram(bytes, [&](std::string_view) { ++lines; });
      st_->counters.dropped_no_channel.fetch_add(lines, std::memory_order_relaxed);
      uint64_t count = 0;
      if (s.no_channel.hit(st_->clock->now(), st_->limits.report_interval, count, lines))
        logger().warn("UDP publish event to source identifier: {} not found ({} lines from {} dropped)",
                      s.route.settings->identifier, count, s.route.ip_text);
      return;
    }
    const auto& h = s.host.get(s.route, *st_->identity);
    const types::EventSender& channel = *s.route.sender;
    uint64_t ok = 0, full = 0;
    cut_datagram(bytes, [&](std::string_view raw) {
      const auto text = line_text(raw, scratch_);
      if (text.empty()) return;
      auto ev = make_line_event(s.route, h, text);
      if (!ev) return;
      // A UDP sender cannot be slowed down: a full channel drops, counted.
      if (channel.try_send(std::move(ev)) == runtime::SendStatus::ok) ++ok;
      else ++full;
    });
    if (ok) st_->counters.lines.fetch_add(ok, std::memory_order_relaxed);
    if (full) st_->counters.dropped_full.fetch_add(full, std::memory_order_relaxed);
  }

  // Under the pending join's lock. A line is held while the sender's share
  // and the listener's total of held bytes both have room for it.
  void hold(UdpSender& s, std::string_view bytes) {
    const auto& h = s.host.get(s.route, *st_->identity);
    const std::size_t own_cap = st_->limits.held_bytes_per_sender;
    const std::size_t total_cap = st_->limits.held_bytes_total;
    uint64_t overflow = 0;
    cut_datagram(bytes, [&](std::string_view raw) {
      const auto text = line_text(raw, scratch_);
      if (text.empty()) return;
      auto ev = make_line_event(s.route, h, text);
      if (!ev) return;
      const std::size_t w = types::channel_bytes_of(ev);
      // Listeners add to the total (one, but for a moment while it is
      // replaced), join tasks only take away: a race passes it by a line.
      if (s.pending->bytes + w > own_cap || st_->held_bytes.load(std::memory_order_relaxed) + w > total_cap) {
        ++overflow;
        return;
      }
      s.pending->held.push_back(std::move(ev));
      s.pending->bytes += w;
      st_->held_bytes.fetch_add(w, std::memory_order_relaxed);
    });
    if (overflow) {
      st_->counters.dropped_held.fetch_add(overflow, std::memory_order_relaxed);
      uint64_t count = 0;
      if (s.held_overflow.hit(st_->clock->now(), st_->limits.report_interval, count, overflow))
        logger().warn("UDP sender {} is still joining: {} lines beyond the {} bytes held were dropped",
                      s.route.ip_text, count, std::min(own_cap, total_cap));
    }
  }

  // The socket's own count of datagrams it had no room for (SO_RXQ_OVFL),
  // carried by every datagram queued after a drop; counted by how much it grew.
  void count_kernel_drops(int n) {
    for (int i = n - 1; i >= 0; --i) {
      msghdr& h = msgs_[i].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
        uint32_t total = 0;
        std::memcpy(&total, CMSG_DATA(c), sizeof total);
        if (total > kernel_seen_) {
          st_->counters.dropped_kernel.fetch_add(total - kernel_seen_, std::memory_order_relaxed);
          kernel_seen_ = total;
        }
        return;
      }
    }
  }

  std::shared_ptr<ListenerState> st_;
  std::vector<char> buf_;
  iovec iov_[kSlots];
  mmsghdr msgs_[kSlots];
  sockaddr_storage addrs_[kSlots];
  std::unordered_map<IpAddress, std::unique_ptr<UdpSender>, IpAddressHash> senders_;
  IpAddress last_addr_;
  UdpSender* last_ = nullptr;
  std::string scratch_;
  alignas(cmsghdr) char control_[kSlots][CMSG_SPACE(sizeof(uint32_t))];
  uint32_t kernel_seen_ = 0;
};

}  // namespace

void report_udp_drops(ListenerState& st) {
  std::lock_guard lock(st.udp_reported.mu);
  auto& r = st.udp_reported;
  auto& k = st.counters;
  auto delta = [](const std::atomic<uint64_t>& now, uint64_t& seen) {
    const uint64_t v = now.load(std::memory_order_relaxed);
    const uint64_t d = v - seen;
    seen = v;
    return d;
  };
  auto& log = logger();
  if (const uint64_t d = delta(k.dropped_kernel, r.kernel))
    log.warn("Dropped {} UDP datagrams since the last report: the socket's receive buffer was full", d);
  if (const uint64_t d = delta(k.dropped_full, r.full))
    log.warn("Dropped {} UDP lines since the last report: the source channel was full", d);
  if (const uint64_t d = delta(k.udp_dropped_join, r.join))
    log.warn("Dropped {} UDP lines since the last report: their sender's device join was refused or not allowed", d);
  if (const uint64_t d = delta(k.dropped_held, r.held))
    log.warn("Dropped {} UDP lines since the last report: more than {} bytes held while their sender was joining",
             d, std::min(st.limits.held_bytes_per_sender, st.limits.held_bytes_total));
}

runtime::Task<void> run_udp_report(std::shared_ptr<ListenerState> st) {
  for (;;) {
    auto sleep = st->clock->sleep_until(st->clock->deadline_after(st->limits.report_interval));
    if (!co_await runtime::until_stopped(st->stop.token(), std::move(sleep))) co_return;
    report_udp_drops(*st);
  }
}

runtime::Task<void> run_udp_listener(std::shared_ptr<ListenerState> st, std::shared_ptr<udp::socket> socket,
                                     std::string addr_text, std::shared_ptr<ListenerState::Retire> retire) {
  auto& log = logger();
  const auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<Interruptible>();
  std::weak_ptr<udp::socket> weak = socket;
  slot->cancel = [ex, weak] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        boost::system::error_code ec;
        s->cancel(ec);
      }
    });
  };
  struct Leave {
    ListenerState* st;
    uint64_t id;
    std::shared_ptr<udp::socket> socket;
    ~Leave() {
      st->interrupts.remove(id);
      boost::system::error_code ec;
      socket->close(ec);
    }
  } leave{st.get(), st->interrupts.add(slot), socket};

  log.info("UDP syslog listening on {}", addr_text);
  auto receiver = std::make_unique<UdpReceiver>(st);
  auto delay = runtime::Clock::duration(50ms);
  RateReport errors;
  const int fd = socket->native_handle();
  auto ending = [&] { return st->stop.stop_requested() || retire->requested.load(); };
  for (;;) {
    if (ending()) break;
    auto [ec] = co_await socket->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ending()) break;
    if (ec && ec != asio::error::operation_aborted && ec != asio::error::interrupted) {
      uint64_t count = 0;
      if (errors.hit(st->clock->now(), st->limits.report_interval, count))
        log.error("UDP recv_from error: {} ({} errors since the last report)", ec.message(), count);
      auto sleep = st->clock->sleep_until(st->clock->deadline_after(delay));
      if (!co_await runtime::until_stopped(st->stop.token(), std::move(sleep))) break;
      delay = std::min<runtime::Clock::duration>(delay * 2, 1s);
      continue;
    }
    bool more = true;
    bool failed = false;
    for (int turn = 0; more && !failed; ++turn) {
      int err = 0;
      if (!receiver->drain(fd, err, more)) {
        failed = true;
        uint64_t count = 0;
        if (errors.hit(st->clock->now(), st->limits.report_interval, count))
          log.error("UDP recv_from error: {} ({} errors since the last report)", qf::os_error_text(err), count);
        auto sleep = st->clock->sleep_until(st->clock->deadline_after(delay));
        if (!co_await runtime::until_stopped(st->stop.token(), std::move(sleep))) break;
        delay = std::min<runtime::Clock::duration>(delay * 2, 1s);
      }
      if (more && turn + 1 >= kBatchesPerTurn) {
        if (st->stop.stop_requested()) break;
        co_await asio::post(ex, asio::use_awaitable);
        turn = -1;
      }
    }
    if (!failed) delay = 50ms;
  }
  if (retire->requested.load() && !st->stop.stop_requested())
    log.info("UDP syslog listener on {} closed: the server section now names another address", addr_text);
  else
    log.info("UDP syslog listener shutting down");
}

}  // namespace qf::collectors::rsyslog
