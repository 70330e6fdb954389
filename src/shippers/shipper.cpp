/*
 * Makes the shippers that a configuration calls for, checks sink settings before any shipper runs,
 * and puts together the status that shippers report. create_shippers walks the kinds in a fixed
 * order and has create_shipper build each one that has sinks, so that one kind's failure leaves
 * the others working. check_sink_configs is a separate path: it makes no shipper and returns the
 * first sink setting that would be refused. The status functions join a shipper's stored status
 * with the state of its sink tasks at the moment of asking.
 */
#include "shippers/shipper.hpp"

#include "shippers/shipper_status.hpp"

#include "config/config.hpp"
#include "kafka/trial_config.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "shippers/alert/alert_shipper.hpp"
#include "shippers/file/file_shipper.hpp"
#include "shippers/file/rotating_file_writer.hpp"
#include "shippers/grpc/grpc_shipper.hpp"
#include "shippers/grpc/sink_setup.hpp"
#include "shippers/kafka/kafka_shipper.hpp"
#include "shippers/mqtt/mqtt_shipper.hpp"
#include "shippers/mqtt/sink_options.hpp"
#include "shippers/opensearch/auth.hpp"
#include "shippers/opensearch/opensearch_shipper.hpp"
#include "types/runtime_context.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <string>
#include <vector>

namespace qf::shippers {

namespace {

constexpr std::string_view kTarget = "shippers";

// The order in which the factory makes the kinds.
constexpr config::ShipperType kFactoryOrder[] = {config::ShipperType::Mqtt,  config::ShipperType::QuorLen,
                                                 config::ShipperType::Kafka, config::ShipperType::Grpc,
                                                 config::ShipperType::File,  config::ShipperType::Alert};

// A new kind needs a case here, in create_shipper and in kFactoryOrder; without one here it counts
// as having no sinks and is passed over without an error.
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

// The kinds that carry the device token: without the supervisor's record to
// read, the token the context had when the shipper was made.
ShipperServices with_token(ShipperServices services, const types::RuntimeContext& context) {
  // The lambda holds its own copy of the token, so a shipper made this way keeps answering with
  // that value even if the context later carries another. A provider that is already set is left
  // alone, and the caller's services do not change because they came in by value.
  if (!services.device_token) services.device_token = [token = context.device_token] { return token; };
  return services;
}

}  // namespace

// Only adds to the status and clears nothing. A task without an outcome is still going and sets
// running; a failed one writes last_error; one that ended well changes neither. With one task
// running and two failed, running is true and last_error is that of the later failure in the list.
void add_sink_task_outcomes(ComponentStatus& status, const std::vector<runtime::TaskHandle>& tasks) {
  for (const auto& h : tasks) {
    auto outcome = h.outcome();
    if (!outcome) status.running = true;
    else if (outcome->is_failed()) status.last_error = outcome->error().full();
  }
}

ComponentStatus SharedStatus::snapshot(const std::vector<runtime::TaskHandle>* sink_tasks) const {
  ComponentStatus out;
  {
    // The lock covers the copy alone, so the tasks are asked for their outcomes without holding up
    // those who update the status.
    std::lock_guard lock(mu);
    out = s;
  }
  // The stored flag is dropped because running is decided by the tasks: a null or empty list, or
  // one where each task has ended, reports false. A stored last_error stays unless a failed task
  // replaces it.
  out.running = false;
  if (sink_tasks) add_sink_task_outcomes(out, *sink_tasks);
  return out;
}

Result<ShipperPtr> create_shipper(config::ShipperType kind, const types::RuntimeContext& context,
                                  const ShipperServices& services) {
  const config::Config cfg = context.effective_config();
  // Asking for a kind without sinks is a not_found error, so a shipper is not built around an
  // empty sink list.
  if (!has_sinks_of(kind, cfg.sinks))
    return Error::format(ErrorKind::not_found, "No {} sink configured", config::display_name(kind));
  switch (kind) {
    case config::ShipperType::File:
      return ShipperPtr(std::make_unique<file::FileShipper>(cfg.sinks.file_sinks(), cfg.channel_buffers, services));
    case config::ShipperType::QuorLen:
      return ShipperPtr(std::make_unique<opensearch::OpenSearchShipper>(cfg.sinks.quorlen_sinks(), cfg.channel_buffers,
                                                                        services));
    case config::ShipperType::Kafka:
      return ShipperPtr(std::make_unique<kafka::KafkaShipper>(cfg.sinks.kafka_sinks(), cfg.channel_buffers, services));
    case config::ShipperType::Mqtt:
      return ShipperPtr(std::make_unique<mqtt::MqttShipper>(cfg.sinks.mqtt_sinks(), cfg.channel_buffers, services));
    case config::ShipperType::Alert:
      return ShipperPtr(std::make_unique<alert::AlertShipper>(alert::AlertShipper::entries_of(cfg.sinks), cfg.channel_buffers,
                                                              cfg.registry, cfg.inventory.policy_for(kind),
                                                              with_token(services, context)));
    case config::ShipperType::Grpc:
      return ShipperPtr(std::make_unique<grpc::GrpcShipper>(cfg.sinks.grpc_sinks(), cfg.channel_buffers,
                                                            with_token(services, context)));
  }
  return Error(ErrorKind::invalid_input, "unknown shipper kind");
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
    // Tested here as well as in create_shipper, so that a kind nobody configured is passed over
    // quietly and not logged as a failure.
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

namespace {

// Whether the writer could make `dir` (as make_directories does) and write
// in it: the first missing part needs a writable directory above it, an
// existing part must be a directory. Nothing is created.
Result<void> check_sink_directory(const std::filesystem::path& dir) {
  // Walks the path part by part, with `parent` as the last part passed. For /data/qf/out where
  // only /data exists, "/" and "/data" pass, "/data/qf" is missing, so /data must be writable, and
  // "out" is not looked at. An empty path never enters the loop and tests the current directory.
  std::filesystem::path at;
  std::filesystem::path parent = ".";
  for (const auto& part : dir) {
    at /= part;
    // These parts name no new directory to make; the empty one comes from a trailing slash. They
    // become the parent without a stat.
    if (part.empty() || part == "/" || part == "." || part == "..") {
      parent = at;
      continue;
    }
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) {
      // Anything but a missing part, such as a directory that may not be searched, is returned as
      // it is, since it does not show whether the part exists.
      if (errno != ENOENT) return os_error(at.string(), errno);
      // Making an entry needs both write and search permission on the directory above. Deeper
      // parts would be made inside new directories, so the walk can end here.
      if (::access(parent.c_str(), W_OK | X_OK) != 0) return os_error(at.string(), errno);
      return ok();
    }
    if (!S_ISDIR(st.st_mode)) return os_error(at.string(), ENOTDIR);
    parent = at;
  }
  // The whole path exists, so the directory itself must take new files.
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return os_error(parent.string(), errno);
  return ok();
}

Result<void> check_file_sink(const config::FileSinkConfig& sink) {
  QF_TRY_VOID(file::check_sink_identifier(sink.identifier));
  if (auto made = check_sink_directory(sink.path); !made.ok())
    return std::move(made).error().context("creating file sink directory");
  return ok();
}

Result<void> check_opensearch_sink(const config::OpenSearchSinkConfig& sink) {
  std::string base = sink.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.starts_with("http://") && !base.starts_with("https://"))
    return Error(ErrorKind::invalid_input, "the url must start with http:// or https://");
  // The client's settings without what only reading a file can tell.
  config::OpenSearchSinkConfig pure = sink;
  // Works on a copy, so the sink keeps its CA path and its credentials for the real client.
  pure.tls.ca_cert_path.reset();
  const bool reads_files = std::holds_alternative<config::OpenSearchAuthAwsSigV4>(pure.auth) ||
                           std::holds_alternative<config::OpenSearchAuthClientCert>(pure.auth);
  // For these two kinds of credentials the defaults stand in, so their own settings are not judged
  // by this check; the rest of the sink still is.
  if (reads_files) pure.auth = config::OpenSearchAuth::defaults();
  // The setup is built only to see whether it fails, then dropped.
  QF_TRY(auto setup, opensearch::client_setup(pure));
  (void)setup;
  return ok();
}

}  // namespace

