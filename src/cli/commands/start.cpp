// The agent itself: choose the configuration, build the registry link and
// the pipeline, run until SIGINT or SIGTERM, then drain and stop.

#include "cli/commands/dispatch.hpp"
#include "cli/commands/shutdown_listener.hpp"
#include "cli/config_file.hpp"
#include "config/save.hpp"
#include "config/watcher.hpp"
#include "orchestrator/main_loop.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/snmp_keys.hpp"
#include "runtime/blocking.hpp"
#include "collectors/grpc/routing.hpp"
#include "collectors/rsyslog/limits.hpp"
#include "runtime/log.hpp"
#include "runtime/open_files.hpp"
#include "runtime/task_set.hpp"
#include "servers/mqtt/broker.hpp"
#include "servers/grpc/server.hpp"
#include "servers/proxy/server.hpp"
#include "storage/device_tokens.hpp"
#include "supervisor/http_server/forwarder.hpp"
#include "supervisor/startup.hpp"
#include "supervisor/supervisor.hpp"

// The definition of the string formatter the ConfigSource one builds on.
#include <fmt/format.h>

namespace qf::cli {

namespace {

log::Logger& logger() { return log::get(orchestrator::kStartTarget); }

// The gRPC ingest server, when its section and a gRPC source are both
// configured. A failure is logged and the agent runs on without it.
runtime::Task<std::unique_ptr<servers::grpc::GrpcIngestServer>> start_grpc_server(
    const config::Config& config, std::shared_ptr<collectors::grpc::GrpcRouteTable> routes) {
  if (!config.grpc_server) co_return nullptr;
  if (!config.sources.has_grpc_source()) {
    logger().warn("gRPC server configured but no gRPC sources defined; server will not be started");
    co_return nullptr;
  }
  servers::grpc::GrpcServerServices services;
  services.routes = std::move(routes);
  // Devices joined through the REST forwarder call with the token it keeps
  // for them, from the address they joined with; without the records no
  // token passes, the key check decides.
  auto tokens = co_await storage::device_tokens();
  if (tokens.ok()) {
    std::shared_ptr<storage::DeviceTokenIndex> index = std::move(tokens).value();
    services.issued_token = [index](std::string_view token) { return index->issued_addresses(token); };
  } else {
    logger().warn("Device tokens cannot be read, only API keys pass the gRPC server's check: {}",
                  tokens.error().full());
  }
  auto started = co_await servers::grpc::GrpcIngestServer::start(*config.grpc_server, std::move(services));
  if (!started) {
    logger().error("Failed to start embedded gRPC server: {}", started.error().full());
    co_return nullptr;
  }
  co_return std::move(started).value();
}

// The REST forwarder as the supervisor holds it.
class RunningRestForwarder final : public supervisor::RunningForwarder {
 public:
  explicit RunningRestForwarder(std::unique_ptr<forwarder::RestForwarder> fwd) : fwd_(std::move(fwd)) {}
  runtime::Task<void> stop() override { return fwd_->stop(); }

 private:
  std::unique_ptr<forwarder::RestForwarder> fwd_;
};

runtime::Task<Result<std::unique_ptr<supervisor::RunningForwarder>>> start_rest_forwarder(
    const config::RegistryConfig& registry, const std::string& device_id) {
  QF_CO_TRY(std::unique_ptr<forwarder::RestForwarder> fwd, co_await forwarder::RestForwarder::create(registry, device_id));
  fwd->start();
  co_return std::unique_ptr<supervisor::RunningForwarder>(std::make_unique<RunningRestForwarder>(std::move(fwd)));
}

// A write that failed for a shortage that passes (the disk full or over
// quota, no descriptor or memory to spare): the files it concerns describe
// the run, they do not make it, so the agent runs on without them.
bool passing_shortage(const Error& e) { return e.kind() == ErrorKind::unavailable; }

runtime::Task<Result<void>> write_snapshot(const supervisor::StartupChoice& choice, const std::filesystem::path& path) {
  auto write = [&choice, path] { return config::write_resolved_snapshot(choice.config, path, choice.source); };
  Result<void> written = co_await runtime::spawn_blocking(write);
  if (!written.ok()) {
    Error e = std::move(written).error().context("Failed to write resolved config snapshot");
    if (!passing_shortage(e)) co_return e;
    // A full disk must not keep the agent (and its delivery queue) from
    // running; a snapshot left there by an earlier start stays as it was.
    logger().warn("{}; starting without it (any snapshot there is from an earlier start)", e.full());
    co_return ok();
  }
  logger().info("Resolved config snapshot written (source: {})", choice.source);
  co_return ok();
}

// The registry link, the embedded broker and the pipeline of one
// configuration.
struct Launched {
  std::shared_ptr<supervisor::Supervisor> supervisor;
  std::unique_ptr<servers::mqtt::Broker> broker;
  std::unique_ptr<orchestrator::Orchestrator> orch;
  std::unique_ptr<servers::grpc::GrpcIngestServer> grpc_server;
  std::unique_ptr<servers::proxy::ProxyServer> proxy;
  // The start stopped at the resource check: the host refused it, or a
  // shutdown signal came while it waited. Another configuration would not
  // fare better.
  bool held_by_resources = false;

