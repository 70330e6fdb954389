/*
 * Keeps a gRPC route table in step with the configured sources. start reads the device identity,
 * stores the channel registry and capacity, and has install_routes build one route per source;
 * update_context reuses those stored values to swap routes while running, and stop clears the
 * table before letting the registry go. The collector runs no receiving task of its own. ctx_mu_
 * covers context_ only, not the status or the values kept from the start.
 */
#include "collectors/grpc/collector.hpp"

#include "collectors/grpc/routing.hpp"
#include "config/config.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "types/channel_registry.hpp"

#include <algorithm>
#include <stdexcept>

namespace qf::collectors::grpc {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("collectors::grpc::collector");
  return l;
}

using IdentityFn = std::function<DeviceIdentity(const types::RuntimeContext&)>;

}  // namespace

GrpcCollector::GrpcCollector(const types::RuntimeContext& context, CollectorContext services)
    : services_(std::move(services)), context_(context) {
  // start, stop, update_context and status all read the clock without a null check.
  if (!services_.clock) services_.clock = runtime::real_time();
  table_ = services_.grpc_routes ? services_.grpc_routes : default_grpc_route_table();
}

// A dropped collector leaves the table as it is, like the other kinds
// that do not stop when dropped; its senders go with the routes.
GrpcCollector::~GrpcCollector() = default;

// Edits made through the guard change only the stored copy; installed routes keep their values
// until the next start reads it.
ContextGuard GrpcCollector::context() { return ContextGuard(ctx_mu_, context_); }

// Needs channels_, capacity_ and identity_ from a start. `ctx` is held by reference across awaits,
// so the caller must keep it alive until this ends. The full list is built before the table is
// touched, so the old routes stay in place while senders are being fetched.
runtime::Task<Result<std::size_t>> GrpcCollector::install_routes(const types::RuntimeContext& ctx) {
  const config::Config effective = ctx.effective_config();
  const auto sources = effective.sources.grpc_sources();
  if (sources.empty()) co_return Error(ErrorKind::invalid_input, "No gRPC source configuration found in context");
  std::vector<GrpcRoute> routes;
  routes.reserve(sources.size());
  for (const auto& src : sources) {
    GrpcRoute r;
    r.identifier = src.identifier;
    r.device_id = identity_.device_id;
    r.patterns = compile_include_patterns(src.includes);
    r.index = src.index;
    r.sourcetype = src.sourcetype;
    r.tenant_prefix = identity_.tenant_prefix;
    r.source_override = src.source_override;
    r.sender = co_await channels_->get_or_create_sender(src.identifier, std::max<std::size_t>(capacity_, 1));
    routes.push_back(std::move(r));
  }
  table_->install(std::move(routes), services_.admission);
  co_return sources.size();
}

runtime::Task<Result<void>> GrpcCollector::start(std::shared_ptr<types::ChannelRegistry> channels, std::size_t capacity,
                                                 TicketSender) {
  if (status_.running) co_await stop();
  types::RuntimeContext ctx;
  {
    // Copying under the lock means it is not held across the awaits below.
    std::lock_guard lock(ctx_mu_);
    ctx = context_;
  }
  // Checked before the identity is read, so a start without gRPC sources costs no blocking call.
  if (!ctx.effective_config().sources.has_grpc_source())
    co_return Error(ErrorKind::invalid_input, "No gRPC source configuration found in context");

  // Once per start, on the blocking pool: the default asks the store when
  // the record carries no id.
  IdentityFn fn = services_.device_identity ? services_.device_identity : IdentityFn(default_device_identity);
  auto shared_ctx = std::make_shared<const types::RuntimeContext>(ctx);
  auto read_identity = [fn, shared_ctx] { return fn(*shared_ctx); };
  if (services_.runtime) {
    identity_ = co_await runtime::spawn_blocking(services_.runtime->blocking_pool(), read_identity);
  } else {
    identity_ = co_await runtime::spawn_blocking(read_identity);
  }

  channels_ = std::move(channels);
  capacity_ = capacity;
  auto installed = co_await install_routes(ctx);
  if (!installed) {
    channels_.reset();
    co_return std::move(installed).error();
  }
  const auto now = services_.clock->system_now();
  status_.running = true;
  status_.last_error.reset();
  status_.started_at = now;
  status_.updated_at = now;
  // The counter holds routes, not tasks: three gRPC sources give 3.
  status_.counter = *installed;
  logger().info("Started gRPC collector for {} gRPC source(s)", *installed);
  co_return ok();
}

// Sources take effect in place: the new routes replace the old at once,
// and routings under way finish on the routes they started with.
runtime::Task<Result<runtime::UpdateOutcome>> GrpcCollector::update_context(types::RuntimeContext context) {
  {
    std::lock_guard lock(ctx_mu_);
    context_ = context;
  }
  if (!status_.running) {
    logger().info("gRPC collector context updated while stopped; changes will apply on start");
    co_return runtime::UpdateOutcome::applied;
  }
  status_.updated_at = services_.clock->system_now();
  // Losing the last source empties the table but leaves the collector running with its registry,
  // so a later update can install routes without a new start.
  if (!context.effective_config().sources.has_grpc_source()) {
    co_await table_->clear();
    status_.counter = 0;
    co_return runtime::UpdateOutcome::applied;
  }
  auto installed = co_await install_routes(context);
  if (!installed) co_return std::move(installed).error();
  status_.counter = *installed;
  co_return runtime::UpdateOutcome::applied;
}

// The stored context survives, so the next start picks up the latest one.
runtime::Task<void> GrpcCollector::stop() {
  // Routings in flight finish (or are cut at the table's deadline) before
  // the senders go.
  co_await table_->clear();
  channels_.reset();
  status_.running = false;
  status_.counter = 0;
  status_.updated_at = services_.clock->system_now();
}

CollectorStatus GrpcCollector::status() const {
  CollectorStatus s = status_;
  s.updated_at = services_.clock->system_now();
  return s;
}

// "grpc" stands for the running state, not for a task, and is reported even when an update has
// left no routes.
std::vector<std::string> GrpcCollector::active_tasks() const {
  if (status_.running) return {"grpc"};
  return {};
}

bool GrpcCollector::is_running() const { return status_.running; }

}  // namespace qf::collectors::grpc
