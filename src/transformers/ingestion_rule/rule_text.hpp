#pragma once
// The condition text an ingestion rule compiles: one expression per field
// condition, joined by the rule's match logic.
//
// Field names and values come from configuration that may have been fetched
// from elsewhere, so nothing from them may reach the text as code: field
// names are taken only when they are plain paths, and every value goes in
// as a literal written so that the language reads back exactly that value.
// What cannot be written that way makes the rule fail to build.

#include "config/transforms/ingestion_rule.hpp"
#include "runtime/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::transformers::ingestion_rule {

// A backslash before each of \ . + * ? ( ) | [ ] { } ^ $ / ; every other
// character as it is.
std::string escape_regex_literal(std::string_view text);

// r'...' with every ' written as \' . The language reads it back as `text`
// unless `text` ends in a backslash (that one would escape the closing
// quote), which regex_literal() keeps from happening.
std::string quote_raw_string(std::string_view text);

// The raw regex literal of `pattern`, or none when the pattern ends in an
// odd run of backslashes (a dangling escape). An even run is an escaped
// backslash: an empty group after it keeps it off the closing quote.
std::optional<std::string> regex_literal(std::string_view pattern);

// "..." with \ and " escaped: the language reads back exactly `text`.
std::string quote_string(std::string_view text);

// The path of a condition's field: hostname, sourcetype and index as
// themselves, "source" as .log_source, any other name as a dot and the name.
// Only names config::is_valid_field_path accepts may be given.
std::string field_path(std::string_view field);

// The number a gt/lt value compares against: a finite decimal number
// (optional sign, digits with an optional fraction, optional exponent),
// else none (the caller counts it as 0).
std::optional<double> decimal_number(std::string_view text);

// The texts of the field conditions, one each, in order. Values that could
// not be read as meant (a gt/lt value that is no number) are noted in
// `warnings` and taken with their default. A field that is not a plain path,
// or a regex or pattern ending in a dangling backslash, fails the rule.
Result<std::vector<std::string>> rule_to_condition_text(const std::vector<config::FieldCondition>& conditions,
                                                        std::vector<std::string>& warnings);

// "true" for no conditions, else the texts joined by " && " (all) or " || "
// (any).
std::string join_rule_conditions(const std::vector<std::string>& texts, config::MatchLogic logic);

}  // namespace qf::transformers::ingestion_rule
