#pragma once
// Merging the events of one reduce group into one event.
//
// For every field the values of the group's events are gathered in arrival
// order and combined with the field's strategy (`last` when the map has no
// entry); the results are assembled into a new event with a new id. A group
// of one event is that event itself. Pure: no state, the events are not
// changed.

#include "config/transforms/reduce.hpp"
#include "runtime/error.hpp"
#include "types/log_event.hpp"

#include <map>
#include <span>
#include <string>
#include <vector>

namespace boost::json {
class value;
}

namespace qf::transformers::reduce {

using MergeStrategies = std::map<std::string, config::MergeStrategy>;

// Errors: "Cannot merge empty event list", "Merged raw is not a string",
// "Failed to build merged LogEvent: {}".
Result<types::LogEventPtr> merge_events(std::span<const types::LogEventPtr> events, const MergeStrategies& strategies);

// One strategy applied to one field's values (arrival order; null pointers
// are not allowed). Exposed for the tests and the benchmark.
boost::json::value apply_strategy(config::MergeStrategy strategy, std::span<const boost::json::value* const> values);

}  // namespace qf::transformers::reduce
