#include "runtime/os_error.hpp"

#include <fmt/core.h>

#include <string.h>

namespace qf {

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r: returns the text, in `buf` or a static string.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text;
}

Error os_error(int err) { return Error(os_error_text(err)); }

Error os_error(std::string_view what, int err) { return Error(fmt::format("{}: {}", what, os_error_text(err))); }

}  // namespace qf
