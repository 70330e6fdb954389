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

namespace {
ErrorKind kind_of_errno(int err) { return kind_of(std::error_code(err, std::generic_category())); }
}  // namespace

Error os_error(int err) { return Error(kind_of_errno(err), os_error_text(err)); }

Error os_error(std::string_view what, int err) {
  return Error(kind_of_errno(err), fmt::format("{}: {}", what, os_error_text(err)));
}

}  // namespace qf
