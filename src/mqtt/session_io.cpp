// A session's connection: CONNECT and CONNACK, the read and write loops,
// keep-alive pings and the graceful stop.

#include "mqtt/session_core.hpp"

#include "runtime/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <span>

namespace qf::mqtt::detail {

namespace asio = boost::asio;

namespace {

std::string_view return_code_text(ConnectReturnCode code) {
  switch (code) {
    case ConnectReturnCode::accepted: return "accepted";
    case ConnectReturnCode::unacceptable_protocol_version: return "unacceptable protocol version";
    case ConnectReturnCode::identifier_rejected: return "client identifier rejected";
    case ConnectReturnCode::server_unavailable: return "server unavailable";
    case ConnectReturnCode::bad_user_name_or_password: return "bad user name or password";
    case ConnectReturnCode::not_authorized: return "not authorized";
  }
  return "unknown return code";
}

using Piece = std::span<const std::uint8_t>;

// The pieces point into the frame instead of copying it, so frames must stay alive and unchanged
// until the write ends. A frame gives one piece for its own bytes and, when it has a body, a
// second for the payload.
void add_pieces(std::vector<Piece>& out, const Frame& f) {
  out.emplace_back(reinterpret_cast<const std::uint8_t*>(f.bytes.data()), f.bytes.size());
  if (f.body) out.emplace_back(reinterpret_cast<const std::uint8_t*>(f.body->payload.data()), f.body->payload.size());
}

// All frames in one gathered write, or one after another with the pause.
Task<TransportResult<void>> write_frames(Transport& t, const Frames& frames, const runtime::TimeSource& clock,
                                         std::chrono::microseconds throttle) {
  std::vector<Piece> pieces;
  if (throttle.count() <= 0) {
    pieces.reserve(frames.size() * 2);
    for (const auto& f : frames) add_pieces(pieces, f);
    co_return co_await t.write_gathered(pieces);
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The pause lies between frames only: three frames take two pauses. The first failed write
    // leaves the remaining frames unsent.
    if (i > 0) co_await clock.sleep_until(clock.deadline_after(throttle));
    pieces.clear();
    add_pieces(pieces, frames[i]);
    auto w = co_await t.write_gathered(pieces);
    if (!w) co_return w;
  }
  co_return TransportResult<void>();
}

// Reads more bytes onto the end of `buf`.
Task<TransportResult<std::size_t>> read_more(Transport& t, std::string& buf) {
  constexpr std::size_t kChunk = 16 * 1024;
  const std::size_t had = buf.size();
  // The buffer is grown first and cut back to what arrived: 100 bytes held become 16484, then 140
  // after a read of 40, or 100 again after a failure. Resizing may move the buffer, so views into
  // it from an earlier decode must not be used afterwards.
  buf.resize(had + kChunk);
  auto n = co_await t.read_some(std::span(reinterpret_cast<std::uint8_t*>(buf.data() + had), kChunk));
  buf.resize(had + (n ? *n : 0));
  co_return n;
}

}  // namespace

// Returns nullopt once the broker accepts. The buffer, decoder and start belong to run, so bytes
// that arrived behind the CONNACK stay in buf from start on, ready for read_loop.
Task<std::optional<MqttError>> SessionCore::read_connack(Transport& t, std::string& buf, Decoder& decoder,
                                                         std::size_t& start, bool& session_present) {
  for (;;) {
    Decoded d = decoder.next(std::string_view(buf).substr(start));
    start += d.consumed;
    if (d.status == DecodeStatus::error)
      co_return make_error(MqttErrorKind::protocol,
                           fmt::format("the MQTT broker {} sent a malformed packet: {}", broker, d.error.text));
    if (d.status == DecodeStatus::oversized || d.status == DecodeStatus::packet) {
      const auto* ack = std::get_if<Connack>(&d.packet);
      if (d.status == DecodeStatus::oversized || !ack)
        co_return make_error(MqttErrorKind::protocol,
                             fmt::format("the MQTT broker {} answered CONNECT with {} instead of CONNACK", broker,
                                         packet_type_name(d.status == DecodeStatus::oversized
                                                              ? d.oversized.type
                                                              : packet_type(d.packet))));
      if (ack->return_code != ConnectReturnCode::accepted) {
        MqttError e = make_error(MqttErrorKind::refused, fmt::format("the MQTT broker {} refused the connection: {}",
                                                                     broker, return_code_text(ack->return_code)));
        e.return_code = ack->return_code;
        co_return e;
      }
      session_present = ack->session_present;
      co_return std::nullopt;
    }
    buf.erase(0, start);
    start = 0;
    auto n = co_await read_more(t, buf);
    if (!n) co_return from_transport(std::move(n).error());
  }
}

// Claims the session for one connection, sends CONNECT, waits for CONNACK, then runs four loops
// until the first one ends. The result is the reason for the end, an error even for a requested
// stop; an exception from that first loop is passed on after the cleanup.
Task<MqttError> SessionCore::run(std::unique_ptr<Transport> t) {
  auto self = shared_from_this();  // the loops below run on it
  {
    std::lock_guard lock(mu);
    // These refusals return without finish, which would run the disconnect bookkeeping against a
    // connection that another call is driving.
    if (running) co_return make_error(MqttErrorKind::protocol, "the MQTT session already has a connection");
    if (stopping || closed) co_return make_error(MqttErrorKind::stopped, fmt::format("{}: stopped", broker));
    running = true;
    transport = t.get();
  }
  auto finish = [&](MqttError reason) {
    t->close();
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(mu);
      calls = disconnected_locked();
    }
    call_all(calls);
    return reason;
  };

