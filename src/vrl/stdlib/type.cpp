// Type tests and coercions.

#include "vrl/stdlib/common.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace qf::vrl {

using namespace lib;

// Returns false with out untouched for the kinds that have no text form here, such as arrays and
// objects, and leaves the error message to the caller. Null becomes empty text, not the word null.
bool to_string_value(const Value& v, Value& out) {
  switch (v.kind()) {
    case Kind::bytes: out = v; return true;
    case Kind::null: out = str(""); return true;
    case Kind::boolean: out = str(v.as_bool() ? "true" : "false"); return true;
    case Kind::integer: out = str(fmt::format("{}", v.as_int())); return true;
    case Kind::floating: out = str(float_text(v.as_float())); return true;
    case Kind::timestamp: out = str(timestamp_rfc3339(v.as_timestamp())); return true;
    default: return false;
  }
}

namespace {

// Returns a view into s, so the result lives no longer than the text behind it. The casts are
// needed because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts only text that is a decimal integer from end to end once trimmed; out is written on
// success alone.
bool parse_int_text(std::string_view s, std::int64_t& out) {
  s = trim(s);
  // The longest int64 takes 20 characters with its sign, so 40 leaves room for leading zeros while
  // bounding the copy below.
  if (s.empty() || s.size() > 40) return false;
  std::string t(s);
  if (t[0] == '+') t.erase(0, 1);
  // strtoll would skip white space by itself, so the first character is checked here: "+ 5" has
  // become " 5" by now and is refused.
  if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '-')) return false;
  // strtoll reports overflow through errno but doesn't reset it on success, so an old value would
  // make good input fail.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  // end falls short when something follows the number: 12abc stops at a. A lone - converts nothing
  // and fails the same way.
  if (errno != 0 || end != t.c_str() + t.size()) return false;
  out = v;
  return true;
}

bool parse_float_text(std::string_view s, double& out) {
  s = trim(s);
  if (s.empty() || s.size() > 400) return false;
  std::string t(s);
  // Only decimal forms: no hexadecimal floats, NaN or infinities.
  for (char c : t) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return false;
    }
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // Overflow such as 1e999 comes back as infinity and is refused. Text such as 1e5e passes the
  // character filter above but leaves end short.
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool f_to_string(Ctx& ctx, Args& a, Value& out) {
  if (!to_string_value(a[0], out)) return ctx.fail(fmt::format("can't convert {} to string", kind_name(a[0].kind())));
  return true;
}

// Floats are cut toward zero, so -1.7 gives -1, while timestamps round down to the second. Text
// must be a whole integer: "1.5" fails and isn't cut.
bool f_to_int(Ctx& ctx, Args& a, Value& out) {
  const Value& v = a[0];
  switch (v.kind()) {
    case Kind::integer: out = v; return true;
    case Kind::floating: {
      const double d = v.as_float();
      // The bounds are 2^63 and -2^63, both exact as doubles. The largest int64, 2^63 - 1, is not,
      // hence >= above and < below. Without this test the cast would be undefined for NaN,
      // infinities and values out of range.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
        return ctx.fail("float out of the integer range");
      }
      out = Value(static_cast<std::int64_t>(d));
      return true;
    }
    case Kind::boolean: out = Value(static_cast<std::int64_t>(v.as_bool() ? 1 : 0)); return true;
    case Kind::null: out = Value(static_cast<std::int64_t>(0)); return true;
    case Kind::timestamp: {
      std::int64_t s = v.as_timestamp().ns / 1'000'000'000;
      // -1 ns divides to 0 with remainder -1, so the result steps down to -1, the second that
      // holds it.
      if (v.as_timestamp().ns % 1'000'000'000 < 0) --s;
      out = Value(s);
      return true;
    }
    case Kind::bytes: {
      std::int64_t i = 0;
      if (!parse_int_text(v.as_view(), i)) return ctx.fail("unable to parse the text as an integer");
      out = Value(i);
      return true;
    }
    default: return ctx.fail(fmt::format("can't convert {} to integer", kind_name(v.kind())));
  }
}

