#pragma once
// The status record a shipper shares with its sink tasks: they note their
// failures in it, the shipper reads a copy (its running flag from how its
// sink tasks stand).

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/component_status.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace qf::shippers {

using runtime::ComponentStatus;
using runtime::NamedCounts;

struct SharedStatus {
  mutable std::mutex mu;
  ComponentStatus s;

  void set_error(std::string e, runtime::SystemClock::time_point at) {
    std::lock_guard lock(mu);
    s.last_error = std::move(e);
    s.updated_at = at;
  }
  // A start: both times now; an earlier error is kept unless every sink
  // came up.
  void mark_started(runtime::SystemClock::time_point at, bool all_up) {
    std::lock_guard lock(mu);
    s.started_at = at;
    s.updated_at = at;
    if (all_up) s.last_error.reset();
  }
  void mark_updated(runtime::SystemClock::time_point at) {
    std::lock_guard lock(mu);
    s.updated_at = at;
  }
  // A copy; running while one of `sink_tasks` runs (none given: stopped).
  ComponentStatus snapshot(const std::vector<runtime::TaskHandle>* sink_tasks) const;
};

}  // namespace qf::shippers
