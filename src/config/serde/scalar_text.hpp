#pragma once
// Helpers shared by the text readers and writers of the document tree:
// number texts and the plain-scalar rules of the resolver. (UTF-8 and the
// text of a double are runtime/utf8.hpp and runtime/double_text.hpp.)
// Internal to config/serde; not part of its interface.

#include "config/serde/node.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qf::config::serde::detail {

// Value of a decimal number text (optional "-", digits, optional fraction
// and exponent; the caller has checked that form). False when its magnitude
// is beyond the range of a double; values too small for one become zero.
bool parse_decimal_float(std::string_view text, double* out);

// Resolution of an untagged plain YAML scalar (see resolve_scalar).
Node resolve_plain(std::string_view text);

// The text that stands for a scalar mapping key in JSON forms: strings as
// they are, other scalars as their JSON text ("1", "true", "null", "1.5"),
// collections as their compact JSON text.
std::string key_text(const Node& key);

}  // namespace qf::config::serde::detail
