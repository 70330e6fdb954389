// Regular-expression functions. Patterns are literals, compiled with the
// program (RE2: linear time on any input).

#include "vrl/stdlib/common.hpp"
#include "vrl/stdlib/regex_util.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace qf::vrl {

using namespace lib;

namespace {
// Runs compiled patterns over a text to test it, take out its groups or rewrite its matches, and
// registers the script functions for the first two. Both parse functions turn RE2's group views
// into values through captures_object. regex_replace reads the replacement into pieces once, then
// replace_pass walks the matches, either only measuring or also writing. Group views point into
// the searched text, so that text must outlive them. Each loop over matches steps one byte past an
// empty match, or it would find that match forever.
SharedText piece_text(const re2::StringPiece& p) { return SharedText(std::string_view(p.data(), p.size())); }
}  // namespace

// Groups must hold at least n entries, with the whole match at 0. A null data pointer, not a zero
// length, marks a group that took no part: `(a)|(b)` on "b" leaves group 1 unset, and its key is
// still added with a default Value.
Value captures_object(const RE2& re, const re2::StringPiece* groups, int n, bool numeric) {
  Value o = Value::object();
  auto& m = o.mut_object();
  if (numeric) {
    for (int i = 0; i < n; ++i) {
      // The keys are distinct decimal numbers put into a new object, so they cannot collide with
      // each other.
      m.append_unique(SharedText(std::to_string(i)),
                      groups[i].data() == nullptr ? Value() : Value(piece_text(groups[i])));
    }
  }
  for (const auto& [idx, name] : re.CapturingGroupNames()) {
    if (idx >= n) continue;
    // A group name may itself consist of digits and so equal a numeric key added above; this step
    // cannot assume that its keys are new.
    m.insert(SharedText(name), groups[idx].data() == nullptr ? Value() : Value(piece_text(groups[idx])));
  }
  return o;
}

