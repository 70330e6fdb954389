#pragma once
// Reading a registry's Retry-After answer header.

#include <chrono>
#include <optional>
#include <string_view>

namespace qf::shippers::alert {

// The wait a Retry-After value asks for: delta-seconds ("120") or an
// HTTP-date ("Wed, 21 Oct 2015 07:28:00 GMT", read against `now`; one in
// the past asks for none). None when the value is neither; surrounding
// blanks are allowed. Huge numbers saturate rather than overflow.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

}  // namespace qf::shippers::alert
