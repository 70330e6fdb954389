#include "shippers/kafka/kafka_shipper.hpp"

#include "config/sinks/kafka_transactional.hpp"
#include "inventory/manager.hpp"
#include "kafka/client.hpp"
#include "kafka/properties.hpp"
#include "runtime/bell.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/stop.hpp"
#include "runtime/task_set.hpp"
#include "runtime/tsan_annotations.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"
#include "shippers/kafka/topics.hpp"
#include "shippers/peer_away.hpp"
#include "shippers/shipper_run.hpp"
#include "shippers/sink_cycle.hpp"
#include "shippers/sink_inputs.hpp"
#include "shippers/sink_queue.hpp"
#include "shippers/sink_lane.hpp"
#include "types/channel_registry.hpp"
#include "types/runtime_context.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qf::shippers::kafka {

using runtime::Task;
using Duration = runtime::Clock::duration;
using TimePoint = runtime::Clock::time_point;
using qf::kafka::Client;

namespace {

constexpr std::string_view kTarget = "shippers::kafka::shipper";
constexpr config::ShipperType kKind = config::ShipperType::Kafka;
constexpr size_t kInvalidNamesRemembered = 1024;
// Debug timing stamp: when an event was written for Kafka (message value only).
constexpr std::string_view kStampKey = "kafka_serialize_at";
// The reporter's longest wait between two looks at its queue.
constexpr std::chrono::milliseconds kReportPoll{100};
// The sender's longest wait for room in a full producer queue before it
// looks at the sink's state again.
constexpr std::chrono::milliseconds kRoomPoll{50};
// How long the reports of purged messages are waited for while running
// (they come at once: a purge answers them itself).
constexpr std::chrono::seconds kPurgedReportsWait{2};

log::Logger& logger() { return log::get(kTarget); }

bool purged(rd_kafka_resp_err_t e) {
  return e == RD_KAFKA_RESP_ERR__PURGE_QUEUE || e == RD_KAFKA_RESP_ERR__PURGE_INFLIGHT;
}

bool unknown_topic(rd_kafka_resp_err_t e) {
  return e == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART || e == RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION ||
         e == RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC;
}

// What a refusal of one message means for its event. Only a refusal of
// that very event for good spends an attempt: the broker (or the library,
// for a message no broker would take) refused it as too large, invalid, for
// an unknown or invalid topic, or not authorised for it. Anything else
// (brokers not reached, timed out, overloaded, a full local queue, a purge,
// a producer in trouble) leaves it untried.
Settled settled_of(rd_kafka_resp_err_t e) {
  switch (e) {
    case RD_KAFKA_RESP_ERR_NO_ERROR:
      return Settled::delivered;
    case RD_KAFKA_RESP_ERR_INVALID_MSG:
    case RD_KAFKA_RESP_ERR_INVALID_MSG_SIZE:
    case RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE:
    case RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE:
    case RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART:
    case RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION:
    case RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED:
    case RD_KAFKA_RESP_ERR_INVALID_TIMESTAMP:
    case RD_KAFKA_RESP_ERR_UNSUPPORTED_FOR_MESSAGE_FORMAT:
    case RD_KAFKA_RESP_ERR_POLICY_VIOLATION:
    case RD_KAFKA_RESP_ERR_INVALID_RECORD:
    case RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC:
    case RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION:
    case RD_KAFKA_RESP_ERR__INVALID_ARG:
    case RD_KAFKA_RESP_ERR__BAD_MSG:
      return Settled::rejected;
    default:
      return Settled::untried;
  }
}

// Failures of one kind, logged once per interval with how many there were.
struct FailureLog {
  runtime::Clock::time_point last{};
  bool logged = false;
  uint64_t count = 0;

  // The count to log now, none while the interval runs.
  std::optional<uint64_t> note(runtime::Clock::time_point now, uint64_t n = 1) {
    count += n;
    if (logged && now - last < KafkaShipper::kFailureLogInterval) return std::nullopt;
    logged = true;
    last = now;
    return std::exchange(count, 0);
  }
};

// One produced batch while its messages wait for their reports: how long
// the oldest of them has waited tells a stalled cluster from a slow one.
struct Flight {
  explicit Flight(TimePoint t) : at(t) {}
  const TimePoint at;
  // Messages not yet reported, and one more while the batch is still being
  // handed over (so that it does not look done between two messages).
  std::atomic<int64_t> left{1};
};

// One message in the library's hands; the report settles it.
struct InFlight {
  types::LogEventPtr event;
  HandBackRef hand_back;
  std::shared_ptr<Flight> flight;
  uint64_t txn = 0;  // the transaction it belongs to; 0: none
};

// The message values of a batch's first items, written once as they were
// gathered (their bytes count toward the batch's limit) and sent as they are.
struct Values {
  std::string bytes;
  std::vector<size_t> ends;  // of item i's value in `bytes`

  size_t size() const { return ends.size(); }
  std::string_view operator[](size_t i) const {
    const size_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(from, ends[i] - from);
  }
  void clear() {
    bytes.clear();
    ends.clear();
  }
};

}  // namespace

struct KafkaShipper::Sink {
  config::KafkaSinkConfig config;
  std::shared_ptr<SinkLane> lane;
  inventory::InventoryHandle queue;
  std::shared_ptr<Status> status;
  runtime::TimeSourcePtr clock;
  runtime::StopToken drain;  // a graceful stop has begun
  Duration stall{};          // how long a batch may wait for its reports
  // Whether the brokers are away, as the queue was told; the back-off and
  // the probes.
  PeerAway peer;

  // The sink task's own (and the stop's, once that task has ended).
  std::vector<std::shared_ptr<Client>> producers;  // empty: not connected
  std::unique_ptr<TopicCreator> topics;
  std::unique_ptr<runtime::TaskSet> reporters;  // one per producer
  std::vector<SinkItem> gathering;
  std::vector<SinkItem> sending;  // the batch being produced; handed-over items emptied
  Values gathered_values, sending_values;  // of `gathering` and `sending`
  std::deque<std::shared_ptr<Flight>> flights;  // produced batches, oldest first
  std::shared_ptr<Flight> trying;  // while away: the one batch sent to see whether the brokers are back
  // Fresh events on their way to the delivery queue, kept here until it took
  // them (a stop that cuts the task short queues them). Those a full queue
  // refused (back-pressure) are tried again, delivery first, once
  // `held_until` has passed; meanwhile the lane is not read.
  std::vector<SinkItem> held;
  TimePoint held_until{};
  bool queue_refusing = false;
  uint64_t txn_seq = 0;
  // The open transaction's items (copies of what the library holds): settled
  // by its commit, sent again or queued when it does not commit.
  std::vector<SinkItem> txn_items;
  runtime::BellRinger room_ring;  // reports served: the producers' queues have room again
  runtime::BellWaiter room_wait;

