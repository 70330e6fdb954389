#include "mqtt/topic.hpp"

#include "mqtt/packet.hpp"
#include "runtime/utf8.hpp"

#include <cstring>

namespace qf::mqtt {

namespace {

// The checks both kinds share: length, UTF-8 and U+0000.
std::optional<std::string_view> text_problem(std::string_view t, std::string_view empty_text,
                                             std::string_view long_text) {
  if (t.empty()) return empty_text;
  if (t.size() > kMaxFieldLength) return long_text;
  if (std::memchr(t.data(), 0, t.size()) != nullptr) return std::string_view("topic holds U+0000");
  if (!utf8::is_valid(t)) return std::string_view("topic is not well-formed UTF-8");
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> topic_name_problem(std::string_view name) {
  if (auto p = text_problem(name, "topic name is empty", "topic name is longer than 65535 bytes")) return p;
  if (name.find_first_of("+#") != std::string_view::npos) return std::string_view("topic name holds a wildcard");
  return std::nullopt;
}

std::optional<std::string_view> topic_filter_problem(std::string_view filter) {
  if (auto p = text_problem(filter, "topic filter is empty", "topic filter is longer than 65535 bytes")) return p;
  const std::size_t n = filter.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = filter[i];
    if (c != '+' && c != '#') continue;
    const bool starts_level = i == 0 || filter[i - 1] == '/';
    const bool ends_level = i + 1 == n || filter[i + 1] == '/';
    if (!starts_level || !ends_level)
      return std::string_view(c == '+' ? "'+' is not alone in its level" : "'#' is not alone in its level");
    if (c == '#' && i + 1 != n) return std::string_view("'#' is not the last level");
  }
  return std::nullopt;
}

bool has_wildcard(std::string_view filter) { return filter.find_first_of("+#") != std::string_view::npos; }

bool topic_matches(std::string_view filter, std::string_view name) {
  // A leading wildcard never reaches "$SYS/..." and the like.
  if (!name.empty() && name.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#'))
    return false;
  std::size_t f = 0, t = 0;
  const std::size_t fn = filter.size(), tn = name.size();
  // One level at a time: f and t each sit at the start of a level.
  for (;;) {
    if (f < fn && filter[f] == '#') return true;  // this level and everything below
    std::size_t t_end = name.find('/', t);
    if (t_end == std::string_view::npos) t_end = tn;
    if (f < fn && filter[f] == '+') {
      ++f;  // the whole level, empty or not
    } else {
      std::size_t f_end = filter.find('/', f);
      if (f_end == std::string_view::npos) f_end = fn;
      if (f_end - f != t_end - t || filter.compare(f, f_end - f, name.substr(t, t_end - t)) != 0) return false;
      f = f_end;
    }
    // Both at the end of their level now.
    const bool f_done = f >= fn;
    const bool t_done = t_end >= tn;
    if (f_done && t_done) return true;
    if (t_done) {
      // "a/#" matches "a": the filter may go on with exactly "/#".
      return fn - f == 2 && filter[f] == '/' && filter[f + 1] == '#';
    }
    if (f_done) return false;
    ++f;  // past '/'
    t = t_end + 1;
  }
}

}  // namespace qf::mqtt
