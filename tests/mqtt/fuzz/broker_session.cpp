// The broker's sessions under fuzzing: the input is a script of what two
// client slots (a publisher and a subscriber, say) send and do, played
// against the broker's connection code over in-memory streams, with every
// timer of the broker on a manual clock that only the script moves. Each
// connection of an input shares one router, so sessions, retained messages
// and wills carry from one connection to the next. The connections run on
// an I/O context of the target's own thread, polled after each step until
// nothing is left to run: a step's effects are complete and the same on
// every run.
//
// After every step: the broker's bytes decode as MQTT, its queues,
// in-flight windows and stored bytes stay within its limits, and its count
// of connections is the number still running. At the end every connection
// ends once its client goes away and the clock passes every limit, and only
// persistent sessions stay.

#include "broker_session.hpp"

#include "mqtt/codec.hpp"
#include "mqtt/topic.hpp"
#include "runtime/log.hpp"
#include "runtime/log_sinks.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/task.hpp"
#include "servers/mqtt/core.hpp"
#include "servers/mqtt/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qf;
using namespace qf::servers::mqtt;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace mq = qf::mqtt;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "broker session: %s\n", what);
  std::abort();
}
void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// Bytes of a broker's connection in flight both ways, shared by the
// broker's stream and the script's client.
struct Pipe {
  explicit Pipe(const runtime::Executor& ex) : event(ex) { event.expires_at(asio::steady_timer::time_point::max()); }
  // Wakes every wait of the broker's side; the expiry is never reset, so
  // a read and a write may wait at once.
  void poke() { event.cancel(); }

  std::string in;          // client to broker, not yet read
  bool in_end = false;     // the client closed its side
  bool in_reset = false;   // ... abruptly
  bool gone = false;       // the client's socket is closed: writes fail
  std::string out;         // broker to client, not yet taken
  bool closed = false;     // the broker closed the stream
  asio::steady_timer event;
};

// What a socket buffer would hold before a write waits.
constexpr std::size_t kPipeCapacity = 16 * 1024;

