#pragma once
// The reduce transformer: gathers related events into groups and publishes
// one merged event per group on the channel of its own identifier. A group
// ends when the condition holds for one of its events, when it is `time`
// old, when it reaches the event cap, when the table needs its room, or at
// stop; none is dropped.

#include "config/transforms/reduce.hpp"
#include "transformers/transformer.hpp"

#include <string>

namespace qf::transformers {

TransformerPtr make_reduce_transformer(std::string identifier, const config::ReduceTransformConfig& record,
                                       const TransformerServices& services);

}  // namespace qf::transformers
