#pragma once
// The `reduce` transform kind: merges the events of one group into one event,
// ended by a condition or flushed after a time.

#include "config/transforms/common.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qf::config::serde {
template <typename E>
class Enumeration;
}

namespace qf::config {

// How the values of one field from the events of a group are combined. Read
// from its name or its zero-based position in this order.
enum class MergeStrategy : uint8_t {
  array,
  concat,
  concat_newline,
  concat_raw,
  discard,
  flat_unique,
  longest_array,
  max,
  min,
  retain,
  shortest_array,
  sum,
  first,
  last,  // what the transformer applies to fields without an entry
};

// The name written in configuration files ("array", ..., "last").
std::string_view text_value(MergeStrategy s);
const serde::Enumeration<MergeStrategy>& serde_enumeration(MergeStrategy);

struct ReduceTransformConfig {
  static constexpr std::string_view kind_tag = "reduce";

  CommonTransformConfig common;
  std::string condition;            // VRL condition marking a group's final event; required when read
  std::optional<std::string> group_by;  // VRL expression giving the group key
  std::optional<uint64_t> time;     // milliseconds after which groups are flushed
  std::map<std::string, MergeStrategy> merge_strategies;

  // Shortest flush period handed to a timer; a file may say 0.
  static constexpr uint64_t kMinTimeMs = 1;
  // The flush period to use: `time` raised to kMinTimeMs, so that 0 never
  // drives a timer; absent when `time` is.
  std::optional<uint64_t> effective_time_ms() const;

  static ReduceTransformConfig defaults() { return ReduceTransformConfig{}; }

  bool operator==(const ReduceTransformConfig&) const = default;
  static const serde::Record<ReduceTransformConfig>& record();
};

}  // namespace qf::config
