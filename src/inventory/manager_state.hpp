#pragma once
// The manager's shared state, private to this module: the handle's side and
// the manager task are in manager.cpp; the redelivery passes, the expiry
// sweep and the outcome writer in redelivery.cpp.

#include "inventory/manager.hpp"
#include "inventory/persistent_queue.hpp"
#include "runtime/bell.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task_set.hpp"

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qf::inventory::detail {

log::Logger& logger();
std::uint64_t unix_seconds(runtime::SystemClock::time_point t);
inline Error closed_error() { return Error(ErrorKind::closed, "channel closed"); }

struct EnqueueRequest {
  std::string payload;
  std::vector<config::ShipperType> targets;
  std::uint64_t created_at = 0;
  std::optional<std::string> sink = std::nullopt;
  // Counted against the limit when it was offered (ManagerState::admitted_*).
  bool admitted = false;
  // The event's share of its input's admission, held until it is stored:
  // what waits here has been read and is not stored yet.
  runtime::AdmissionRef input;
};

struct FlushWaiter {
  std::uint64_t generation = 0;
  runtime::OneshotSender<Result<void>> tx;
};

struct KindState {
  // Handed back and not answered yet, or answered and not written yet: no
  // pass hands these back again.
  std::unordered_set<MessageId> handed_back;
  MessageId cursor = 0;  // the last id handed back: the next pass starts after it
  std::uint64_t requested = 0;
  std::vector<FlushWaiter> waiters;
  runtime::BellRinger bell;
  // Rung when a hand-back is answered or a sink's state changes: a pass
  // waiting for room in what is handed back looks again.
  runtime::BellRinger room;
  bool active = false;
  std::unordered_set<MessageId> reported_bad;  // undecodable ids already logged
  // Once set: the sinks of the kind that are configured; a message owed to
  // another sink is kept, not handed back.
  std::optional<std::unordered_set<std::string>> configured_sinks;
  // Sinks whose peer is away: nothing owed to them is handed back (nor
  // what is owed to the whole kind), but for one probe each when asked.
  std::unordered_set<std::string> away;
  std::unordered_set<std::string> probes;
  // The last pass found nothing it could hand back: passes asked for by
  // delivered chunks do nothing until something changes (messages stored,
  // a sink back, a probe, a hand-back released).
  bool idle = false;
  // A pass was asked for and is awaited (InventoryManager::flush): it runs
  // even when idle.
  bool forced = false;

  // Whether a pass has nothing to hand back but probes.
  bool blocked() const {
    if (away.empty()) return false;
    if (!configured_sinks || configured_sinks->empty()) return true;
    for (const auto& s : *configured_sinks)
      if (!away.contains(s)) return false;
    return true;
  }
};

// A candidate of a pass: a Pending message of the kind, read ahead.
struct Candidate {
  MessageId id = 0;
  std::string payload;
  std::optional<std::string> sink = std::nullopt;
};

struct GroupRead {
  std::vector<Candidate> candidates;
  std::vector<Outcome> ended;  // expired or out of retries
  std::vector<MessageId> bad;  // undecodable
  std::vector<std::string> bad_reasons;
  std::size_t owed_elsewhere = 0;  // owed to sinks no longer configured
  std::set<std::string> owed_to;
  std::size_t held = 0;  // owed to sinks that are away (not read)
  bool young = false;    // the sweep met a message within its ttl
};

// What a pass may hand back, as it was when a group was read.
struct PassView {
  std::optional<std::unordered_set<std::string>> configured;
  std::unordered_set<std::string> away;
  std::unordered_set<std::string> probes;
};

// One error line per interval for a failure that repeats (a full disk):
// the first is written, the rest counted into the next.
struct RepeatedError {
  runtime::Clock::time_point last{};
  std::uint64_t suppressed = 0;
};

struct ManagerState final : InventoryBackend, std::enable_shared_from_this<ManagerState> {
  ManagerState(PersistentQueue q, config::InventoryConfig c, RoutedInventoryBridge b, ManagerOptions o,
               boost::asio::thread_pool& p)
      : queue(std::move(q)), config(std::move(c)), bridge(std::move(b)), options(std::move(o)), pool(p) {}

  const PersistentQueue queue;
  const config::InventoryConfig config;
  const RoutedInventoryBridge bridge;
  const ManagerOptions options;
  boost::asio::thread_pool& pool;

  mutable std::mutex mu;  // everything below; never held across a wait
  bool stopping = false;
  runtime::Sender<EnqueueRequest> requests;
  runtime::BellRinger outcome_bell;
  runtime::BellRinger sweep_bell;  // reset at a stop: the sweep ends
  std::vector<Outcome> outcomes;
  std::array<KindState, config::kShipperTypeCount> kinds;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  // Offers accepted but not stored yet: admission counts them, so the limit
  // holds exactly although the manager stores later.
  std::uint64_t admitted_count = 0;
  std::uint64_t admitted_bytes = 0;
  bool warned_beyond_limit = false;  // this episode over the limit
  std::uint64_t passes = 0;
  // Payload bytes removed since the store last gave free space back, and
  // when it did (the writer task's own).
  std::uint64_t removed_since_give_back = 0;
  runtime::Clock::time_point last_give_back{};
  RepeatedError store_errors;    // writes of new messages
  RepeatedError outcome_errors;  // writes of delivery outcomes
  RepeatedError pass_errors;     // reads of a pass or the sweep
  // Offers whose caller was cut short before the channel took them all:
  // counted in the stop's line.
  std::uint64_t cut_offers = 0;
  // Set by stop: past it the manager stops storing and counts the rest.
  std::optional<runtime::Clock::time_point> store_deadline;

  // The enqueue line at info: one per second with a count.
  std::uint64_t enqueued_since_report = 0;
  runtime::Clock::time_point last_enqueue_report{};

  // The manager task's own.
  runtime::Clock::time_point last_drop_pass{};
  runtime::Clock::time_point last_limit_warning{};
  std::uint64_t over_limit_since_warning = 0;  // stored beyond the limit, not reported yet
  bool beyond_episode = false;
  std::deque<MessageId> complete;  // known complete ids, ascending: what a drop pass can remove
  // Found by the walk after the start (under `mu`), taken into `complete`
  // by the manager task.
  std::vector<MessageId> found_complete;

  runtime::TaskSet tasks;
  runtime::TaskHandle manager_task;
  runtime::TaskHandle writer_task;
  runtime::TaskHandle sweep_task;
  std::vector<runtime::TaskHandle> pass_tasks;
  runtime::TaskHandle complete_task;
  runtime::TaskHandle room_task;
  // The store's disk has little room left: space freed by removals goes
  // back to the file system sooner.
  std::atomic<bool> short_of_room{false};

  KindState& kind(config::ShipperType k) { return kinds[static_cast<std::size_t>(k)]; }

  // ---- the handle's side (manager.cpp) ----
  void note_enqueue(const std::vector<config::ShipperType>& targets, std::size_t n);
  Result<std::string> payload_of(const types::LogEventPtr& event);
  runtime::Sender<EnqueueRequest> request_sender();
  bool has_limit() const { return config.max_messages.has_value() || config.max_bytes.has_value(); }
  // Under `mu`: whether `n` more messages of `b` payload bytes would pass a
  // limit, counting what was admitted and not stored yet.
  bool beyond_limit_locked(std::uint64_t n, std::uint64_t b) const;
  void warn_beyond_limit(std::size_t n);

  runtime::Task<Result<void>> enqueue(types::LogEventPtr event, std::vector<config::ShipperType> targets) override;
  runtime::Task<Result<void>> enqueue_batch(std::vector<types::LogEventPtr> events, config::ShipperType target) override;
  runtime::Task<Result<void>> enqueue_batch_for(std::vector<types::LogEventPtr> events, config::ShipperType target,
                                                std::string sink) override;
  runtime::Task<Result<void>> offer_batch(std::vector<types::LogEventPtr> events, config::ShipperType target,
                                          std::string sink) override;
  runtime::Task<Result<void>> enqueue_owed(std::vector<types::LogEventPtr> events, config::ShipperType target,
                                           std::optional<std::string> sink, bool offer);
  void confirm(config::ShipperType kind, MessageId id) override;
  void report_failure(config::ShipperType kind, MessageId id) override;
  void release(config::ShipperType kind, MessageId id) override;
  void request_flush(config::ShipperType kind) override;
  void set_away(config::ShipperType kind, const std::string& sink, bool away) override;
  void probe(config::ShipperType kind, const std::string& sink) override;
  void push_outcome(Outcome o);
  void ring_locked(config::ShipperType k);
  // Logs `text` at error now, or counts it into the next line, by
  // `which`'s interval.
  void error_line(RepeatedError& which, const std::string& text);

  // Lowers the counters after removals.
  void removed(std::uint64_t n, std::uint64_t b);
  bool is_stopping() const;

  // ---- the manager task (manager.cpp) ----
  bool over_limit(std::uint64_t size, std::uint64_t extra_count, std::uint64_t extra_bytes) const;
  bool past_store_deadline() const;
  runtime::Task<bool> store_group(std::vector<QueueMessage>& group, std::uint64_t admitted_n, std::uint64_t admitted_b);
  runtime::Task<void> drop_pass(std::uint64_t size, std::uint64_t extra_count, std::uint64_t extra_bytes);
  void note_over_limit();
  void report_beyond_limit(bool still_beyond);
  runtime::Task<void> handle_requests(std::vector<EnqueueRequest>& batch, std::uint64_t& lost);
  // Measures the room left on the store's disk and tells options.on_room.
  // Blocks (statvfs): from the blocking pool.
  void measure_room();
  static runtime::Task<void> run_room(std::shared_ptr<ManagerState> self);
  void unadmit(const std::vector<EnqueueRequest>& reqs);
  static runtime::Task<void> run_manager(std::shared_ptr<ManagerState> self, runtime::Receiver<EnqueueRequest> rx);

  // ---- outcomes, passes and the sweep (redelivery.cpp) ----
  void settle(const std::vector<Outcome>& done, const Applied& applied);
  runtime::Task<void> write_outcomes(std::vector<Outcome>& pending);
  runtime::Task<void> give_back_space(bool stopping);
  // Under `mu`: the least time between two give-backs; shorter once the
  // queue has drained (its space is owed back now) and while the disk is
  // short of room.
  std::chrono::milliseconds give_back_wait_locked() const {
    using std::chrono::milliseconds;
    if (count == 0) return std::min(options.give_back_interval, milliseconds(1000));
    if (short_of_room.load(std::memory_order_relaxed)) return std::min(options.give_back_interval, milliseconds(2000));
    return options.give_back_interval;
  }
  static runtime::Task<void> run_writer(std::shared_ptr<ManagerState> self, runtime::BellWaiter bell);
  Result<GroupRead> read_group(config::ShipperType k, const std::vector<MessageId>& ids, std::uint64_t now,
                               const config::DeliveryPolicy& policy, const PassView* view) const;
  runtime::Task<Result<KindIds>> list_pending(config::ShipperType k, std::string from, std::size_t limit);
  PassView pass_view(config::ShipperType k);
  void report_gave_up(config::ShipperType k, const config::DeliveryPolicy& policy, const Applied& a);
  enum class Room { free, blocked, stopping };
  runtime::Task<Room> wait_for_room(config::ShipperType k, runtime::BellWaiter& room);
  runtime::Task<Result<void>> run_pass(config::ShipperType k, runtime::BellWaiter& room);
  runtime::Task<Result<void>> sweep_kind(config::ShipperType k);
  static runtime::Task<void> run_kind(std::shared_ptr<ManagerState> self, config::ShipperType k,
                                      runtime::BellWaiter bell, runtime::BellWaiter room);
  static runtime::Task<void> find_complete(std::shared_ptr<ManagerState> self);
  static runtime::Task<void> run_sweep(std::shared_ptr<ManagerState> self, runtime::BellWaiter bell);
};

}  // namespace qf::inventory::detail
