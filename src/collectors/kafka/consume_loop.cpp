#include "collectors/kafka/consume_loop.hpp"

#include "kafka/client.hpp"
#include "runtime/admission.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qf::collectors::kafka {

namespace {

using namespace std::chrono_literals;
using qf::kafka::Message;

log::Logger& logger() {
  static log::Logger& l = log::get("collectors::kafka::consumer");
  return l;
}

std::string held_note(uint64_t held, runtime::Clock::duration interval) {
  if (held == 0) return {};
  return fmt::format(" ({} more in the last {} s)", held,
                     std::chrono::duration_cast<std::chrono::seconds>(interval).count());
}

void report_error(SourceRun& run, rd_kafka_resp_err_t code, const std::string& what) {
  run.counters.errors.fetch_add(1, std::memory_order_relaxed);
  const auto held = run.reports.pass(rd_kafka_err2name(code));
  if (!held) return;
  auto& log = logger();
  const std::string note = held_note(*held, run.limits.report_interval);
  const std::string& id = run.ctx.identifier;
  log.error("Kafka consumer error for {}: {}{}", id, what, note);
  if (code == RD_KAFKA_RESP_ERR__PARTITION_EOF) log.debug("Reached end of partition for {}", id);
  else log.warn("Kafka error for {}, continuing: {}", id, what);
}

// The next offsets of the placed messages of a batch, per partition,
// stored at once.
class OffsetBatch {
 public:
  void add(const Message& m) {
    const std::string_view topic = m.topic();
    for (auto& e : entries_) {
      if (e.partition == m.partition() && e.topic == topic) {
        e.next = m.offset() + 1;
        return;
      }
    }
    entries_.push_back({std::string(topic), m.partition(), m.offset() + 1});
  }
  bool empty() const { return entries_.empty(); }
  // True when at least one offset was stored.
  bool store(SourceRun& run) {
    if (entries_.empty() || !run.client || run.client->is_closed()) return false;
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(static_cast<int>(entries_.size()));
    for (const auto& e : entries_)
      rd_kafka_topic_partition_list_add(list, e.topic.c_str(), e.partition)->offset = e.next;
    entries_.clear();
    // Partitions revoked meanwhile refuse theirs: their next owner reads
    // those messages again.
    const rd_kafka_resp_err_t err = rd_kafka_offsets_store(run.client->raw(), list);
    bool any = false;
    for (int i = 0; i < list->cnt; ++i) any = any || list->elems[i].err == RD_KAFKA_RESP_ERR_NO_ERROR;
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR && run.reports.pass("offset store")) {
      logger().debug("Kafka offsets of {} not stored: {}", run.ctx.identifier, rd_kafka_err2str(err));
    }
    rd_kafka_topic_partition_list_destroy(list);
    return any;
  }

 private:
  struct Entry {
    std::string topic;
    int32_t partition;
    int64_t next;
  };
  std::vector<Entry> entries_;
};

// The events of one message, appended to `out`.
void decode_message(SourceRun& run, const Message& m, std::vector<types::LogEventPtr>& out,
                    runtime::AdmissionBatch& admitted) {
  auto& log = logger();
  const std::string_view topic = m.topic();
  if (log.enabled(log::Level::debug))
    log.debug("Received Kafka message from topic {} partition {} offset {}", topic, m.partition(), m.offset());
  run.counters.messages.fetch_add(1, std::memory_order_relaxed);
  const auto payload = m.payload();
  if (!payload) {
    run.counters.tombstones.fetch_add(1, std::memory_order_relaxed);
    if (auto held = run.reports.pass("tombstone"))
      log.warn("Received empty message from topic {} partition {} offset {}{}", topic, m.partition(), m.offset(),
               held_note(*held, run.limits.report_interval));
    return;
  }
  auto decoded = common::decode_payload(*payload);
  if (const auto& bad = decoded.invalid) {
    // Kept as one plain event with U+FFFD in place of the bad bytes.
    run.counters.invalid_utf8.fetch_add(1, std::memory_order_relaxed);
    if (auto held = run.reports.pass("utf8"))
      log.error("Failed to parse Kafka message payload as UTF-8 from topic {}: {}{}", topic,
                fmt::format("invalid UTF-8 sequence of {} bytes at byte {}", bad->length, bad->offset),
                held_note(*held, run.limits.report_interval));
  }
  common::append_events(std::move(decoded), run.ctx.source, common::KafkaMessage{topic, m.partition(), m.offset()},
                        out, &admitted);
}

