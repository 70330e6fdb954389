// One client connection: CONNECT and the login, then a reader, a writer and
// a keep-alive watch racing on the connection's strand until one of them
// ends it; the will goes out unless the client said DISCONNECT.

#include "mqtt/codec.hpp"
#include "runtime/timeout.hpp"
#include "servers/mqtt/core.hpp"
#include "servers/mqtt/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>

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

std::string peer_label(const net::IpAddress& ip, uint16_t port) {
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
}

enum class CloseReason : uint8_t { disconnect, peer_closed, error, keep_alive, kicked };

class Connection final : public Link, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<BrokerCore> core, std::unique_ptr<Stream> stream, net::IpAddress peer, uint16_t port,
             runtime::Executor ex)
      : core_(std::move(core)),
        stream_(std::move(stream)),
        peer_(peer),
        label_(peer_label(peer, port)),
        ex_(std::move(ex)),
        wake_timer_(ex_),
        room_timer_(ex_),
        drained_timer_(ex_) {}

  // Link: called from any thread, run on the connection's strand.
  void wake() override {
    post([](Connection& c) {
      c.wake_flag_ = true;
      c.wake_timer_.cancel();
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
    wake_timer_.cancel();
    room_timer_.cancel();
    drained_timer_.cancel();
  }

  log::Logger& logger() { return broker_logger(); }
  bool log_due(const std::string& key, uint64_t& held) { return core_->limiter.allow(key, held); }

  runtime::Task<bool> read_more(std::size_t wanted = 0);
  runtime::Task<std::optional<mq::Connect>> read_connect(std::string& connect_bytes);
  runtime::Task<bool> admit_connect(const mq::Connect& c);
  runtime::Task<void> send_now(const mq::Packet& p);
  void send(const mq::Packet& p);

  runtime::Task<CloseReason> reader();
  runtime::Task<CloseReason> writer();
  runtime::Task<CloseReason> watchdog();
  runtime::Task<bool> handle(const mq::Packet& p);
  runtime::Task<bool> route(MessagePtr m);
  runtime::Task<void> wait_for_room();
  runtime::Task<void> pause_for_writer();

  std::shared_ptr<BrokerCore> core_;
  std::unique_ptr<Stream> stream_;
  net::IpAddress peer_;
  std::string label_;
  runtime::Executor ex_;
  asio::steady_timer wake_timer_;
  asio::steady_timer room_timer_;
  asio::steady_timer drained_timer_;
  bool wake_flag_ = false;
  bool room_flag_ = false;  // room() came since the last check
  bool closing_ = false;
  CloseReason close_reason_ = CloseReason::error;

  std::string in_;          // received, not yet decoded
  std::size_t in_off_ = 0;  // decoded part at its front
  mq::Decoder decoder_;
  std::string control_;  // acknowledgements waiting for the writer
  runtime::Clock::time_point last_read_{};
  std::chrono::milliseconds keep_alive_limit_{0};

  std::string client_id_;
  std::optional<std::string> username_;
  std::optional<Message> will_;
  SessionPtr session_;
};

runtime::Task<bool> Connection::read_more(std::size_t wanted) {
  // Small reads while the peer sends small packets, so an idle connection
  // holds a few KiB; larger ones while a large packet streams in.
  const std::size_t chunk = std::clamp<std::size_t>(wanted, 4096, std::max<std::size_t>(core_->limits.read_chunk, 4096));
  const std::size_t have = in_.size();
  in_.resize(have + chunk);
  boost::system::error_code ec;
  const std::size_t n = co_await stream_->read_some(in_.data() + have, chunk, ec);
  in_.resize(have + n);
  if (ec || n == 0) co_return false;
  last_read_ = core_->clock->now();
  co_return true;
}

// The first packet: CONNECT, within the connection timeout and the small
// limit of a peer not yet known.
runtime::Task<std::optional<mq::Connect>> Connection::read_connect(std::string& connect_bytes) {
  mq::DecoderOptions opts;
  opts.side = mq::Side::broker;
  opts.max_payload_size = static_cast<uint32_t>(
      std::min<std::size_t>({core_->limits.max_connect_packet, core_->settings.max_payload_size, mq::kMaxRemainingLength}));
  mq::Decoder first(opts);
  for (;;) {
    auto d = first.next(std::string_view(in_));
    if (d.status == mq::DecodeStatus::packet) {
      if (std::holds_alternative<mq::Connect>(d.packet)) {
        // The decoded views point into in_; keep those bytes apart.
        connect_bytes.assign(in_, 0, d.consumed);
        in_.erase(0, d.consumed);
        auto decoded = first.next(std::string_view(connect_bytes));
        co_return std::get<mq::Connect>(decoded.packet);
      }
      logger().warn("MQTT client {} sent {} before CONNECT; closed", label_, mq::packet_type_name(mq::packet_type(d.packet)));
      co_return std::nullopt;
    }
    if (d.status == mq::DecodeStatus::oversized) {
      logger().warn("MQTT client {} sent a first packet of {} bytes (over {}); closed", label_, d.oversized.remaining_length,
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
      logger().warn("MQTT client {} refused: {}", label_, d.error.text);
      co_return std::nullopt;
    }
    if (!co_await read_more(d.wanted)) co_return std::nullopt;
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
    wake_timer_.cancel();
  }
}

runtime::Task<bool> Connection::admit_connect(const mq::Connect& c) {
  if (c.username) username_ = std::string(*c.username);
  const auto& auth = core_->settings.auth;
  if (c.username && !stream_->encrypted() && !is_loopback(peer_)) {
    uint64_t held = 0;
    if (log_due("clear:" + peer_.to_string(), held))
      logger().warn("MQTT client {} sends its login without TLS; its password crosses the network in the clear", label_);
  }
  const Admission a = admit(auth, peer_, c.username, c.password);
  if (a != Admission::accepted) {
    uint64_t held = 0;
    const bool login = a == Admission::bad_login;
    if (log_due((login ? "login:" : "anon:") + peer_.to_string(), held)) {
      const std::string more = held ? fmt::format(" ({} more since last report)", held) : std::string();
      if (login)
        logger().warn("MQTT login refused for user {} from {}{}", mq::peer_text(*c.username), label_, more);
      else
        logger().warn("MQTT client {} refused: not authorized (anonymous clients are accepted from loopback only){}",
                   label_, more);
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

  client_id_ = std::string(c.client_id);
  if (client_id_.empty())
    client_id_ = fmt::format("auto-{}", core_->next_auto_id.fetch_add(1, std::memory_order_relaxed));
  auto r = core_->router.connect(client_id_, username_, c.clean_session, shared_from_this());
  if (r.status != Router::ConnectStatus::accepted) {
    uint64_t held = 0;
    if (log_due("id:" + client_id_, held))
      logger().warn("MQTT client {} refused: client id {} is held by another user{}", label_, mq::peer_text(client_id_),
                 held ? fmt::format(" ({} more since last report)", held) : std::string());
    mq::Connack ack;
    ack.return_code = mq::ConnectReturnCode::identifier_rejected;
    co_await send_now(ack);
    co_return false;
  }
  session_ = r.session;
  if (c.will) {
    Message w;
    w.topic = std::string(c.will->topic);
    w.payload = std::string(c.will->payload);
    w.qos = c.will->qos;
    w.retain = c.will->retain;
    will_ = std::move(w);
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

// Waits until a blocked subscriber may have room. A room() that came
// since the flag was cleared is not lost.
runtime::Task<void> Connection::wait_for_room() {
  if (room_flag_ || closing_) co_return;
  room_timer_.expires_after(std::chrono::hours(1));
  co_await room_timer_.async_wait(kTuple);
}

runtime::Task<bool> Connection::route(MessagePtr m) {
  auto self = shared_from_this();
  auto& router = core_->router;
  const auto& clock = *core_->clock;
  room_flag_ = false;
  auto r = router.route(m, false, self);
  for (const auto& id : r.dropped_for) {
    uint64_t held = 0;
    if (log_due(std::string(kFullQueueKey) + id, held)) warn_full_queue(id, held + 1);
  }
  if (r.blocked.empty()) co_return true;
  // Only subscribers owed a QoS 1 or 2 copy hold the publisher, and only
  // for a short while: the others have their copy already.
  const auto wait = std::min<std::chrono::milliseconds>(core_->limits.stall_wait, core_->settings.connection_timeout);
  const auto deadline = clock.deadline_after(wait);
  auto blocked = std::move(r.blocked);
  for (;;) {
    room_flag_ = false;
    std::erase_if(blocked, [&](const SessionPtr& s) { return router.offer(s, m, self); });
    if (blocked.empty() || closing_) break;
    if (clock.now() >= deadline) {
      for (const auto& s : blocked)
        if (router.kick_stalled(s, m))
          logger().warn("MQTT subscriber {} took no message for {} ms with its queue full; closed so its publishers go on",
                        mq::peer_text(Router::client_id(s)), wait.count());
      break;
    }
    co_await runtime::timeout(clock, deadline - clock.now(), wait_for_room());
  }
  co_return !closing_;
}

runtime::Task<bool> Connection::handle(const mq::Packet& p) {
  auto& router = core_->router;
  switch (mq::packet_type(p)) {
    case mq::PacketType::publish: {
      const auto& pub = std::get<mq::Publish>(p);
      if (pub.qos == mq::Qos::exactly_once) {
        switch (router.check_qos2(session_, pub.packet_id)) {
          case Router::Qos2::duplicate:
            send(mq::Pubrec{pub.packet_id});
            co_return true;
          case Router::Qos2::over_limit:
            logger().warn("MQTT client {} holds more than {} unreleased QoS 2 messages; closed", label_,
                       core_->settings.max_inflight_count);
            co_return false;
          case Router::Qos2::fresh:
            break;
        }
      }
      auto m = std::make_shared<Message>();
      m->topic = std::string(pub.topic);
      m->payload = std::string(pub.payload);
      m->qos = pub.qos;
      m->retain = pub.retain;
      if (!co_await route(std::move(m))) co_return false;
      if (pub.qos == mq::Qos::at_least_once) send(mq::Puback{pub.packet_id});
      if (pub.qos == mq::Qos::exactly_once) {
        router.hold_qos2(session_, pub.packet_id);
        send(mq::Pubrec{pub.packet_id});
      }
      co_return true;
    }
    case mq::PacketType::puback:
      router.puback(session_, std::get<mq::Puback>(p).packet_id);
      co_return true;
    case mq::PacketType::pubrec: {
      const uint16_t id = std::get<mq::Pubrec>(p).packet_id;
      router.pubrec(session_, id);
      send(mq::Pubrel{id});
      co_return true;
    }
    case mq::PacketType::pubrel: {
      const uint16_t id = std::get<mq::Pubrel>(p).packet_id;
      router.release_qos2(session_, id);
      send(mq::Pubcomp{id});
      co_return true;
    }
    case mq::PacketType::pubcomp:
      router.pubcomp(session_, std::get<mq::Pubcomp>(p).packet_id);
      co_return true;
    case mq::PacketType::subscribe: {
      const auto& sub = std::get<mq::Subscribe>(p);
      mq::Suback ack;
      ack.packet_id = sub.packet_id;
      ack.return_codes = router.subscribe(session_, sub.subscriptions);
      send(ack);
      co_return true;
    }
    case mq::PacketType::unsubscribe: {
      const auto& unsub = std::get<mq::Unsubscribe>(p);
      router.unsubscribe(session_, unsub.filters);
      send(mq::Unsuback{unsub.packet_id});
      co_return true;
    }
    case mq::PacketType::pingreq:
      send(mq::Pingresp{});
      co_return true;
    case mq::PacketType::disconnect:
      co_return false;
    default:
      logger().warn("MQTT client {} sent a second {}; closed", label_, mq::packet_type_name(mq::packet_type(p)));
      close_reason_ = CloseReason::error;
      co_return false;
  }
}

runtime::Task<CloseReason> Connection::reader() {
  try {
    std::size_t wanted = 0;
    for (;;) {
      for (;;) {
        auto d = decoder_.next(std::string_view(in_).substr(in_off_));
        if (d.status == mq::DecodeStatus::packet) {
          const bool is_disconnect = std::holds_alternative<mq::Disconnect>(d.packet);
          const bool go_on = co_await handle(d.packet);
          in_off_ += d.consumed;
          if (is_disconnect) co_return CloseReason::disconnect;
          if (!go_on) co_return closing_ ? close_reason_ : CloseReason::error;
          co_await pause_for_writer();
          continue;
        }
        in_off_ += d.consumed;
        if (d.status == mq::DecodeStatus::oversized) {
          logger().warn("MQTT client {} sent a {} of {} bytes, over the limit of {}; closed", label_,
                     mq::packet_type_name(d.oversized.type), d.oversized.remaining_length,
                     decoder_.options().max_payload_size);
          co_return CloseReason::error;
        }
        if (d.status == mq::DecodeStatus::error) {
          logger().warn("MQTT client {} closed: {}", label_, d.error.text);
          co_return CloseReason::error;
        }
        wanted = d.wanted;
        break;  // need more
      }
      in_.erase(0, in_off_);
      in_off_ = 0;
      // What one large packet needed is not kept by an idle connection.
      if (in_.empty() && in_.capacity() > 64 * 1024) std::string().swap(in_);
      if (!co_await read_more(wanted)) co_return closing_ ? close_reason_ : CloseReason::peer_closed;
    }
  } catch (const std::exception&) {
    co_return closing_ ? close_reason_ : CloseReason::error;
  }
}

runtime::Task<CloseReason> Connection::writer() {
  try {
    std::vector<Outbound> batch;
    std::string out;
    for (;;) {
      if (closing_) co_return close_reason_;
      wake_flag_ = false;
      batch.clear();
      core_->router.take(session_, batch, 64);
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
      if (out.empty()) {
        if (wake_flag_) continue;
        wake_timer_.expires_after(std::chrono::hours(24));
        co_await wake_timer_.async_wait(kTuple);
        continue;
      }
      boost::system::error_code ec;
      co_await stream_->write(out, ec);
      if (ec) co_return closing_ ? close_reason_ : CloseReason::error;
      if (out.capacity() > 256 * 1024) std::string().swap(out);
    }
  } catch (const std::exception&) {
    co_return closing_ ? close_reason_ : CloseReason::error;
  }
}

// Keep-alive × 1.5 without a byte from the client ends the connection.
runtime::Task<CloseReason> Connection::watchdog() {
  try {
    const auto& clock = *core_->clock;
    for (;;) {
      if (keep_alive_limit_.count() == 0) {
        co_await clock.sleep_until(clock.deadline_after(std::chrono::hours(24 * 365)));
        continue;
      }
      const auto deadline = last_read_ + keep_alive_limit_;
      if (clock.now() >= deadline) {
        logger().info("MQTT client {} silent past its keep-alive; closed", label_);
        co_return CloseReason::keep_alive;
      }
      co_await clock.sleep_until(deadline);
    }
  } catch (const std::exception&) {
    co_return closing_ ? close_reason_ : CloseReason::error;
  }
}

runtime::Task<void> Connection::run() {
  auto& clock = *core_->clock;
  const auto limit = core_->settings.connection_timeout;
  // Whatever ends the connection (an abort included), it leaves the router
  // and the socket closes.
  struct Leave {
    Connection* c;
    ~Leave() {
      if (c->session_) c->core_->router.disconnect(c->session_, c);
      c->stream_->close();
    }
  } leave{this};

  if (stream_->encrypted()) {
    boost::system::error_code ec;
    bool done = co_await runtime::timeout(clock, limit, stream_->handshake(ec));
    if (!done || ec) {
      logger().info("MQTT client {}: TLS handshake failed: {}", label_, done ? ec.message() : std::string("timed out"));
      co_return;
    }
  }
  last_read_ = clock.now();
  std::string connect_bytes;
  auto first = co_await runtime::timeout(clock, limit, read_connect(connect_bytes));
  if (!first) {
    logger().info("MQTT client {} sent no CONNECT within {} ms; closed", label_, limit.count());
    co_return;
  }
  if (!*first) co_return;
  if (!co_await admit_connect(**first)) co_return;

  mq::DecoderOptions opts;
  opts.side = mq::Side::broker;
  opts.max_payload_size =
      static_cast<uint32_t>(std::min<std::size_t>(core_->settings.max_payload_size, mq::kMaxRemainingLength));
  decoder_ = mq::Decoder(opts);
  last_read_ = clock.now();

  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (reader() || writer() || watchdog());
  CloseReason why = std::visit([](CloseReason r) { return r; }, result);
  if (closing_) why = close_reason_;
  closing_ = true;
  if (why != CloseReason::disconnect && will_) {
    auto m = std::make_shared<Message>(std::move(*will_));
    core_->router.route(m, true, nullptr);
  }
  if (why == CloseReason::disconnect) logger().debug("MQTT client {} disconnected", label_);
}

}  // namespace

runtime::Task<void> run_connection(std::shared_ptr<BrokerCore> core, std::unique_ptr<Stream> stream,
                                   net::IpAddress peer, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // Counted in by the listener, out here.
  struct Count {
    BrokerCore* core;
    ~Count() { core->connections.fetch_sub(1, std::memory_order_relaxed); }
  } count{core.get()};
  auto conn = std::make_shared<Connection>(core, std::move(stream), peer, port, ex);
  co_await conn->run();
}

}  // namespace qf::servers::mqtt
