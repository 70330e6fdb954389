#pragma once
// Topic names, topic filters and matching a name against a filter.
//
// A name is what a PUBLISH carries: 1 to 65,535 bytes of well-formed UTF-8
// without U+0000, '+' or '#'. A filter is what a SUBSCRIBE carries: the
// same, except that a level may be exactly "+" (one level, possibly empty)
// and the last level may be exactly "#" (that level and all below it, and
// the parent itself). Levels are separated by '/'; empty levels are
// allowed ("/a", "a//b").
//
// Names starting with '$' (broker topics such as "$SYS/...") are not
// matched by a filter whose first level is a wildcard.
//
// Nothing here allocates; matching is one pass over both texts.

#include <optional>
#include <string_view>

namespace qf::mqtt {

// Why the text is not a valid topic name (a fixed text such as "topic name
// holds a wildcard"), or nothing when it is one.
std::optional<std::string_view> topic_name_problem(std::string_view name);
// The same for a topic filter.
std::optional<std::string_view> topic_filter_problem(std::string_view filter);

inline bool is_valid_topic_name(std::string_view name) { return !topic_name_problem(name); }
inline bool is_valid_topic_filter(std::string_view filter) { return !topic_filter_problem(filter); }

// Whether the name matches the filter; both are assumed valid (an invalid
// one gives some answer, never a fault).
bool topic_matches(std::string_view filter, std::string_view name);

// Whether the filter holds a wildcard; one without matches only the name
// equal to it, which a broker may look up directly.
bool has_wildcard(std::string_view filter);

}  // namespace qf::mqtt
