#pragma once
// Events as values of the language, and values back as events.

#include "runtime/error.hpp"
#include "types/log_event.hpp"
#include "vrl/program.hpp"
#include "vrl/value.hpp"

namespace qf::vrl {

// The event as an object value, built straight from its fields: id, raw
// (invalid UTF-8 replaced), published_at (an integer), ip, hostname,
// device_id, tenant and tenant_prefix (when set), sourcetype (when set),
// index, source_identifier and log_source (when set and not empty), then
// the extra entries at the top level; an extra key equal to one of those
// takes that field's place. Never fails.
Value to_remap_value(const types::LogEvent& event);
// The object a remap program runs on: the same, but without id when the
// program cannot reach it (a result gets a new id anyway).
Value to_remap_target(const types::LogEvent& event, const EventFields& reach);
// The same object with only the given fields (every field when `all`): for
// a program that only reads, the value of the fields it can reach.
Value to_remap_value(const types::LogEvent& event, const EventFields& fields);

// A result object back as a new event (new id; time from published_at when
// it is an integer or a decimal text, else now; host name from hostname or
// the local host). Every other key goes into extra.
// Errors: "VRL result is not an object", "Failed to serialize VRL Value to
// JSON: {}" (a value JSON cannot hold), "Failed to build LogEvent: {}".
Result<types::LogEvent> remap_value_to_event(const Value& value);
// The same as the handle channels carry. When the result's host fields
// equal those of `origin` (the event the value was made from; may be
// null), the new event shares its host record.
Result<types::LogEventPtr> remap_value_to_shared_event(const Value& value, const types::LogEvent* origin);

}  // namespace qf::vrl