class PipeStream final : public Stream {
 public:
  explicit PipeStream(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  runtime::Task<std::size_t> read_some(char* data, std::size_t size, boost::system::error_code& ec) override {
    for (;;) {
      if (p_->closed) {
        ec = asio::error::operation_aborted;
        co_return 0;
      }
      if (!p_->in.empty()) {
        const std::size_t n = std::min(size, p_->in.size());
        std::memcpy(data, p_->in.data(), n);
        p_->in.erase(0, n);
        ec = {};
        co_return n;
      }
      if (p_->in_reset) {
        ec = asio::error::connection_reset;
        co_return 0;
      }
      if (p_->in_end) {
        ec = asio::error::eof;
        co_return 0;
      }
      (void)co_await p_->event.async_wait(kTuple);
      if (co_await cancelled()) {
        ec = asio::error::operation_aborted;
        co_return 0;
      }
    }
  }
  runtime::Task<void> write(std::string_view bytes, boost::system::error_code& ec) override {
    ec = {};
    while (!bytes.empty()) {
      if (p_->closed || p_->gone) {
        ec = asio::error::broken_pipe;
        co_return;
      }
      const std::size_t room = kPipeCapacity - std::min(kPipeCapacity, p_->out.size());
      if (room == 0) {
        (void)co_await p_->event.async_wait(kTuple);
        if (co_await cancelled()) {
          ec = asio::error::operation_aborted;
          co_return;
        }
        continue;
      }
      const std::size_t n = std::min(room, bytes.size());
      p_->out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  runtime::Task<void> handshake(boost::system::error_code& ec) override {
    ec = {};
    co_return;
  }
  void close() override {
    p_->closed = true;
    p_->poke();
  }
  bool encrypted() const override { return false; }

 private:
  // A wait ends by a poke of the pipe or by a cancellation of the waiting
  // coroutine (the connection ending it); the latter ends the operation,
  // as on a socket.
  static runtime::Task<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
  }

  std::shared_ptr<Pipe> p_;
};

// The script's reading of the input; zeros once it runs out.
class Script {
 public:
  explicit Script(std::string_view d) : d_(d) {}
  bool done() const { return at_ >= d_.size(); }
  uint8_t byte() { return done() ? 0 : static_cast<uint8_t>(d_[at_++]); }
  std::string_view bytes(std::size_t n) {
    n = std::min(n, d_.size() - std::min(at_, d_.size()));
    auto v = d_.substr(at_, n);
    at_ += n;
    return v;
  }

 private:
  std::string_view d_;
  std::size_t at_ = 0;
};

struct Profile {
  BrokerSettings settings;
  BrokerLimits limits;
};

// Small bounds, so that a short input reaches them; or the defaults.
Profile make_profile(uint8_t b) {
  Profile p;
  auto& s = p.settings;
  auto& l = p.limits;
  s.listen = "127.0.0.1:0";
  s.connection_timeout = 3000ms;
  switch (b & 3) {
    case 0:
    case 1:
      s.max_connections = 3;
      s.max_outgoing_packet_count = 4;
      s.max_segment_size = 1024;
      s.max_segment_count = 3;
      s.max_payload_size = 2048;
      s.max_inflight_count = 3;
      l.max_connect_packet = 512;
      l.max_subscriptions = 6;
      s.max_outgoing_bytes = 2048;
      l.max_control_bytes = 256;
      break;
    case 2:
      s.max_connections = 1;
      s.max_outgoing_packet_count = 1;
      s.max_segment_size = 200;
      s.max_segment_count = 1;
      s.max_payload_size = 300;
      s.max_inflight_count = 1;
      l.max_connect_packet = 100;
      l.max_subscriptions = 2;
      s.max_outgoing_bytes = 100;
      l.max_control_bytes = 16;
      break;
    default:
      s.connection_timeout = 60000ms;
      break;
  }
  switch ((b >> 2) & 3) {
    case 0: s.auth.anonymous = AuthSettings::Anonymous::anywhere; break;
    case 1: s.auth.anonymous = AuthSettings::Anonymous::loopback_only; break;
    default: {
      config::MqttServerConfig section;
      section.auth.push_back(config::MqttAuth::Basic{"u", "p"});
      s.auth = build_broker_config(section).auth;
      break;
    }
  }
  if (b & 0x10) {
    s.dynamic_filters = false;
    s.initialized_filters = {"a/#", "b"};
  }
  return p;
}

// One client slot: the current connection, and what the client does with
// what the broker sends.
struct Slot {
  std::shared_ptr<Pipe> pipe;
  bool reading = true;
  bool acking = true;
  std::string got;  // broker bytes not yet decoded
  std::array<std::size_t, 16> received{};  // packets by type, for the trace
  mq::Decoder decoder{{mq::Side::client, mq::kMaxRemainingLength}};
};

constexpr std::string_view kIds[] = {"", "a", "b", "mevo-agent"};
constexpr std::string_view kTopics[] = {"a", "a/b", "b", "$SYS/x", "a/b/c", "c/d/e/f", "a/+", ""};
constexpr std::string_view kFilters[] = {"#", "a/#", "a/+", "+/b", "a", "$SYS/#", "b", "a//", "+", "a/#/b"};
constexpr std::size_t kPayloads[] = {0, 1, 10, 60, 200, 1000, 3000, 20000};
constexpr runtime::Clock::duration kSteps[] = {0ms, 1ms, 100ms, 999ms, 1s, 1500ms, 5s, 16s, 61s, 91s, 1h, 24h};
constexpr std::size_t kMaxConnections = 24;

class Harness {
 public:
  Harness(asio::io_context& io, Profile p, net::IpAddress peer)
      : io_(io),
        clock_(std::make_shared<runtime::ManualClock>()),
        core_(std::make_shared<BrokerCore>(std::move(p.settings), p.limits, clock_)),
        peer_(peer),
        budget_(core_->settings.stored_bytes_budget()) {}

  void play(Script& s);

 private:
  void step(Script& s);
  void advance(runtime::Clock::duration d);
  void connect_slot(Slot& slot);
  void send(Slot& slot, const mq::Packet& p);
  void send_raw(Slot& slot, std::string_view bytes);
  bool drain();
  void settle();
  void check_bounds();
  std::size_t running() const;

  asio::io_context& io_;
  std::shared_ptr<runtime::ManualClock> clock_;
  std::shared_ptr<BrokerCore> core_;
  net::IpAddress peer_;
  std::size_t budget_;
  std::array<Slot, 2> slots_;
  std::vector<runtime::TaskHandle> tasks_;
  std::vector<std::shared_ptr<Pipe>> pipes_;  // every connection's, for the end
  std::string scratch_;
};

std::size_t Harness::running() const {
  return static_cast<std::size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t.is_finished(); }));
}

