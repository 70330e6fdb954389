/*
 * Carries an event from key to open group to merged output. Adding an event computes its key,
 * appends it to the table and runs the condition on that event alone; age, limits and stop close
 * groups by other routes, and all of them end in the same merge step. The mutex covers table
 * operations only: closed groups are moved out under it, then merged, logged and reported after it
 * is released. Because it is released between append and removal, another task may change the same
 * group meanwhile.
 */
#include "transformers/reduce/reducer.hpp"

#include "runtime/log.hpp"
#include "vrl/event.hpp"
#include "vrl/render.hpp"

#include <fmt/format.h>

#include <utility>

namespace qf::transformers::reduce {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("transformers::reduce");
  return l;
}

// The expiry text doubles as a marker: the close step compares against it to choose its log
// wording.
std::string_view reason_text(CloseReason r) {
  switch (r) {
    case CloseReason::full: return "event cap reached";
    case CloseReason::evicted: return "group table full";
    case CloseReason::expired: return "due to time interval";
    case CloseReason::stop: return "transformer stopping";
    case CloseReason::budget: return "held events over budget";
  }
  return "";
}

}  // namespace

ReducePrograms ReducePrograms::make(std::shared_ptr<const vrl::Program> condition,
                                    std::shared_ptr<const vrl::Program> group_by, MergeStrategies strategies) {
  ReducePrograms p{std::move(condition), std::move(group_by), std::move(strategies), {}};
  // Read through the new object, as the parameters have been moved from. A null program adds no
  // fields.
  if (p.condition) p.fields.merge(p.condition->fields());
  if (p.group_by) p.fields.merge(p.group_by->fields());
  return p;
}

Reducer::Reducer(std::string identifier, GroupTable table, WarnFn warn,
                 std::shared_ptr<std::atomic<std::uint64_t>> budget_flushes)
    : identifier_(std::move(identifier)),
      warn_(std::move(warn)),
      table_(std::move(table)),
      budget_flushes_(std::move(budget_flushes)) {}

Result<std::string> Reducer::group_key(const types::LogEvent& event, const vrl::Value& target,
                                      const ReducePrograms& programs) {
  if (!programs.group_by) {
    // An event without a source identifier gets a key that starts with ":", so such events are
    // still grouped by address. A source "app" gives "app:" followed by the address.
    const std::string_view source = event.source_identifier() ? event.source_identifier()->view() : std::string_view();
    std::string key;
    key.reserve(source.size() + 1 + event.ip().size());
    key.append(source).append(":").append(event.ip().view());
    return key;
  }
  // A copy, shared until written: what the key program writes, the
  // condition does not see.
  vrl::Value scratch = target;
  auto result = programs.group_by->run(scratch);
  if (!result) return Error(ErrorKind::invalid_input, fmt::format("VRL execution error: {}", result.error().message));
  return vrl::render_reduce_key(result.value());
}

void Reducer::add(const types::LogEventPtr& event, const ReducePrograms& programs, runtime::Clock::time_point now,
                  std::vector<types::LogEventPtr>& out) {
  // One value of the event serves both programs.
  vrl::Value target;
  // With neither program present the value stays empty, because the default key is read from the
  // event itself.
  if (programs.condition || programs.group_by) target = vrl::to_remap_value(*event, programs.fields);

  auto keyed = group_key(*event, target, programs);
  if (!keyed) {
    warn_(ReduceWarning::group_key,
          fmt::format("ReduceTransformer:{} Failed to extract group key: {}", identifier_, keyed.error().message()));
    // An event without a key joins no group and is not put in the output; the warning is its only
    // trace.
    return;
  }
  const std::string key = std::move(keyed).value();

  // Receives groups the append had to close, which may belong to other keys than this event's.
  std::vector<ClosedGroup> closed;
  std::size_t size = 0;
  {
    std::lock_guard lock(mu_);
    size = table_.append(key, event, now, closed);
  }
  const bool at_cap = size >= table_.max_group_events();
  // Runs before the condition is looked at, so groups pushed out by this append are emitted
  // whatever the condition says.
  close_all(closed, programs.strategies, out);
  // A group at the cap has gone out already, as if its condition held.
  if (at_cap) return;

  if (!programs.condition) {
    warn_(ReduceWarning::no_condition, fmt::format("ReduceTransformer:{} No condition program, cannot evaluate", identifier_));
    return;
  }
  auto verdict = programs.condition->run(target);
  if (!verdict) {
    warn_(ReduceWarning::condition_error, fmt::format("ReduceTransformer: Condition VRL execution error: {}", verdict.error().message));
    return;
  }
  if (!verdict.holds()) return;

  std::optional<Group> group;
  {
    std::lock_guard lock(mu_);
    // The condition ran unlocked, so the group taken here can hold events that other tasks
    // appended since. The size logged below is the one seen at this event's own append.
    group = table_.take(key);
  }
  if (!group) return;  // the timer took it meanwhile
  if (logger().enabled(log::Level::debug)) {
    logger().debug("ReduceTransformer:{} Flushing group {} (condition met, {} events)", identifier_, key, size);
  }
  // The empty reason keeps the close step from logging a second time.
  close(key, std::move(*group), {}, programs.strategies, out);
}

