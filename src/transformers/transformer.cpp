/*
 * Turns one configuration entry into a running kind's object by testing which alternative the
 * variant holds and handing the identifier, that alternative and the services to the matching
 * maker, whose result is returned as it is.
 */
#include "transformers/transformer.hpp"

#include "transformers/dedupe/dedupe.hpp"
#include "transformers/filter/filter.hpp"
#include "transformers/ingestion_rule/ingestion_rule.hpp"
#include "transformers/reduce/reduce.hpp"
#include "transformers/remap/remap.hpp"
#include "transformers/route/route.hpp"
#include "transformers/throttle/throttle.hpp"

#include <variant>

namespace qf::transformers {

// One line per kind: each kind's maker is declared in <kind>/<kind>.hpp.
Result<TransformerPtr> create_transformer(std::string identifier, const config::TransformType& entry,
                                          const TransformerServices& services) {
  using namespace config;
  // get_if yields null unless the entry holds exactly this type, so at most one test matches,
  // their order does not matter, and the identifier is moved only on the branch that returns.
  if (auto* e = std::get_if<FilterTransformConfig>(&entry)) return make_filter_transformer(std::move(identifier), *e, services);
  if (auto* e = std::get_if<RouteTransformConfig>(&entry)) return make_route_transformer(std::move(identifier), *e, services);
  if (auto* e = std::get_if<RemapTransformConfig>(&entry)) return make_remap_transformer(std::move(identifier), *e, services);
  if (auto* e = std::get_if<ReduceTransformConfig>(&entry)) return make_reduce_transformer(std::move(identifier), *e, services);
  if (auto* e = std::get_if<IngestionRuleTransformConfig>(&entry)) return make_ingestion_rule_transformer(std::move(identifier), *e, services);
  if (auto* e = std::get_if<DedupeTransformConfig>(&entry)) return make_dedupe_transformer(std::move(identifier), *e, services);
  if (auto* e = std::get_if<ThrottleTransformConfig>(&entry)) return make_throttle_transformer(std::move(identifier), *e, services);
  // Reached when no test matched. Unlike std::visit, this chain compiles without covering every
  // alternative, so a kind added to the variant but not here shows up only at run time, as this
  // error.
  return Error(ErrorKind::unavailable, "transform kind not available");
}

}  // namespace qf::transformers
