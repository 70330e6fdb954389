#pragma once
// The open groups of a reduce transformer, keyed by group key.
//
// Group keys come from events, so the table is bounded three ways: a group
// that reaches the event cap is closed as if its condition held, when the
// table is full the oldest group is closed to make room, and when all groups
// together hold more events or bytes than the budget the oldest close until
// it holds. Closing never loses
// a group: it is handed back to the caller, who merges and sends it.
//
// Groups are kept in the order they were opened (appending does not reorder
// them), so the groups past their age are found at the old end: expiry looks
// only there, never at the whole table.
//
// Not thread-safe: the owner locks, and merges and sends what it got back
// after unlocking.

#include "runtime/clock.hpp"
#include "transformers/common/bounded_cache.hpp"
#include "types/log_event.hpp"

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qf::transformers::reduce {

struct Group {
  std::vector<types::LogEventPtr> events;  // arrival order
  runtime::Clock::time_point created{};    // arrival of the first event
};

// Why a group left the table other than by its condition.
enum class CloseReason { full, evicted, expired, stop, budget };

struct ClosedGroup {
  std::string key;
  Group group;
  CloseReason reason;
};

class GroupTable {
 public:
  // `max_age`: groups at least this old expire; none: they never do. Caps of
  // 0 count as 1.
  GroupTable(std::size_t max_groups, std::size_t max_group_events, std::optional<runtime::Clock::duration> max_age);
  // The budget of held events and bytes over all groups; past either, the
  // oldest groups close (reason budget) until it holds again. 0 counts as 1.
  void set_budget(std::size_t max_events, std::size_t max_bytes) noexcept;

  // Appends `event` to the group of `key`, opening it at `now` when absent.
  // Returns the group's size after the append. A group that reaches the
  // event cap leaves the table and goes to `closed` (reason full); so do
  // groups that had to make room for a new one (expired ones first, else the
  // oldest).
  std::size_t append(const std::string& key, types::LogEventPtr event, runtime::Clock::time_point now,
                     std::vector<ClosedGroup>& closed);

  // Removes the group of `key`; none when it is gone already.
  std::optional<Group> take(const std::string& key);

  // Removes up to `limit` groups past their age at `now`, oldest first.
  // Returns how many it removed; fewer than `limit` means none is left.
  std::size_t take_expired(runtime::Clock::time_point now, std::size_t limit, std::vector<ClosedGroup>& out);

  // Removes every group, oldest first.
  void take_all(std::vector<ClosedGroup>& out);

  std::size_t size() const noexcept { return groups_.size(); }
  std::size_t held_events() const noexcept { return held_events_; }
  std::size_t held_bytes() const noexcept { return held_bytes_; }
  // What one event counts against the byte budget.
  static std::size_t weight(const types::LogEvent& event) noexcept;
  std::size_t max_group_events() const noexcept { return max_group_events_; }

 private:
  bool expired(const Group& g, runtime::Clock::time_point now) const noexcept;
  // Takes a group that leaves the table off the held counts.
  void release(const Group& g) noexcept;
  ClosedGroup closed(std::string key, Group&& g, CloseReason why) noexcept;

  std::size_t max_group_events_;
  std::optional<runtime::Clock::duration> max_age_;
  std::size_t max_held_events_ = std::numeric_limits<std::size_t>::max();
  std::size_t max_held_bytes_ = std::numeric_limits<std::size_t>::max();
  std::size_t held_events_ = 0;
  std::size_t held_bytes_ = 0;
  BoundedCache<std::string, std::unique_ptr<Group>> groups_;
};

}  // namespace qf::transformers::reduce
