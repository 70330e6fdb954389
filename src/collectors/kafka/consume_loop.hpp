#pragma once
// The consume task of one Kafka source: reads its consumer's messages and
// places their events on the source's channel, at least once. An offset is
// stored only once every event of its message is in the channel (or the
// message is a tombstone); a full channel holds the consumer's partitions
// while polling goes on, so the group never drops the member for not
// polling; with auto commit off the stored offsets are committed after each
// batch. While the agent holds as much read and not yet stored as its
// admission allows, the task decodes nothing more and holds the partitions
// the same way. Stop drains: the task stops reading, places what it holds,
// stores its offsets and ends.

#include "collectors/common/payload_events.hpp"
#include "collectors/kafka/limits.hpp"
#include "runtime/clock.hpp"
#include "runtime/stop.hpp"
#include "runtime/task.hpp"
#include "types/channel_registry.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qf::kafka {
class Client;
struct ClientError;
}  // namespace qf::kafka

namespace qf::runtime {
class AdmissionGauge;
}

namespace qf::collectors::kafka {

// What one consume task is given at start.
struct KafkaSourceTaskContext {
  std::string identifier;
  common::PayloadSource source;  // index, sourcetype, device and tenant, override
  types::EventSender sender;
  bool auto_commit = true;
  // Where the second half of a large poll is decoded beside the task (the
  // runtime's pool); none: the task decodes alone.
  std::optional<runtime::Executor> helper;
  // Waited on before a batch of messages is decoded and placed (null: no
  // bound); meanwhile the partitions are paused and polling goes on.
  std::shared_ptr<runtime::AdmissionGauge> admission;
};

struct ConsumeCounters {
  std::atomic<uint64_t> messages{0};      // read from the client
  std::atomic<uint64_t> events{0};        // placed on the channel
  std::atomic<uint64_t> tombstones{0};    // messages without a payload
  std::atomic<uint64_t> invalid_utf8{0};  // payloads with ill-formed UTF-8, kept with U+FFFD
  std::atomic<uint64_t> errors{0};        // consumer and client errors
  std::atomic<uint64_t> waits_for_room{0};
  std::atomic<uint64_t> waits_for_admission{0};  // batches held while the agent held too much unstored
};

// At most one line per kind per interval; the rest are counted and the
// count goes with the next line of that kind.
class ReportGate {
 public:
  ReportGate(runtime::TimeSourcePtr clock, runtime::Clock::duration interval)
      : clock_(std::move(clock)), interval_(interval) {}
  // None: hold this one back. Otherwise log it, with the count held back
  // since the last line.
  std::optional<uint64_t> pass(std::string_view kind);

 private:
  struct Entry {
    runtime::Clock::time_point last{};
    uint64_t held = 0;
  };
  runtime::TimeSourcePtr clock_;
  runtime::Clock::duration interval_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Shared by the collector and the consume task of one source.
struct SourceRun {
  SourceRun(KafkaSourceTaskContext c, KafkaLimits l, runtime::TimeSourcePtr clk)
      : ctx(std::move(c)), limits(l), clock(clk), reports(clk, l.report_interval) {}

  KafkaSourceTaskContext ctx;
  KafkaLimits limits;
  runtime::TimeSourcePtr clock;
  std::shared_ptr<qf::kafka::Client> client;
  runtime::StopSource stop;
  ConsumeCounters counters;
  ReportGate reports;
};

// A client-wide error (broker down, authentication failed), logged as the
// consumer's errors are.
void report_client_error(SourceRun& run, const qf::kafka::ClientError& error);

// Runs until the run's stop is requested (then drains) or its channel
// closes.
runtime::Task<void> run_kafka_source(std::shared_ptr<SourceRun> run);

}  // namespace qf::collectors::kafka