  // Before the pipeline stops, so calls under way still reach it.
  runtime::Task<void> stop_servers() {
    if (grpc_server) co_await grpc_server->stop();
    grpc_server.reset();
    if (proxy) co_await proxy->stop();
    proxy.reset();
  }

  // After a failed start: what it reached is stopped already; the
  // supervisor's tasks and the broker are ended here.
  runtime::Task<void> discard() {
    co_await stop_servers();
    orch.reset();
    co_await stop_broker();
    if (supervisor) co_await supervisor->stop();
    supervisor.reset();
  }
  // After the pipeline: the agent's own MQTT source and sink drain through
  // the broker, so it goes last, and its port with it.
  runtime::Task<void> stop_broker() {
    if (broker) co_await broker->stop();
    broker.reset();
  }
};

runtime::Task<Result<void>> launch(Launched& out, const supervisor::StartupChoice& choice,
                                   const std::filesystem::path& path,
                                   runtime::BroadcastReceiver<config::ConfigChange> changes,
                                   const supervisor::SupervisorOptions& supervisor_options, runtime::StopToken shutdown) {
  QF_CO_TRY(out.supervisor, co_await supervisor::Supervisor::create(choice.config, supervisor_options));
  {
    // The update pass applies local file changes only while the local
    // configuration is in force.
    auto record = co_await out.supervisor->lock_context();
    record->config_source = choice.source;
  }
  std::string path_text = path.string();
  orchestrator::OrchestratorServices services;
  // The gRPC collector fills the table the ingest server routes through.
  auto routes = std::make_shared<collectors::grpc::GrpcRouteTable>();
  services.collector_context.grpc_routes = routes;
  QF_CO_TRY(out.orch, co_await orchestrator::Orchestrator::create(choice.config, out.supervisor, std::move(path_text),
                                                                  std::move(changes), std::move(services)));
  // The host must be able to take the agent before anything listens: the
  // check waits out a passing load, up to its sustained time.
  if (auto checked = co_await out.orch->check_startup_resources(shutdown); !checked.ok()) {
    out.held_by_resources = true;
    co_return std::move(checked).error();
  }
  // The proxy needs nothing of the pipeline; one that cannot start is
  // reported and the agent runs on without it.
  if (choice.config.proxy_server) out.proxy = co_await servers::proxy::start_proxy_server(*choice.config.proxy_server);
  // Before the pipeline, which may publish to it or subscribe to it. A
  // broker that cannot start is reported and the agent goes on without it.
  if (choice.config.mqtt_server) out.broker = co_await servers::mqtt::start_mqtt_broker(*choice.config.mqtt_server);
  out.grpc_server = co_await start_grpc_server(choice.config, std::move(routes));
  // A failed start has already stopped and drained what it reached.
  co_return co_await out.orch->start();
}

runtime::Task<Result<void>> run_agent(const Args& args, const config::Config& loaded, ShutdownListener& listener,
                                      runtime::TaskSet& detached) {
  const runtime::StopToken shutdown = listener.token();
  const std::filesystem::path path = args.config;
  if (loaded.registry) {
    auto check = [path] { return warn_if_config_changed(path); };
    QF_CO_TRY_VOID(co_await runtime::spawn_blocking(check));
  }
  supervisor::SupervisorOptions supervisor_options;
  supervisor_options.start_forwarder = &start_rest_forwarder;
  QF_CO_TRY(supervisor::StartupChoice choice, co_await supervisor::choose_startup_config(loaded, supervisor_options));
  if (choice.source != config::ConfigSource::Local) {
    // SNMPv3 keys never reach the registry: the local files hold them.
    auto keys = orchestrator::carry_snmp_keys(loaded, choice.config);
    orchestrator::warn_keyless_snmp_sources(keys, config::display_name(choice.source));
  }
  if (choice.pushed) {
    auto persist = [path] { return persist_config_hash(path); };
    Result<void> persisted = co_await runtime::spawn_blocking(persist);
    if (!persisted.ok()) {
      if (!passing_shortage(persisted.error())) co_return std::move(persisted).error();
      // Only the check for local edits at the next start reads it.
      logger().warn("Failed to store the pushed config's hash for {}: {}; starting without it (the next start may "
                    "warn that the file changed since the last push)",
                    path.string(), persisted.error().full());
    }
  }

  QF_CO_TRY_VOID(co_await write_snapshot(choice, path));

  config::HotReloadConfig hot_reload = choice.config.hot_reload.value_or(config::HotReloadConfig{});
  QF_CO_TRY(config::ConfigWatcher watcher, co_await config::ConfigWatcher::create_async(path, hot_reload));
  auto changes = watcher.subscribe();
  // For a start that falls back to the local file.
  auto fallback_changes = watcher.subscribe();
  // SIGHUP: the files are read now, as an edit the watcher saw would be.
  listener.on_reload(watcher.reload_trigger());
  auto clock = runtime::real_time();
  detached.spawn(config::run_hot_reload_watcher(std::move(watcher), std::move(clock)), "config::hot_reload");
  logger().info("Hot-reload watcher started");

  Launched launched;
  Result<void> started = co_await launch(launched, choice, path, std::move(changes), supervisor_options, shutdown);
  if (!started.ok() && !launched.held_by_resources && choice.source != config::ConfigSource::Local) {
    // The stored copy stays as it is: the next fetch replaces it.
    logger().error("Failed to start with the {} config, running the local config instead: {}",
                   config::display_name(choice.source), started.error().full());
    co_await launched.discard();
    choice = supervisor::StartupChoice{loaded, config::ConfigSource::Local};
    QF_CO_TRY_VOID(co_await write_snapshot(choice, path));
    started = co_await launch(launched, choice, path, std::move(fallback_changes), supervisor_options, shutdown);
  }
  if (!started.ok()) {
    co_await launched.discard();
    if (launched.held_by_resources && started.error().kind() == ErrorKind::closed) {
      // Stopped while waiting for the host: nothing was started, nothing failed.
      logger().info("Shutdown signal received while waiting for system resources; nothing was started");
      logger().info("Stopped!");
      co_return ok();
    }
    co_return std::move(started).error();
  }
  orchestrator::Orchestrator* orch = launched.orch.get();
  std::shared_ptr<supervisor::Supervisor> supervisor = launched.supervisor;
  auto loop_clock = runtime::real_time();
  co_await orchestrator::run_main_loop(*orch, shutdown, std::move(loop_clock), std::chrono::seconds(1));

  co_await launched.stop_servers();
  logger().info("Shutting down Orchestrator...");
  auto stopped = co_await orch->stop();
  if (!stopped.ok()) logger().error("Error stopping orchestrator: {}", stopped.error().full());
  co_await launched.stop_broker();
  co_await supervisor->stop();
  logger().info("Stopped!");
  co_return ok();
}
// Before anything opens a descriptor: each syslog connection holds one.
void raise_open_files() {
  const auto limit = runtime::raise_open_files_limit();
  const collectors::rsyslog::RsyslogLimits wanted;
  const std::size_t needed = wanted.max_connections + wanted.fd_reserve;
  if (limit.raised()) logger().info("Open-files limit raised from {} to {}", limit.before, limit.soft);
  if (limit.soft < needed)
    logger().warn(
        "Open-files limit is {} (hard limit {}), below the {} that {} syslog connections and the agent's own files "
        "need: connections beyond it are refused",
        limit.soft, limit.hard, needed, wanted.max_connections);
}

}  // namespace

runtime::Task<Result<void>> run_start(const Args& args, const config::Config& config, bool service) {
  // First of all, so no signal of the whole run meets the default action.
  ShutdownListener listener(co_await runtime::current_executor());
  logger().info("Starting {}...", kProgramName);
  logger().info("Service mode service={}", service);
  raise_open_files();
  runtime::TaskSet detached;
  Result<void> r = co_await run_agent(args, config, listener, detached);
  co_await detached.stop();
  co_return r;
}

}  // namespace qf::cli