  // Calls on the blocking pool that use a producer (a commit): while any
  // runs, its client is left to close with its last reference.
  std::atomic<int> producer_jobs{0};
  std::atomic<int64_t> outstanding{0};     // messages the library holds
  std::atomic<bool> delivered_any{false};  // since the last redelivery request
  std::atomic<bool> fatal{false};          // a producer's fatal error: it must be replaced
  std::atomic<bool> answered{false};       // a broker answered since the start
  std::string value_buf;                   // the sink task's serialising buffer

  std::mutex mu;  // what the reports share with the sink task; never held across a wait
  std::vector<types::LogEventPtr> failed;  // reported failed, to be queued
  // Events of transactions that the brokers refused for good, by
  // transaction.
  std::vector<std::pair<uint64_t, const types::LogEvent*>> txn_refused;
  FailureLog delivery_failures, enqueue_failures, client_errors, stalls;
  std::unordered_map<std::string, runtime::Clock::time_point> invalid_names_logged;
};

namespace {

using Sink = KafkaShipper::Sink;

// The longest one transactional call waits on the blocking pool.
constexpr std::chrono::milliseconds kTxnCallSlice{1000};

void record_error(Sink& s, std::string error) { s.status->set_error(std::move(error), s.clock->system_now()); }

bool connected(const Sink& s) { return !s.producers.empty(); }

bool transactional(const Sink& s) { return s.config.transactional_id.has_value(); }

// The brokers took nothing (not reached, a batch stalled, the clients
// cannot be made): the queue hands the sink nothing until one delivery
// gets through, and the next try waits a growing delay.
void go_away(Sink& s, std::string reason) {
  record_error(s, std::move(reason));
  s.trying.reset();
  s.peer.fail(s.clock->now());
}

bool has_failed(Sink& s) {
  std::lock_guard lock(s.mu);
  return !s.failed.empty();
}

// The oldest produced batch still waiting for a report (reported ones are
// let go), none when none waits.
const Flight* oldest_flight(Sink& s) {
  while (!s.flights.empty() && s.flights.front()->left.load(std::memory_order_acquire) <= 0) s.flights.pop_front();
  return s.flights.empty() ? nullptr : s.flights.front().get();
}

// A batch has waited the stall limit for its reports: the brokers are out
// of reach (refusing or hung alike).
bool stalled(Sink& s) {
  const Flight* f = oldest_flight(s);
  return f && s.clock->now() - f->at >= s.stall;
}

void note_delivery_failure(Sink& s, rd_kafka_resp_err_t err) {
  std::optional<uint64_t> n;
  {
    std::lock_guard lock(s.mu);
    n = s.delivery_failures.note(s.clock->now());
  }
  const std::string why = rd_kafka_err2str(err);
  if (n) {
    logger().error("Kafka delivery failed (sink {}): {} ({} failed messages since the last report, queued)",
                   s.config.identifier, why, *n);
    record_error(s, fmt::format("Kafka delivery failed: {}", why));
  }
}

// A broker answered (took or refused a message, or a transaction call):
// only now is the sink connected, once per start.
void broker_answered(Sink& s) {
  if (s.answered.load(std::memory_order_relaxed) || s.answered.exchange(true, std::memory_order_acq_rel)) return;
  logger().info("Kafka sink {} connected", s.config.identifier);
}

// A delivery report, on the task that serves the producer's queue.
void on_report(Sink& s, const rd_kafka_message_t& m) {
  auto* f = static_cast<InFlight*>(m._private);
  if (!f) return;
  // The library hands the message and `f` over from the producing thread.
  QF_TSAN_ACQUIRE(&s);
  std::unique_ptr<InFlight> own(f);
  // Counted off last, once the report's outcome is where the waiters for
  // the counts (a stall check, a stop) look for it.
  struct Reported {
    Sink& s;
    Flight* flight;
    ~Reported() {
      if (flight) flight->left.fetch_sub(1, std::memory_order_acq_rel);
      s.outstanding.fetch_sub(1, std::memory_order_acq_rel);
    }
  } reported{s, f->flight.get()};
  const Settled how = settled_of(m.err);
  if (f->txn != 0) {
    // Settled by the commit. A message refused for good makes the
    // transaction fail: its event alone is then not sent again.
    if (how == Settled::rejected) {
      std::lock_guard lock(s.mu);
      s.txn_refused.emplace_back(f->txn, f->event.get());
    }
    return;
  }
  if (how == Settled::delivered) {
    // The common case takes no lock: one flag for the whole served batch.
    if (!s.delivered_any.load(std::memory_order_relaxed)) s.delivered_any.store(true, std::memory_order_relaxed);
    if (f->hand_back) f->hand_back->settle(Settled::delivered);
    // The first delivery after an outage tells the queue the brokers are back.
    s.peer.delivered(s.clock->now());
    broker_answered(s);
    return;
  }
  if (f->hand_back) {
    f->hand_back->settle(how);
  } else {
    std::lock_guard lock(s.mu);
    s.failed.push_back(std::move(f->event));
  }
  // Purged by the shipper itself (a stall, a stop): nothing more to tell.
  if (purged(m.err)) return;
  note_delivery_failure(s, m.err);
  if (how == Settled::untried) {
    // Not refused by a broker, not delivered either: it was not reached.
    s.peer.fail(s.clock->now());
  } else if (m.err >= 0) {
    // A broker answered (and refused this event): the brokers are there.
    s.peer.delivered(s.clock->now());
    broker_answered(s);
  }
}

void on_client_error(Sink& s, const qf::kafka::ClientError& e) {
  // A non-transactional producer in a fatal state delivers nothing more;
  // the sink task replaces it. (A transactional one is replaced where its
  // calls fail.)
  if (e.fatal && !transactional(s)) s.fatal.store(true, std::memory_order_release);
  if (e.logged) {
    record_error(s, e.reason);
    return;
  }
  std::optional<uint64_t> n;
  {
    std::lock_guard lock(s.mu);
    n = s.client_errors.note(s.clock->now());
  }
  if (!n) return;
  logger().error("Kafka client error (sink {}): {}{} ({}; {} errors since the last report)", s.config.identifier,
                 e.fatal ? "fatal error: " : "", e.reason, rd_kafka_err2name(e.code), *n);
  record_error(s, e.reason);
}

void note_refused(Sink& s, size_t n) {
  if (std::exchange(s.queue_refusing, true)) return;
  logger().warn("Kafka sink {}: the delivery queue is full (backpressure); holding {} undelivered events and trying "
                "again after {} ms",
                s.config.identifier, n,
                std::chrono::duration_cast<std::chrono::milliseconds>(KafkaShipper::kHeldRetry).count());
}

// Fresh events the sink could not deliver go to the delivery queue, owed to
// this sink. They wait in `held` (in the sink, where a stop that cuts the
// task short still finds them) until the queue took them. While running
// they are offered: refused by a full queue (back-pressure) they stay held
// and are tried again, delivery first, after a while, and meanwhile the
// sink takes nothing new. Once a stop has begun they are queued whatever
// the limit.
void hold(Sink& s, std::vector<types::LogEventPtr>& fresh) {
  for (auto& e : fresh)
    if (e) s.held.push_back(SinkItem{std::move(e), nullptr});
  fresh.clear();
}

// What the sink does not send (the brokers away, a refused message, an
// invalid topic name): handed-back events settle as `how` (they stay
// stored), fresh ones are held for the queue. Nothing waits in between, so
// that an abort finds each either settled or in the sink.
void set_aside(Sink& s, std::vector<SinkItem>& items, Settled how) {
  for (auto& item : items) {
    if (!item.event) continue;
    if (item.hand_back) item.hand_back->settle(how);
    else s.held.push_back(SinkItem{std::move(item.event), nullptr});
  }
  items.clear();
}

// Events whose reports said they failed: held for the queue.
void hold_failed(Sink& s) {
  std::vector<types::LogEventPtr> failed;
  {
    std::lock_guard lock(s.mu);
    failed = std::move(s.failed);
    s.failed.clear();
  }
  hold(s, failed);
}

// Offers (at a stop: queues) what is held; it stays held until taken.
Task<void> queue_held(Sink& s) {
  if (s.held.empty()) co_return;
  std::vector<types::LogEventPtr> events;
  events.reserve(s.held.size());
  for (const auto& item : s.held) events.push_back(item.event);
  const size_t n = events.size();
  const auto taken = [&s, n] { s.held.erase(s.held.begin(), s.held.begin() + static_cast<std::ptrdiff_t>(n)); };
  if (s.drain.stop_requested() || !s.queue) {
    (void)co_await queue_for_sink(s.queue, std::move(events), kKind, s.config.identifier, std::string(kTarget));
    taken();
    co_return;
  }
  auto offered = co_await s.queue.offer_batch(std::move(events), kKind, s.config.identifier);
  if (!offered && offered.error().kind() == ErrorKind::unavailable) {
    note_refused(s, n);
    s.held_until = s.clock->now() + KafkaShipper::kHeldRetry;
    co_return;
  }
  taken();
  if (!offered) {
    logger().error("Failed to persist event to inventory: {} ({} events of sink {} lost)", offered.error().full(), n,
                   s.config.identifier);
    co_return;
  }
  if (std::exchange(s.queue_refusing, false))
    logger().info("Kafka sink {}: the delivery queue takes events again", s.config.identifier);
}

// After reports were served: ask for a redelivery pass after good ones.
void after_reports(Sink& s) {
  if (s.delivered_any.exchange(false, std::memory_order_relaxed) && s.queue) s.queue.request_flush(kKind);
}

// Serves one producer's reports until the client closes.
Task<void> reporter(std::shared_ptr<Sink> st, std::shared_ptr<Client> p) {
  while (!p->is_closed()) {
    (void)co_await p->wait_ready(kReportPoll);
    if (p->serve() > 0) st->room_ring.ring();
    after_reports(*st);
  }
}

std::string bracketed(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", list[i]);
  return out + "]";
}

Task<void> close_clients(std::vector<std::shared_ptr<Client>> clients) {
  for (auto& c : clients) co_await c->close();
}

// On the blocking pool: one transactional call that waits at most the
// given milliseconds.
using TxnStep = std::function<rd_kafka_error_t*(rd_kafka_t*, int)>;

// librdkafka's classes of a failed transactional call, by what each asks for.
enum class TxnFault {
  none,
  retriable,  // the same call again: it resumes where it timed out
  abortable,  // abort, then the batch again in a new transaction
  fatal,      // the producer is unusable: a new one
};

struct TxnResult {
  TxnFault fault = TxnFault::none;
  std::string text;  // masked
  bool ok() const { return fault == TxnFault::none; }
};

TxnFault fault_of(const rd_kafka_error_t* e) {
  if (rd_kafka_error_is_fatal(e)) return TxnFault::fatal;
  if (rd_kafka_error_txn_requires_abort(e)) return TxnFault::abortable;
  if (rd_kafka_error_is_retriable(e)) return TxnFault::retriable;
  // None of them (a call out of turn): the producer's state is in doubt.
  return TxnFault::fatal;
}

Task<TxnResult> txn_call(Sink& s, std::shared_ptr<Client> p, TxnStep call, int ms) {
  s.producer_jobs.fetch_add(1);
  auto job = [p, call = std::move(call), ms]() -> TxnResult {
    rd_kafka_t* rk = p->raw();
    if (!rk) return {TxnFault::fatal, "the Kafka client is closed"};
    rd_kafka_error_t* e = call(rk, ms);
    if (!e) return {};
    TxnResult r{fault_of(e), rd_kafka_error_string(e)};
    rd_kafka_error_destroy(e);
    return r;
  };
  TxnResult r = co_await runtime::spawn_blocking(job);
  s.producer_jobs.fetch_sub(1);
  r.text = p->mask(r.text);
  co_return r;
}

// The call again while it fails retriably (it resumes where it timed out),
// each time waiting no longer than `until`: so the sink task is never held
// past it, whatever the brokers do. One call waits a slice at most, so that
// an abort (a stop) takes effect between two.
Task<TxnResult> txn_call_until(Sink& s, std::shared_ptr<Client> p, TxnStep call, TimePoint until) {
  using std::chrono::milliseconds;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - s.clock->now());
    const int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 1, kTxnCallSlice.count()));
    TxnResult r = co_await txn_call(s, p, call, ms);
    if (r.fault != TxnFault::retriable || s.clock->now() >= until) co_return r;
    // A conflicting call in progress answers at once: not in a tight loop.
    const Duration pause = std::min<Duration>(milliseconds(s.config.retries.effective_backoff_ms()),
                                              std::max<Duration>(until - s.clock->now(), Duration::zero()));
    co_await runtime::sleep_for(*s.clock, pause);
  }
}

