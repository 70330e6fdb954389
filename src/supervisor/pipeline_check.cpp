#include "supervisor/pipeline_check.hpp"

#include "collectors/collector.hpp"
#include "config/transforms/graph.hpp"
#include "shippers/shipper.hpp"
#include "transformers/config_check.hpp"

#include <set>
#include <string>
#include <utility>
#include <variant>

namespace qf::supervisor {

namespace {

Result<void> check_graph(const config::Config& cfg) {
  if (auto msg = config::validate_source_keys(cfg.sources)) return Error(ErrorKind::invalid_input, *msg);
  std::set<std::string> source_ids;
  for (const auto& [id, source] : cfg.sources) source_ids.insert(id);
  QF_TRY_VOID(config::validate_transforms_graph(cfg.transforms, source_ids));
  for (const auto& [id, transform] : cfg.transforms) {
    const auto* rule = std::get_if<config::IngestionRuleTransformConfig>(&transform);
    if (!rule) continue;
    QF_TRY_VOID(rule->validate());
  }
  return ok();
}

}  // namespace

Result<void> check_remote_alert_routing(const config::Config& cfg) {
  bool has_alert_block = false;
  for (const auto& [id, transform] : cfg.transforms) {
    const auto* rule = std::get_if<config::IngestionRuleTransformConfig>(&transform);
    has_alert_block = has_alert_block || (rule && rule->alert.has_value());
  }
  if (has_alert_block && !cfg.sinks.has_alert_sink())
    return Error(ErrorKind::invalid_input,
                 "remote config: ingestion_rule declares an alert block but no `alert` sink is configured; alerts "
                 "would be dropped");
  return ok();
}

Result<void> check_pipeline_config(const config::Config& config) {
  for (auto check : {check_graph, collectors::check_source_configs, transformers::check_transform_configs,
                     shippers::check_sink_configs}) {
    if (auto r = check(config); !r.ok()) return std::move(r).error().with_kind(ErrorKind::invalid_input);
  }
  return ok();
}

}  // namespace qf::supervisor
