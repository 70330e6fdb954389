/*
 * Writes a rule's field conditions as expression text for the compiler. rule_to_condition_text()
 * checks the field name, turns it into a path and picks an expression form by operator, while the
 * quoting helpers turn values into literals and decimal_number() reads the operands of gt and lt.
 * join_rule_conditions() then links the finished texts with a single operator. Equality is
 * expressed as an anchored regex, so eq, ne and regex conditions share one pair of templates.
 */
#include "transformers/ingestion_rule/rule_text.hpp"

#include "vrl/render.hpp"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace qf::transformers::ingestion_rule {

using config::FieldCondition;
using config::FieldOperator;
using config::MatchLogic;

// For example a.b becomes a\.b, so the dot matches a dot and not any character.
std::string escape_regex_literal(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$/";
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// For example it's becomes r'it\'s'.
std::string quote_raw_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  out += "r'";
  for (char c : text) {
    if (c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::optional<std::string> regex_literal(std::string_view pattern) {
  // Counts the backslashes at the end of the pattern. In an even run they pair up as escaped
  // backslashes; in an odd run the last one has nothing left to escape.
  std::size_t run = 0;
  while (run < pattern.size() && pattern[pattern.size() - 1 - run] == '\\') ++run;
  if (run % 2 == 1) return std::nullopt;
  if (run == 0) return quote_raw_string(pattern);
  // With two backslashes at the end, as in a\\, the literal becomes r'a\\(?:)'. The empty group
  // matches nothing extra, so the meaning of the pattern stays.
  std::string kept(pattern);
  kept += "(?:)";
  return quote_raw_string(kept);
}

std::string quote_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string field_path(std::string_view field) {
  if (field == "source") return ".log_source";
  std::string out;
  out.reserve(field.size() + 1);
  out += '.';
  out += field;
  return out;
}

// Checks the shape by hand, then lets from_chars do the conversion. For "+1.5e3" the scan takes
// the sign, two mantissa digits and the exponent, the '+' is cut off and the result is 1500. ".5"
// and "5." pass; "", "1e" and " 5" do not.
std::optional<double> decimal_number(std::string_view text) {
  // from_chars alone would also take inf, nan and hex digits after "0x".
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Also rejects an empty text, a lone sign and a lone dot, so body.front() below has a character
  // to read.
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // from_chars takes no leading '+'.
  std::string_view body = text;
  if (body.front() == '+') body.remove_prefix(1);
  double d = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  // Catches what the shape check lets through, such as "1e999", which is too large for a double.
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

namespace {

// The inner fallback turns a failed conversion into "", the outer one a failed parse into null. A
// field that does not convert is thus tested as empty text, and a ne condition with a non-empty
// value holds for it.
constexpr std::string_view kMatch = "!is_null(parse_regex(to_string({}) ?? \"\", {}) ?? null)";
constexpr std::string_view kNoMatch = "is_null(parse_regex(to_string({}) ?? \"\", {}) ?? null)";

std::string regex_test(std::string_view templ, const std::string& path, const std::string& literal) {
  // The template is chosen at run time, hence fmt::runtime. Path and literal go in as arguments,
  // so braces inside a regex are not taken for placeholders.
  return fmt::format(fmt::runtime(templ), path, literal);
}

}  // namespace

Result<std::vector<std::string>> rule_to_condition_text(const std::vector<FieldCondition>& conditions,
                                                        std::vector<std::string>& warnings) {
  std::vector<std::string> out;
  out.reserve(conditions.size());
  for (const FieldCondition& c : conditions) {
    // The path goes into the text unquoted: only plain paths, so that a
    // field name can never carry code.
    if (!config::is_valid_field_path(c.field))
      return Error::format(ErrorKind::invalid_input, "condition field '{}' is not a valid field path", c.field);
    const std::string path = field_path(c.field);
    // A missing value counts as empty text; for gt and lt that leads to the warning and the
    // comparison with 0.
    const std::string value = c.value.value_or("");

    // A pattern wins over the operator: when it is set, both `op` and `value` are ignored.
    if (c.pattern || c.op == FieldOperator::regex) {
      const std::string& regex = c.pattern ? *c.pattern : value;
      auto literal = regex_literal(regex);
      if (!literal)
        return Error::format(ErrorKind::invalid_input, "{} of condition field '{}' ends in a dangling backslash",
                             c.pattern ? "pattern" : "regex value", c.field);
      out.push_back(regex_test(kMatch, path, *literal));
      continue;
    }
    switch (c.op) {
      case FieldOperator::eq:
      case FieldOperator::ne: {
        // Anchored and escaped, so it ends in '$' and never in a backslash.
        const std::string literal = quote_raw_string("^" + escape_regex_literal(value) + "$");
        out.push_back(regex_test(c.op == FieldOperator::eq ? kMatch : kNoMatch, path, literal));
        break;
      }
      case FieldOperator::gt:
      case FieldOperator::lt: {
        auto number = decimal_number(value);
        if (!number) {
          warnings.push_back(fmt::format(
              "condition field '{}' uses operator '{}' but value '{}' is not a finite decimal number; comparing with 0",
              c.field, config::text_value(c.op), value));
        }
        // The parentheses keep the fallback with the conversion. A field that does not convert
        // counts as 0.0, so "lt 5" holds for it and "gt 5" does not.
        out.push_back(fmt::format("(to_float({}) ?? 0.0) {} {}", path, c.op == FieldOperator::gt ? ">" : "<",
                                  vrl::float_text(number.value_or(0.0))));
        break;
      }
      case FieldOperator::contains:
        out.push_back(fmt::format("contains(to_string({}) ?? \"\", {})", path, quote_string(value)));
        break;
      case FieldOperator::regex:
        break;  // handled above
    }
  }
  return out;
}

std::string join_rule_conditions(const std::vector<std::string>& texts, MatchLogic logic) {
  if (texts.empty()) return "true";
  // One operator links all the texts, and none of them has a bare && or || of its own, so no
  // parentheses are needed around them.
  const std::string_view glue = logic == MatchLogic::all ? " && " : " || ";
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += glue;
    out += texts[i];
  }
  return out;
}

}  // namespace qf::transformers::ingestion_rule
