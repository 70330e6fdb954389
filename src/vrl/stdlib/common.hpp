#pragma once
// Shorthands for the standard function files.

#include "vrl/function.hpp"
#include "vrl/render.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace qf::vrl::lib {

inline constexpr KindSet kNull = bit(Kind::null);
inline constexpr KindSet kBool = bit(Kind::boolean);
inline constexpr KindSet kInt = bit(Kind::integer);
inline constexpr KindSet kFloat = bit(Kind::floating);
inline constexpr KindSet kNum = kInt | kFloat;
inline constexpr KindSet kStr = bit(Kind::bytes);
inline constexpr KindSet kTs = bit(Kind::timestamp);
inline constexpr KindSet kRe = bit(Kind::regex);
inline constexpr KindSet kArr = bit(Kind::array);
inline constexpr KindSet kObj = bit(Kind::object);

inline Param req(const char* name, KindSet k) { return Param{name, k, true, false, false}; }
inline Param opt(const char* name, KindSet k) { return Param{name, k, false, false, false}; }
inline Param lit(const char* name, KindSet k, bool required = true) { return Param{name, k, required, true, false}; }
inline Param path(const char* name) { return Param{name, kAny, true, false, true}; }

inline Value str(std::string_view s) { return Value(SharedText(s)); }

// What a text adds to the weight of the container holding it (as
// Value::weight counts it), so a function can check its result against
// kMaxValueWeight before building it.
inline constexpr std::uint64_t text_weight(std::size_t bytes) { return 1 + bytes / 64; }

inline bool opt_bool(const Args& a, std::size_t i, bool dflt) { return a.has(i) ? a[i].as_bool() : dflt; }
inline std::string_view opt_str(const Args& a, std::size_t i, std::string_view dflt) {
  return a.has(i) ? a[i].as_view() : dflt;
}

}  // namespace qf::vrl::lib
