#pragma once
// LogEventWire: an event as read from JSON, before it becomes a LogEvent.
//
// Reading is lenient about content and strict about form. A missing or
// malformed id, payload, time or address falls back to a default in
// into_event(); but the text must be one JSON value of the right shape
// (an object, or an array of the fields in order), string fields must hold
// strings, and no field may be given twice. Errors carry the reader's
// message and the line and column it points at.
//
// Three readings exist:
// - lenient: keys that match no field are skipped; "_raw" is an alias of
//   "raw" and "agent_id" of "device_id";
// - payload (message payloads of the MQTT, Kafka and gRPC collectors): only
//   the object form, and only an object that carries its payload ("raw" or
//   "_raw" holding text or a list of bytes), so that any other JSON a device
//   sends stays a plain message rather than becoming an empty event. Keys
//   that match no field come back into `extra`, as serialize() flattened
//   them (another agent's "kafka_topic", "snmp", "rule_id"); "trace_path" is
//   skipped; the aliases are those of the lenient reading;
// - queue (delivery queue): the inverse of LogEvent::serialize_for_queue.
//   Keys that match no field come back into `extra`, and so do the entries
//   of an "extra" object; "trace_path" is read back; there are no aliases.
//   It also reads plain LogEvent::serialize text, keeping its extra fields.
//
// LogEvent::from_json, from_json_list and from_queue_json are the usual entry
// points; this header is for code that looks at the record itself.

#include "runtime/error.hpp"
#include "types/extra_map.hpp"
#include "types/log_event.hpp"
#include "types/shared_text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qf::types {

enum class WireReading { lenient, queue, payload };

struct LogEventWire {
  // In the order of the array form. JSON null reads as "no value".
  std::optional<boost::json::value> id;
  std::optional<boost::json::value> raw;
  std::optional<SharedText> index;
  std::optional<SharedText> source_identifier;
  std::optional<SharedText> log_source;
  std::optional<SharedText> sourcetype;
  std::optional<SharedText> tenant;
  std::optional<SharedText> ip;
  std::optional<SharedText> hostname;
  std::optional<SharedText> device_id;
  std::optional<SharedText> tenant_prefix;
  std::optional<boost::json::value> published_at;
  ExtraMap extra;
  // Not a field of the array form; only the queue reading fills it.
  std::optional<SharedText> trace_path;

  // Exactly one JSON value (object or array form), then only white space.
  static Result<LogEventWire> parse(std::string_view json, WireReading reading = WireReading::lenient);
  // A JSON array whose elements are events; one bad element fails the list,
  // and so does an element beyond the first `max_events`.
  static Result<std::vector<LogEventWire>> parse_list(std::string_view json, WireReading reading = WireReading::lenient,
                                                      std::size_t max_events = SIZE_MAX);

  // The event, with defaults for what is missing or malformed. Never fails.
  LogEvent into_event() &&;
};

}  // namespace qf::types
