#include "device_guard/device_guard.hpp"

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

namespace qf::device_guard {

namespace {

struct TokenHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Guard {
  std::shared_mutex mu;
  std::unordered_set<std::string, TokenHash, std::equal_to<>> disabled;
  runtime::BroadcastSender<DeviceGuardEvent> events;

  // The channel is made with the set, so that nobody subscribes to a channel
  // that does not exist yet and misses the changes.
  Guard() : events(runtime::broadcast<DeviceGuardEvent>(kEventCapacity).first) {}
};

Guard& guard() {
  static Guard* g = new Guard();  // lives until the process ends
  return *g;
}

}  // namespace

bool is_enabled(std::string_view device_token) {
  auto& g = guard();
  std::shared_lock lock(g.mu);
  return g.disabled.find(device_token) == g.disabled.end();
}

void set_enabled(std::string_view device_token, bool enabled) {
  auto& g = guard();
  std::unique_lock lock(g.mu);
  if (enabled) {
    auto it = g.disabled.find(device_token);
    if (it == g.disabled.end()) return;
    g.disabled.erase(it);
  } else {
    if (!g.disabled.emplace(device_token).second) return;
  }
  // Sent under the lock so that events leave in the order of the changes;
  // the send never waits, and with no receiver the event is dropped.
  g.events.send(DeviceGuardEvent{std::string(device_token), !enabled});
}

std::optional<runtime::BroadcastReceiver<DeviceGuardEvent>> subscribe() { return guard().events.subscribe(); }

}  // namespace qf::device_guard
