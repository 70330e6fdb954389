#pragma once
// The ingestion-rule transformer: without an alert block a filter on the
// rule's field conditions; with one, every event passes and each match also
// raises an alert copy on the channel "alerts", at most one per throttle
// window and bucket.

#include "config/transforms/ingestion_rule.hpp"
#include "transformers/transformer.hpp"

#include <string>

namespace qf::transformers {

TransformerPtr make_ingestion_rule_transformer(std::string identifier, const config::IngestionRuleTransformConfig& record,
                                               const TransformerServices& services);

}  // namespace qf::transformers