// Stops at the first sink that fails, in the order file, quorlen, MQTT, Kafka, gRPC, so a
// configuration with several faults shows them one at a time. Each error is wrapped with the
// sink's kind and identifier, which tells the operator which entry to mend.
Result<void> check_sink_configs(const config::Config& config) {
  for (const auto& sink : config.sinks.file_sinks()) {
    if (auto r = check_file_sink(sink); !r.ok()) return std::move(r).error().context(fmt::format("file sink '{}'", sink.identifier));
  }
  for (const auto& sink : config.sinks.quorlen_sinks()) {
    if (auto r = check_opensearch_sink(sink); !r.ok())
      return std::move(r).error().context(fmt::format("{} sink '{}'", config::display_name(config::ShipperType::QuorLen), sink.identifier));
  }
  // What the clients would refuse at the start: the url and its options,
  // TLS files, every Kafka property (set on a trial configuration).
  for (const auto& sink : config.sinks.mqtt_sinks()) {
    if (auto r = mqtt::sink_options(sink, 1); !r.ok())
      return std::move(r).error().context(fmt::format("MQTT sink '{}'", sink.identifier));
  }
  for (const auto& sink : config.sinks.kafka_sinks()) {
    if (auto r = qf::kafka::check_producer_settings(sink); !r.ok())
      return std::move(r).error().context(fmt::format("Kafka sink '{}'", sink.identifier));
  }
  // A gRPC sink with such a url or headers would hold its events and retry
  // without end, since only a new configuration mends them.
  for (const auto& sink : config.sinks.grpc_sinks()) {
    const std::string component = fmt::format("gRPC sink '{}'", sink.identifier);
    // Headers and url are judged by the gRPC shipper's own functions, so the rules here cannot
    // drift from theirs; the parsed results are not kept.
    if (auto headers = grpc::build_grpc_metadata(sink.headers); !headers.ok())
      return std::move(headers).error().context(component);
    if (auto url = grpc::parse_grpc_url(sink.url); !url.ok()) return std::move(url).error().context(component);
  }
  return ok();
}

}  // namespace qf::shippers
