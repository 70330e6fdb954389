#pragma once
// What a reduce transformer does with events, apart from the channels: the
// group key, the group table and its lock, the condition, and the merge of
// the groups that close. Shared by the input tasks and the time-flush task
// of one start. Every call hands back the events ready to send in `out`;
// the caller sends them with nothing locked.
//
// No group is lost: a group closed by its condition, its age, the event cap,
// a full table or the stop is merged, and when the merge fails its events go
// out as they came.

#include "runtime/clock.hpp"
#include "transformers/reduce/group_table.hpp"
#include "transformers/reduce/merge.hpp"
#include "types/log_event.hpp"
#include "vrl/program.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::transformers::reduce {

// The compiled part of the settings; an update replaces it whole.
struct ReducePrograms {
  std::shared_ptr<const vrl::Program> condition;  // null: did not compile
  std::shared_ptr<const vrl::Program> group_by;   // null: the default key
  MergeStrategies strategies;
  // What the programs read of an event, so its value is built once, with
  // those fields alone.
  vrl::EventFields fields;

  static ReducePrograms make(std::shared_ptr<const vrl::Program> condition,
                             std::shared_ptr<const vrl::Program> group_by, MergeStrategies strategies);
};

// The kinds of warning an event can cause, so that the owner can limit
// each kind's rate on its own.
enum class ReduceWarning { group_key, no_condition, condition_error, merge_failed, budget };

class Reducer {
 public:
  // Sized to flush in slices: a time flush holds the table lock for at most
  // this many groups at a time.
  static constexpr std::size_t kFlushSlice = 256;

  using WarnFn = std::function<void(ReduceWarning, std::string)>;

  // Budget flushes add to `budget_flushes`, so that its owner can keep one
  // total across reducers.
  Reducer(std::string identifier, GroupTable table, WarnFn warn,
          std::shared_ptr<std::atomic<std::uint64_t>> budget_flushes = std::make_shared<std::atomic<std::uint64_t>>(0));

  // Groups `event` and, when that closes a group, merges it.
  void add(const types::LogEventPtr& event, const ReducePrograms& programs, runtime::Clock::time_point now,
           std::vector<types::LogEventPtr>& out);

  // Removes at most one slice of groups past their age and merges them.
  // Returns false when no expired group is left.
  bool flush_expired(runtime::Clock::time_point now, const MergeStrategies& strategies,
                     std::vector<types::LogEventPtr>& out);

  // Merges every open group, oldest first (the stop).
  void flush_all(const MergeStrategies& strategies, std::vector<types::LogEventPtr>& out);

  std::size_t open_groups() const;
  // Merged events handed out (a group that went out unmerged counts once).
  std::uint64_t flushed() const noexcept { return flushed_.load(std::memory_order_relaxed); }
  // Groups flushed early because the held events or bytes passed the budget.
  std::uint64_t budget_flushes() const noexcept { return budget_flushes_->load(std::memory_order_relaxed); }
  // Open groups and the events they hold.
  std::pair<std::size_t, std::size_t> held() const;

  // The group key of an event whose value is `target`: the rendered result
  // of the key program, else the source identifier, ":" and the address.
  // The error is the reason a warning names.
  static Result<std::string> group_key(const types::LogEvent& event, const vrl::Value& target,
                                       const ReducePrograms& programs);

 private:
  void close(const std::string& key, Group&& group, std::string_view why, const MergeStrategies& strategies,
             std::vector<types::LogEventPtr>& out);
  void close_all(std::vector<ClosedGroup>& closed, const MergeStrategies& strategies,
                 std::vector<types::LogEventPtr>& out);

  std::string identifier_;
  WarnFn warn_;
  // Held only to look up, append, remove and collect; never while merging.
  mutable std::mutex mu_;
  GroupTable table_;
  std::atomic<std::uint64_t> flushed_{0};
  std::shared_ptr<std::atomic<std::uint64_t>> budget_flushes_;
};

}  // namespace qf::transformers::reduce