namespace {

// A replacement text read once: literal runs, and group references
// (group -1 for a reference to no group, which adds nothing).
struct ReplacementPiece {
  std::string literal;
  int group = -1;
  // Needed beside `group`, because -1 is both the default in a literal piece and the mark of a
  // reference to no group.
  bool is_group = false;
};

// Keeps a literal piece at the end of the list at all times, so plain text can be appended to
// back() without a check. "a$1b" becomes "a", group 1, "b"; a text that starts or ends with a
// reference gets an empty literal there.
std::vector<ReplacementPiece> read_replacement(const RE2& re, std::string_view with) {
  const auto& names = re.NamedCapturingGroups();
  std::vector<ReplacementPiece> pieces(1);
  for (std::size_t i = 0; i < with.size(); ++i) {
    if (with[i] != '$' || i + 1 >= with.size()) {
      pieces.back().literal += with[i];
      continue;
    }
    if (with[i + 1] == '$') {
      pieces.back().literal += '$';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::string name;
    if (with[j] == '{') {
      const std::size_t close = with.find('}', j);
      // An unclosed brace makes the `$` plain text; the loop then copies `{` and the rest as
      // ordinary characters.
      if (close == std::string_view::npos) {
        pieces.back().literal += with[i];
        continue;
      }
      name = std::string(with.substr(j + 1, close - j - 1));
      j = close + 1;
    } else {
      while (j < with.size() && (std::isalnum(static_cast<unsigned char>(with[j])) || with[j] == '_')) ++j;
      // The unbraced name takes as many letters, digits and underscores as it can: "$1_x" asks for
      // a group named "1_x", while "${1}_x" is group 1 followed by "_x".
      name = std::string(with.substr(i + 1, j - i - 1));
    }
    if (name.empty()) {
      pieces.back().literal += with[i];
      continue;
    }
    int idx = -1;
    if (std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      // At most three digits are converted, so stoi cannot overflow. A number beyond the pattern's
      // groups passes here and is turned into empty text by replace_pass.
      idx = name.size() < 4 ? std::stoi(name) : -1;
    } else if (auto it = names.find(name); it != names.end()) {
      idx = it->second;
    }
    ReplacementPiece ref;
    ref.is_group = true;
    ref.group = idx;
    pieces.push_back(std::move(ref));
    pieces.emplace_back();
    // The loop's own ++i then lands on j, the first character after the reference.
    i = j - 1;
  }
  return pieces;
}

}  // namespace

namespace {

// One pass over the matches; without `out` it only sizes the result.
bool replace_pass(const RE2& re, std::string_view s, const std::vector<ReplacementPiece>& pieces, std::int64_t count,
                  std::string* out) {
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<std::size_t>(ngroups));
  // Reads the groups of the current match, since `g` is refilled by every Match call. An index out
  // of range and a group that took no part both give an empty view.
  auto group = [&](int idx) {
    return idx >= 0 && idx < ngroups && g[static_cast<std::size_t>(idx)].data() != nullptr
               ? std::string_view(g[static_cast<std::size_t>(idx)].data(), g[static_cast<std::size_t>(idx)].size())
               : std::string_view();
  };
  re2::StringPiece input(s.data(), s.size());
  std::size_t pos = 0, last = 0, size = 0;
  // The search gets an offset into the full text rather than a shortened view, so `^` and `\b`
  // still judge by what comes before pos. A negative count is never decremented and so never stops
  // the loop.
  while (count != 0 && pos <= s.size() &&
         re.Match(input, pos, s.size(), RE2::UNANCHORED, g.data(), ngroups)) {
    const std::size_t mb = static_cast<std::size_t>(g[0].data() - s.data());
    const std::size_t me = mb + g[0].size();
    size += mb - last;
    for (const auto& p : pieces) size += p.is_group ? group(p.group).size() : p.literal.size();
    if (me == mb && me < s.size()) ++size;
    // Checked before this match is written, so the output never grows past the cap.
    if (size > kMaxTextBytes) return false;
    if (out != nullptr) {
      out->append(s.substr(last, mb - last));
      for (const auto& p : pieces) out->append(p.is_group ? group(p.group) : std::string_view(p.literal));
    }
    last = me;
    if (count > 0) --count;
    if (me == mb) {
      // The byte after an empty match is copied here because `last` moves past it. An empty
      // pattern with "-" turns "ab" into "-a-b-"; with count 1 the tail "b" is added after the
      // loop, giving "-ab".
      if (me < s.size() && out != nullptr) *out += s[me];
      last = me + 1;
      pos = me + 1;
    } else {
      pos = me;
    }
  }
  if (last < s.size()) {
    if (size + (s.size() - last) > kMaxTextBytes) return false;
    if (out != nullptr) out->append(s.substr(last));
  }
  return true;
}

}  // namespace

// When this returns false, `out` is untouched: either the measuring pass has already refused, or
// the bound shows that the writing pass cannot pass the cap.
bool regex_replace(const RE2& re, std::string_view s, std::string_view with, std::int64_t count, std::string& out) {
  const auto pieces = read_replacement(re, with);
  // Bound the result: every match adds at most the literals and a whole
  // copy of the text per reference. Only when that bound passes the cap is
  // the result sized by a first, building-free pass.
  std::size_t literal = 0, refs = 0;
  for (const auto& p : pieces) (p.is_group ? refs : literal) += p.is_group ? 1 : p.literal.size();
  // Each match moves the search on by at least one byte, so there are at most size + 1 of them.
  // For a 10-byte text and "<$1>", literal is 2 and refs 1, giving 21 + 11 * (2 + 10) = 153.
  // Floating point keeps the product from wrapping around.
  const long double bound = static_cast<long double>(s.size()) * 2 + 1 +
                            (static_cast<long double>(s.size()) + 1) *
                                (static_cast<long double>(literal) + static_cast<long double>(refs) * s.size());
  if (bound > kMaxTextBytes && !replace_pass(re, s, pieces, count, nullptr)) return false;
  return replace_pass(re, s, pieces, count, &out);
}

