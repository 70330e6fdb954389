// One client connection: CONNECT and the login, then the reader until the
// connection ends; the will goes out unless the client said DISCONNECT.
// Everything runs on the connection's strand. What an idle client costs is
// kept small: the reader waits alone, a writer runs only while there is
// something to send, and the keep-alive is one sleep on the clock.

#include "mqtt/codec.hpp"
#include "runtime/timeout.hpp"
#include "servers/mqtt/core.hpp"
#include "servers/mqtt/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

namespace qf::servers::mqtt {

namespace asio = boost::asio;
namespace mq = qf::mqtt;
using namespace std::chrono_literals;

log::Logger& broker_logger() {
  static log::Logger& l = log::get(kBrokerTarget);
  return l;
}

bool LogLimiter::allow(const std::string& key, uint64_t& suppressed) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  // A flood of distinct keys forgets the old ones instead of growing.
  if (seen_.size() > 4096) {
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (now - it->second.last >= interval_) it = seen_.erase(it);
      else ++it;
    }
    if (seen_.size() > 4096) seen_.clear();
  }
  auto [it, fresh] = seen_.try_emplace(key, Entry{now, 0});
  if (fresh || now - it->second.last >= interval_) {
    suppressed = fresh ? 0 : it->second.held;
    it->second = Entry{now, 0};
    return true;
  }
  ++it->second.held;
  return false;
}

std::vector<std::pair<std::string, uint64_t>> LogLimiter::take_held(std::string_view prefix, bool all) {
  const auto now = clock_->now();
  std::vector<std::pair<std::string, uint64_t>> out;
  std::lock_guard lock(mu_);
  for (auto& [key, e] : seen_) {
    if (e.held == 0 || key.compare(0, prefix.size(), prefix) != 0) continue;
    if (!all && now - e.last < interval_) continue;
    out.emplace_back(key.substr(prefix.size()), e.held);
    e = Entry{now, 0};
  }
  return out;
}

