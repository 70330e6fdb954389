#pragma once
// Helpers shared by the text readers and writers of the document tree:
// number texts, UTF-8 checks and the plain-scalar rules of the resolver.
// Internal to config/serde; not part of its interface.

#include "config/serde/node.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qf::config::serde::detail {

// Shortest text that reads back as the same finite double and that always
// shows it is a float: "80.0", "0.001", "1e300", "1.5e-7", "-0.0".
std::string format_float(double v);

// Value of a decimal number text (optional "-", digits, optional fraction
// and exponent; the caller has checked that form). False when its magnitude
// is beyond the range of a double; values too small for one become zero.
bool parse_decimal_float(std::string_view text, double* out);

// Length (1 to 4) of the well-formed UTF-8 sequence starting at `pos`, or 0
// when the bytes there are not one (overlong forms and surrogates included).
size_t utf8_sequence_length(std::string_view s, size_t pos, uint32_t* code_point = nullptr);
void append_utf8(std::string& out, uint32_t code_point);
// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Resolution of an untagged plain YAML scalar (see resolve_scalar).
Node resolve_plain(std::string_view text);

// The text that stands for a scalar mapping key in JSON forms: strings as
// they are, other scalars as their JSON text ("1", "true", "null", "1.5"),
// collections as their compact JSON text.
std::string key_text(const Node& key);

}  // namespace qf::config::serde::detail