void Harness::connect_slot(Slot& slot) {
  if (slot.pipe) {
    // The old connection's client goes away as the new one comes.
    slot.pipe->in_end = true;
    slot.pipe->gone = true;
    slot.pipe->poke();
  }
  slot.pipe = std::make_shared<Pipe>(io_.get_executor());
  slot.got.clear();
  slot.decoder = mq::Decoder({mq::Side::client, mq::kMaxRemainingLength});
  pipes_.push_back(slot.pipe);
  // As the listener does: counted in before the connection runs.
  core_->connections.fetch_add(1, std::memory_order_relaxed);
  tasks_.push_back(runtime::spawn(io_, run_connection(core_, std::make_unique<PipeStream>(slot.pipe), peer_,
                                            static_cast<uint16_t>(40000 + tasks_.size())),
                             kBrokerTarget));
}

void Harness::send_raw(Slot& slot, std::string_view bytes) {
  if (!slot.pipe || slot.pipe->in_end) {
    if (tasks_.size() >= kMaxConnections) return;
    connect_slot(slot);
  }
  slot.pipe->in.append(bytes);
  slot.pipe->poke();
}

void Harness::send(Slot& slot, const mq::Packet& p) {
  scratch_.clear();
  // What the encoder refuses (a wildcard topic, QoS 3), a client could not
  // send this way either; raw chunks cover such bytes.
  if (!mq::encode(scratch_, p).ok()) return;
  send_raw(slot, scratch_);
}

// What each client reads of the broker's bytes, and its acknowledgements.
// True when anything moved.
bool Harness::drain() {
  bool moved = false;
  for (auto& slot : slots_) {
    if (!slot.pipe || !slot.reading || slot.pipe->out.empty()) continue;
    moved = true;
    slot.got.append(slot.pipe->out);
    slot.pipe->out.clear();
    std::string acks;
    for (;;) {
      auto d = slot.decoder.next(slot.got);
      if (d.status == mq::DecodeStatus::need_more) break;
      check(d.status == mq::DecodeStatus::packet, "the broker sent bytes a client cannot decode");
      ++slot.received[static_cast<std::size_t>(mq::packet_type(d.packet))];
      if (const auto* pub = std::get_if<mq::Publish>(&d.packet)) {
        check(!pub->topic.empty() && mq::is_valid_topic_name(pub->topic), "PUBLISH to an invalid topic");
        check((pub->qos == mq::Qos::at_most_once) == (pub->packet_id == 0), "PUBLISH packet id and QoS disagree");
        if (slot.acking && pub->qos == mq::Qos::at_least_once) (void)mq::encode(acks, mq::Puback{pub->packet_id});
        if (slot.acking && pub->qos == mq::Qos::exactly_once) (void)mq::encode(acks, mq::Pubrec{pub->packet_id});
      } else if (const auto* rel = std::get_if<mq::Pubrel>(&d.packet)) {
        if (slot.acking) (void)mq::encode(acks, mq::Pubcomp{rel->packet_id});
      }
      slot.got.erase(0, d.consumed);
    }
    if (!acks.empty() && !slot.pipe->in_end) slot.pipe->in.append(acks);
    slot.pipe->poke();
  }
  return moved;
}

