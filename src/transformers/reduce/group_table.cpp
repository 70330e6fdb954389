/*
 * Collects events into groups by key and hands groups back to the caller when a limit is reached,
 * their age is up or the table is emptied. append() is the way in; it applies the event cap, the
 * table size and the budget as it goes. Groups leave through closed() or take(), and both call
 * release(), so the held counts match what the table still holds. Whatever adds a new way out has
 * to do the same.
 */
#include "transformers/reduce/group_table.hpp"

#include <algorithm>
#include <utility>

namespace qf::transformers::reduce {

// With an event cap of 1, which 0 is raised to, each append closes its group at once.
GroupTable::GroupTable(std::size_t max_groups, std::size_t max_group_events,
                       std::optional<runtime::Clock::duration> max_age)
    : max_group_events_(std::max<std::size_t>(max_group_events, 1)), max_age_(max_age), groups_(max_groups) {}

// Only stores the limits; groups already over them are closed by the next append().
void GroupTable::set_budget(std::size_t max_events, std::size_t max_bytes) noexcept {
  max_held_events_ = std::max<std::size_t>(max_events, 1);
  max_held_bytes_ = std::max<std::size_t>(max_bytes, 1);
}

std::size_t GroupTable::weight(const types::LogEvent& event) noexcept {
  // The payload plus a share for the event's shell and its place in a group.
  constexpr std::size_t kPerEvent = 256;
  // A payload of 100 bytes counts as 356. append() adds this number and release() takes it off
  // again, so it must not change while an event is held.
  return event.raw().size() + kPerEvent;
}

void GroupTable::release(const Group& g) noexcept {
  // The subtraction is capped at what is left, because an unsigned count would otherwise wrap to a
  // huge value and empty the table through the budget loop.
  for (const auto& e : g.events) held_bytes_ -= std::min(held_bytes_, weight(*e));
  held_events_ -= std::min(held_events_, g.events.size());
}

ClosedGroup GroupTable::closed(std::string key, Group&& g, CloseReason why) noexcept {
  // Must come before the move: afterwards the group has no events left to take off the counts.
  release(g);
  return ClosedGroup{std::move(key), std::move(g), why};
}

bool GroupTable::expired(const Group& g, runtime::Clock::time_point now) const noexcept {
  // Age runs from the first event and later ones do not extend it. With a limit of 60 s, a group
  // opened at 0 s is expired at exactly 60 s.
  return max_age_ && now - g.created >= *max_age_;
}

std::size_t GroupTable::append(const std::string& key, types::LogEventPtr event, runtime::Clock::time_point now,
                               std::vector<ClosedGroup>& closed) {
  // peek, not find: appending must keep the groups in the order they opened.
  Group* group = nullptr;
  if (const auto* slot = groups_.peek(key)) {
    group = slot->get();
  } else {
    const auto is_dead = [&](const std::unique_ptr<Group>& g) { return expired(*g, now); };
    auto on_drop = [&](std::string&& k, std::unique_ptr<Group>&& g) {
      const CloseReason why = expired(*g, now) ? CloseReason::expired : CloseReason::evicted;
      // The parameter `closed` hides the method of that name, hence this->.
      closed.push_back(this->closed(std::move(k), std::move(*g), why));
    };
    auto made = groups_.find_or_insert(
        key, [&] { return std::make_unique<Group>(Group{{}, now}); }, is_dead, on_drop);
    group = made.value->get();
  }
  // Weighed before the event is moved into the group.
  held_bytes_ += weight(*event);
  ++held_events_;
  // Held here for as long as the group lasts, which no input may wait for:
  // the group's copy leaves its input's admission.
  group->events.push_back(types::detach_admission(std::move(event)));
  // Kept in a local, since the group may be gone by the time the size is returned.
  const std::size_t n = group->events.size();
  if (n >= max_group_events_) {
    closed.push_back(this->closed(key, std::move(*group), CloseReason::full));
    groups_.erase(key);
  }
  // Over budget: the oldest groups go out early, merged as their end would.
  while ((held_events_ > max_held_events_ || held_bytes_ > max_held_bytes_) &&
         groups_.pop_oldest([&](std::string&& k, std::unique_ptr<Group>&& g) {
           closed.push_back(this->closed(std::move(k), std::move(*g), CloseReason::budget));
         })) {
  }
  return n;
}

std::optional<Group> GroupTable::take(const std::string& key) {
  const auto* slot = groups_.peek(key);
  if (slot == nullptr) return std::nullopt;
  Group g = std::move(**slot);
  groups_.erase(key);
  // Works on the local copy, which now holds the events; the slot's group was emptied by the move.
  release(g);
  return g;
}

std::size_t GroupTable::take_expired(runtime::Clock::time_point now, std::size_t limit, std::vector<ClosedGroup>& out) {
  return groups_.expire([&](const std::unique_ptr<Group>& g) { return expired(*g, now); }, limit,
                        [&](std::string&& k, std::unique_ptr<Group>&& g) {
                          out.push_back(closed(std::move(k), std::move(*g), CloseReason::expired));
                        });
}

void GroupTable::take_all(std::vector<ClosedGroup>& out) {
  // Pops one group at a time through closed(), so the held counts fall along with the table.
  while (groups_.pop_oldest([&](std::string&& k, std::unique_ptr<Group>&& g) {
    out.push_back(closed(std::move(k), std::move(*g), CloseReason::stop));
  })) {
  }
}

}  // namespace qf::transformers::reduce