// A poll at least this large is decoded in two halves at once: all of a
// consumer's partitions come through its one task.
constexpr std::size_t kSplitFrom = 256;

struct DecodedHalf {
  std::vector<Message> messages;
  std::vector<types::LogEventPtr> events;
  std::vector<std::size_t> ends;  // per message: the end of its events
};

runtime::Task<void> decode_half(std::shared_ptr<SourceRun> run, std::shared_ptr<DecodedHalf> half) {
  half->ends.reserve(half->messages.size());
  // Its own batch: this half is decoded on another thread.
  runtime::AdmissionBatch admitted(run->ctx.admission);
  for (const auto& m : half->messages) {
    decode_message(*run, m, half->events, admitted);
    half->ends.push_back(half->events.size());
  }
  co_return;
}

class ConsumeLoop {
 public:
  explicit ConsumeLoop(std::shared_ptr<SourceRun> run) : run_(std::move(run)), r_(*run_) {}

  runtime::Task<void> run() {
    logger().info("Starting Kafka consumer loop for source {}", r_.ctx.identifier);
    while (!r_.stop.stop_requested()) {
      co_await r_.client->wait_ready(r_.limits.poll_wait);
      if (r_.stop.stop_requested()) break;
      take(r_.client->poll_messages(r_.limits.batch_max));
      bool messages = false, errors = false;
      while (!pending_.empty()) {
        co_await wait_admission();
        co_await decode_pending(messages, errors);
        if (!co_await place()) {
          finish_batch();
          logger().warn("The channel of Kafka source {} is closed; its consumer loop ends", r_.ctx.identifier);
          co_return;
        }
        marks_.clear();  // the messages go back to the client
      }
      finish_batch();
      if (errors && !messages) co_await runtime::sleep_for(*r_.clock, 100ms);
    }
    finish_batch();
  }

 private:
  // A message whose offset is stored once the events before `end` are in
  // the channel.
  struct Mark {
    std::size_t end;
    Message message;
  };

  // While the agent holds as much read and not yet stored as it may,
  // nothing more is decoded: the partitions are held and polling goes on
  // (what it brings waits in `pending_`, its offsets unstored). A stop ends
  // the wait: what was read is placed.
  runtime::Task<void> wait_admission() {
    const auto& gauge = r_.ctx.admission;
    if (!gauge || !gauge->over()) co_return;
    r_.counters.waits_for_admission.fetch_add(1, std::memory_order_relaxed);
    if (!paused_) {
      r_.client->pause_assignment();
      paused_ = true;
    }
    while (gauge->over() && !r_.stop.stop_requested()) {
      auto wait = gauge->wait_room(r_.stop.token());
      (void)co_await runtime::timeout(*r_.clock, r_.limits.poll_wait, std::move(wait));
      if (!r_.stop.stop_requested()) take(r_.client->poll_messages(r_.limits.batch_max));
    }
  }

