#pragma once
// The dedupe transformer: lets an event through only when no event with the
// same key was let through within the window; repeats are dropped.

#include "config/transforms/dedupe.hpp"
#include "transformers/transformer.hpp"

#include <string>

namespace qf::transformers {

TransformerPtr make_dedupe_transformer(std::string identifier, const config::DedupeTransformConfig& record,
                                       const TransformerServices& services);

}  // namespace qf::transformers
