#pragma once
// The `ingestion_rule` transform kind: events are matched against simple
// field conditions; with an alert block, matching events also raise an alert.

#include "config/transforms/common.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {
template <typename T>
class Result;
}

namespace qf::config::serde {
template <typename E>
class Enumeration;
}

namespace qf::config {

// The comparison of a condition. Read from its name or its zero-based
// position in this order.
enum class FieldOperator : uint8_t { eq, ne, gt, lt, contains, regex };

// How the conditions of a rule combine. Read from its name or its position.
enum class MatchLogic : uint8_t { any, all };

// The names written in configuration files ("eq", ..., "regex"; "any", "all").
std::string_view text_value(FieldOperator op);
std::string_view text_value(MatchLogic logic);
const serde::Enumeration<FieldOperator>& serde_enumeration(FieldOperator);
const serde::Enumeration<MatchLogic>& serde_enumeration(MatchLogic);

struct FieldCondition {
  std::string field;                   // event field tested; required when read
  std::optional<std::string> value;    // literal for eq/ne/gt/lt/contains; absent counts as ""
  FieldOperator op = FieldOperator::contains;  // key "operator"
  // A raw regular expression. When present it is what the condition tests,
  // whatever the operator, and `value` is ignored.
  std::optional<std::string> pattern;

  static FieldCondition defaults() { return FieldCondition{}; }

  bool operator==(const FieldCondition&) const = default;
  static const serde::Record<FieldCondition>& record();
};

struct ThrottleWindow {
  std::string window;                  // duration text ("1m", "30s", "500ms"); required when read
  std::optional<std::string> group_by;  // event field choosing the bucket; absent: one bucket "null"

  static ThrottleWindow defaults() { return ThrottleWindow{}; }

  bool operator==(const ThrottleWindow&) const = default;
  static const serde::Record<ThrottleWindow>& record();
};

struct AlertConfig {
  std::string rule_id;  // required when read; validate() refuses a blank one
  std::optional<std::string> severity;
  std::optional<std::string> title;
  std::optional<ThrottleWindow> throttle;

  static AlertConfig defaults() { return AlertConfig{}; }

  bool operator==(const AlertConfig&) const = default;
  static const serde::Record<AlertConfig>& record();
};

struct IngestionRuleTransformConfig {
  static constexpr std::string_view kind_tag = "ingestion_rule";

  CommonTransformConfig common;
  std::vector<FieldCondition> conditions;  // required when read (may be empty)
  MatchLogic match_logic = MatchLogic::any;
  std::optional<AlertConfig> alert;

  // Checks what the reader does not: the alert block, the throttle window,
  // the patterns, the numbers of gt/lt and that every field name is a path
  // the rule's VRL text can address. The first problem found is the error.
  // The caller needs "runtime/error.hpp" for the result.
  Result<void> validate() const;

  static IngestionRuleTransformConfig defaults() { return IngestionRuleTransformConfig{}; }

  bool operator==(const IngestionRuleTransformConfig&) const = default;
  static const serde::Record<IngestionRuleTransformConfig>& record();
};

// True when `field` is identifier segments ([A-Za-z_][A-Za-z0-9_]*) joined by
// single dots: the only names that may be pasted, unquoted, into a VRL path.
bool is_valid_field_path(std::string_view field);

// True when `text` reads as a floating-point number: a decimal with optional
// sign, fraction and exponent, or inf, infinity or nan in any letter case
// (optionally signed). No blanks around it.
bool is_float_text(std::string_view text);

}  // namespace qf::config