Task<Result<void>> connect(std::shared_ptr<Sink> st) {
  Sink& s = *st;
  const auto& id = s.config.identifier;
  logger().info("Connecting Kafka sink {} to {}", id, bracketed(s.config.bootstrap_servers));
  auto props = qf::kafka::producer_properties(s.config);
  if (!props) co_return std::move(props).error();
  for (const auto& w : props->warnings) logger().warn("Kafka sink {}: {}", id, w);
  // Producers sharing a transactional id would fence each other off.
  const size_t n = transactional(s) ? 1 : static_cast<size_t>(s.config.effective_producer_pool_size());
  std::vector<std::shared_ptr<Client>> made;
  for (size_t i = 0; i < n; ++i) {
    qf::kafka::ClientOptions options;
    options.log_target = std::string(kTarget);
    options.clock = s.clock;
    Sink* raw = &s;  // the sink outlives its producers' served reports
    options.on_delivery = [raw](const rd_kafka_message_t& m) { on_report(*raw, m); };
    options.on_error = [raw](const qf::kafka::ClientError& e) { on_client_error(*raw, e); };
    qf::kafka::ClientProperties copy = *props;
    auto c = co_await Client::create(qf::kafka::ClientKind::producer, std::move(copy), std::move(options));
    if (!c) {
      co_await close_clients(std::move(made));
      co_return Error::format(c.error().kind(), "Failed to create Kafka producer: {}", c.error().full());
    }
    made.push_back(std::move(*c));
  }
  if (transactional(s)) {
    // Needs the transaction coordinator: waited for no longer than a
    // batch may wait for its brokers.
    TxnStep step = [](rd_kafka_t* rk, int ms) { return rd_kafka_init_transactions(rk, ms); };
    auto init = co_await txn_call_until(s, made[0], step, s.clock->now() + s.stall);
    if (!init.ok()) {
      co_await close_clients(std::move(made));
      co_return Error::format(ErrorKind::unavailable, "Failed to initialise Kafka transactions: {}", init.text);
    }
  }
  s.producers = std::move(made);
  s.fatal.store(false, std::memory_order_release);
  // The first producer asks for topics too: an admin request needs no
  // client of its own.
  s.topics = std::make_unique<TopicCreator>(id, s.producers[0], s.clock);
  s.reporters = std::make_unique<runtime::TaskSet>();
  for (auto& p : s.producers) s.reporters->spawn(reporter(st, p), kTarget);
  // A transactional producer has met its coordinator by now; another one
  // says it is connected at the first broker's answer.
  logger().info("Kafka sink {} set up ({} producers)", id, s.producers.size());
  if (transactional(s)) broker_answered(s);
  co_return ok();
}