  Connect c;
  c.client_id = options.client_id;
  c.clean_session = options.clean_session;
  c.keep_alive = options.keep_alive_seconds;
  if (options.will) c.will = Will{options.will->topic, options.will->payload, options.will->qos, options.will->retain};
  if (options.credentials) {
    c.username = options.credentials->username;
    c.password = options.credentials->password;
  }
  std::string connect;
  if (auto e = encode(connect, c); !e)
    co_return finish(make_error(MqttErrorKind::invalid_request,
                                fmt::format("the CONNECT to {} cannot be sent: {}", broker, e.error().message())));
  if (auto w = co_await t->write_all(std::span(reinterpret_cast<const std::uint8_t*>(connect.data()), connect.size()));
      !w)
    co_return finish(from_transport(std::move(w).error()));

  std::string buf;
  std::size_t start = 0;
  Decoder decoder(DecoderOptions{Side::client, std::min(options.max_incoming_packet_size, kMaxRemainingLength)});
  bool session_present = false;
  // The limit covers the wait for CONNACK, not the write above. The result has two layers: an
  // empty answer is a timeout, a filled one holds what read_connack returned, where nullopt means
  // accepted.
  auto answer = co_await runtime::timeout(*clock, options.transport.connect_timeout,
                                          read_connack(*t, buf, decoder, start, session_present));
  if (!answer)
    co_return finish(make_error(MqttErrorKind::connect_timeout,
                                fmt::format("the MQTT broker {} sent no CONNACK within {} ms", broker,
                                            options.transport.connect_timeout.count())));
  if (*answer) co_return finish(std::move(**answer));

  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mu);
    calls = connected_locked(session_present);
  }
  call_all(calls);
  logger().debug("MQTT session with {} connected (session present: {})", broker, session_present);
  if (hooks.on_connected) hooks.on_connected(session_present);

  auto ex = co_await asio::this_coro::executor;
  // When one loop ends, wait_for_one cancels the others, and the group still waits for them to
  // finish, so their references to the transport and the session stay valid. Any loop that returns
  // therefore ends the connection.
  auto [order, e1, r1, e2, r2, e3, r3, e4, r4] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, read_loop(*t, std::move(buf), std::move(decoder), start), asio::deferred),
          asio::co_spawn(ex, write_loop(*t), asio::deferred), asio::co_spawn(ex, ping_loop(), asio::deferred),
          asio::co_spawn(ex, stop_loop(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::exception_ptr errors[] = {e1, e2, e3, e4};
  MqttError* results[] = {&r1, &r2, &r3, &r4};
  // The loops are numbered from 0 as they were given to the group: if write_loop ends first,
  // order[0] is 1 and e2 and r2 are used. The results of the cancelled loops are dropped.
  const std::size_t first = order[0];
  if (errors[first]) {
    // Our task was aborted (or a fault of ours threw): end the connection,
    // then let it end the task as it would have.
    (void)finish(make_error(MqttErrorKind::stopped, {}));
    std::rethrow_exception(errors[first]);
  }
  co_return finish(std::move(*results[first]));
}

// Decodes before it reads, because buf may already hold packets that came with the CONNACK. While
// handle waits on a full channel nothing more is read, which holds the broker back.
Task<MqttError> SessionCore::read_loop(Transport& t, std::string buf, Decoder decoder, std::size_t start) {
  for (;;) {
    for (;;) {
      Decoded d = decoder.next(std::string_view(buf).substr(start));
      if (d.status == DecodeStatus::error)
        co_return make_error(MqttErrorKind::protocol,
                             fmt::format("the MQTT broker {} sent a malformed packet: {}", broker, d.error.text));
      if (d.status == DecodeStatus::need_more) {
        start += d.consumed;
        break;
      }
      if (d.status == DecodeStatus::oversized) {
        if (d.oversized.type != PacketType::publish)
          co_return make_error(MqttErrorKind::protocol,
                               fmt::format("the MQTT broker {} sent a {} of {} bytes", broker,
                                           packet_type_name(d.oversized.type), d.oversized.remaining_length));
        handle_oversized(d.oversized);
      } else if (auto e = co_await handle(d.packet)) {
        co_return std::move(*e);
      }
      // Advanced only after handling, and buf is left alone until the inner loop ends, since the
      // decoded packet may refer to its bytes. Packets of 10 and 20 bytes move start to 30, and
      // one erase then drops both.
      start += d.consumed;
    }
    buf.erase(0, start);
    start = 0;
    auto n = co_await read_more(t, buf);
    if (!n) co_return from_transport(std::move(n).error());
  }
}

// The other loops only queue packets; writing them from this one loop keeps frames from mixing on
// the wire. The lock covers the collecting, not the write or the callbacks.
Task<MqttError> SessionCore::write_loop(Transport& t) {
  for (;;) {
    Frames frames;
    std::vector<PublishDone> written;
    bool last = false;
    {
      std::lock_guard lock(mu);
      take_frames_locked(frames, written);
      // A session closed outright (its client destroyed) ends without
      // DISCONNECT, so the broker sends its will as for a client that died.
      if (disconnect_now && !closed) {
        // Added behind the frames just taken, so the DISCONNECT is the last thing written before
        // the loop returns.
        frames.push_back(Frame{frame_of(Disconnect{}), nullptr});
        last = true;
      }
    }
    if (frames.empty()) {
      co_await writer_waits.wait();
      continue;
    }
    auto w = co_await write_frames(t, frames, *clock, options.pending_throttle);
    if (!w) {
      MqttError e = from_transport(std::move(w).error());
      // Every callback of the batch gets the error, even one whose frame went out before the
      // failing one in a throttled batch.
      for (auto& d : written)
        if (d) d(e);
      co_return e;
    }
    {
      std::lock_guard lock(mu);
      // Any completed write restarts the keep-alive interval, so ping_loop pings only after a
      // quiet spell.
      last_sent = clock->now();
    }
    for (auto& d : written)
      if (d) d(std::nullopt);
    if (last) co_return make_error(MqttErrorKind::stopped, fmt::format("{}: stopped", broker));
  }
}

Task<MqttError> SessionCore::ping_loop() {
  if (options.keep_alive_seconds == 0) {
    // With keep-alive off the loop must sleep, not return, as returning would end the connection.
    co_await clock->sleep_until(Clock::time_point::max());
    co_return make_error(MqttErrorKind::keep_alive, {});
  }
  const Clock::duration interval = std::chrono::seconds(options.keep_alive_seconds);
  for (;;) {
    Clock::time_point next;
    {
      std::lock_guard lock(mu);
      const Clock::time_point now = clock->now();
      if (ping_outstanding && !reads_paused && now >= pong_deadline)
        co_return make_error(MqttErrorKind::keep_alive,
                             fmt::format("the MQTT broker {} sent no PINGRESP within {} ms", broker,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(ping_timeout).count()));
      if (now >= last_sent + interval) {
        queue_locked(Pingreq{});
        ++counters.pings;
        // Only the first unanswered ping sets the deadline; a later one does not push it back.
        if (!ping_outstanding) {
          ping_outstanding = true;
          pong_deadline = runtime::saturating_add(now, ping_timeout);
        }
        // Set already on queueing; otherwise the ping would still look due and the loop would
        // queue another at once.
        last_sent = now;
      }
      next = last_sent + interval;
      // With an interval of 30 s, a ping timeout of 10 s and the last write at 100 s, the ping is
      // queued at 130 s and the loop wakes at the deadline, 140 s, not at 160 s. During a pause
      // the deadline is left out, since one already past would make the loop spin.
      if (ping_outstanding && !reads_paused) next = std::min(next, pong_deadline);
    }
    co_await clock->sleep_until(next);
  }
}

// Waits for the stop request, then until the open work has drained or stop_deadline passes, and
// asks write_loop for the DISCONNECT through disconnect_now. The state is checked again after each
// wait, so an early wake does no harm.
Task<MqttError> SessionCore::stop_loop() {
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (stopping) break;
    }
    co_await stop_waits.wait();
  }
  for (;;) {
    Clock::duration left{};
    {
      std::lock_guard lock(mu);
      const Clock::time_point now = clock->now();
      if (drained_locked() || now >= stop_deadline) {
        // Tested again because the deadline may pass with everything done; the warning is for work
        // left over.
        if (!drained_locked())
          logger().warn("MQTT session with {}: stopping with {} messages not acknowledged by the caller and {} "
                        "publishes unfinished",
                        broker, handed, inflight.size() + waiting.size());
        disconnect_now = true;
        wake_writer.ring();
        break;
      }
      left = stop_deadline - now;
    }
    (void)co_await runtime::timeout(*clock, left, drain_waits.wait());
  }
  // The writer ends the connection once the DISCONNECT is out.
  co_await clock->sleep_until(Clock::time_point::max());
  co_return make_error(MqttErrorKind::stopped, {});
}

}  // namespace qf::mqtt::detail
