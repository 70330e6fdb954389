#pragma once
// Helpers over RE2 shared by the text and regular-expression functions.

#include "vrl/value.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qf::vrl {

// Replaces up to `count` matches (negative: all) of `re` in `s` by `with`,
// where $1, ${1}, $name and ${name} stand for groups and $$ for $.
bool regex_replace(const RE2& re, std::string_view s, std::string_view with, std::int64_t count, std::string& out);

// The captures of one match as an object: named groups, and with
// `numeric` also "0", "1", ... for every group.
Value captures_object(const RE2& re, const re2::StringPiece* groups, int n, bool numeric);

}  // namespace qf::vrl