// A name that fails the check stays queued (its TTL ends it); logged once
// per name and interval.
void note_invalid_name(Sink& s, const std::string& topic, const Error& why) {
  const auto now = s.clock->now();
  {
    std::lock_guard lock(s.mu);
    auto it = s.invalid_names_logged.find(topic);
    if (it != s.invalid_names_logged.end() && now - it->second < KafkaShipper::kFailureLogInterval) return;
    if (s.invalid_names_logged.size() >= kInvalidNamesRemembered) s.invalid_names_logged.clear();
    s.invalid_names_logged[topic] = now;
  }
  logger().error("Kafka sink {}: event not sent, kept in the delivery queue: {}", s.config.identifier, why.full());
}

void note_enqueue_failure(Sink& s, const std::string& topic, rd_kafka_resp_err_t err) {
  std::optional<uint64_t> n;
  {
    std::lock_guard lock(s.mu);
    n = s.enqueue_failures.note(s.clock->now());
  }
  if (!n) return;
  const std::string why = rd_kafka_err2str(err);
  if (unknown_topic(err))
    logger().error("Kafka enqueue error (sink {}): topic '{}' is unknown/invalid ({}) ({} refused since the last report)",
                   s.config.identifier, topic, why, *n);
  else
    logger().error("Kafka enqueue error (sink {}): {} ({} refused since the last report)", s.config.identifier, why,
                   *n);
  record_error(s, fmt::format("Kafka enqueue error: {}", why));
}

// Appended to `out`.
void serialize(const Sink& s, const types::LogEvent& event, bool stamp, std::string& out) {
  if (!stamp) {
    event.serialize(out);
    return;
  }
  types::LogEvent copy = event;
  inventory::stamp_extra(copy, kStampKey, inventory::utc_stamp(s.clock->system_now()));
  copy.serialize(out);
}

// Hands one message to the library, waiting for room in a full queue while
// the reports are served (not past the stall limit). The refusal's code
// otherwise (the caller queues it).
Task<rd_kafka_resp_err_t> hand_over(Sink& s, Client& p, const std::string& topic, std::string_view key,
                                    std::string_view value, InFlight* f) {
  for (;;) {
    s.outstanding.fetch_add(1, std::memory_order_acq_rel);
    f->flight->left.fetch_add(1, std::memory_order_acq_rel);
    // Before the hand-over: the report can come on another thread before
    // produce() has even returned.
    QF_TSAN_RELEASE(&s);
    const rd_kafka_resp_err_t err = p.produce(topic, key, value, f);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) co_return err;
    f->flight->left.fetch_sub(1, std::memory_order_acq_rel);
    s.outstanding.fetch_sub(1, std::memory_order_acq_rel);
    if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      if (s.clock->now() - f->flight->at >= s.stall || stalled(s)) co_return err;
      (void)co_await runtime::timeout(*s.clock, kRoomPoll, s.room_wait.wait());
      continue;
    }
    if (unknown_topic(err) && s.topics) s.topics->forget(topic);
    note_enqueue_failure(s, topic, err);
    co_return err;
  }
}

Client& pick(const Sink& s, std::string_view key) {
  if (s.producers.size() == 1) return *s.producers[0];
  return *s.producers[std::hash<std::string_view>{}(key) % s.producers.size()];
}

