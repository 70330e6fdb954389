/*
 * Describes the configuration of an ingestion rule, a list of conditions with an optional alert,
 * and checks what the tables alone do not. Reading fills the nested records first; validate() then
 * runs on the finished entry and returns the first problem it meets, looking at the alert block
 * before the conditions. The helpers in between judge rule ids, numbers and field names character
 * by character, without regard to the locale.
 */
#include "config/transforms/ingestion_rule.hpp"

#include "config/common/duration.hpp"
#include "config/serde/enumeration.hpp"
#include "config/serde/record.hpp"
#include "runtime/error.hpp"

#include <fmt/core.h>
#include <re2/re2.h>

namespace qf::config {

const serde::Enumeration<FieldOperator>& serde_enumeration(FieldOperator) {
  using F = FieldOperator;
  static const auto e =
      serde::Enumeration<F>("FieldOperator",
                            "Comparison operator for a `FieldCondition`.\n\n"
                            "When omitted, the condition is an unanchored substring match (the same as `contains`).")
          .value(F::eq, "eq", {}, "Eq", "Field equals literal `value` (exact match).")
          .value(F::ne, "ne", {}, "Ne", "Field does not equal literal `value`.")
          .value(F::gt, "gt", {}, "Gt", "Field is greater than literal `value` (numeric or string compare).")
          .value(F::lt, "lt", {}, "Lt", "Field is less than literal `value` (numeric or string compare).")
          .value(F::contains, "contains", {}, "Contains",
                 "Field contains `value` as a substring (legacy default behavior).")
          .value(F::regex, "regex", {}, "Regex", "Field matches `pattern` as a raw regex (not escaped).")
          .accept_index()
          .one_of_schema();
  return e;
}

const serde::Enumeration<MatchLogic>& serde_enumeration(MatchLogic) {
  static const auto e = serde::Enumeration<MatchLogic>("MatchLogic", "")
                            .value(MatchLogic::any, "any", {}, "Any")
                            .value(MatchLogic::all, "all", {}, "All")
                            .accept_index();
  return e;
}

// The operator serves twice: its type selects the overload of serde_enumeration, and its value
// selects the entry. The result is a view, so it relies on the name living on in the static table.
std::string_view text_value(FieldOperator op) { return serde_enumeration(op).describe(op).name; }
std::string_view text_value(MatchLogic logic) { return serde_enumeration(logic).describe(logic).name; }

// The key is `operator` but the member is `op`, since `operator` is a keyword in C++. Only `field`
// is required at this point; whether a `value` is needed depends on the operator and is decided in
// validate().
const serde::Record<FieldCondition>& FieldCondition::record() {
  static const auto r =
      serde::Record<FieldCondition>("FieldCondition", "")
          .field("field", &FieldCondition::field, {.no_default = true})
          .field("value", &FieldCondition::value,
                 {.doc = "Literal value used for `eq`/`ne`/`gt`/`lt`/`contains`."})
          .field("operator", &FieldCondition::op,
                 {.doc = "Comparison operator. Defaults to `contains` (legacy unanchored substring match)."})
          .field("pattern", &FieldCondition::pattern,
                 {.doc = "Raw regular expression, used as written (not escaped). Tested whenever present,\n"
                         "whatever the operator; `value` is then ignored."});
  return r;
}

// The window is kept as text and parsed only in validate(), so a malformed duration passes reading
// and is refused there.
const serde::Record<ThrottleWindow>& ThrottleWindow::record() {
  static const auto r =
      serde::Record<ThrottleWindow>("ThrottleWindow", "Throttle window for an alert rule.")
          .field("window", &ThrottleWindow::window,
                 {.no_default = true,
                  .doc = "Window length as a duration text, e.g. \"1m\", \"30s\" or \"500ms\". Must be greater "
                         "than zero."})
          .field("group_by", &ThrottleWindow::group_by,
                 {.doc = "Event field whose value selects the throttling bucket. When absent, or when an event\n"
                         "lacks the field, events share one bucket."});
  return r;
}

// Being required means only that the `rule_id` key must be present; a blank text is still read,
// and validate() refuses it.
const serde::Record<AlertConfig>& AlertConfig::record() {
  static const auto r =
      serde::Record<AlertConfig>("AlertConfig", "Alert emission configuration attached to an ingestion rule.")
          .field("rule_id", &AlertConfig::rule_id,
                 {.no_default = true, .doc = "Backend rule identifier (UUID). Must be non-empty when an alert block is present."})
          .field("severity", &AlertConfig::severity,
                 {.doc = "Free-form severity string (backend maps it). Optional."})
          .field("title", &AlertConfig::title, {.doc = "Optional alert title."})
          .field("throttle", &AlertConfig::throttle,
                 {.doc = "Optional throttle window: at most one alert per window per bucket."});
  return r;
}

// `conditions` must be present but may be an empty list, which validate() refuses only together
// with an alert.
const serde::Record<IngestionRuleTransformConfig>& IngestionRuleTransformConfig::record() {
  static const auto r =
      serde::Record<IngestionRuleTransformConfig>("IngestionRuleTransformConfig", "")
          .flatten("common", &IngestionRuleTransformConfig::common)
          .field("conditions", &IngestionRuleTransformConfig::conditions, {.no_default = true})
          .field("match_logic", &IngestionRuleTransformConfig::match_logic)
          .field("alert", &IngestionRuleTransformConfig::alert,
                 {.doc = "Optional alert block. When present, every matching event also emits an alert copy;\n"
                         "when absent, the rule only passes matching events on."});
  return r;
}

namespace {

// These tests compare ranges directly because the <cctype> functions depend on the locale and are
// undefined for negative char values, which bytes from 0x80 up can have.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// Only `a` is folded, so `lower` must already be lower case: "INF" matches "inf", but nothing
// matches a `lower` of "INF". Letters outside ASCII are compared byte by byte.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Unicode White_Space, as trimming the rule id removes it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when nothing but white space is left once the text is trimmed. Bytes
// that are not well-formed UTF-8 count as content.
bool blank_only(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c = 0;
    size_t len = 0;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      len = 3;
    } else {
      return false;  // four-byte sequences hold no white space; anything else is content
    }
    // A sequence cut off by the end of the text is content; testing this first keeps the loop from
    // reading past the end.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. For the no-break space, bytes C2 A0, the lead byte
      // leaves 2, and (2 << 6) | 0x20 gives 0xA0.
      c = (c << 6) | (cont & 0x3F);
    }
    if (!is_white_space(c)) return false;
    i += len;
  }
  // An empty text skips the loop and ends here too, so an empty rule id counts as blank.
  return true;
}

}  // namespace

