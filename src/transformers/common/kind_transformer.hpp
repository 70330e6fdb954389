#pragma once
// The frame every transformer kind runs in. A kind supplies its processing
// as a TransformerKind; make_kind_transformer wraps it into a Transformer
// that owns the rest:
//
// - start: no-op when running; refuses inputs that are the transformer's own
//   outputs (the transformer would feed itself); opens the outputs; creates
//   every input channel not there yet and subscribes it; one task per input
//   and the kind's own tasks (start_tasks).
// - the per-input task: takes batches (recv_many), hands each batch to the
//   kind (process, or pass_disabled while the enabled flag is false) and then
//   each output's events on with waiting sends. Only a closed output loses
//   events; they are counted and logged.
// - stop: the inputs are closed and what waits in them is worked off; then
//   the kind's tasks are stopped and flush hands on what the kind holds; all
//   within services.stop_deadline, after which what is left is aborted and
//   counted in the log.
// - update_config: finds the entry under the identifier, sets the enabled
//   flag, lets the kind rebuild (update) and, while running, opens the
//   outputs the new entry names that are not open yet.
// - status: atomics only; never blocks. counters = {events received, events
//   handed on}; counts = what the kind adds (add_counts).
//
// A kind keeps its compiled state in a StateCell and takes one snapshot per
// batch in process(); it converts an event to a language value at most once.

#include "transformers/common/outputs.hpp"
#include "transformers/common/rate_limited_log.hpp"
#include "transformers/transformer.hpp"

#include "runtime/stop.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::transformers {

// The texts of a kind's own lines.
struct KindMessages {
  std::string_view target;  // log target, "transformers::filter"
  std::string_view name;    // "FilterTransformer", prefix of the kind's lines
  // With {} the transformer's identifier.
  std::string_view no_inputs;
};

// What the frame offers a kind's own tasks (timers).
class KindHost {
 public:
  virtual ~KindHost() = default;
  virtual const std::string& identifier() const = 0;
  virtual const TransformerServices& services() const = 0;
  // Requested when the kind's tasks are to end (after the inputs were drained).
  virtual runtime::StopToken kind_stop() const = 0;
  virtual void spawn(runtime::Task<void> task) = 0;
  // The outputs open now.
  virtual std::shared_ptr<const OutputSet> outputs() const = 0;
  // Hands on what `out` holds with waiting sends and empties it.
  virtual runtime::Task<void> deliver(Emitter& out) = 0;
};

class TransformerKind {
 public:
  virtual ~TransformerKind() = default;

  virtual const KindMessages& messages() const = 0;
  // The entry as it stands (inputs, enabled).
  virtual const config::CommonTransformConfig& common() const = 0;
  virtual config::TransformType config() const = 0;
  // Output channel names, the own identifier first (route: its route names;
  // ingestion rule: also "alerts").
  virtual std::vector<std::string> output_names() const = 0;
  // Inputs refused at start; the outputs by default.
  virtual std::vector<std::string> forbidden_inputs() const { return output_names(); }

  // Once per start, before anything is opened (e.g. loading files on the
  // blocking pool).
  virtual runtime::Task<void> prepare() { co_return; }
  // The kind's own tasks, spawned through the host at start.
  virtual void start_tasks(KindHost& host) { (void)host; }

  // One batch while enabled.
  virtual void process(std::span<const types::LogEventPtr> batch, Emitter& out) = 0;
  // One batch while disabled: unchanged to the first output.
  virtual void pass_disabled(std::span<const types::LogEventPtr> batch, Emitter& out) {
    for (const auto& e : batch) out.emit(0, e);
  }
  // At stop, once the inputs are drained and the kind's tasks ended: what
  // the kind still holds.
  virtual void flush(Emitter& out) { (void)out; }
  // What flush would hand on, as groups and the events in them (reduce),
  // so that a stop cut short can count its loss.
  struct Held {
    std::size_t groups = 0;
    std::size_t events = 0;
  };
  virtual Held held() const { return {}; }
  // The kind's running totals for the status, under stable names. Called
  // from any thread while the kind runs: atomics only.
  virtual void add_counts(NamedCounts& counts) const { (void)counts; }

  // The new entry found under the identifier, of this kind or not.
  virtual runtime::Task<Result<void>> update(const config::TransformType& entry) = 0;
  // No entry under the identifier: the result of update_config.
  virtual Result<void> missing_entry() const { return ok(); }
};

TransformerPtr make_kind_transformer(std::string identifier, std::unique_ptr<TransformerKind> kind,
                                     const TransformerServices& services);

// The usual maker: a kind built from (identifier, entry, services).
template <typename Kind, typename Entry>
TransformerPtr make_kind_transformer(std::string identifier, const Entry& entry, const TransformerServices& services) {
  auto kind = std::make_unique<Kind>(identifier, entry, services);
  return make_kind_transformer(std::move(identifier), std::move(kind), services);
}

}  // namespace qf::transformers