// Produces the batch (in transaction `txn`, whose items then go to
// `txn_items`). What cannot be handed over is queued: untried while the
// brokers are out of reach (a full queue that does not clear), spending an
// attempt for a message refused for good or an invalid topic name. Until
// then it stays in `batch`, where a stop that cuts the batch short finds
// it. Returns the batch's flight, none when nothing was handed over.
Task<std::shared_ptr<Flight>> produce_batch(Sink& s, std::vector<SinkItem>& batch, uint64_t txn) {
  std::vector<uint8_t> refused(batch.size(), 0);  // 1: untried, 2: rejected
  std::shared_ptr<Flight> flight;
  const bool stamp = logger().enabled(log::Level::debug);
  // A batch mostly goes to one topic: checked and asked for once while it
  // repeats (a refusal as unknown makes it be asked for again).
  std::string topic, ensured;
  const Values& values = s.sending_values;
  bool stall = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    auto& item = batch[i];
    if (!item.event) continue;
    if (stall) {
      refused[i] = 1;
      continue;
    }
    kafka_topic_name(*item.event, topic);
    if (topic.empty() || topic != ensured) {
      if (auto valid = check_topic_name(topic); !valid) {
        note_invalid_name(s, topic, valid.error());
        refused[i] = 2;
        continue;
      }
      if (s.topics->ensure(topic))
        for (auto& p : s.producers) p->request_metadata(topic);
      ensured = topic;
    }
    std::string_view value;
    if (i < values.size()) {
      value = values[i];
    } else {
      s.value_buf.clear();
      serialize(s, *item.event, stamp, s.value_buf);
      value = s.value_buf;
    }
    const auto& src = item.event->source_identifier();
    const std::string_view key = src ? src->view() : std::string_view();
    if (!flight) {
      flight = std::make_shared<Flight>(s.clock->now());
      // A transaction's commit waits for its reports itself.
      if (txn == 0) s.flights.push_back(flight);
    }
    // Copies: the item keeps the event while a full queue is waited for, so
    // that a stop cutting the wait short still queues it.
    auto f = std::make_unique<InFlight>(InFlight{item.event, item.hand_back, flight, txn});
    const rd_kafka_resp_err_t err = co_await hand_over(s, pick(s, key), topic, key, value, f.get());
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      (void)f.release();  // the report owns it now
      if (txn != 0) {
        s.txn_items.push_back(std::move(item));
      } else {
        item.event.reset();
        item.hand_back.reset();
      }
      continue;
    }
    ensured.clear();
    // Full for the stall limit: the rest waits in the queue.
    if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) stall = true;
    refused[i] = settled_of(err) == Settled::rejected ? 2 : 1;
  }
  if (flight) flight->left.fetch_sub(1, std::memory_order_acq_rel);
  std::vector<SinkItem> untried, rejected;
  for (size_t i = 0; i < batch.size(); ++i)
    if (batch[i].event) (refused[i] == 2 ? rejected : untried).push_back(std::move(batch[i]));
  batch.clear();
  set_aside(s, rejected, Settled::rejected);
  set_aside(s, untried, Settled::untried);
  co_await queue_held(s);
  co_return flight;
}

// Waits (bounded) until the library has reported every message it holds.
Task<bool> reports_in(Sink& s, Duration limit) {
  const auto deadline = s.clock->deadline_after(limit);
  while (s.outstanding.load(std::memory_order_acquire) > 0) {
    if (s.clock->now() >= deadline) co_return false;
    co_await runtime::sleep_for(*s.clock, std::chrono::milliseconds(2));
  }
  co_return true;
}

void purge(const Sink& s) {
  for (const auto& p : s.producers)
    if (rd_kafka_t* rk = p->raw())
      rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT | RD_KAFKA_PURGE_F_NON_BLOCKING);
}

void note_stalled(Sink& s, int64_t held) {
  std::optional<uint64_t> times;
  {
    std::lock_guard lock(s.mu);
    times = s.stalls.note(s.clock->now());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.stall).count();
  const auto why = fmt::format("no delivery report for {} ms, the brokers seem out of reach", ms);
  if (times)
    logger().warn("Kafka sink {}: {}; the {} messages its producers held are purged and go to the delivery queue "
                  "({} stalls since the last report)",
                  s.config.identifier, why, std::max<int64_t>(held, 0), *times);
  record_error(s, why);
}

// What is left once the purged messages' reports came (or the wait for
// them ended): the batches are let go, and the brokers are away.
void after_stall_purge(Sink& s, bool reported) {
  if (!reported)
    logger().warn("Kafka sink {}: {} purged messages still unreported", s.config.identifier, s.outstanding.load());
  s.flights.clear();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.stall).count();
  go_away(s, fmt::format("no delivery report for {} ms", ms));
}

// A batch had no report for the stall limit: what the producers hold is
// purged (the reports of purged messages come at once, and their events go
// to the queue: a message purged in flight may still have reached the
// broker, so it may arrive twice, but it is not lost), and the brokers are
// away. (Kept to its waits: with the logging and formatting written in it,
// g++ 12.2 built this coroutine's frame wrongly and its first resume
// crashed.)
Task<void> give_up(Sink& s) {
  note_stalled(s, s.outstanding.load());
  purge(s);
  const bool reported = co_await reports_in(s, kPurgedReportsWait);
  after_stall_purge(s, reported);
  hold_failed(s);
  co_await queue_held(s);
}

// The producers go: what they hold is purged (its reports served), then
// they close. Nothing reports for them afterwards.
Task<void> retire_producers(Sink& s) {
  purge(s);
  (void)co_await reports_in(s, kPurgedReportsWait);
  if (s.reporters) co_await s.reporters->stop();
  s.reporters.reset();
  s.topics.reset();
  auto old = std::move(s.producers);
  s.producers.clear();
  // A call still running on the pool keeps its client; it closes with its
  // last reference.
  if (s.producer_jobs.load() == 0) co_await close_clients(std::move(old));
  if (const int64_t left = s.outstanding.exchange(0); left > 0)
    logger().warn("Kafka sink {}: {} messages unreported when its producer was replaced; they may be lost",
                  s.config.identifier, left);
  s.flights.clear();
  s.trying.reset();
}

// Replaces the sink's producers, which fences the old transactional
// producer off. Without new ones the sink is left unconnected and away;
// once a stop has begun, none are made.
Task<void> renew_producers(std::shared_ptr<Sink> st) {
  Sink& s = *st;
  co_await retire_producers(s);
  hold_failed(s);
  co_await queue_held(s);
  if (s.drain.stop_requested()) co_return;
  auto c = co_await connect(st);
  if (!c) {
    logger().error("Failed to connect to Kafka sink {}: {}", s.config.identifier, c.error().full());
    go_away(s, c.error().full());
  }
}

std::string_view txn_step_name(bool begun) { return begun ? "commit" : "begin"; }

// How long a commit or an abort that times out is made again: as long as
// the transaction may live on the coordinator, which then ends it itself.
Duration txn_budget(const config::KafkaSinkConfig& c) {
  int64_t ms = config::transaction_timeout_ms(c);
  if (auto it = c.extra.find("transaction.timeout.ms"); it != c.extra.end()) {
    const auto& t = it->second;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && end == t.data() + t.size()) ms = v;
  }
  return std::chrono::milliseconds(std::max<int64_t>(ms, 0));
}

// The open transaction's items back into `batch` to be sent again, but for
// those the brokers refused for good (they settle as refused, or are
// queued).
Task<void> take_back(Sink& s, uint64_t txn, std::vector<SinkItem>& batch) {
  std::vector<const types::LogEvent*> refused;
  {
    std::lock_guard lock(s.mu);
    for (const auto& [t, e] : s.txn_refused)
      if (t == txn) refused.push_back(e);
    s.txn_refused.clear();
  }
  std::vector<SinkItem> out;
  for (auto& item : s.txn_items) {
    if (std::find(refused.begin(), refused.end(), item.event.get()) != refused.end()) out.push_back(std::move(item));
    else batch.push_back(std::move(item));
  }
  s.txn_items.clear();
  set_aside(s, out, Settled::rejected);
  co_await queue_held(s);
}