bool f_to_float(Ctx& ctx, Args& a, Value& out) {
  const Value& v = a[0];
  switch (v.kind()) {
    case Kind::floating: out = v; return true;
    // Above 2^53 a double can't hold every integer: 9007199254740993 becomes 9007199254740992.
    case Kind::integer: out = Value(static_cast<double>(v.as_int())); return true;
    case Kind::boolean: out = Value(v.as_bool() ? 1.0 : 0.0); return true;
    case Kind::null: out = Value(0.0); return true;
    // Unlike to_int, this keeps the fraction: 1'500'000'000 ns gives 1.5.
    case Kind::timestamp: out = Value(static_cast<double>(v.as_timestamp().ns) / 1e9); return true;
    case Kind::bytes: {
      double d = 0;
      if (!parse_float_text(v.as_view(), d)) return ctx.fail("unable to parse the text as a float");
      out = Value(d);
      return true;
    }
    default: return ctx.fail(fmt::format("can't convert {} to float", kind_name(v.kind())));
  }
}

// Numbers are true unless they equal zero. Text is trimmed, lowered and compared with two fixed
// word lists, so " Yes " is true, while other text, such as "2" or an empty string, is an error
// and not false.
bool f_to_bool(Ctx& ctx, Args& a, Value& out) {
  const Value& v = a[0];
  switch (v.kind()) {
    case Kind::boolean: out = v; return true;
    case Kind::integer: out = Value(v.as_int() != 0); return true;
    case Kind::floating: out = Value(v.as_float() != 0.0); return true;
    case Kind::null: out = Value(false); return true;
    case Kind::bytes: {
      std::string s(trim(v.as_view()));
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (s == "true" || s == "t" || s == "yes" || s == "y" || s == "1" || s == "on") {
        out = Value(true);
      } else if (s == "false" || s == "f" || s == "no" || s == "n" || s == "0" || s == "off") {
        out = Value(false);
      } else {
        return ctx.fail("unable to parse the text as a boolean");
      }
      return true;
    }
    default: return ctx.fail(fmt::format("can't convert {} to boolean", kind_name(v.kind())));
  }
}

// Checks the kind and passes the value through without converting it: the text "5" fails int,
// where to_int would parse it. K is fixed at registration, so one body serves all the assertions.
template <Kind K>
bool f_assert_kind(Ctx& ctx, Args& a, Value& out) {
  if (a[0].kind() != K) {
    return ctx.fail(fmt::format("expected {}, got {}", kind_name(K), kind_name(a[0].kind())));
  }
  out = a[0];
  return true;
}

// Tests the same condition as f_assert_kind, but a different kind gives false instead of an error.
template <Kind K>
bool f_is_kind(Ctx&, Args& a, Value& out) {
  out = Value(a[0].kind() == K);
  return true;
}

// True for null and for text that is blank or a single - once trimmed, so " - " counts. Other
// kinds keep the false from the null test, so 0 and an empty array aren't nullish.
bool f_is_nullish(Ctx&, Args& a, Value& out) {
  const Value& v = a[0];
  bool r = v.is_null();
  if (v.is_bytes()) {
    const auto t = trim(v.as_view());
    r = t.empty() || t == "-";
  }
  out = Value(r);
  return true;
}

bool f_is_empty(Ctx&, Args& a, Value& out) {
  const Value& v = a[0];
  if (v.is_bytes()) {
    out = Value(v.as_view().empty());
  } else if (v.is_array()) {
    out = Value(v.as_array().empty());
  } else {
    // The signature registered below admits text, arrays and objects, so an object is what remains
    // here. Widening that signature needs a new branch before this one.
    out = Value(v.as_object().empty());
  }
  return true;
}