void warn_full_queue(std::string_view client_id, uint64_t dropped) {
  broker_logger().warn(
      "MQTT subscriber {} does not keep up: its queue is full, QoS 0 messages for it dropped ({} since the last report)",
      mq::peer_text(client_id), dropped);
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One write takes at most this many queued bytes (and at least one
// packet), so a subscriber's progress is seen write by write.
constexpr std::size_t kWriteBatch = 64 * 1024;

std::string peer_label(const net::IpAddress& ip, uint16_t port) {
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
}

// Bytes received and not yet decoded. Holds no memory while empty.
class InBuffer {
 public:
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for `n` more bytes after what is held.
  void reserve_tail(std::size_t n) {
    if (cap_ - end_ >= n) return;
    const std::size_t held = size();
    if (begin_ > 0 && cap_ - held >= n) {
      std::memmove(data_.get(), data_.get() + begin_, held);
      begin_ = 0;
      end_ = held;
      return;
    }
    resize(held + n);
  }
  char* tail() { return data_.get() + end_; }
  void produced(std::size_t n) { end_ += n; }
  // While nothing arrives: nothing kept when empty, and only what is held
  // when that is at most `small` bytes.
  void shrink(std::size_t small) {
    const std::size_t held = size();
    if (held == 0) {
      data_.reset();
      cap_ = begin_ = end_ = 0;
    } else if (held <= small && cap_ > held) {
      resize(held);
    }
  }
  // What one large packet needed is not kept once it is through.
  void trim(std::size_t keep) {
    if (cap_ > 2 * keep && size() <= keep) resize(keep);
  }

 private:
  void resize(std::size_t cap) {
    const std::size_t held = size();
    auto fresh = std::make_unique_for_overwrite<char[]>(cap);
    if (held) std::memcpy(fresh.get(), data_.get() + begin_, held);
    data_ = std::move(fresh);
    cap_ = cap;
    begin_ = 0;
    end_ = held;
  }

  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

enum class CloseReason : uint8_t { disconnect, peer_closed, error, keep_alive, kicked };

class Connection final : public Link, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<BrokerCore> core, std::unique_ptr<Stream> stream, net::IpAddress peer, uint16_t port,
             runtime::Executor ex)
      : core_(std::move(core)),
        stream_(std::move(stream)),
        peer_(peer),
        port_(port),
        ex_(std::move(ex)),
        room_timer_(ex_),
        drained_timer_(ex_),
        chunk_(stream_->reads_without_waiting() ? std::max<std::size_t>(core_->limits.read_chunk, 4096) : 16 * 1024) {}

  // Link: called from any thread, run on the connection's strand.
  void wake() override {
    post([](Connection& c) {
      c.wake_flag_ = true;
      c.start_writer();
    });
  }
  void room() override {
    post([](Connection& c) {
      c.room_flag_ = true;
      c.room_timer_.cancel();
    });
  }
  void kick() override {
    post([](Connection& c) { c.end(CloseReason::kicked); });
  }

  runtime::Task<void> run();

 private:
  template <typename F>
  void post(F f) {
    std::weak_ptr<Connection> weak = weak_from_this();
    asio::post(ex_, [weak, f] {
      if (auto c = weak.lock()) f(*c);
    });
  }

  // Ends the connection: the pending read fails, every wait wakes.
  void end(CloseReason why) {
    if (closing_) return;
    closing_ = true;
    close_reason_ = why;
    stream_->close();
    room_timer_.cancel();
    drained_timer_.cancel();
    stop_watch();
  }
  void stop_watch() {
    if (!watching_) return;
    watching_ = false;
    watch_->emit(asio::cancellation_type::terminal);
  }

  log::Logger& logger() { return broker_logger(); }
  bool log_due(const std::string& key, uint64_t& held) { return core_->limiter.allow(key, held); }
  std::string address_key() const { return AddressTable::key_of(peer_).to_string(); }
  // "address:port" for log lines, made when one is written.
  std::string label() const { return peer_label(peer_, port_); }

  // What the incomplete packet at the front of the buffer takes in all,
  // once its fixed header is in; 0 before.
  std::size_t front_packet_size() const;
  // Holds room in the shared budget for a packet of `size` bytes while it
  // arrives (nothing for a small one). False when none came in time.
  runtime::Task<bool> hold_for(std::size_t size);
  void drop_hold();
  // Reads more towards a packet of `size` bytes (0: not known yet). False
  // at the end of the stream, on an error, or when a held packet stalls.
  runtime::Task<bool> fill(std::size_t size);
  // A read cancelled by a wait around it (the connect window), not by the
  // connection's own end, ends the waiting task as a cancellation does.
  void cancelled_from_outside(const boost::system::error_code& ec) const {
    if (ec == asio::error::operation_aborted && !closing_) throw boost::system::system_error(ec);
  }
  runtime::Task<std::optional<mq::Connect>> read_connect(std::string& connect_bytes);
  // The TLS handshake, CONNECT and the login; true once the client is in.
  runtime::Task<bool> open();
  runtime::Task<bool> admit_connect(const mq::Connect& c);
  runtime::Task<void> send_now(const mq::Packet& p);
  void send(const mq::Packet& p);

  runtime::Task<CloseReason> reader();
  // What the reader does next with the bytes it holds.
  enum class Step : uint8_t { read, publish, pause, end };
  // Decodes and handles the packets the buffer holds, up to the first that
  // needs a wait (or the end); no frame of its own while the reader waits.
  Step take_packets(CloseReason& why);
  // Starts the writer unless it runs already; it sends what is queued and
  // ends once nothing is, so an idle connection holds none.
  void start_writer();
  static runtime::Task<void> writer(std::shared_ptr<Connection> self);
  runtime::Task<void> write_queued();
  // Ends the connection once keep-alive × 1.5 passed without a byte.
  static runtime::Task<void> watchdog(std::shared_ptr<Connection> self);
  // Handles a packet at once; false to close. A PUBLISH that finds a
  // subscriber full and reading is left pending, for the reader to wait on
  // before it reads on.
  bool handle(const mq::Packet& p);
  void acknowledge(mq::Qos qos, uint16_t packet_id);
  runtime::Task<bool> finish_publish();
  void report_dropped(const std::string& client_id);
  void report_closed(const std::string& client_id, std::chrono::milliseconds after);
  runtime::Task<void> wait_for_room();
  runtime::Task<void> pause_for_writer();

  std::shared_ptr<BrokerCore> core_;
  std::unique_ptr<Stream> stream_;
  net::IpAddress peer_;
  uint16_t port_;
  runtime::Executor ex_;
  asio::steady_timer room_timer_;
  asio::steady_timer drained_timer_;
  // Ends the keep-alive watch; shared with the watch's completion, which
  // may come after the connection is gone.
  std::shared_ptr<asio::cancellation_signal> watch_;
  const std::size_t chunk_;  // bytes asked for by one read
  bool wake_flag_ = false;   // something was queued since the writer last looked
  bool writing_ = false;     // a writer runs
  bool watching_ = false;    // the keep-alive watch runs
  bool room_flag_ = false;  // room() came since the last check
  bool closing_ = false;
  CloseReason close_reason_ = CloseReason::error;

  InBuffer in_;             // received, not yet decoded
  std::size_t held_ = 0;    // bytes of the shared budget held for the packet arriving
  mq::Decoder decoder_;
  std::string control_;  // acknowledgements waiting for the writer
  runtime::Clock::time_point last_read_{};
  std::chrono::milliseconds keep_alive_limit_{0};

  std::shared_ptr<Message> will_;  // null without a will
  SessionPtr session_;

  // A PUBLISH routed to every subscriber but those full and still reading.
  struct Pending {
    MessagePtr message;
    std::vector<SessionPtr> blocked;
    uint16_t packet_id = 0;
  };
  std::unique_ptr<Pending> pending_;
  // This connection as the router's waiter, set while it runs (reset at
  // its end, so it does not keep itself alive).
  std::shared_ptr<Link> self_;
};

std::size_t Connection::front_packet_size() const {
  const auto v = in_.view();
  if (v.size() < 2) return 0;
  uint32_t length = 0;
  uint8_t size = 0;
  if (mq::read_remaining_length(v.substr(1), length, size) != mq::VarintStatus::ok) return 0;
  return 1 + std::size_t{size} + length;
}

void Connection::drop_hold() {
  if (held_ == 0) return;
  core_->unfinished.give(held_);
  held_ = 0;
}

runtime::Task<bool> Connection::hold_for(std::size_t size) {
  if (size <= core_->limits.unreserved_packet) {
    drop_hold();
    co_return true;
  }
  if (held_ == size) co_return true;
  drop_hold();
  auto& budget = core_->unfinished;
  if (budget.try_take(size)) {
    held_ = size;
    co_return true;
  }
  const auto& clock = *core_->clock;
  const auto wait = core_->limits.unfinished_wait;
  const auto deadline = clock.deadline_after(wait);
  auto self = shared_from_this();
  for (;;) {
    room_flag_ = false;
    budget.wait(self);
    if (budget.try_take(size)) {
      held_ = size;
      co_return true;
    }
    if (closing_) co_return false;
    if (clock.now() >= deadline) break;
    co_await runtime::timeout(clock, deadline - clock.now(), wait_for_room());
  }
  uint64_t held = 0;
  if (log_due("unfinished:" + address_key(), held))
    logger().warn(
        "MQTT client {} closed: no room within {} ms for a packet of {} bytes, the unfinished packets of all clients "
        "hold {} of {} bytes{}",
        label(), wait.count(), size, budget.used(), budget.cap(),
        held ? fmt::format(" ({} more since last report)", held) : std::string());
  co_return false;
}

runtime::Task<bool> Connection::fill(std::size_t size) {
  const std::size_t have = in_.size();
  // A packet holding room in the budget must keep coming.
  const bool held = held_ > 0 && size > have;
  // A large packet is read up to its end and no further, into a buffer of
  // its size (what it holds of the budget); else a chunk, which may hold
  // several packets.
  const std::size_t want = held || (size > have && size - have > chunk_) ? size - have : chunk_;
  const auto& clock = *core_->clock;
  const auto stall = core_->limits.unfinished_wait;
  auto stalled = [&] {
    uint64_t n = 0;
    if (log_due("stalled:" + address_key(), n))
      logger().warn("MQTT client {} closed: {} bytes of a {}-byte packet came, then nothing for {} ms", label(), have,
                    size, stall.count());
  };
  boost::system::error_code ec;
  if (stream_->reads_without_waiting()) {
    for (;;) {
      if (closing_) co_return false;
      in_.reserve_tail(want);
      const std::size_t n = stream_->read_now(in_.tail(), want, ec);
      if (!ec && n > 0) {
        in_.produced(n);
        last_read_ = clock.now();
        co_return true;
      }
      if (ec != asio::error::would_block) co_return false;
      // Nothing yet: while it waits, the connection holds only what waits
      // for the rest of its packet.
      in_.shrink(core_->limits.unreserved_packet);
      if (held) {
        const bool in_time = co_await runtime::timeout(clock, stall, stream_->wait_readable(ec));
        if (closing_) co_return false;
        if (!in_time || ec == asio::error::operation_aborted) {
          stalled();
          co_return false;
        }
      } else {
        co_await stream_->wait_readable(ec);
      }
      cancelled_from_outside(ec);
      if (ec) co_return false;
    }
  }
  in_.reserve_tail(want);
  std::size_t n = 0;
  if (held) {
    auto got = co_await runtime::timeout(clock, stall, stream_->read_some(in_.tail(), want, ec));
    if (closing_) co_return false;
    if (!got || ec == asio::error::operation_aborted) {
      stalled();
      co_return false;
    }
    n = *got;
  } else {
    n = co_await stream_->read_some(in_.tail(), want, ec);
  }
  cancelled_from_outside(ec);
  if (ec || n == 0) co_return false;
  in_.produced(n);
  last_read_ = clock.now();
  co_return true;
}

// The first packet: CONNECT, within the connect window and the small
// limit of a peer not yet known.
runtime::Task<std::optional<mq::Connect>> Connection::read_connect(std::string& connect_bytes) {
  mq::DecoderOptions opts;
  opts.side = mq::Side::broker;
  opts.max_payload_size = static_cast<uint32_t>(
      std::min<std::size_t>({core_->limits.max_connect_packet, core_->settings.max_payload_size, mq::kMaxRemainingLength}));
  mq::Decoder first(opts);
  for (;;) {
    auto d = first.next(in_.view());
    if (d.status == mq::DecodeStatus::packet) {
      if (std::holds_alternative<mq::Connect>(d.packet)) {
        // The decoded views point into the buffer; keep those bytes apart.
        connect_bytes.assign(in_.view().substr(0, d.consumed));
        in_.consume(d.consumed);
        drop_hold();
        auto decoded = first.next(std::string_view(connect_bytes));
        co_return std::get<mq::Connect>(decoded.packet);
      }
      logger().warn("MQTT client {} sent {} before CONNECT; closed", label(), mq::packet_type_name(mq::packet_type(d.packet)));
      co_return std::nullopt;
    }
    if (d.status == mq::DecodeStatus::oversized) {
      logger().warn("MQTT client {} sent a first packet of {} bytes (over {}); closed", label(), d.oversized.remaining_length,
                 opts.max_payload_size);
      co_return std::nullopt;
    }
    if (d.status == mq::DecodeStatus::error) {
      if (d.error.code == mq::DecodeErrorCode::unacceptable_protocol_version ||
          d.error.code == mq::DecodeErrorCode::identifier_rejected) {
        mq::Connack ack;
        ack.return_code = d.error.code == mq::DecodeErrorCode::identifier_rejected
                              ? mq::ConnectReturnCode::identifier_rejected
                              : mq::ConnectReturnCode::unacceptable_protocol_version;
        co_await send_now(ack);
      }
      logger().warn("MQTT client {} refused: {}", label(), d.error.text);
      co_return std::nullopt;
    }
    in_.consume(d.consumed);
    const std::size_t size = front_packet_size();
    if (!co_await hold_for(size)) co_return std::nullopt;
    if (!co_await fill(size)) co_return std::nullopt;
  }
}

runtime::Task<void> Connection::send_now(const mq::Packet& p) {
  std::string out;
  if (!mq::encode(out, p).ok()) co_return;
  boost::system::error_code ec;
  co_await stream_->write(out, ec);
}

void Connection::send(const mq::Packet& p) {
  if (mq::encode(control_, p).ok()) {
    wake_flag_ = true;
    start_writer();
  }
}

runtime::Task<bool> Connection::admit_connect(const mq::Connect& c) {
  std::optional<std::string> username;
  if (c.username) username = std::string(*c.username);
  const auto& auth = core_->settings.auth;
  if (c.username && !stream_->encrypted() && !is_loopback(peer_)) {
    uint64_t held = 0;
    if (log_due("clear:" + peer_.to_string(), held))
      logger().warn("MQTT client {} sends its login without TLS; its password crosses the network in the clear", label());
  }
  const Admission a = admit(auth, peer_, c.username, c.password);
  if (a != Admission::accepted) {
    uint64_t held = 0;
    const bool login = a == Admission::bad_login;
    if (log_due((login ? "login:" : "anon:") + peer_.to_string(), held)) {
      const std::string more = held ? fmt::format(" ({} more since last report)", held) : std::string();
      if (login)
        logger().warn("MQTT login refused for user {} from {}{}", mq::peer_text(*c.username), label(), more);
      else
        logger().warn("MQTT client {} refused: not authorized (anonymous clients are accepted from loopback only){}",
                   label(), more);
    }
    if (login) {
      // A guesser waits for every answer.
      auto wait = core_->clock->sleep_until(core_->clock->deadline_after(core_->limits.login_failure_delay));
      co_await std::move(wait);
    }
    mq::Connack ack;
    ack.return_code = login ? mq::ConnectReturnCode::bad_user_name_or_password : mq::ConnectReturnCode::not_authorized;
    co_await send_now(ack);
    co_return false;
  }

  std::string client_id(c.client_id);
  if (client_id.empty())
    client_id = fmt::format("auto-{}", core_->next_auto_id.fetch_add(1, std::memory_order_relaxed));
  auto r = core_->router.connect(client_id, username, c.clean_session, shared_from_this());
  if (r.status != Router::ConnectStatus::accepted) {
    uint64_t held = 0;
    if (log_due("id:" + client_id, held))
      logger().warn("MQTT client {} refused: client id {} is held by another user{}", label(), mq::peer_text(client_id),
                 held ? fmt::format(" ({} more since last report)", held) : std::string());
    mq::Connack ack;
    ack.return_code = mq::ConnectReturnCode::identifier_rejected;
    co_await send_now(ack);
    co_return false;
  }
  session_ = r.session;
  if (c.will) {
    will_ = std::make_shared<Message>();
    will_->topic = std::string(c.will->topic);
    will_->payload = std::string(c.will->payload);
    will_->qos = c.will->qos;
    will_->retain = c.will->retain;
  }
  if (c.keep_alive) keep_alive_limit_ = std::chrono::milliseconds(uint64_t{c.keep_alive} * 1500);
  if (r.session_present) core_->router.requeue_inflight(session_);
  mq::Connack ack;
  ack.session_present = r.session_present;
  send(ack);
  co_return true;
}

runtime::Task<void> Connection::pause_for_writer() {
  while (!closing_ && control_.size() > core_->limits.max_control_bytes) {
    drained_timer_.expires_after(std::chrono::hours(1));
    co_await drained_timer_.async_wait(kTuple);
  }
}

// Waits until a blocked subscriber (or the budget of unfinished packets)
// may have room. A room() that came since the flag was cleared is not lost.
runtime::Task<void> Connection::wait_for_room() {
  if (room_flag_ || closing_) co_return;
  room_timer_.expires_after(std::chrono::hours(1));
  co_await room_timer_.async_wait(kTuple);
}

void Connection::report_dropped(const std::string& id) {
  uint64_t held = 0;
  if (log_due(std::string(kFullQueueKey) + id, held)) warn_full_queue(id, held + 1);
}

void Connection::report_closed(const std::string& id, std::chrono::milliseconds after) {
  logger().warn("MQTT subscriber {} took no message for {} ms with its queue full; closed so its publishers go on",
                mq::peer_text(id), after.count());
}

// Subscribers still reading but full hold the publisher until they have
// room; one that stops reading meanwhile lets it go.
runtime::Task<bool> Connection::finish_publish() {
  auto self = shared_from_this();
  auto& router = core_->router;
  const auto& clock = *core_->clock;
  Pending p = std::move(*pending_);
  pending_.reset();
  while (!p.blocked.empty() && !closing_) {
    room_flag_ = false;
    auto next = runtime::Clock::time_point::max();
    std::erase_if(p.blocked, [&](const SessionPtr& s) {
      const auto o = router.offer(s, p.message, self);
      switch (o.status) {
        case Router::OfferStatus::placed:
          return true;
        case Router::OfferStatus::dropped:
          report_dropped(Router::client_id(s));
          return true;
        case Router::OfferStatus::closed:
          report_closed(Router::client_id(s), o.closed_after);
          return true;
        case Router::OfferStatus::waiting:
          next = std::min(next, o.stalled_at);
          return false;
      }
      return true;
    });
    if (p.blocked.empty()) break;
    const auto now = clock.now();
    const auto left = next > now ? next - now : runtime::Clock::duration(std::chrono::milliseconds(1));
    co_await runtime::timeout(clock, left, wait_for_room());
  }
  if (closing_) co_return false;
  acknowledge(p.message->qos, p.packet_id);
  co_return true;
}

void Connection::acknowledge(mq::Qos qos, uint16_t packet_id) {
  if (qos == mq::Qos::at_least_once) send(mq::Puback{packet_id});
  if (qos == mq::Qos::exactly_once) {
    core_->router.hold_qos2(session_, packet_id);
    send(mq::Pubrec{packet_id});
  }
}

bool Connection::handle(const mq::Packet& p) {
  auto& router = core_->router;
  switch (mq::packet_type(p)) {
    case mq::PacketType::publish: {
      const auto& pub = std::get<mq::Publish>(p);
      if (pub.qos == mq::Qos::exactly_once) {
        switch (router.check_qos2(session_, pub.packet_id)) {
          case Router::Qos2::duplicate:
            send(mq::Pubrec{pub.packet_id});
            return true;
          case Router::Qos2::over_limit:
            logger().warn("MQTT client {} holds more than {} unreleased QoS 2 messages; closed", label(),
                       core_->settings.max_inflight_count);
            return false;
          case Router::Qos2::fresh:
            break;
        }
      }
      auto m = std::make_shared<Message>();
      m->topic = std::string(pub.topic);
      m->payload = std::string(pub.payload);
      m->qos = pub.qos;
      m->retain = pub.retain;
      room_flag_ = false;
      auto r = router.route(m, false, self_);
      for (const auto& id : r.dropped_for) report_dropped(id);
      for (const auto& c : r.closed_for) report_closed(c.client_id, c.after);
      if (!r.blocked.empty()) {
        pending_ = std::make_unique<Pending>(Pending{std::move(m), std::move(r.blocked), pub.packet_id});
        return true;
      }
      acknowledge(pub.qos, pub.packet_id);
      return true;
    }
    case mq::PacketType::puback:
      router.puback(session_, std::get<mq::Puback>(p).packet_id);
      return true;
    case mq::PacketType::pubrec: {
      const uint16_t id = std::get<mq::Pubrec>(p).packet_id;
      router.pubrec(session_, id);
      send(mq::Pubrel{id});
      return true;
    }
    case mq::PacketType::pubrel: {
      const uint16_t id = std::get<mq::Pubrel>(p).packet_id;
      router.release_qos2(session_, id);
      send(mq::Pubcomp{id});
      return true;
    }
    case mq::PacketType::pubcomp:
      router.pubcomp(session_, std::get<mq::Pubcomp>(p).packet_id);
      return true;
    case mq::PacketType::subscribe: {
      const auto& sub = std::get<mq::Subscribe>(p);
      mq::Suback ack;
      ack.packet_id = sub.packet_id;
      ack.return_codes = router.subscribe(session_, sub.subscriptions);
      send(ack);
      return true;
    }
    case mq::PacketType::unsubscribe: {
      const auto& unsub = std::get<mq::Unsubscribe>(p);
      router.unsubscribe(session_, unsub.filters);
      send(mq::Unsuback{unsub.packet_id});
      return true;
    }
    case mq::PacketType::pingreq:
      send(mq::Pingresp{});
      return true;
    case mq::PacketType::disconnect:
      return false;
    default:
      logger().warn("MQTT client {} sent a second {}; closed", label(), mq::packet_type_name(mq::packet_type(p)));
      close_reason_ = CloseReason::error;
      return false;
  }
}

Connection::Step Connection::take_packets(CloseReason& why) {
  for (;;) {
    auto d = decoder_.next(in_.view());
    if (d.status == mq::DecodeStatus::packet) {
      const bool is_disconnect = std::holds_alternative<mq::Disconnect>(d.packet);
      const bool go_on = handle(d.packet);
      in_.consume(d.consumed);
      if (is_disconnect) {
        why = CloseReason::disconnect;
        return Step::end;
      }
      if (!go_on) {
        why = closing_ ? close_reason_ : CloseReason::error;
        return Step::end;
      }
      if (pending_) return Step::publish;
      if (control_.size() > core_->limits.max_control_bytes) return Step::pause;
      continue;
    }
    in_.consume(d.consumed);
    if (d.status == mq::DecodeStatus::oversized) {
      logger().warn("MQTT client {} sent a {} of {} bytes, over the limit of {}; closed", label(),
                    mq::packet_type_name(d.oversized.type), d.oversized.remaining_length,
                    decoder_.options().max_payload_size);
      why = CloseReason::error;
      return Step::end;
    }
    if (d.status == mq::DecodeStatus::error) {
      logger().warn("MQTT client {} closed: {}", label(), d.error.text);
      why = CloseReason::error;
      return Step::end;
    }
    return Step::read;
  }
}

runtime::Task<CloseReason> Connection::reader() {
  try {
    for (;;) {
      CloseReason why = CloseReason::error;
      switch (take_packets(why)) {
        case Step::end:
          co_return why;
        case Step::publish:
          // The PUBLISH is consumed already: its message owns its bytes.
          if (!co_await finish_publish()) co_return closing_ ? close_reason_ : CloseReason::error;
          co_await pause_for_writer();
          continue;
        case Step::pause:
          co_await pause_for_writer();
          continue;
        case Step::read:
          break;
      }
      in_.trim(chunk_);
      const std::size_t size = front_packet_size();
      if (!co_await hold_for(size)) co_return closing_ ? close_reason_ : CloseReason::error;
      if (!co_await fill(size)) co_return closing_ ? close_reason_ : CloseReason::peer_closed;
    }
  } catch (const std::exception&) {
    co_return closing_ ? close_reason_ : CloseReason::error;
  }
}

void Connection::start_writer() {
  if (writing_ || closing_) return;
  writing_ = true;
  // Started after what runs now, so the answers to every packet of one
  // read go out in one write.
  asio::post(ex_, [self = shared_from_this()] { asio::co_spawn(self->ex_, writer(self), asio::detached); });
}

runtime::Task<void> Connection::writer(std::shared_ptr<Connection> self) {
  try {
    co_await self->write_queued();
  } catch (const std::exception&) {
    self->end(CloseReason::error);
  }
  self->writing_ = false;
  // What it held while busy is not kept for the next burst.
  if (self->control_.empty()) std::string().swap(self->control_);
  // A reader waiting for the acknowledgements to drain goes on (or sees
  // the end).
  self->drained_timer_.cancel();
}

runtime::Task<void> Connection::write_queued() {
  std::vector<Outbound> batch;
  std::string out;
  const std::size_t per_write = std::max<std::size_t>(core_->settings.max_outgoing_packet_count, 1);
  for (;;) {
    if (closing_) co_return;
    wake_flag_ = false;
    batch.clear();
    if (session_) core_->router.take(session_, this, batch, per_write, kWriteBatch);
    out.clear();
    out.swap(control_);
    if (out.size() > 0) drained_timer_.cancel();
    for (const auto& o : batch) {
      if (!o.message) {
        (void)mq::encode(out, mq::Pubrel{o.packet_id});
        continue;
      }
      mq::Publish p;
      p.dup = o.dup;
      p.qos = o.qos;
      p.retain = o.retain;
      p.topic = o.message->topic;
      p.packet_id = o.packet_id;
      p.payload = o.message->payload;
      (void)mq::encode(out, p);
    }
    batch.clear();
    if (out.empty()) {
      if (wake_flag_) continue;
      // Dry: the router wakes the connection at the next message, which
      // starts a writer again.
      co_return;
    }
    // Each part the subscriber takes counts as progress, so one large
    // packet to a slow reader is not mistaken for a stop.
    std::size_t at = 0, moved = 0;
    while (at < out.size()) {
      boost::system::error_code ec;
      const std::size_t n = co_await stream_->write_some(std::string_view(out).substr(at), ec);
      if (ec || n == 0) {
        end(CloseReason::error);
        co_return;
      }
      at += n;
      moved += n;
      if (moved >= kWriteBatch && at < out.size()) {
        if (session_) core_->router.progress(session_, this);
        moved = 0;
      }
    }
    if (out.capacity() > 256 * 1024) std::string().swap(out);
  }
}

// Keep-alive × 1.5 without a byte from the client ends the connection.
runtime::Task<void> Connection::watchdog(std::shared_ptr<Connection> self) {
  try {
    const auto& clock = *self->core_->clock;
    for (;;) {
      if (self->closing_) co_return;
      const auto deadline = self->last_read_ + self->keep_alive_limit_;
      if (clock.now() >= deadline) {
        self->watching_ = false;
        self->logger().info("MQTT client {} silent past its keep-alive; closed", self->label());
        self->end(CloseReason::keep_alive);
        co_return;
      }
      co_await clock.sleep_until(deadline);
    }
  } catch (const std::exception&) {
    // Cancelled: the connection ends.
  }
  self->watching_ = false;
}

// The TLS handshake and CONNECT within a few seconds, whatever the
// connection timeout: a silent peer holds its slot no longer.
runtime::Task<bool> Connection::open() {
  auto& clock = *core_->clock;
  const auto window = std::min(core_->settings.connection_timeout, core_->limits.connect_window);
  const auto deadline = clock.deadline_after(window);
  auto silent = [&] {
    uint64_t held = 0;
    if (log_due("silent:" + address_key(), held))
      logger().info("MQTT client {} sent no CONNECT within {} ms; closed{}", label(), window.count(),
                    held ? fmt::format(" ({} more from that address since last report)", held) : std::string());
  };
  if (stream_->encrypted()) {
    boost::system::error_code ec;
    bool done = co_await runtime::timeout(clock, window, stream_->handshake(ec));
    if (ec == asio::error::operation_aborted) done = false;
    if (!done || ec) {
      if (!done) {
        silent();
      } else {
        uint64_t held = 0;
        if (log_due("tls:" + address_key(), held))
          logger().info("MQTT client {}: TLS handshake failed: {}", label(), ec.message());
      }
      co_return false;
    }
  }
  last_read_ = clock.now();
  // The decoded CONNECT points into these bytes; they go once it is in.
  std::string connect_bytes;
  const auto left = std::max<runtime::Clock::duration>(deadline - clock.now(), std::chrono::milliseconds(1));
  auto first = co_await runtime::timeout(clock, left, read_connect(connect_bytes));
  if (!first) {
    silent();
    co_return false;
  }
  if (!*first) co_return false;
  co_return co_await admit_connect(**first);
}

runtime::Task<void> Connection::run() {
  auto& clock = *core_->clock;
  // Whatever ends the connection (an abort included), it leaves the router,
  // gives back what it held of the shared budget, and the socket closes; a
  // writer still running sees the end and stops.
  self_ = shared_from_this();
  struct Leave {
    Connection* c;
    ~Leave() {
      c->closing_ = true;
      c->stop_watch();
      if (c->session_) c->core_->router.disconnect(c->session_, c);
      c->drop_hold();
      c->stream_->close();
      c->pending_.reset();
      c->self_.reset();
    }
  } leave{this};

  if (!co_await open()) co_return;

  mq::DecoderOptions opts;
  opts.side = mq::Side::broker;
  opts.max_payload_size =
      static_cast<uint32_t>(std::min<std::size_t>(core_->settings.max_payload_size, mq::kMaxRemainingLength));
  decoder_ = mq::Decoder(opts);
  last_read_ = clock.now();

  // No keep-alive: nothing to watch.
  if (keep_alive_limit_.count() > 0) {
    watch_ = std::make_shared<asio::cancellation_signal>();
    watching_ = true;
    asio::co_spawn(ex_, watchdog(shared_from_this()),
                   asio::bind_cancellation_slot(watch_->slot(), [keep = watch_](std::exception_ptr) {}));
  }
  CloseReason why = co_await reader();
  if (closing_) why = close_reason_;
  closing_ = true;
  stop_watch();
  if (why != CloseReason::disconnect && will_) core_->router.route(std::move(will_), true, nullptr);
  if (why == CloseReason::disconnect) logger().debug("MQTT client {} disconnected", label());
}

}  // namespace

runtime::Task<void> run_connection(std::shared_ptr<BrokerCore> core, std::unique_ptr<Stream> stream,
                                   net::IpAddress peer, uint16_t port, AddressLease lease) {
  auto ex = co_await asio::this_coro::executor;
  // Counted in by the listener, out here.
  struct Count {
    BrokerCore* core;
    ~Count() { core->connections.fetch_sub(1, std::memory_order_relaxed); }
  } count{core.get()};
  AddressLease held = std::move(lease);
  auto conn = std::make_shared<Connection>(core, std::move(stream), peer, port, ex);
  co_await conn->run();
}

}  // namespace qf::servers::mqtt
