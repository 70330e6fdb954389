#pragma once
// The status record of a running component (a shipper, a transformer): read
// by the orchestrator and by status queries, returned as a copy.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace qf::runtime {

// Counts under stable names, in name order.
using NamedCounts = std::map<std::string, std::uint64_t, std::less<>>;

struct ComponentStatus {
  std::optional<std::string> last_error;
  // Wall-clock times: when the component's tasks started, and when it last
  // recorded a change of state (components that track one).
  std::optional<std::chrono::system_clock::time_point> started_at;
  std::optional<std::chrono::system_clock::time_point> updated_at;
  // Two counts whose meaning the component gives (events in and out, say);
  // zero for those that count nothing.
  std::array<std::uint64_t, 2> counters{};
  // From a successful start until its tasks have ended.
  bool running = false;
  // Running totals of what the component lost for room under outside
  // input (a transformer's evicted keys, say); empty for those that keep
  // none (the shippers).
  NamedCounts counts;

  bool operator==(const ComponentStatus&) const = default;
};

}  // namespace qf::runtime
