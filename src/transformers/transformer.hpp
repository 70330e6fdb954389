#pragma once
// The transformer interface: one object per entry of the transforms map,
// started on the shared channel registry, reconfigured in place and stopped
// by draining.

#include "config/transforms/transform_config.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "runtime/component_status.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace qf::types {
class ChannelRegistry;
struct RuntimeContext;
}  // namespace qf::types

namespace qf::transformers {

using runtime::ComponentStatus;
using runtime::NamedCounts;

// Caps on the state a transformer keeps for outside input (component
// settings; the transform records carry no keys for them).
struct TransformerLimits {
  // Distinct keys a dedupe cache, a throttle or an alert-throttle table holds.
  std::size_t max_keys = 1'000'000;
  // Open reduce groups, and events in one group (a full group is flushed).
  std::size_t max_groups = 100'000;
  std::size_t max_group_events = 10'000;
  // Events and bytes (raw payloads plus a fixed share per event) all open
  // groups of one reduce hold together; past either, the oldest group is
  // flushed. The two caps above multiply far beyond this.
  std::size_t max_held_events = 1'000'000;
  std::size_t max_held_bytes = std::size_t{256} << 20;
};

// Services handed to every transformer when it is made.
struct TransformerServices {
  runtime::TimeSourcePtr clock = runtime::real_time();
  // How long a graceful stop may take to work off what is buffered before the rest is aborted.
  std::chrono::milliseconds stop_deadline{std::chrono::seconds(30)};
  TransformerLimits limits;
  // Between two lines of one per-event warning; the lines in between are counted.
  std::chrono::milliseconds warn_interval{std::chrono::seconds(10)};
};

class Transformer {
 public:
  virtual ~Transformer() = default;
  // No-op (success) on a running transformer. Creates every input's channel (get_or_create_sender with
  // `capacity`, 0 counts as 1) and subscribes it, opens the output channels, starts one task per input
  // plus the kind's own tasks.
  virtual runtime::Task<Result<void>> start(std::shared_ptr<types::ChannelRegistry> registry, std::size_t capacity) = 0;
  // Graceful: stops taking input, works off what waits in the subscriptions and what the kind holds
  // (reduce flushes its open groups), bounded by services.stop_deadline; what is left is aborted and
  // counted in the log. Never fails. Idempotent.
  virtual runtime::Task<Result<void>> stop() = 0;
  // The same, done by `deadline` when that comes first (a stop of the whole
  // pipeline shares one deadline).
  virtual runtime::Task<Result<void>> stop_by(runtime::Clock::time_point deadline) {
    (void)deadline;
    return stop();
  }
  virtual runtime::Task<Result<void>> update_config(std::shared_ptr<const types::RuntimeContext> context) = 0;
  virtual ComponentStatus status() const = 0;  // never blocks
  virtual bool is_running() const = 0;
  virtual bool is_enabled() const = 0;
  virtual config::TransformType config() const = 0;
  virtual const std::string& identifier() const = 0;
};
using TransformerPtr = std::unique_ptr<Transformer>;

// Never fails for a known kind (a program that does not compile is logged and absent).
Result<TransformerPtr> create_transformer(std::string identifier, const config::TransformType& entry,
                                          const TransformerServices& services = {});

}  // namespace qf::transformers
