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
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qf::shippers::kafka {

using runtime::Task;
using Duration = runtime::Clock::duration;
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

log::Logger& logger() { return log::get(kTarget); }

bool purged(rd_kafka_resp_err_t e) {
  return e == RD_KAFKA_RESP_ERR__PURGE_QUEUE || e == RD_KAFKA_RESP_ERR__PURGE_INFLIGHT;
}

bool unknown_topic(rd_kafka_resp_err_t e) {
  return e == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART || e == RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION ||
         e == RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC;
}

// Failures of one kind, logged once per interval with how many there were.
struct FailureLog {
  runtime::Clock::time_point last{};
  bool logged = false;
  uint64_t count = 0;

  // The count to log now, none while the interval runs.
  std::optional<uint64_t> note(runtime::Clock::time_point now) {
    ++count;
    if (logged && now - last < KafkaShipper::kFailureLogInterval) return std::nullopt;
    logged = true;
    last = now;
    return std::exchange(count, 0);
  }
};

// One message in the library's hands; the report settles it.
struct InFlight {
  types::LogEventPtr event;
  HandBackRef hand_back;
  uint64_t txn = 0;  // the transaction it belongs to; 0: none
};

// A report of a transaction's message, settled after the commit.
struct TxnReport {
  SinkItem item;
  uint64_t txn = 0;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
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

  // The sink task's own (and the stop's, once that task has ended).
  std::vector<std::shared_ptr<Client>> producers;  // empty: not connected
  std::unique_ptr<TopicCreator> topics;
  std::unique_ptr<runtime::TaskSet> reporters;  // one per producer
  std::vector<SinkItem> gathering;
  std::vector<SinkItem> sending;  // the batch being produced; handed-over items emptied
  Values gathered_values, sending_values;  // of `gathering` and `sending`
  BackOff backoff;
  uint64_t txn_seq = 0;
  runtime::BellRinger room_ring;  // reports served: the producers' queues have room again
  runtime::BellWaiter room_wait;

  // Calls on the blocking pool that use a producer (a commit): while any
  // runs, its client is left to close with its last reference.
  std::atomic<int> producer_jobs{0};
  std::atomic<int64_t> outstanding{0};  // messages the library holds
  // Last report, or when the library took a first message (the clock's
  // ticks): read by every produce, so it is kept off the mutex.
  std::atomic<Duration::rep> last_progress{0};
  std::atomic<bool> delivered_any{false};  // since the last redelivery request
  std::atomic<uint64_t> reports{0};        // reports seen, for the progress time
  std::string value_buf;                   // the sink task's serialising buffer

  std::mutex mu;  // what the reports share with the sink task; never held across a wait
  std::vector<types::LogEventPtr> failed;  // reported failed, to be queued
  std::vector<TxnReport> txn_reports;
  FailureLog delivery_failures, enqueue_failures, client_errors, stalls;
  std::unordered_map<std::string, runtime::Clock::time_point> invalid_names_logged;
};

namespace {

using Sink = KafkaShipper::Sink;

void record_error(Sink& s, std::string error) { s.status->set_error(std::move(error), s.clock->system_now()); }

bool connected(const Sink& s) { return !s.producers.empty(); }

bool backing_off(const Sink& s) { return s.backoff.waiting(s.clock->now()); }

void back_off(Sink& s, std::string reason) {
  record_error(s, std::move(reason));
  s.backoff.fail(s.clock->now());
}

// Messages are held by the library and none has been reported for a
// request time-out: the brokers are out of reach. New batches then go to
// the queue at once instead of waiting in the library for their message
// time-out while the lane stops the inputs.
bool stalled(Sink& s) {
  if (s.outstanding.load(std::memory_order_acquire) <= 0) return false;
  const auto limit = std::chrono::milliseconds(s.config.timeouts.effective_request_timeout_ms());
  const runtime::Clock::time_point last(Duration(s.last_progress.load(std::memory_order_acquire)));
  return s.clock->now() - last >= limit;
}

void note_progress(Sink& s) {
  s.last_progress.store(s.clock->now().time_since_epoch().count(), std::memory_order_release);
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

// A delivery report, on the task that serves the producer's queue.
void on_report(Sink& s, const rd_kafka_message_t& m) {
  auto* f = static_cast<InFlight*>(m._private);
  if (!f) return;
  // The library hands the message and `f` over from the producing thread.
  QF_TSAN_ACQUIRE(&s);
  std::unique_ptr<InFlight> own(f);
  s.reports.fetch_add(1, std::memory_order_relaxed);
  // Counted off last, once the report's outcome is where the waiters for
  // the count (a commit, a stop) look for it.
  struct Reported {
    Sink& s;
    ~Reported() { s.outstanding.fetch_sub(1, std::memory_order_acq_rel); }
  } reported{s};
  if (f->txn != 0) {
    std::lock_guard lock(s.mu);
    s.txn_reports.push_back(TxnReport{SinkItem{std::move(f->event), std::move(f->hand_back)}, f->txn, m.err});
    return;
  }
  if (m.err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    // The common case takes no lock: one flag for the whole served batch.
    if (!s.delivered_any.load(std::memory_order_relaxed)) s.delivered_any.store(true, std::memory_order_relaxed);
    if (f->hand_back) f->hand_back->settle(true);
    return;
  }
  if (!f->hand_back) {
    std::lock_guard lock(s.mu);
    s.failed.push_back(std::move(f->event));
  }
  // Purged by a stop: a handed-back event is released (no attempt counted)
  // and handed back later.
  if (purged(m.err)) return;
  if (f->hand_back) f->hand_back->settle(false);
  note_delivery_failure(s, m.err);
}

void on_client_error(Sink& s, const qf::kafka::ClientError& e) {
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

// Queues what the sink could not hand over: fresh events owed to this sink;
// handed-back ones count a failed attempt (they stay stored).
Task<void> queue_events(Sink& s, std::vector<types::LogEventPtr> fresh) {
  (void)co_await queue_for_sink(s.queue, std::move(fresh), kKind, s.config.identifier, std::string(kTarget));
}

Task<void> queue_items(Sink& s, std::vector<SinkItem> items) {
  std::vector<types::LogEventPtr> fresh;
  for (auto& item : items) {
    if (!item.event) continue;
    if (item.hand_back) item.hand_back->settle(false);
    else fresh.push_back(std::move(item.event));
  }
  items.clear();
  co_await queue_events(s, std::move(fresh));
}

// After reports were served: queue the failed events, ask for a
// redelivery pass after good reports.
Task<void> after_reports(Sink& s) {
  std::vector<types::LogEventPtr> failed;
  bool delivered = false;
  {
    std::lock_guard lock(s.mu);
    failed = std::move(s.failed);
    s.failed.clear();
  }
  delivered = s.delivered_any.exchange(false, std::memory_order_relaxed);
  co_await queue_events(s, std::move(failed));
  if (delivered && s.queue) s.queue.request_flush(kKind);
}

// Serves one producer's reports until the client closes.
Task<void> reporter(std::shared_ptr<Sink> st, std::shared_ptr<Client> p) {
  while (!p->is_closed()) {
    (void)co_await p->wait_ready(kReportPoll);
    // The progress time is taken once for all the reports served at once.
    const uint64_t before = st->reports.load(std::memory_order_relaxed);
    if (p->serve() > 0) st->room_ring.ring();
    if (st->reports.load(std::memory_order_relaxed) != before) note_progress(*st);
    co_await after_reports(*st);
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

// On the blocking pool: one transactional call that waits.
using TxnStep = std::function<rd_kafka_error_t*(rd_kafka_t*)>;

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

Task<TxnResult> txn_call(Sink& s, std::shared_ptr<Client> p, TxnStep call) {
  s.producer_jobs.fetch_add(1);
  auto job = [p, call = std::move(call)]() -> TxnResult {
    rd_kafka_t* rk = p->raw();
    if (!rk) return {TxnFault::fatal, "the Kafka client is closed"};
    rd_kafka_error_t* e = call(rk);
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

// The call again while it fails retriably: a few times, and for a commit
// or an abort for as long as `budget` runs from the first call (each call
// waits at most a request time-out, so a count alone runs out while a slow
// coordinator still answers).
Task<TxnResult> txn_call_retrying(Sink& s, std::shared_ptr<Client> p, TxnStep call,
                                  Duration budget = Duration::zero()) {
  TxnResult r;
  const auto deadline = s.clock->now() + budget;
  for (int i = 0;; ++i) {
    r = co_await txn_call(s, p, call);
    if (r.fault != TxnFault::retriable) co_return r;
    if (i >= KafkaShipper::kTxnCallRetries && s.clock->now() >= deadline) co_return r;
    // A conflicting call in progress answers at once: not in a tight loop.
    co_await runtime::sleep_for(*s.clock, std::chrono::milliseconds(s.config.retries.effective_backoff_ms()));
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
  const size_t n = s.config.transactional_id ? 1 : static_cast<size_t>(s.config.effective_producer_pool_size());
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
  if (s.config.transactional_id) {
    const int ms = static_cast<int>(s.config.timeouts.effective_request_timeout_ms());
    TxnStep step = [ms](rd_kafka_t* rk) { return rd_kafka_init_transactions(rk, ms); };
    auto init = co_await txn_call_retrying(s, made[0], step);
    if (!init.ok()) {
      co_await close_clients(std::move(made));
      co_return Error::format(ErrorKind::unavailable, "Failed to initialise Kafka transactions: {}", init.text);
    }
  }
  s.producers = std::move(made);
  // The first producer asks for topics too: an admin request needs no
  // client of its own.
  s.topics = std::make_unique<TopicCreator>(id, s.producers[0], s.clock);
  s.reporters = std::make_unique<runtime::TaskSet>();
  for (auto& p : s.producers) s.reporters->spawn(reporter(st, p), kTarget);
  s.backoff.reset();
  logger().info("Kafka sink {} connected ({} producers)", id, s.producers.size());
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
// the reports are served. False: refused (the caller queues it).
Task<bool> hand_over(Sink& s, Client& p, const std::string& topic, std::string_view key, std::string_view value,
                     InFlight* f) {
  for (;;) {
    if (s.outstanding.fetch_add(1, std::memory_order_acq_rel) == 0) note_progress(s);
    // Before the hand-over: the report can come on another thread before
    // produce() has even returned.
    QF_TSAN_RELEASE(&s);
    const rd_kafka_resp_err_t err = p.produce(topic, key, value, f);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) co_return true;
    s.outstanding.fetch_sub(1, std::memory_order_acq_rel);
    if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      if (stalled(s)) co_return false;
      (void)co_await runtime::timeout(*s.clock, kRoomPoll, s.room_wait.wait());
      continue;
    }
    if (unknown_topic(err) && s.topics) s.topics->forget(topic);
    note_enqueue_failure(s, topic, err);
    co_return false;
  }
}

Client& pick(const Sink& s, std::string_view key) {
  if (s.producers.size() == 1) return *s.producers[0];
  return *s.producers[std::hash<std::string_view>{}(key) % s.producers.size()];
}

void note_stalled(Sink& s, size_t n) {
  std::optional<uint64_t> times;
  {
    std::lock_guard lock(s.mu);
    times = s.stalls.note(s.clock->now());
  }
  if (!times) return;
  const auto why = fmt::format("no delivery report for {} ms, the brokers seem out of reach",
                               s.config.timeouts.effective_request_timeout_ms());
  logger().warn("Kafka sink {}: {}; {} events queued at once ({} batches since the last report)",
                s.config.identifier, why, n, *times);
  record_error(s, why);
}

// Produces the batch. What cannot be handed over (the brokers out of
// reach, a refused message, an invalid topic name) is queued.
Task<void> produce_batch(Sink& s, std::vector<SinkItem>& batch, uint64_t txn) {
  std::vector<SinkItem> unsent;
  size_t held_back = 0;
  // Time passes within a batch only while a full queue is waited for,
  // which looks again itself; so once per batch and after a refusal.
  bool stall = stalled(s);
  const bool stamp = logger().enabled(log::Level::debug);
  // A batch mostly goes to one topic: checked and asked for once while it
  // repeats (a refusal as unknown makes it be asked for again).
  std::string topic, ensured;
  const Values& values = s.sending_values;
  for (size_t i = 0; i < batch.size(); ++i) {
    auto& item = batch[i];
    if (!item.event) continue;
    if (stall) {
      ++held_back;
      unsent.push_back(std::move(item));
      continue;
    }
    kafka_topic_name(*item.event, topic);
    if (topic.empty() || topic != ensured) {
      if (auto valid = check_topic_name(topic); !valid) {
        note_invalid_name(s, topic, valid.error());
        unsent.push_back(std::move(item));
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
    // Copies: the item keeps the event while a full queue is waited for, so
    // that a stop cutting the wait short still queues it.
    auto f = std::make_unique<InFlight>(InFlight{item.event, item.hand_back, txn});
    if (co_await hand_over(s, pick(s, key), topic, key, value, f.get())) {
      (void)f.release();  // the report owns it now
      item.event.reset();
      item.hand_back.reset();
    } else {
      unsent.push_back(std::move(item));
      ensured.clear();
      stall = stalled(s);
    }
  }
  batch.clear();
  if (held_back > 0) note_stalled(s, held_back);
  co_await queue_items(s, std::move(unsent));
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

// Settles the reports of committed transaction `txn`; a late one of an
// earlier transaction, and any that failed, is queued.
Task<void> settle_txn(Sink& s, uint64_t txn) {
  std::vector<TxnReport> reports;
  {
    std::lock_guard lock(s.mu);
    reports = std::move(s.txn_reports);
    s.txn_reports.clear();
  }
  std::vector<SinkItem> failed;
  bool delivered = false;
  for (auto& r : reports) {
    if (txn != 0 && r.txn == txn && r.err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (r.item.hand_back) r.item.hand_back->settle(true);
      delivered = true;
    } else {
      failed.push_back(std::move(r.item));
    }
  }
  co_await queue_items(s, std::move(failed));
  if (delivered && s.queue) s.queue.request_flush(kKind);
}

// After transaction `txn` did not commit: its items back into `batch`, to
// be sent again (handed-back ones unsettled: they stay stored); a late
// report of an earlier transaction is queued.
Task<void> take_back(Sink& s, uint64_t txn, std::vector<SinkItem>& batch) {
  std::vector<TxnReport> reports;
  {
    std::lock_guard lock(s.mu);
    reports = std::move(s.txn_reports);
    s.txn_reports.clear();
  }
  std::vector<SinkItem> late;
  for (auto& r : reports) (r.txn == txn ? batch : late).push_back(std::move(r.item));
  co_await queue_items(s, std::move(late));
}

void purge(const Sink& s);

// Replaces the sink's producers: what the old ones hold is purged (its
// reports served), then they close and new ones are made, which fences the
// old transactional producer off. Without new ones the sink backs off.
Task<void> renew_producers(std::shared_ptr<Sink> st) {
  Sink& s = *st;
  if (s.reporters) co_await s.reporters->stop();
  s.reporters.reset();
  s.topics.reset();
  auto old = std::move(s.producers);
  s.producers.clear();
  co_await close_clients(std::move(old));
  // Nothing reports for the closed producers any more.
  if (const int64_t left = s.outstanding.exchange(0); left > 0)
    logger().warn("Kafka sink {}: {} messages unreported when its producer was replaced; they may be lost",
                  s.config.identifier, left);
  auto c = co_await connect(st);
  if (!c) {
    logger().error("Failed to connect to Kafka sink {}: {}", s.config.identifier, c.error().full());
    back_off(s, c.error().full());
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

// One transaction per batch, by librdkafka's classes of failure: a
// retriable call is made again; an abortable transaction is aborted and the
// batch sent again in a new one; a fatal error (or an abort that fails)
// makes a new producer, which sends the batch again. A commit still
// failing retriably after its transaction's time-out leaves its outcome
// unknown: new producer, batch queued.
// Reports are settled only after a commit succeeded, so nothing leaves the
// delivery queue for a transaction that did not commit.
Task<void> produce_txn(std::shared_ptr<Sink> st, std::vector<SinkItem>& batch) {
  Sink& s = *st;
  const int ms = static_cast<int>(s.config.timeouts.effective_request_timeout_ms());
  const Duration budget = txn_budget(s.config);
  for (int attempt = 1; connected(s) && !batch.empty(); ++attempt) {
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
      co_await produce_batch(s, batch, txn);
      s.sending_values.clear();  // a batch sent again is in another order
      TxnStep commit = [ms](rd_kafka_t* rk) { return rd_kafka_commit_transaction(rk, ms); };
      r = co_await txn_call_retrying(s, p, commit, budget);
      if (r.ok()) {
        (void)co_await reports_in(s, std::chrono::milliseconds(ms));
        co_await settle_txn(s, txn);
        co_return;
      }
    }
    const bool last = r.fault == TxnFault::retriable || attempt >= KafkaShipper::kTxnAttempts;
    std::string next;
    if (r.fault == TxnFault::abortable) {
      TxnStep abort = [ms](rd_kafka_t* rk) { return rd_kafka_abort_transaction(rk, ms); };
      auto aborted = co_await txn_call_retrying(s, p, abort, budget);
      if (aborted.ok()) {
        next = last ? "aborted; the batch is queued" : "aborted; the batch is sent again in a new transaction";
      } else {
        r.fault = TxnFault::fatal;
        r.text += fmt::format("; the abort failed too: {}", aborted.text);
      }
    }
    if (r.fault == TxnFault::fatal)
      next = last ? "a new producer is made; the batch is queued" : "a new producer is made and sends the batch again";
    if (r.fault == TxnFault::retriable)
      next = fmt::format("still failing after {} ms, its outcome is unknown: a new producer is made; the batch "
                         "is queued",
                         std::chrono::duration_cast<std::chrono::milliseconds>(budget).count());
    logger().error("Kafka transaction failed (sink {}): {} failed: {}; {}", s.config.identifier,
                   txn_step_name(txn != 0), r.text, next);
    record_error(s, fmt::format("Kafka transaction {} failed: {}", txn_step_name(txn != 0), r.text));
    if (r.fault != TxnFault::abortable) purge(s);
    if (!co_await reports_in(s, r.fault == TxnFault::abortable ? std::chrono::milliseconds(ms)
                                                                : std::chrono::milliseconds(KafkaShipper::kPurgeWait)))
      logger().warn("Kafka sink {}: {} messages of an aborted transaction still unreported", s.config.identifier,
                    s.outstanding.load());
    co_await take_back(s, txn, batch);
    if (r.fault != TxnFault::abortable) co_await renew_producers(st);
    if (last) break;
  }
  co_await queue_items(s, std::move(batch));
  batch.clear();
}

// Produces the gathered batch, connecting first when the sink is not
// connected and not backing off; without clients the batch is queued.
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
  if (!connected(s) && !backing_off(s)) {
    auto c = co_await connect(st);
    if (!c) {
      logger().error("Failed to connect to Kafka sink {}: {}", s.config.identifier, c.error().full());
      back_off(s, c.error().full());
    }
  }
  if (!connected(s)) {
    co_await queue_items(s, std::move(batch));
    batch.clear();
    co_return;
  }
  if (s.config.transactional_id) co_await produce_txn(st, batch);
  else co_await produce_batch(s, batch, 0);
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
    auto n = co_await runtime::until_stopped(drain, rx.recv_many(s.gathering, max_events));
    if (!n || *n == 0) break;
    co_await gather_cycle(rx, s.gathering, s.config.rate_limit, *s.clock, drain, max_events, {}, write_value);
    co_await dispatch(st);
  }
  // Drain: what the lane still holds is produced (or queued) too.
  rx.close();
  while (rx.try_recv_many(s.gathering, max_events) == runtime::RecvStatus::ok) co_await dispatch(st);
  s.gathering = s.lane->take_spilled();
  if (!s.gathering.empty()) co_await dispatch(st);
}

void purge(const Sink& s) {
  for (const auto& p : s.producers)
    if (rd_kafka_t* rk = p->raw())
      rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT | RD_KAFKA_PURGE_F_NON_BLOCKING);
}

// Once the sink task has ended: what the library still holds is purged and
// its reports' events queued, with the lane's rest; then the clients close.
Task<void> finish_sink(std::shared_ptr<Sink> st) {
  Sink& s = *st;
  purge(s);
  if (!co_await reports_in(s, KafkaShipper::kPurgeWait))
    logger().warn("Kafka sink {}: {} messages still unreported after the purge; they may be lost",
                  s.config.identifier, s.outstanding.load());
  if (s.reporters) co_await s.reporters->stop();
  co_await after_reports(s);
  co_await settle_txn(s, 0);
  std::vector<SinkItem> rest = std::move(s.gathering);
  s.gathering.clear();
  for (auto& item : s.sending)
    if (item.event) rest.push_back(std::move(item));
  s.sending.clear();
  auto lane = s.lane->take_rest();
  rest.insert(rest.end(), std::make_move_iterator(lane.begin()), std::make_move_iterator(lane.end()));
  co_await queue_rest(s.queue, std::move(rest), kKind, "Kafka", s.config.identifier, std::string(kTarget));
  s.topics.reset();
  auto producers = std::move(s.producers);
  s.producers.clear();
  if (s.producer_jobs.load() == 0) co_await close_clients(std::move(producers));
}

// Waits, until the deadline, for the reports of what the library holds
// (the reporters serve them); given up early when the brokers are out of
// reach.
Task<void> flush_sink(Sink& s, const runtime::TimeSource& clock, runtime::Clock::time_point deadline) {
  if (!connected(s)) co_return;
  logger().info("Flushing Kafka producer queues for sink: {}", s.config.identifier);
  while (s.outstanding.load() > 0 && !stalled(s) && clock.now() < deadline) {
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
    st->lane = std::make_shared<SinkLane>(capacity);
    st->queue = inventory_;
    st->status = status_;
    st->clock = services_.clock;
    st->drain = r->drain.token();
    auto [ring, wait] = runtime::bell();
    st->room_ring = std::move(ring);
    st->room_wait = std::move(wait);
    r->lanes.push_back(st->lane);
    r->sinks.push_back(std::move(st));
    inputs.push_back(SinkInputs{sink.identifier, sink.inputs});
  }
  // Connect before taking input; a sink that fails keeps its lane, queues
  // its events and connects again with back-off from its task.
  size_t n_connected = 0;
  for (auto& st : r->sinks) {
    auto c = co_await connect(st);
    if (c) {
      ++n_connected;
      continue;
    }
    logger().error("Failed to connect to Kafka sink {}: {}", st->config.identifier, c.error().full());
    back_off(*st, c.error().full());
  }
  logger().info("Connected {} Kafka sinks", n_connected);

  auto fed = co_await feed_lanes(std::move(registry), r->lanes, std::move(inputs), buffers_, inventory_, kKind,
                                 std::string(kTarget));
  r->forwarding = std::move(fed.forwarding);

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