bool Reducer::flush_expired(runtime::Clock::time_point now, const MergeStrategies& strategies,
                            std::vector<types::LogEventPtr>& out) {
  std::vector<ClosedGroup> closed;
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = table_.take_expired(now, kFlushSlice, closed);
  }
  close_all(closed, strategies, out);
  // A full slice means there may be more. With 600 expired groups the calls take 256, 256 and 88
  // and return true, true, false; with exactly 256 the first returns true and the next finds none.
  return n == kFlushSlice;
}

void Reducer::flush_all(const MergeStrategies& strategies, std::vector<types::LogEventPtr>& out) {
  std::vector<ClosedGroup> closed;
  {
    std::lock_guard lock(mu_);
    // Empties the table in one step under the lock; the merging that follows does not hold up
    // other callers.
    table_.take_all(closed);
  }
  close_all(closed, strategies, out);
}

std::size_t Reducer::open_groups() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

void Reducer::close_all(std::vector<ClosedGroup>& closed, const MergeStrategies& strategies,
                        std::vector<types::LogEventPtr>& out) {
  std::uint64_t early = 0;
  for (auto& c : closed) {
    // Budget closures are tallied across the list, so one call gives at most one budget warning
    // however many groups it flushed.
    if (c.reason == CloseReason::budget) ++early;
    close(c.key, std::move(c.group), reason_text(c.reason), strategies, out);
  }
  if (early > 0) {
    // The atomic add returns the old value, so adding the count again gives the total including
    // this call: 10 before and 3 now reports 13.
    const auto total = budget_flushes_->fetch_add(early, std::memory_order_relaxed) + early;
    warn_(ReduceWarning::budget,
          fmt::format("ReduceTransformer:{} Open groups hold more events or bytes than the budget: flushed {} oldest "
                      "groups early ({} so far)",
                      identifier_, early, total));
  }
}

std::pair<std::size_t, std::size_t> Reducer::held() const {
  std::lock_guard lock(mu_);
  // Both numbers are read under one lock, so they describe the same moment.
  return {table_.size(), table_.held_events()};
}

void Reducer::close(const std::string& key, Group&& group, std::string_view why, const MergeStrategies& strategies,
                    std::vector<types::LogEventPtr>& out) {
  if (!why.empty() && logger().enabled(log::Level::debug)) {
    if (why == reason_text(CloseReason::expired)) {
      logger().debug("ReduceTransformer:{} Flushing group {} due to time interval", identifier_, key);
    } else {
      logger().debug("ReduceTransformer:{} Flushing group {} ({}, {} events)", identifier_, key, why, group.events.size());
    }
  }
  // The merge only views the events, so on failure the group still holds them for the fallback
  // below.
  auto merged = merge_events(group.events, strategies);
  if (merged) {
    out.push_back(std::move(merged).value());
    flushed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A group that cannot be merged goes out as it came, rather than not at all.
  warn_(ReduceWarning::merge_failed, fmt::format("ReduceTransformer:{} Failed to merge events for group {}: {}", identifier_,
                                                 key, merged.error().message()));
  for (auto& e : group.events) out.push_back(std::move(e));
}

}  // namespace qf::transformers::reduce
