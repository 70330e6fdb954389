#pragma once
// Texts of values: the language's display and debug forms, JSON, and the
// key renderings the transformers build from program results.

#include "runtime/error.hpp"
#include "vrl/value.hpp"

#include <string>
#include <string_view>

namespace qf::vrl {

// Display form: texts as they are, integers in decimal, floats in shortest
// form without a fraction when whole (3.0 is "3"), timestamps as
// "2024-05-01 10:00:00.250 UTC", regexes as r'...', null as "null", arrays
// and objects as literals of the language.
std::string display(const Value& v);
void append_display(std::string& out, const Value& v);
// Debug form: like display, but texts quoted and escaped as string literals.
std::string debug(const Value& v);

// Shortest float text, whole numbers without a fraction ("3", "2.5").
std::string float_text(double d);
// "2024-05-01 10:00:00.250 UTC" (fraction of 3, 6 or 9 digits, none when zero).
std::string timestamp_display(Timestamp t);
// RFC 3339 in UTC: "2024-05-01T10:00:00.250Z".
std::string timestamp_rfc3339(Timestamp t);
// Bytes with every ill-formed UTF-8 sequence as \xNN, quotes and
// backslashes escaped, inside b"...".
std::string escaped_bytes(std::string_view s);

// Compact JSON. Texts are written with invalid UTF-8 replaced, timestamps
// as RFC 3339 texts, regexes as their pattern. NaN and infinities cannot be
// written: the error says so.
Result<std::string> to_json(const Value& v);
// Appends; false (and `out` partly written) for a non-finite float.
bool append_json(std::string& out, const Value& v);
// Pretty JSON with two-space indents.
Result<std::string> to_json_pretty(const Value& v);

// Reads JSON text. Integers outside the 64-bit signed range become floats;
// nesting beyond `max_depth` is an error.
Result<Value> parse_json_text(std::string_view text, std::uint32_t max_depth = 128);

// Key renderings of the transformers.
// Reduce group key: texts that are not UTF-8 fail ("Group key is not valid
// UTF-8: {}"); regexes by their debug form; objects and arrays as JSON.
Result<std::string> render_reduce_key(const Value& v);
// Throttle bucket: texts not UTF-8 as escaped byte strings; regexes and
// unrenderable containers "default".
std::string render_throttle_key(const Value& v);
// Ingestion-rule alert bucket: texts lossy, timestamps, regexes and
// containers by display.
std::string render_bucket(const Value& v);

}  // namespace qf::vrl