void settle_committed(Sink& s) {
  for (auto& item : s.txn_items)
    if (item.hand_back) item.hand_back->settle(Settled::delivered);
  s.txn_items.clear();
  std::lock_guard lock(s.mu);
  s.txn_refused.clear();
}

// A transaction neither committed nor failed: its messages had no reports
// within the stall limit, or its commit failed retriably until its end.
// The brokers are away.
void note_txn_unknown(Sink& s, bool reported, const TxnResult& r, TimePoint began) {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(s.clock->now() - began).count();
  const std::string why =
      reported ? fmt::format("commit failed: {}; still failing after {} ms", r.text, waited)
               : fmt::format("no delivery report for {} of its messages after {} ms", s.outstanding.load(), waited);
  logger().error("Kafka transaction failed (sink {}): {}, its outcome is unknown: a new producer is made; the batch "
                 "is queued",
                 s.config.identifier, why);
  record_error(s, fmt::format("Kafka transaction failed: {}", why));
  go_away(s, fmt::format("Kafka transaction not committed after {} ms", waited));
}

// One transaction per batch, by librdkafka's classes of failure: an
// abortable transaction is aborted and the batch sent again in a new one; a
// fatal error (or an abort that fails) makes a new producer, which sends the
// batch again. A call that fails retriably is made again, but the commit is
// waited for no longer than the stall limit of the produce (nor past the
// transaction's time-out): left unanswered, its outcome is unknown, the
// batch is queued (it may arrive twice, it is not lost) and a new producer
// made. Reports are settled only after a commit succeeded, so nothing
// leaves the delivery queue for a transaction that did not commit. A batch
// that does not commit is not the events' fault: it spends none of their
// attempts, and the sink backs off.
Task<void> produce_txn(std::shared_ptr<Sink> st, std::vector<SinkItem>& batch) {
  Sink& s = *st;
  const Duration budget = txn_budget(s.config);
  for (int attempt = 1; connected(s) && !batch.empty(); ++attempt) {
    const bool last = attempt >= KafkaShipper::kTxnAttempts;
    auto p = s.producers[0];
    TxnResult r;
    uint64_t txn = 0;
    if (rd_kafka_error_t* e = rd_kafka_begin_transaction(p->raw())) {
      r = TxnResult{fault_of(e), p->mask(rd_kafka_error_string(e))};
      rd_kafka_error_destroy(e);
      // Begun out of turn is no call to repeat.
      if (r.fault == TxnFault::retriable || r.fault == TxnFault::abortable) r.fault = TxnFault::fatal;
    } else {
      txn = ++s.txn_seq;
      const auto began = s.clock->now();
      (void)co_await produce_batch(s, batch, txn);
      s.sending_values.clear();  // a batch sent again is in another order
      // The brokers take the messages (each reported) within the stall
      // limit, or they are away; then the commit may take as long as its
      // transaction may live.
      const bool reported =
          co_await reports_in(s, std::max<Duration>(began + s.stall - s.clock->now(), Duration::zero()));
      if (reported) {
        TxnStep commit = [](rd_kafka_t* rk, int ms) { return rd_kafka_commit_transaction(rk, ms); };
        r = co_await txn_call_until(s, p, commit, began + budget);
        if (r.ok()) {
          settle_committed(s);
          s.peer.delivered(s.clock->now());
          broker_answered(s);
          if (s.queue) s.queue.request_flush(kKind);
          co_return;
        }
      }
      if (!reported || r.fault == TxnFault::retriable) {
        note_txn_unknown(s, reported, r, began);
        set_aside(s, s.txn_items, Settled::untried);
        co_await queue_held(s);
        // Made anew at the next try, not now: the brokers may still not
        // answer, and meanwhile the sink keeps queueing what comes.
        co_await retire_producers(s);
        hold_failed(s);
        co_await queue_held(s);
        co_return;
      }
    }
    std::string next;
    if (r.fault == TxnFault::abortable) {
      TxnStep abort = [](rd_kafka_t* rk, int ms) { return rd_kafka_abort_transaction(rk, ms); };
      auto aborted = co_await txn_call_until(s, p, abort, s.clock->now() + s.stall);
      if (aborted.ok()) {
        next = last ? "aborted; the batch is queued" : "aborted; the batch is sent again in a new transaction";
      } else {
        r.fault = TxnFault::fatal;
        r.text += fmt::format("; the abort failed too: {}", aborted.text);
      }
    }
    if (r.fault == TxnFault::fatal)
      next = last ? "a new producer is made; the batch is queued" : "a new producer is made and sends the batch again";
    logger().error("Kafka transaction failed (sink {}): {} failed: {}; {}", s.config.identifier,
                   txn_step_name(txn != 0), r.text, next);
    record_error(s, fmt::format("Kafka transaction {} failed: {}", txn_step_name(txn != 0), r.text));
    if (r.fault != TxnFault::abortable) purge(s);
    // The refusals among the reports tell which events not to send again.
    (void)co_await reports_in(s, kPurgedReportsWait);
    co_await take_back(s, txn, batch);
    if (r.fault != TxnFault::abortable) co_await renew_producers(st);
    if (last) break;
  }
  if (batch.empty()) co_return;
  set_aside(s, batch, Settled::untried);
  co_await queue_held(s);
  batch.clear();
  go_away(s, "Kafka transactions of a batch did not commit");
}

// Produces the gathered batch, connecting first when the sink is not
// connected. While the brokers are away the sink tries them once per
// back-off (its next batch, or a probe the queue handed back); everything
// else goes to the queue untried, and so does everything while it cannot
// connect.
Task<void> dispatch(std::shared_ptr<Sink> st) {
  Sink& s = *st;
  // Kept in the sink, so that a stop cut short still finds it. Swapped, so
  // that both keep their storage from batch to batch (`sending` is left
  // empty by every dispatch).
  s.sending.swap(s.gathering);
  s.gathering.clear();
  std::swap(s.sending_values, s.gathered_values);
  s.gathered_values.clear();
  auto& batch = s.sending;
  if (!transactional(s) && stalled(s)) co_await give_up(s);
  const bool draining = s.drain.stop_requested();
  const bool away = s.peer.away();
  if (away && (s.trying || draining || s.peer.waiting(s.clock->now()))) {
    set_aside(s, batch, Settled::untried);
    co_await queue_held(s);
    batch.clear();
    co_return;
  }
  if (!connected(s) && !draining) {
    auto c = co_await connect(st);
    if (!c) {
      logger().error("Failed to connect to Kafka sink {}: {}", s.config.identifier, c.error().full());
      go_away(s, c.error().full());
    }
  }
  if (!connected(s)) {
    set_aside(s, batch, Settled::untried);
    co_await queue_held(s);
    batch.clear();
    co_return;
  }
  if (transactional(s)) {
    co_await produce_txn(st, batch);
    co_return;
  }
  auto flight = co_await produce_batch(s, batch, 0);
  if (!away) co_return;
  // The try: its reports tell whether the brokers are back. One that
  // reached nothing counts as failed.
  if (flight) s.trying = std::move(flight);
  else s.peer.fail(s.clock->now());
}