// The whole text must be one decimal number, without surrounding spaces. `-1.5`, `.5`, `5.`, `1e3`
// and `-inf` pass; an empty text, `0x10` and `5 ` do not.
bool is_float_text(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view rest = s.substr(i);
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity") ||
      equals_ignoring_case(rest, "nan"))
    return true;
  // Counts the digits on both sides of the dot together, so that either side may be empty but a
  // lone `.` or a bare sign fails.
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // Once an `e` is read, an exponent must follow: `1e` and `1e+` are refused.
    if (exp_digits == 0) return false;
  }
  // Characters left over make the text no number, as the second dot in `1.2.3` does.
  return i == s.size();
}

// Accepts ASCII identifiers joined by single dots, such as `log.level`. A digit may not open a
// segment, so `a1` passes and `a.1b` fails.
bool is_valid_field_path(std::string_view field) {
  if (field.empty()) return false;
  // True while the next character must open a segment. A dot is no such character, so `.a` and
  // `a..b` fail in the same test as a leading digit.
  bool segment_start = true;
  for (char c : field) {
    if (segment_start) {
      if (!is_ident_start(c)) return false;
      segment_start = false;
    } else if (c == '.') {
      segment_start = true;
    } else if (!is_ident_char(c)) {
      return false;
    }
  }
  return !segment_start;  // no trailing dot
}

// Does not modify the entry. The conditions are checked whether or not there is an alert, while an
// empty condition list is a problem only with one.
Result<void> IngestionRuleTransformConfig::validate() const {
  if (alert) {
    if (conditions.empty()) return Error("ingestion_rule: alert block requires at least one condition");
    if (blank_only(alert->rule_id)) return Error("ingestion_rule: alert.rule_id must not be empty");
    if (alert->throttle) {
      const std::string& window = alert->throttle->window;
      auto d = parse_duration(window);
      if (!d.ok())
        return Error::format("ingestion_rule: alert.throttle.window '{}' is not a valid duration: {}", window,
                             d.error().message());
      // Asked only after parsing succeeded, because a well-formed duration can still have no
      // length.
      if (d->count() == 0)
        return Error::format("ingestion_rule: alert.throttle.window '{}' must be greater than zero", window);
    }
  }
  for (const auto& c : conditions) {
    // The transformer writes the field unquoted into the rule's VRL text: a
    // name that is not a plain path would change what the program says.
    if (!is_valid_field_path(c.field))
      return Error::format(
          "ingestion_rule: condition field '{}' is not a valid field path (expected identifiers joined by dots, "
          "such as 'host' or 'log.level')",
          c.field);
    // A present pattern decides alone: operator and value are not looked at, so `gt` with a
    // pattern and no value passes.
    if (c.pattern) {
      RE2::Options opts;
      // RE2 logs a failed parse by default; here the error goes into the returned message instead.
      opts.set_log_errors(false);
      // Compiled only to test the syntax and dropped at the end of the block. RE2 does not throw
      // on a bad pattern but reports it through ok().
      RE2 re(*c.pattern, opts);
      if (!re.ok())
        return Error::format("ingestion_rule: invalid regex pattern '{}' for field '{}': {}", *c.pattern, c.field,
                             re.error());
      continue;
    }
    if (c.op == FieldOperator::gt || c.op == FieldOperator::lt) {
      // An absent value is treated as an empty text, which is_float_text refuses, so `gt` and `lt`
      // need a number. The other operators take their value unchecked.
      const std::string value = c.value.value_or("");
      if (!is_float_text(value))
        return Error::format("ingestion_rule: condition field '{}' uses operator '{}' but value '{}' is not a number",
                             c.field, text_value(c.op), value);
    }
  }
  return {};
}

}  // namespace qf::config
