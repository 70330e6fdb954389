#pragma once
// An HTTP status as log lines and error texts write it.

#include <string>
#include <string_view>

namespace qf::http {

// The standard reason phrase; empty for a code without one.
std::string_view reason_phrase(unsigned status);

// "404 Not Found"; a code without a standard phrase gives
// "599 <unknown status code>".
std::string status_text(unsigned status);

}  // namespace qf::http
