#include "shippers/shipper.hpp"

#include "config/config.hpp"
#include "runtime/log.hpp"
#include "shippers/file/file_shipper.hpp"
#include "shippers/opensearch/opensearch_shipper.hpp"
#include "types/runtime_context.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace qf::shippers {

namespace {

constexpr std::string_view kTarget = "shippers";

// The order in which the factory makes the kinds.
constexpr config::ShipperType kFactoryOrder[] = {config::ShipperType::Mqtt,  config::ShipperType::QuorLen,
                                                 config::ShipperType::Kafka, config::ShipperType::Grpc,
                                                 config::ShipperType::File,  config::ShipperType::Alert};

bool has_sinks_of(config::ShipperType kind, const config::SinkConfig& sinks) {
  switch (kind) {
    case config::ShipperType::File: return sinks.has_file_sink();
    case config::ShipperType::Mqtt: return sinks.has_mqtt_sink();
    case config::ShipperType::Kafka: return sinks.has_kafka_sink();
    case config::ShipperType::Grpc: return sinks.has_grpc_sink();
    case config::ShipperType::QuorLen: return sinks.has_quorlen_sink();
    case config::ShipperType::Alert: return sinks.has_alert_sink();
  }
  return false;
}

}  // namespace

void add_sink_task_outcomes(ComponentStatus& status, const std::vector<runtime::TaskHandle>& tasks) {
  for (const auto& h : tasks) {
    auto outcome = h.outcome();
    if (!outcome) status.running = true;
    else if (outcome->is_failed()) status.last_error = outcome->error().full();
  }
}

Result<ShipperPtr> create_shipper(config::ShipperType kind, const types::RuntimeContext& context,
                                  const ShipperServices& services) {
  const config::Config cfg = context.effective_config();
  if (!has_sinks_of(kind, cfg.sinks))
    return Error::format(ErrorKind::not_found, "No {} sink configured", config::display_name(kind));
  switch (kind) {
    case config::ShipperType::File:
      return ShipperPtr(std::make_unique<file::FileShipper>(cfg.sinks.file_sinks(), cfg.channel_buffers, services));
    case config::ShipperType::QuorLen:
      return ShipperPtr(std::make_unique<opensearch::OpenSearchShipper>(cfg.sinks.quorlen_sinks(), cfg.channel_buffers,
                                                                        services));
    default:
      // Not part of this build yet: said plainly rather than stood in for.
      return Error::format(ErrorKind::unavailable, "The {} shipper is not available in this build",
                           config::display_name(kind));
  }
}

ShipperMap create_shippers(const types::RuntimeContext& context, const ShipperServices& services) {
  ShipperMap shippers;
  const config::Config cfg = context.effective_config();
  auto& log = log::get(kTarget);
  if (cfg.sinks.empty()) {
    log.warn("No sink configured, no shippers will be created");
    return shippers;
  }
  for (auto kind : kFactoryOrder) {
    if (!has_sinks_of(kind, cfg.sinks)) continue;
    auto made = create_shipper(kind, context, services);
    if (!made) {
      log.error("Cannot create the {} shipper; its sinks receive nothing: {}", config::display_name(kind),
                made.error().full());
      continue;
    }
    shippers.emplace(kind, std::move(*made));
  }
  if (shippers.empty()) log.warn("No sinks configured, no shippers will be created");
  return shippers;
}

}  // namespace qf::shippers
