#pragma once
// The "route" kind: an event goes, unchanged, to the channel of every route
// whose condition holds for it; the transformer has no channel of its own.

#include "transformers/transformer.hpp"

namespace qf::transformers {

TransformerPtr make_route_transformer(std::string identifier, const config::RouteTransformConfig& entry,
                                      const TransformerServices& services);

}  // namespace qf::transformers
