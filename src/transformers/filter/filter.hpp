#pragma once
// The "filter" kind: the events for which the condition holds pass unchanged.

#include "transformers/transformer.hpp"

namespace qf::transformers {

TransformerPtr make_filter_transformer(std::string identifier, const config::FilterTransformConfig& entry,
                                       const TransformerServices& services);

}  // namespace qf::transformers
