#pragma once
// Conversions between values and Boost.JSON values (the event's extra map).
// Only the event conversion includes this.

#include "runtime/error.hpp"
#include "vrl/value.hpp"

#include <boost/json/value.hpp>

namespace qf::vrl {

// Never fails; nesting beyond the value limit becomes null.
Value from_json_value(const boost::json::value& v, std::uint32_t depth = 0);
// Fails for NaN and infinities.
Result<boost::json::value> to_json_value(const Value& v);

}  // namespace qf::vrl
