#pragma once
// Errors of operating-system calls, in one wording everywhere.

#include "runtime/error.hpp"

#include <string>
#include <string_view>

namespace qf {

// The system's text for an errno value, such as "Resource temporarily
// unavailable". Safe to call from any thread (unlike strerror).
std::string os_error_text(int err);

// An error whose message is os_error_text(err); its kind is the one the
// errno value reads as (kind_of).
Error os_error(int err);
// An error reading "{what}: {os_error_text(err)}".
Error os_error(std::string_view what, int err);

}  // namespace qf
