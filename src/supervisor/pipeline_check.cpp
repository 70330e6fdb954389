#include "supervisor/pipeline_check.hpp"

#include "collectors/collector.hpp"
#include "config/file_io.hpp"
#include "config/transforms/graph.hpp"
#include "shippers/shipper.hpp"
#include "supervisor/self_feed.hpp"
#include "transformers/config_check.hpp"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>
#include <variant>

namespace qf::supervisor {

namespace {

// The channel every ingestion rule publishes its alerts on; the alert sink
// takes it when it names no inputs.
constexpr std::string_view kAlertsChannel = "alerts";

std::set<std::string> source_ids(const config::Config& cfg) {
  std::set<std::string> ids;
  for (const auto& [id, source] : cfg.sources) ids.insert(id);
  return ids;
}

Result<void> check_source_keys(const config::Config& cfg) {
  if (auto msg = config::validate_source_keys(cfg.sources)) return Error(ErrorKind::invalid_input, *msg);
  return ok();
}

// Sources, transforms and route names each publish on the channel of their
// name: a transform or route named like a source would share its channel
// (and, taking that source, its own output).
Result<void> check_channel_names(const config::Config& cfg) {
  for (const auto& [id, transform] : cfg.transforms) {
    if (cfg.sources.find(id))
      return Error::format(ErrorKind::invalid_input,
                           "Transform '{}' has the identifier of source '{}': both would publish on one channel; "
                           "rename one of them",
                           id, id);
    const auto* route = std::get_if<config::RouteTransformConfig>(&transform);
    if (!route) continue;
    for (const auto& [name, condition] : route->routes) {
      if (cfg.sources.find(name))
        return Error::format(ErrorKind::invalid_input,
                             "Transform '{}': route '{}' has the identifier of source '{}': both would publish on "
                             "one channel; rename one of them",
                             id, name, name);
    }
  }
  return ok();
}

// 'a', 'b' and 'c'
std::string quoted_list(const std::set<std::string>& ids) {
  std::string out;
  size_t i = 0;
  for (const auto& id : ids) {
    if (i > 0) out += (i + 1 == ids.size()) ? " and " : ", ";
    out += "'" + id + "'";
    ++i;
  }
  return out;
}

Result<void> check_graph(const config::Config& cfg) {
  if (auto r = config::validate_transforms_graph(cfg.transforms, source_ids(cfg)); !r.ok()) {
    // The cycle message names no transform: said here which ones.
    if (r.error().message() != config::kTransformCycleMessage) return r;
    const std::set<std::string> cyclic = config::transforms_on_cycles(cfg.transforms);
    if (cyclic.empty()) return r;
    return std::move(r).error().context(
        cyclic.size() == 1 ? fmt::format("Transform {} takes its own output", quoted_list(cyclic))
                           : fmt::format("Transforms {} take each other's output in a cycle", quoted_list(cyclic)));
  }
  for (const auto& [id, transform] : cfg.transforms) {
    const auto* rule = std::get_if<config::IngestionRuleTransformConfig>(&transform);
    if (!rule) continue;
    if (auto r = rule->validate(); !r.ok())
      return Error::format(ErrorKind::invalid_input, "transform '{}': {}", id, r.error().full());
  }
  return ok();
}

// A sink input that names nothing would take nothing, silently: the same
// typo in a transform is refused by the graph check.
Result<void> check_sink_inputs(const config::Config& cfg) {
  std::set<std::string> known = config::graph_ids(cfg.transforms, source_ids(cfg));
  known.insert("*");
  known.insert(std::string(kAlertsChannel));
  for (const auto& [id, sink] : cfg.sinks) {
    const auto& inputs = std::visit([](const auto& s) -> const auto& { return s.inputs; },
                                    static_cast<const config::SinkType::variant&>(sink));
    if (!inputs) continue;
    for (const auto& input : *inputs) {
      if (!known.contains(input))
        return Error::format(ErrorKind::invalid_input, "Sink '{}' inputs unknown id '{}'. Valid: {}", id, input,
                             config::list_ids(known));
    }
  }
  return ok();
}

Result<void> check_self_feeds(const config::Config& cfg) { return refuse_certain_self_feeds(cfg, ThisHost::probe()); }

// One step of the check and the section whose entries it looks at.
struct Step {
  const char* section;
  Result<void> (*check)(const config::Config&);
};

constexpr Step kSteps[] = {
    {"sources", check_source_keys},
    {"transforms", check_channel_names},
    {"transforms", check_graph},
    {"sinks", check_sink_inputs},
    {"sources", collectors::check_source_configs},
    {"transforms", transformers::check_transform_configs},
    {"sinks", shippers::check_sink_configs},
    {"sinks", check_self_feeds},
};

// The first failing step, and its error.
std::optional<std::pair<const Step*, Error>> first_failure(const config::Config& config) {
  for (const auto& step : kSteps) {
    if (auto r = step.check(config); !r.ok()) return std::pair{&step, std::move(r).error().with_kind(ErrorKind::invalid_input)};
  }
  return std::nullopt;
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
  if (auto failed = first_failure(config)) return std::move(failed->second);
  return ok();
}

Result<void> check_local_config(const config::Config& config, const config::ConfigFiles& files) {
  auto failed = first_failure(config);
  if (!failed) return ok();
  const std::string file = config::display_path(files.of(failed->first->section));
  return std::move(failed->second).context(fmt::format("Invalid configuration in {}", file));
}

}  // namespace qf::supervisor
