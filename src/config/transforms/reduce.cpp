/*
 * Describes how a reduce entry is read and written, through a table of merge strategy names and a
 * record of the entry's keys, both built on first use and then shared by later callers. The record
 * keeps `time` just as the file gives it. The floor is applied afterwards by effective_time_ms(),
 * so code that sets a flush timer must take its period from there and not from the field.
 */
#include "config/transforms/reduce.hpp"

#include "config/serde/enumeration.hpp"
#include "config/serde/record.hpp"

#include <algorithm>

namespace qf::config {

// The argument only selects the overload; its value is ignored. Positions are accepted as well as
// names, so the table follows the order of the enum: 0 reads as array and 13 as last. A strategy
// inserted in the middle would shift the meaning of the later numbers in existing files.
const serde::Enumeration<MergeStrategy>& serde_enumeration(MergeStrategy) {
  using M = MergeStrategy;
  static const auto e =
      serde::Enumeration<M>("MergeStrategy", "Merge strategy for combining values from multiple events")
          .value(M::array, "array", {}, "Array", "Collect all values into a JSON array")
          .value(M::concat, "concat", {}, "Concat", "Concatenate string values without separator")
          .value(M::concat_newline, "concat_newline", {}, "ConcatNewline",
                 "Concatenate string values with newline separator")
          .value(M::concat_raw, "concat_raw", {}, "ConcatRaw", "Concatenate string values with raw bytes")
          .value(M::discard, "discard", {}, "Discard", "Discard the field (don't include in merged event)")
          .value(M::flat_unique, "flat_unique", {}, "FlatUnique", "Flatten arrays and keep unique values")
          .value(M::longest_array, "longest_array", {}, "LongestArray", "Use the longest array")
          .value(M::max, "max", {}, "Max", "Use the maximum numeric value")
          .value(M::min, "min", {}, "Min", "Use the minimum numeric value")
          .value(M::retain, "retain", {}, "Retain", "Retain the field as-is")
          .value(M::shortest_array, "shortest_array", {}, "ShortestArray", "Use the shortest array")
          .value(M::sum, "sum", {}, "Sum", "Sum numeric values")
          .value(M::first, "first", {}, "First", "Use the first event's value")
          .value(M::last, "last", {}, "Last", "Use the last event's value (default)")
          .accept_index()
          .one_of_schema();
  return e;
}

std::string_view text_value(MergeStrategy s) { return serde_enumeration(s).describe(s).name; }

// Absent stays absent and is not the same as 0: a time of 0 gives 1, while 5000 comes back
// unchanged.
std::optional<uint64_t> ReduceTransformConfig::effective_time_ms() const {
  if (!time) return std::nullopt;
  return std::max(*time, kMinTimeMs);
}

const serde::Record<ReduceTransformConfig>& ReduceTransformConfig::record() {
  // `condition` has neither a default nor an optional type, so an entry must give it. The two
  // optional keys are left out when unset, and the strategies when the map is empty.
  static const auto r =
      serde::Record<ReduceTransformConfig>("ReduceTransformConfig", "")
          .flatten("common", &ReduceTransformConfig::common)
          .field("condition", &ReduceTransformConfig::condition,
                 {.no_default = true, .doc = "VRL condition that identifies the final event of a transaction"})
          .field("group_by", &ReduceTransformConfig::group_by,
                 {.no_default = true,
                  .doc = "VRL expression that yields the group key of an event; when absent, events are grouped\n"
                         "by their source identifier and IP address",
                  .skip_if_none = true})
          .field("time", &ReduceTransformConfig::time,
                 {.no_default = true, .doc = "Interval in milliseconds after which groups are flushed", .skip_if_none = true})
          .field("merge_strategies", &ReduceTransformConfig::merge_strategies,
                 {.doc = "Optional merge strategies mapping field names to merge strategies",
                  .skip_if_empty = true,
                  .schema_no_default = true});
  return r;
}

}  // namespace qf::config
