#pragma once
// The check of the graph that transforms form through their inputs.

#include "config/transforms/transform_config.hpp"
#include "runtime/error.hpp"

#include <set>
#include <string>
#include <string_view>

namespace qf::config {

// Refuses a transforms map in which an input names no source, transform or
// route name, with "Transform '{}' inputs unknown id '{}'. Valid: {}", or in
// which transforms feed each other in a cycle, with "Cycle detected in
// transforms graph!". Unknown inputs are reported before cycles, the first
// in key order. `enabled` plays no part; "*" is an identifier like any other.
//
// A route publishes on the channel of each route name, so a transform that
// lists a route name consumes that route's output: such an input is an edge
// from the route name (and through it from the route entry) to the consumer,
// and a loop through a route is a cycle like any other.
Result<void> validate_transforms_graph(const TransformConfig& transforms, const std::set<std::string>& source_ids);

// The message of that check's cycle error.
inline constexpr std::string_view kTransformCycleMessage = "Cycle detected in transforms graph!";

// What an input may name: the sources, the transforms and their route names.
std::set<std::string> graph_ids(const TransformConfig& transforms, const std::set<std::string>& source_ids);

// The transforms and route names on a cycle of that graph: those that take
// their own output, through others or directly.
std::set<std::string> transforms_on_cycles(const TransformConfig& transforms);

// {"a", "b"}: each identifier quoted and escaped, in the set's order.
std::string list_ids(const std::set<std::string>& ids);

}  // namespace qf::config
