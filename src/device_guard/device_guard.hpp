#pragma once
// The process-wide set of downstream devices the registry has disabled,
// named by device token. Every token counts as enabled until it is disabled;
// nothing is persisted. Each change is announced on a broadcast channel, so
// that a long-running call (a gRPC stream) can end when its device is
// disabled midway.

#include "runtime/broadcast.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qf::device_guard {

struct DeviceGuardEvent {
  std::string device_token;
  bool disabled = false;  // true: just disabled; false: just enabled again

  bool operator==(const DeviceGuardEvent&) const = default;
};

// How many changes the channel keeps for a receiver that falls behind; one
// further behind is told it lagged and should re-check with is_enabled.
inline constexpr size_t kEventCapacity = 256;

// True unless the token is disabled.
bool is_enabled(std::string_view device_token);

// Records the device's state. Only a real change (not a repeat) is announced,
// and changes are announced in the order they were made.
void set_enabled(std::string_view device_token, bool enabled);

// A receiver of every change made from now on. The channel exists from the
// guard's first use, so this is always set.
std::optional<runtime::BroadcastReceiver<DeviceGuardEvent>> subscribe();

}  // namespace qf::device_guard
