/*
 * Compiles the VRL programs found in a transforms section and throws the results away, so a bad
 * one is reported before any transformer runs it. The public check walks the transforms and hands
 * each entry to a chooser by kind, which compiles the program texts that kind carries. The first
 * error ends the walk and comes back with the transform's id in front.
 */
#include "transformers/config_check.hpp"

#include "transformers/ingestion_rule/rule_state.hpp"
#include "transformers/throttle/throttle_programs.hpp"
#include "vrl/program.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <variant>

namespace qf::transformers {

namespace {

// `what` is glued straight after "VRL", so it is either empty or starts with a space: " (exclude)"
// gives "Failed to compile VRL (exclude): ...".
Result<void> compiles(std::string_view source, std::string_view what) {
  auto compiled = vrl::compile(source);
  if (!compiled) return Error::format(ErrorKind::invalid_input, "Failed to compile VRL{}: {}", what, compiled.error().message());
  return ok();
}

Result<void> check_one(const config::TransformType& entry) {
  using namespace config;
  if (auto* e = std::get_if<FilterTransformConfig>(&entry)) return compiles(e->condition, "");
  if (auto* e = std::get_if<RouteTransformConfig>(&entry)) {
    for (const auto& [name, text] : e->routes)
      QF_TRY_VOID(compiles(text, fmt::format(" for route '{}'", name)));
    return ok();
  }
  if (auto* e = std::get_if<RemapTransformConfig>(&entry)) {
    // Programs read from files are the host's, checked when read.
    if (e->source) return compiles(*e->source, "");
    if (!e->file && !e->files)
      return Error(ErrorKind::invalid_input, "RemapTransformConfig must have at least one of: source, file, or files");
    return ok();
  }
  if (auto* e = std::get_if<IngestionRuleTransformConfig>(&entry)) {
    ingestion_rule::CompiledRule compiled = ingestion_rule::compile_rule(e->conditions, e->match_logic);
    if (!compiled.program)
      return Error::format(ErrorKind::invalid_input, "Failed to compile VRL: {}", compiled.error);
    return ok();
  }
  if (auto* e = std::get_if<ThrottleTransformConfig>(&entry)) {
    if (e->exclude) QF_TRY_VOID(compiles(*e->exclude, " (exclude)"));
    if (e->key_field) {
      // The template is first turned into a VRL expression, so it can fail in two ways: no
      // expression at all, or one that does not compile.
      auto expr = throttle::key_expression(*e->key_field);
      if (!expr)
        return Error::format(ErrorKind::invalid_input, "Invalid key_field template format: {}", *e->key_field);
      QF_TRY_VOID(compiles(*expr, " (key_field)"));
    }
    return ok();
  }
  // Kinds without a branch above have nothing compiled here and pass.
  return ok();
}

}  // namespace

Result<void> check_transform_configs(const config::Config& config) {
  for (const auto& [id, entry] : config.transforms) {
    if (auto r = check_one(entry); !r.ok())
      return Error::format(ErrorKind::invalid_input, "transform '{}': {}", id, r.error().full());
  }
  return ok();
}

}  // namespace qf::transformers
