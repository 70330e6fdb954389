#include "transformers/transformer.hpp"

#include "transformers/ingestion_rule/ingestion_rule.hpp"

#include <fmt/format.h>

#include <variant>

namespace qf::transformers {

// One line per kind: each kind's maker is declared in <kind>/<kind>.hpp.
Result<TransformerPtr> create_transformer(std::string identifier, const config::TransformType& entry,
                                          const TransformerServices& services) {
  if (const auto* r = std::get_if<config::IngestionRuleTransformConfig>(&entry))
    return make_ingestion_rule_transformer(std::move(identifier), *r, services);
  (void)identifier;
  (void)services;
  return Error(ErrorKind::unavailable, fmt::format("transform kind '{}' is not available", entry.type_tag()));
}

}  // namespace qf::transformers