// What the sink task looks at between batches: a stalled batch, a try's
// outcome, reported failures to queue, a producer to replace, and, away
// with nothing fresh to try, the probe due at the end of the back-off.
Task<void> watch(std::shared_ptr<Sink> st) {
  Sink& s = *st;
  if (!transactional(s) && s.fatal.load(std::memory_order_acquire) && connected(s)) {
    logger().error("Kafka sink {}: its producer failed fatally; a new one is made, what it held is queued",
                   s.config.identifier);
    co_await renew_producers(st);
  }
  if (!transactional(s) && stalled(s)) co_await give_up(s);
  if (s.trying) {
    if (!s.peer.away()) s.trying.reset();
    else if (s.trying->left.load(std::memory_order_acquire) <= 0) go_away(s, "no delivery for the try");
  }
  hold_failed(s);
  co_await queue_held(s);
  if (s.peer.away() && !s.trying && s.held.empty() && s.lane->receiver().size() == 0 && !s.drain.stop_requested())
    s.peer.probe_if_due(s.clock->now());
}

// How long the sink task waits for its lane before it looks again: while
// the producers hold messages (or reported failures wait), a moment, and
// not past the oldest batch's stall limit; while away, until the next probe
// is due; else for as long as it takes.
std::optional<Duration> idle_wait(Sink& s) {
  const auto now = s.clock->now();
  std::optional<TimePoint> at;
  const auto sooner = [&at](TimePoint t) {
    if (!at || t < *at) at = t;
  };
  if (s.outstanding.load(std::memory_order_acquire) > 0 || s.trying || has_failed(s) ||
      s.fatal.load(std::memory_order_acquire))
    sooner(now + KafkaShipper::kWatchInterval);
  if (!transactional(s))
    if (const Flight* f = oldest_flight(s)) sooner(f->at + s.stall);
  if (!s.trying)
    if (auto p = s.peer.next_probe()) sooner(*p);
  if (!at) return std::nullopt;
  return std::max<Duration>(*at - now, std::chrono::milliseconds(1));
}

Task<void> sink_task(std::shared_ptr<Sink> st, runtime::StopToken drain) {
  Sink& s = *st;
  logger().info("Starting Kafka batch processor for sink: {}", s.config.identifier);
  const size_t max_events = std::max<size_t>(s.config.rate_limit.effective_batch_size(), 1);
  auto& rx = s.lane->receiver();
  // Each value is written once, as it is counted toward the byte limit.
  ItemBytes write_value = [&s](const SinkItem& item) -> uint64_t {
    auto& v = s.gathered_values;
    const size_t before = v.bytes.size();
    serialize(s, *item.event, logger().enabled(log::Level::debug), v.bytes);
    v.ends.push_back(v.bytes.size());
    return v.bytes.size() - before;
  };
  for (;;) {
    co_await watch(st);
    if (drain.stop_requested()) break;
    if (!s.held.empty()) {
      // What a full queue refused goes first, and alone; the lane waits.
      const auto now = s.clock->now();
      if (now < s.held_until) {
        (void)co_await runtime::until_stopped(
            drain, runtime::sleep_for(*s.clock, std::min<Duration>(s.held_until - now, KafkaShipper::kWatchInterval)));
        continue;
      }
      s.gathering = std::move(s.held);
      s.held.clear();
      co_await dispatch(st);
      continue;
    }
    const auto got = co_await next_items(rx, s.gathering, max_events, *s.clock, drain, idle_wait(s));
    if (got.ended == LaneWait::Ended::waited) continue;  // watched again first
    if (got.ended == LaneWait::Ended::drained || got.count == 0) break;
    co_await gather_cycle(rx, s.gathering, s.config.rate_limit, *s.clock, drain, max_events, {}, write_value);
    co_await dispatch(st);
  }
  // Drain: what the lane still holds is produced (or queued) too.
  rx.close();
  if (!s.held.empty()) {
    s.gathering = std::move(s.held);
    s.held.clear();
    co_await dispatch(st);
  }
  while (rx.try_recv_many(s.gathering, max_events) == runtime::RecvStatus::ok) co_await dispatch(st);
  s.gathering = s.lane->take_spilled();
  if (!s.gathering.empty()) co_await dispatch(st);
}

// Once the sink task has ended: what the library still holds is purged and
// its reports' events queued, with the lane's rest and what the sink held;
// then the clients close.
Task<void> finish_sink(std::shared_ptr<Sink> st) {
  Sink& s = *st;
  purge(s);
  if (!co_await reports_in(s, KafkaShipper::kPurgeWait))
    logger().warn("Kafka sink {}: {} messages still unreported after the purge; they may be lost",
                  s.config.identifier, s.outstanding.load());
  if (s.reporters) co_await s.reporters->stop();
  after_reports(s);
  std::vector<SinkItem> rest = std::move(s.gathering);
  s.gathering.clear();
  {
    std::lock_guard lock(s.mu);
    for (auto& e : s.failed) rest.push_back(SinkItem{std::move(e), nullptr});
    s.failed.clear();
    s.txn_refused.clear();
  }
  // A transaction that did not commit: queued, it may arrive twice.
  for (auto& item : s.txn_items) {
    if (!item.event) continue;
    if (item.hand_back) item.hand_back->settle(Settled::untried);
    else rest.push_back(std::move(item));
  }
  s.txn_items.clear();
  for (auto* from : {&s.held, &s.sending})
    for (auto& item : *from)
      if (item.event) rest.push_back(std::move(item));
  s.held.clear();
  s.sending.clear();
  auto lane = s.lane->take_rest();
  rest.insert(rest.end(), std::make_move_iterator(lane.begin()), std::make_move_iterator(lane.end()));
  co_await queue_rest(s.queue, std::move(rest), kKind, "Kafka", s.config.identifier, std::string(kTarget));
  s.topics.reset();
  s.flights.clear();
  s.trying.reset();
  auto producers = std::move(s.producers);
  s.producers.clear();
  if (s.producer_jobs.load() == 0) co_await close_clients(std::move(producers));
}