namespace {

bool f_match(Ctx&, Args& a, Value& out) {
  const auto s = a[0].as_view();
  out = Value(RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *a[1].as_regex().re));
  return true;
}

bool f_parse_regex(Ctx& ctx, Args& a, Value& out) {
  const RE2& re = *a[1].as_regex().re;
  const auto s = a[0].as_view();
  const re2::StringPiece input(s.data(), s.size());
  // Most texts do not match: answer that with the fast matcher before
  // asking for the groups.
  if (!re.Match(input, 0, s.size(), RE2::UNANCHORED, nullptr, 0)) return ctx.fail("could not find any pattern matches");
  const int n = re.NumberOfCapturingGroups() + 1;
  re2::StringPiece stack_groups[16];
  std::vector<re2::StringPiece> heap;
  re2::StringPiece* g = stack_groups;
  // Patterns with up to 15 groups, plus the whole match, need no heap allocation.
  if (n > 16) {
    heap.resize(static_cast<std::size_t>(n));
    g = heap.data();
  }
  if (!re.Match(input, 0, s.size(), RE2::UNANCHORED, g, n)) {
    return ctx.fail("could not find any pattern matches");
  }
  out = captures_object(re, g, n, opt_bool(a, 2, false));
  return true;
}

// Unlike parse_regex, a text without matches is no failure here and gives an empty array.
bool f_parse_regex_all(Ctx& ctx, Args& a, Value& out) {
  const RE2& re = *a[1].as_regex().re;
  const auto s = a[0].as_view();
  const int n = re.NumberOfCapturingGroups() + 1;
  const auto groups = static_cast<std::size_t>(n);
  std::vector<re2::StringPiece> g(groups);
  const bool numeric = opt_bool(a, 2, false);
  // Groups that become keys: all with `numeric`, else the named ones.
  std::vector<int> keyed;
  for (int i = 0; i < n; ++i) {
    if (numeric || re.CapturingGroupNames().count(i) != 0) keyed.push_back(i);
  }
  // First only the matches are kept, weighed as the objects they become;
  // a pattern that matches everywhere in a long text fails before
  // millions of objects are built.
  std::vector<re2::StringPiece> found;
  // Starts at 1 for the array; each match adds 1 for its object and the weight of its keyed
  // groups, an unset group counting 1.
  std::uint64_t weight = 1;
  std::size_t pos = 0;
  re2::StringPiece input(s.data(), s.size());
  while (pos <= s.size() && re.Match(input, pos, s.size(), RE2::UNANCHORED, g.data(), n)) {
    weight += 1;
    for (int i : keyed) weight += g[static_cast<std::size_t>(i)].data() == nullptr ? 1 : text_weight(g[static_cast<std::size_t>(i)].size());
    if (weight > kMaxValueWeight) return ctx.fail("value too large");
    // All groups of a match are stored side by side: two matches of a pattern with two groups give
    // six entries, read back below in steps of three.
    found.insert(found.end(), g.begin(), g.end());
    const std::size_t me = static_cast<std::size_t>(g[0].data() - s.data()) + g[0].size();
    pos = g[0].empty() ? me + 1 : me;
  }
  std::vector<Value> items;
  items.reserve(found.size() / groups);
  for (std::size_t i = 0; i < found.size(); i += groups) items.push_back(captures_object(re, &found[i], n, numeric));
  out = Value::array(std::move(items));
  return true;
}

}  // namespace

// Parameter order fixes the indexes the functions use in `a`. The flag before the function is true
// for those that can end in ctx.fail; match cannot.
void add_regex_functions(std::vector<FunctionDef>& t) {
  t.push_back({"match", {req("value", kStr), lit("pattern", kRe)}, kBool, false, f_match});
  t.push_back({"parse_regex", {req("value", kStr), lit("pattern", kRe), opt("numeric_groups", kBool)}, kObj, true, f_parse_regex});
  t.push_back({"parse_regex_all", {req("value", kStr), lit("pattern", kRe), opt("numeric_groups", kBool)}, kArr, true, f_parse_regex_all});
}

}  // namespace qf::vrl
