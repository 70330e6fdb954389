/*
 * Passes on the events for which a compiled VRL condition holds and drops the rest. The
 * constructor and update compile the condition and store the program in a state cell; process
 * takes one snapshot per batch and runs that program on a value built from each event. Without a
 * program, or when a run fails, the event is dropped and a warning goes to a rate-limited log.
 * What goes out is the original event, not the value the condition ran on.
 */
#include "transformers/filter/filter.hpp"

#include "transformers/common/kind_transformer.hpp"
#include "transformers/common/state_cell.hpp"

#include "runtime/log.hpp"
#include "types/log_event.hpp"
#include "vrl/event.hpp"
#include "vrl/program.hpp"

namespace qf::transformers {

namespace {

constexpr KindMessages kMessages{"transformers::filter", "FilterTransformer",
                                 "No input receivers defined for transformer {}"};

// A null condition means that no program has compiled so far.
struct FilterState {
  std::shared_ptr<const vrl::Program> condition;
};

class FilterKind final : public TransformerKind {
 public:
  FilterKind(std::string identifier, config::FilterTransformConfig entry, const TransformerServices& services)
      : identifier_(std::move(identifier)),
        entry_(std::move(entry)),
        no_program_log_(logger(), services.clock, services.warn_interval),
        run_error_log_(logger(), services.clock, services.warn_interval) {
    auto compiled = vrl::compile(entry_.condition);
    if (!compiled) {
      logger().warn("Failed to compile VRL: {}", compiled.error().message());
      // The cell still holds its default state with a null condition, so process drops every event
      // until an update brings a different condition that compiles.
      return;
    }
    if (!compiled->warnings.empty()) logger().warn("VRL compiled with warnings: {}", compiled->warnings_text());
    state_.store(std::make_shared<const FilterState>(FilterState{compiled->program}));
  }

  const KindMessages& messages() const override { return kMessages; }
  const config::CommonTransformConfig& common() const override { return entry_.common; }
  config::TransformType config() const override { return entry_; }
  std::vector<std::string> output_names() const override { return {identifier_}; }

  void process(std::span<const types::LogEventPtr> batch, Emitter& out) override {
    // The snapshot owns the program, so `condition` and `fields` below stay valid even if an
    // update stores another program in mid-batch.
    const auto state = state_.load();
    const vrl::Program* condition = state->condition.get();
    if (!condition) {
      for (std::size_t i = 0; i < batch.size(); ++i)
        no_program_log_.warn("FilterTransformer:{} No compiled VRL, dropping event", identifier_);
      return;
    }
    // A condition only reads: the fields it can reach are enough.
    const auto& fields = condition->fields();
    for (const auto& event : batch) {
      vrl::Value target = vrl::to_remap_value(*event, fields);
      auto result = condition->run(target);
      if (!result.ok()) {
        run_error_log_.warn("FilterTransformer:{} VRL execution error: {}", identifier_, result.error().message);
        // An error counts as not holding, for this event alone; the rest of the batch is still
        // judged.
        continue;
      }
      if (result.holds()) out.emit(0, event);
    }
  }

  runtime::Task<Result<void>> update(const config::TransformType& entry) override {
    // The entry must hold a filter configuration: std::get throws std::bad_variant_access for any
    // other kind.
    const auto& next = std::get<config::FilterTransformConfig>(entry);
    // Compared before entry_ is replaced below; the other way round the texts would always be
    // equal and no new condition would be compiled. An unchanged condition keeps its program.
    if (next.condition != entry_.condition) {
      auto compiled = vrl::compile(next.condition);
      if (!compiled) {
        // Nothing is stored on this path, so the program already in use goes on deciding events,
        // and the update still returns ok.
        logger().warn("FilterTransformer:{} Failed to compile updated VRL: {}", identifier_,
                      compiled.error().message());
      } else {
        if (!compiled->warnings.empty())
          logger().warn("FilterTransformer:{} VRL compiled with warnings on update: {}", identifier_,
                        compiled->warnings_text());
        state_.store(std::make_shared<const FilterState>(FilterState{compiled->program}));
      }
    }
    entry_ = next;
    logger().debug("FilterTransformer:{} Config updated, enabled={}", identifier_, entry_.common.enabled);
    co_return ok();
  }

 private:
  static log::Logger& logger() { return log::get(kMessages.target); }

  std::string identifier_;
  config::FilterTransformConfig entry_;
  StateCell<FilterState> state_;
  RateLimitedLog no_program_log_;
  RateLimitedLog run_error_log_;
};

}  // namespace

TransformerPtr make_filter_transformer(std::string identifier, const config::FilterTransformConfig& entry,
                                       const TransformerServices& services) {
  return make_kind_transformer<FilterKind>(std::move(identifier), entry, services);
}

}  // namespace qf::transformers
