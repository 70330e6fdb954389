#pragma once
// Debug text of a string, as debug forms and error texts show it: in double
// quotes, with quotes, backslashes and control characters escaped.

#include <string>
#include <string_view>

namespace qf {

void append_debug_quoted(std::string& out, std::string_view text);
inline std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace qf