  void take(std::vector<Message> batch) {
    if (pending_.empty()) pending_ = std::move(batch);
    else pending_.insert(pending_.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  }

  void finish_batch() {
    if (offsets_.store(r_)) stored_ = true;
    if (paused_) {
      r_.client->resume_assignment();
      paused_ = false;
    }
    if (stored_ && !r_.ctx.auto_commit) r_.client->commit_async();
    stored_ = false;
  }

  // Everything pending into one batch of events, placed at once: one
  // channel hand-over per poll instead of one per event.
  runtime::Task<void> decode_pending(bool& messages, bool& errors) {
    events_.clear();
    marks_.clear();
    // Polling while this batch is placed fills pending_ anew.
    std::vector<Message> batch = std::exchange(pending_, {});
    std::erase_if(batch, [&](const Message& m) {
      if (!m.is_error()) return false;
      errors = true;
      report_error(r_, m.error(),
                   fmt::format("{} ({})", rd_kafka_err2name(m.error()),
                               r_.client->mask(rd_kafka_message_errstr(&m.raw()))));
      return true;
    });
    if (batch.empty()) co_return;
    messages = true;
    std::shared_ptr<DecodedHalf> other;
    runtime::TaskHandle helper;
    if (batch.size() >= kSplitFrom && r_.ctx.helper) {
      const std::size_t mine = batch.size() / 2;
      other = std::make_shared<DecodedHalf>();
      other->messages.assign(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(mine)),
                             std::make_move_iterator(batch.end()));
      batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(mine), batch.end());
      helper = runtime::spawn(*r_.ctx.helper, decode_half(run_, other), "collectors::kafka::consumer");
    }
    runtime::AdmissionBatch admitted(r_.ctx.admission);
    for (auto& m : batch) {
      decode_message(r_, m, events_, admitted);
      marks_.push_back({events_.size(), std::move(m)});
    }
    admitted.seal();
    if (!other) co_return;
    if (!(co_await helper.join()).is_finished()) throw std::runtime_error("decoding a batch of Kafka messages failed");
    const std::size_t base = events_.size();
    events_.insert(events_.end(), std::make_move_iterator(other->events.begin()),
                   std::make_move_iterator(other->events.end()));
    for (std::size_t i = 0; i < other->ends.size(); ++i)
      marks_.push_back({base + other->ends[i], std::move(other->messages[i])});
  }

  // Offsets of the messages whose events are all placed; false when the
  // channel is closed.
  runtime::Task<bool> place() {
    const auto& tx = r_.ctx.sender;
    const std::size_t total = events_.size();
    std::size_t next = 0, settled = 0;
    auto settle = [&] {
      while (settled < marks_.size() && marks_[settled].end <= next) offsets_.add(marks_[settled++].message);
    };
    auto st = tx.try_send_from(events_, next);
    r_.counters.events.fetch_add(next, std::memory_order_relaxed);
    settle();
    if (st == runtime::SendStatus::closed) co_return false;
    if (st == runtime::SendStatus::ok) co_return true;
    // Full: what is placed so far is stored (a revocation commits it), the
    // partitions are held so nothing more piles up, and polling goes on.
    if (offsets_.store(r_)) stored_ = true;
    r_.counters.waits_for_room.fetch_add(1, std::memory_order_relaxed);
    if (!paused_) {
      r_.client->pause_assignment();
      paused_ = true;
    }
    for (;;) {
      const std::size_t before = next;
      auto sent = co_await runtime::timeout(*r_.clock, r_.limits.poll_wait, tx.send_from(events_, next));
      r_.counters.events.fetch_add(next - before, std::memory_order_relaxed);
      settle();
      if (sent && !*sent) co_return false;
      if (sent || next >= total) co_return true;
      // Stopping reads nothing new: what is not read is read again later.
      if (!r_.stop.stop_requested()) take(r_.client->poll_messages(r_.limits.batch_max));
    }
  }

  std::shared_ptr<SourceRun> run_;
  SourceRun& r_;
  std::vector<Message> pending_;
  std::vector<types::LogEventPtr> events_;
  std::vector<Mark> marks_;
  OffsetBatch offsets_;
  bool stored_ = false;
  bool paused_ = false;
};

}  // namespace

std::optional<uint64_t> ReportGate::pass(std::string_view kind) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(kind);
  if (it == entries_.end()) {
    entries_.emplace(std::string(kind), Entry{now, 0});
    return 0;
  }
  Entry& e = it->second;
  if (now - e.last >= interval_) {
    const uint64_t held = e.held;
    e = Entry{now, 0};
    return held;
  }
  ++e.held;
  return std::nullopt;
}

void report_client_error(SourceRun& run, const qf::kafka::ClientError& error) {
  if (error.logged) {
    run.counters.errors.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  report_error(run, error.code,
               fmt::format("{}{} ({})", error.fatal ? "fatal: " : "", error.reason, rd_kafka_err2name(error.code)));
}

runtime::Task<void> run_kafka_source(std::shared_ptr<SourceRun> run) {
  ConsumeLoop loop(std::move(run));
  co_await loop.run();
}

}  // namespace qf::collectors::kafka