bool f_is_json(Ctx&, Args& a, Value& out) {
  out = Value(parse_json_text(a[0].as_view()).ok());
  return true;
}

bool f_exists(Ctx& ctx, Args& a, Value& out) {
  // Takes the path from the call's syntax node, not from an evaluated argument, because the
  // question is whether the path is there and not what it holds. The entry below is registered
  // with path() to match.
  const Node& p = *a.call->kids[0];
  // The node picks where the search starts: the local in its slot for a variable, otherwise the
  // metadata or the target.
  const Value& root = p.kind == NodeKind::variable ? ctx.locals[p.slot] : (p.metadata ? *ctx.metadata : *ctx.target);
  const Value* v = nullptr;
  out = Value(get_path(root, p.segments, v));
  return true;
}

bool f_type_of(Ctx&, Args& a, Value& out) {
  out = str(kind_name(a[0].kind()));
  return true;
}

}  // namespace

void add_type_functions(std::vector<FunctionDef>& t) {
  // These are the kinds that the first three conversions have cases for. to_bool lists its own set
  // without kTs, since f_to_bool would send a timestamp to its error branch.
  const KindSet scalar = kNull | kBool | kNum | kStr | kTs;
  t.push_back({"to_string", {req("value", scalar)}, kStr, false, f_to_string});
  t.push_back({"to_int", {req("value", scalar)}, kInt, true, f_to_int});
  t.push_back({"to_float", {req("value", scalar)}, kFloat, true, f_to_float});
  t.push_back({"to_bool", {req("value", kNull | kBool | kNum | kStr)}, kBool, true, f_to_bool});
  t.push_back({"string", {req("value", kAny)}, kStr, true, f_assert_kind<Kind::bytes>});
  t.push_back({"int", {req("value", kAny)}, kInt, true, f_assert_kind<Kind::integer>});
  t.push_back({"float", {req("value", kAny)}, kFloat, true, f_assert_kind<Kind::floating>});
  t.push_back({"bool", {req("value", kAny)}, kBool, true, f_assert_kind<Kind::boolean>});
  t.push_back({"object", {req("value", kAny)}, kObj, true, f_assert_kind<Kind::object>});
  t.push_back({"array", {req("value", kAny)}, kArr, true, f_assert_kind<Kind::array>});
  t.push_back({"timestamp", {req("value", kAny)}, kTs, true, f_assert_kind<Kind::timestamp>});
  t.push_back({"is_string", {req("value", kAny)}, kBool, false, f_is_kind<Kind::bytes>});
  t.push_back({"is_integer", {req("value", kAny)}, kBool, false, f_is_kind<Kind::integer>});
  t.push_back({"is_float", {req("value", kAny)}, kBool, false, f_is_kind<Kind::floating>});
  t.push_back({"is_boolean", {req("value", kAny)}, kBool, false, f_is_kind<Kind::boolean>});
  t.push_back({"is_null", {req("value", kAny)}, kBool, false, f_is_kind<Kind::null>});
  t.push_back({"is_array", {req("value", kAny)}, kBool, false, f_is_kind<Kind::array>});
  t.push_back({"is_object", {req("value", kAny)}, kBool, false, f_is_kind<Kind::object>});
  t.push_back({"is_regex", {req("value", kAny)}, kBool, false, f_is_kind<Kind::regex>});
  t.push_back({"is_timestamp", {req("value", kAny)}, kBool, false, f_is_kind<Kind::timestamp>});
  t.push_back({"is_nullish", {req("value", kAny)}, kBool, false, f_is_nullish});
  t.push_back({"is_empty", {req("value", kStr | kArr | kObj)}, kBool, false, f_is_empty});
  t.push_back({"is_json", {req("value", kStr)}, kBool, false, f_is_json});
  t.push_back({"exists", {path("field")}, kBool, false, f_exists});
  t.push_back({"type_of", {req("value", kAny)}, kStr, false, f_type_of});
}

}  // namespace qf::vrl
