#pragma once
// The throttle transformer: per bucket, a burst of up to `threshold` events,
// then one event per `window_ms`; events over the limit are dropped, events
// the exclude program holds for pass without counting.

#include "config/transforms/throttle.hpp"
#include "transformers/transformer.hpp"

#include <string>

namespace qf::transformers {

TransformerPtr make_throttle_transformer(std::string identifier, const config::ThrottleTransformConfig& record,
                                         const TransformerServices& services);

}  // namespace qf::transformers