// Runs the broker until nothing is left to run and the clients have
// nothing more to read.
void Harness::settle() {
  for (int round = 0; round < 100'000; ++round) {
    if (io_.stopped()) io_.restart();
    const std::size_t ran = io_.poll();
    if (!drain() && ran == 0) return;
  }
  fail("the broker never settles (a busy loop?)");
}

void Harness::advance(runtime::Clock::duration d) {
  auto moved = runtime::spawn(io_, clock_->advance(d));
  settle();
  check(moved.is_finished(), "an advance of the clock never ended");
}

void Harness::check_bounds() {
  const auto& s = core_->settings;
  const auto& l = core_->limits;
  const RouterStats st = core_->router.stats();
  check(st.stored_bytes <= budget_, "stored bytes over the budget");
  check(st.offline_sessions <= s.max_connections, "more offline sessions than allowed");
  check(st.largest_inflight <= s.max_inflight_count, "in-flight window over its limit");
  check(st.largest_unreleased <= s.max_inflight_count, "unreleased QoS 2 ids over the limit");
  check(st.subscriptions <= st.sessions * l.max_subscriptions, "subscriptions over the limit");
  // A queue holds what publishers may fill or what was kept for it
  // offline, wills and retained copies up to the store's worth, and one
  // message beyond.
  const std::size_t largest_message = s.max_payload_size + 64;
  check(st.largest_queue_bytes <= s.max_outgoing_bytes + budget_ + largest_message, "a session's queue over its bound");
  check(core_->connections.load() == running(), "connection count off");
}

void Harness::step(Script& s) {
  const uint8_t op = s.byte();
  Slot& slot = slots_[op >> 7];
  switch (op & 0x0f) {
    case 0: {  // raw bytes
      send_raw(slot, s.bytes(s.byte()));
      break;
    }
    case 1: {  // CONNECT
      const uint8_t f = s.byte();
      const uint8_t g = s.byte();
      mq::Connect c;
      c.client_id = kIds[f & 3];
      c.clean_session = (f & 4) != 0;
      static constexpr uint16_t kKeepAlive[] = {0, 1, 10, 60};
      c.keep_alive = kKeepAlive[(f >> 3) & 3];
      const std::string will_payload(kPayloads[(g >> 6) & 3], 'w');
      if (f & 0x20) c.will = mq::Will{kTopics[g & 7], will_payload, static_cast<mq::Qos>((g >> 3) % 3), (g & 0x20) != 0};
      if (f & 0x40) c.username = (g & 0x40) ? "u" : "v";
      if (f & 0x80) c.password = (g & 0x80) ? "p" : "q";
      // Mostly on a new connection; now and then a second CONNECT.
      if (!(g & 1) || !slot.pipe || slot.pipe->in_end) {
        if (tasks_.size() >= kMaxConnections) break;
        connect_slot(slot);
      }
      send(slot, c);
      break;
    }
    case 2:
    case 14: {  // PUBLISH, once or a burst
      const uint8_t f = s.byte();
      const uint8_t g = s.byte();
      const int count = (op & 0x0f) == 14 ? 1 + s.byte() % 64 : 1;
      const uint16_t first_id = s.byte();
      std::string payload(kPayloads[g & 7], 'p');
      for (int i = 0; i < count; ++i) {
        mq::Publish p;
        p.topic = kTopics[f & 7];
        p.qos = static_cast<mq::Qos>((f >> 3) & 3);
        p.retain = (f & 0x20) != 0;
        p.dup = (f & 0x40) != 0;
        p.packet_id = p.qos == mq::Qos::at_most_once ? 0 : static_cast<uint16_t>(first_id + i);
        p.payload = payload;
        send(slot, p);
      }
      break;
    }
    case 3:
    case 15: {  // SUBSCRIBE, once or a burst
      const uint8_t f = s.byte();
      const int count = (op & 0x0f) == 15 ? 1 + s.byte() % 64 : 1;
      for (int i = 0; i < count; ++i) {
        mq::Subscribe sub;
        sub.packet_id = static_cast<uint16_t>(1 + i);
        sub.subscriptions.push_back({kFilters[(f + i) % std::size(kFilters)], static_cast<mq::Qos>((f >> 4) % 3)});
        if (f & 0x80) sub.subscriptions.push_back({kFilters[(f >> 2) % std::size(kFilters)], mq::Qos::exactly_once});
        send(slot, sub);
      }
      break;
    }
    case 4: {  // UNSUBSCRIBE
      mq::Unsubscribe u;
      u.packet_id = 7;
      u.filters.push_back(kFilters[s.byte() % std::size(kFilters)]);
      send(slot, u);
      break;
    }
    case 5: {  // an acknowledgement of the client's own
      const uint8_t f = s.byte();
      const uint16_t id = s.byte();
      switch (f & 3) {
        case 0: send(slot, mq::Puback{id}); break;
        case 1: send(slot, mq::Pubrec{id}); break;
        case 2: send(slot, mq::Pubrel{id}); break;
        default: send(slot, mq::Pubcomp{id}); break;
      }
      break;
    }
    case 6: send(slot, mq::Pingreq{}); break;
    case 7: send(slot, mq::Disconnect{}); break;
    case 8: advance(kSteps[s.byte() % std::size(kSteps)]); break;
    case 9: slot.reading = !slot.reading; break;
    case 10: slot.acking = !slot.acking; break;
    case 11:
    case 12:  // the client goes away, politely or not
      if (slot.pipe) {
        slot.pipe->in_end = true;
        slot.pipe->in_reset = slot.pipe->gone = (op & 0x0f) == 12;
        slot.pipe->poke();
      }
      break;
    default:
      if (tasks_.size() < kMaxConnections) connect_slot(slot);
      break;
  }
}

