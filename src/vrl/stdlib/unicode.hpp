#pragma once
// Case and white space by Unicode for the text functions: simple case
// mappings (one code point to one), the White_Space property. Ill-formed
// UTF-8 is kept byte for byte and never counts as white space.

#include <string>
#include <string_view>

namespace qf::vrl::unicode {

char32_t simple_upper(char32_t cp) noexcept;
char32_t simple_lower(char32_t cp) noexcept;
bool is_white_space(char32_t cp) noexcept;

// Writes `s` with every character mapped to `out` and returns true; returns
// false when no byte would change (`out` then holds nothing useful), so the
// caller can keep the text it has.
bool upper(std::string_view s, std::string& out);
bool lower(std::string_view s, std::string& out);

std::string_view strip_white_space(std::string_view s) noexcept;

}  // namespace qf::vrl::unicode