// Waits, until the deadline, for the reports of what the library holds
// (the reporters serve them); given up early when the brokers are out of
// reach (away, or a batch stalled).
Task<void> flush_sink(Sink& s, const runtime::TimeSource& clock, runtime::Clock::time_point deadline) {
  if (!connected(s)) co_return;
  logger().info("Flushing Kafka producer queues for sink: {}", s.config.identifier);
  while (s.outstanding.load() > 0 && !stalled(s) && !s.peer.away() && clock.now() < deadline) {
    for (auto& p : s.producers) {
      const auto slice =
          std::clamp<Duration>(deadline - clock.now(), Duration::zero(), std::chrono::milliseconds(100));
      (void)co_await p->flush(std::chrono::duration_cast<std::chrono::milliseconds>(slice));
    }
  }
  if (const int64_t left = s.outstanding.load(); left > 0)
    logger().warn("Failed to flush Kafka producer for {}: {} messages unreported, purged and queued",
                  s.config.identifier, left);
}

}  // namespace

// Declared so that the forwarders go first when it is destroyed.
struct KafkaShipper::Running {
  SinkLanes lanes;
  std::vector<std::shared_ptr<Sink>> sinks;
  runtime::StopSource drain;
  std::unique_ptr<runtime::TaskSet> tasks;
  std::vector<runtime::TaskHandle> handles;
  std::unique_ptr<Forwarding> forwarding;
};

KafkaShipper::KafkaShipper(std::vector<config::KafkaSinkConfig> sinks, config::ChannelBufferConfig buffers,
                           ShipperServices services)
    : sinks_(std::move(sinks)),
      buffers_(buffers),
      services_(std::move(services)),
      status_(std::make_shared<Status>()),
      handing_over_(std::make_unique<runtime::TaskSet>()) {
  if (!services_.clock) services_.clock = runtime::real_time();
}

KafkaShipper::~KafkaShipper() {
  if (auto r = take_running()) {
    r->forwarding.reset();
    r->tasks.reset();
    for (auto& s : r->sinks) {
      s->topics.reset();
      s->reporters.reset();
    }
  }
  handing_over_.reset();
}

std::unique_ptr<KafkaShipper::Running> KafkaShipper::take_running() {
  std::lock_guard lock(mu_);
  return std::move(running_);
}

void KafkaShipper::set_inventory(inventory::InventoryHandle handle) { inventory_ = std::move(handle); }

bool KafkaShipper::is_running() const {
  std::lock_guard lock(mu_);
  return running_ != nullptr;
}

ComponentStatus KafkaShipper::status() const {
  std::lock_guard lock(mu_);
  return status_->snapshot(running_ ? &running_->handles : nullptr);
}

Task<Result<ShipperSender>> KafkaShipper::start(std::shared_ptr<types::ChannelRegistry> registry) {
  logger().info("Starting Kafka shipper");
  auto r = std::make_unique<Running>();
  const size_t capacity = buffers_.effective_shipper_capacity();
  std::vector<SinkInputs> inputs;
  for (const auto& sink : sinks_) {
    auto st = std::make_shared<Sink>();
    st->config = sink;
    st->lane = std::make_shared<SinkLane>(capacity, buffers_.effective_shipper_capacity_bytes());
    st->queue = inventory_;
    st->status = status_;
    st->clock = services_.clock;
    st->drain = r->drain.token();
    st->stall = stall_limit(std::chrono::milliseconds(sink.rate_limit.effective_batch_interval_ms()));
    st->peer.attach(inventory_, kKind, sink.identifier);
    auto [ring, wait] = runtime::bell();
    st->room_ring = std::move(ring);
    st->room_wait = std::move(wait);
    r->lanes.push_back(st->lane);
    r->sinks.push_back(std::move(st));
    inputs.push_back(SinkInputs{sink.identifier, sink.inputs});
  }
  // The lanes first: feeding them tells the queue each sink starts as
  // reachable, which a sink that cannot connect then corrects. Its lane
  // waits meanwhile; it queues its events and connects again with back-off
  // from its task.
  auto fed = co_await feed_lanes(std::move(registry), r->lanes, std::move(inputs), buffers_, inventory_, kKind,
                                 std::string(kTarget));
  r->forwarding = std::move(fed.forwarding);
  size_t n_connected = 0;
  for (auto& st : r->sinks) {
    auto c = co_await connect(st);
    if (c) {
      ++n_connected;
      continue;
    }
    logger().error("Failed to connect to Kafka sink {}: {}", st->config.identifier, c.error().full());
    go_away(*st, c.error().full());
  }
  logger().info("Set up {} of {} Kafka sinks", n_connected, r->sinks.size());

  r->tasks = std::make_unique<runtime::TaskSet>();
  for (auto& st : r->sinks) r->handles.push_back(r->tasks->spawn(sink_task(st, r->drain.token()), kTarget));
  status_->mark_started(services_.clock->system_now(), n_connected == r->sinks.size());
  {
    std::lock_guard lock(mu_);
    running_ = std::move(r);
  }
  logger().info("KafkaShipper started");
  co_return std::move(fed.sender);
}

Result<void> KafkaShipper::fast_stop() {
  logger().info("Stopping Kafka shipper (fast stop, queueing pending data)");
  if (auto r = take_running()) {
    r->forwarding->abort_and_wait();
    r->tasks.reset();
    // Purged at once; the reports of what was purged are queued by the
    // hand-over, which handed_over() waits for.
    for (auto& st : r->sinks) {
      purge(*st);
      handing_over_->spawn(finish_sink(st), kTarget);
    }
  }
  return ok();
}

Task<Result<void>> KafkaShipper::stop() {
  logger().info("Gracefully stopping Kafka shipper (flushing pending data)");
  auto r = take_running();
  if (r) {
    const auto& clock = *services_.clock;
    const auto deadline = clock.deadline_after(kStopDeadline);
    (void)co_await drain_within(*r->forwarding, r->drain, *r->tasks, {}, clock, deadline, "Kafka",
                                std::string(kTarget));
    for (auto& st : r->sinks) {
      co_await flush_sink(*st, clock, deadline);
      co_await finish_sink(st);
    }
  }
  status_->mark_updated(services_.clock->system_now());
  logger().info("Kafka shipper gracefully stopped");
  co_return ok();
}

Task<Result<runtime::UpdateOutcome>> KafkaShipper::update_config(std::shared_ptr<const types::RuntimeContext> context) {
  logger().info("Updating Kafka shipper configuration");
  const config::Config cfg = context->effective_config();
  if (cfg.sinks.empty()) co_return Error(ErrorKind::invalid_input, "No sink configured");
  auto next = cfg.sinks.kafka_sinks();
  if (next.empty()) co_return Error(ErrorKind::not_found, "No Kafka configuration found in config");
  const bool changed = next != sinks_;
  sinks_ = std::move(next);
  if (changed && is_running()) {
    // Producers and lanes are made at start: the owner rebuilds this shipper.
    logger().info("Critical Kafka configuration changed, restarting");
    co_return runtime::UpdateOutcome::restart_needed;
  }
  co_return runtime::UpdateOutcome::applied;
}

Task<void> KafkaShipper::handed_over() { co_await handing_over_->join_all(); }

}  // namespace qf::shippers::kafka