void Harness::play(Script& s) {
  for (int n = 0; !s.done() && n < 512; ++n) {
    step(s);
    settle();
    check_bounds();
  }
  // Every client goes away; every limit passes.
  for (auto& slot : slots_) slot.reading = true;
  for (auto& p : pipes_) {
    p->in_end = true;
    p->gone = true;
    p->poke();
  }
  settle();
  for (int i = 0; i < 3 && running() > 0; ++i) advance(core_->settings.connection_timeout + 2s);
  check_bounds();
  check(running() == 0, "a connection outlived its client and every limit");
  const RouterStats st = core_->router.stats();
  check(st.sessions == st.offline_sessions, "a session is online without a connection");
  if (std::getenv("BROKER_FUZZ_TRACE")) {
    std::fprintf(stderr, "connections %zu, sessions %zu, retained %zu, stored %zu\n", tasks_.size(), st.sessions,
                 st.retained, st.stored_bytes);
    for (const auto& slot : slots_) {
      std::fprintf(stderr, "  received:");
      for (std::size_t t = 1; t < 15; ++t)
        if (slot.received[t])
          std::fprintf(stderr, " %s %zu", std::string(mq::packet_type_name(static_cast<mq::PacketType>(t))).c_str(),
                       slot.received[t]);
      std::fprintf(stderr, "\n");
    }
  }
}

struct Fixture {
  asio::io_context io{1};
  Fixture() {
    // Every line is formatted as in the agent, and goes nowhere.
    log::set_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
    log::set_filter("debug");
    // BROKER_FUZZ_TRACE=1: the broker's lines and a summary of each input.
    if (std::getenv("BROKER_FUZZ_TRACE")) log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  }
};

}  // namespace

void fuzz_broker_session(std::string_view data) {
  static Fixture fixture;
  Script script(data);
  const uint8_t head = script.byte();
  const net::IpAddress peer = (head & 0x20) ? net::IpAddress::v4({192, 0, 2, 7}) : net::IpAddress::v4({127, 0, 0, 1});
  {
    Harness harness(fixture.io, make_profile(head), peer);
    harness.play(script);
  }
  // What the connections' ends left queued runs before the next input.
  fixture.io.restart();
  fixture.io.poll();
}
