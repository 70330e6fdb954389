/*
 * Connects one ingestion rule to the generic transformer frame: the kind object compiles the rule
 * once, keeps program and alert settings together in an immutable state, and runs incoming batches
 * against it. A batch loads that state, passes its events one by one through evaluate() and emits
 * the results on the own channel or on "alerts". An update builds a new state beside the running
 * one and stores it, so batches read either the old or the new rule. The alert throttle lives
 * outside that state, which lets its history outlast a change of settings.
 */
#include "transformers/ingestion_rule/ingestion_rule.hpp"

#include "runtime/log.hpp"
#include "transformers/common/kind_transformer.hpp"
#include "transformers/common/state_cell.hpp"
#include "transformers/ingestion_rule/alert_throttle.hpp"
#include "transformers/ingestion_rule/rule_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qf::transformers {

namespace {

using config::IngestionRuleTransformConfig;
using namespace ingestion_rule;

constexpr KindMessages kMessages{"transformers::ingestion_rule", "IngestionRuleTransformer",
                                 "No input receivers defined for IngestionRuleTransformer {}"};

class IngestionRuleKind final : public TransformerKind {
 public:
  IngestionRuleKind(std::string identifier, const IngestionRuleTransformConfig& record,
                    const TransformerServices& services)
      : identifier_(std::move(identifier)),
        record_(record),
        clock_(services.clock),
        max_keys_(services.limits.max_keys),
        log_(log::get(kMessages.target)),
        no_program_log_(log_, services.clock, services.warn_interval),
        run_error_log_(log_, services.clock, services.warn_interval),
        full_log_(log_, services.clock, services.warn_interval),
        throttle_(max_keys_) {
    // A rule that does not compile does not stop construction. program_ then stays null, and
    // evaluate() handles that per event: filter mode drops the event, alert mode passes it without
    // an alert.
    CompiledRule compiled = compile_rule(record_.conditions, record_.match_logic);
    if (!compiled.warnings.empty())
      log_.warn("IngestionRuleTransformer VRL compiled with warnings: {}", fmt::join(compiled.warnings, "; "));
    if (!compiled.program)
      log_.warn("IngestionRuleTransformer:{} Failed to compile VRL: {}", identifier_, compiled.error);
    program_ = std::move(compiled.program);
    state_.store(make_state(program_, alert_settings(record_, identifier_, log_)));
  }

  const KindMessages& messages() const override { return kMessages; }
  const config::CommonTransformConfig& common() const override { return record_.common; }
  config::TransformType config() const override { return record_; }
  // The order gives the output indexes: the own channel is 0 and "alerts" is 1, which process()
  // relies on when it emits.
  std::vector<std::string> output_names() const override { return {identifier_, std::string(kAlertsChannel)}; }

  void process(std::span<const types::LogEventPtr> batch, Emitter& out) override {
    // Loaded once, so an update that stores a new state during this batch takes effect with the
    // next one.
    const auto state = state_.load();
    const std::size_t alerts = out.index_of(kAlertsChannel).value_or(1);
    // One Outcome serves the whole loop; evaluate() resets its fields before it sets any.
    Outcome outcome;
    const std::uint64_t evicted_before = throttle_.evicted_live();
    for (const auto& event : batch) {
      evaluate(*state, event, throttle_, *clock_, outcome);
      if (outcome.pass) out.emit(0, event);
      if (outcome.alert) out.emit(alerts, std::move(outcome.alert));
      // Set in filter mode alone, so an alert rule without a program causes no warning here.
      if (outcome.no_program) {
        no_program_log_.warn("IngestionRuleTransformer:{} No compiled VRL, dropping event", identifier_);
      } else if (!outcome.error.empty()) {
        run_error_log_.warn("IngestionRuleTransformer:{} VRL execution error: {}", identifier_, outcome.error);
      }
    }
    // Compared once after the loop, so a batch that pushes out many buckets asks for one warning
    // and not one per event.
    if (throttle_.evicted_live() != evicted_before) {
      full_log_.warn_lazy([&] {
        return fmt::format(
            "IngestionRuleTransformer:{} Alert throttle full at {} buckets: dropped {} buckets still inside their "
            "window since the last warning ({} in all), their next matches alert",
            identifier_, max_keys_, throttle_.take_evicted(), throttle_.evicted_live());
      });
    }
  }

  void add_counts(NamedCounts& counts) const override {
    counts.emplace("evicted_alert_buckets", throttle_.evicted_live());
  }

  runtime::Task<Result<void>> update(const config::TransformType& entry) override {
    const auto* next = std::get_if<IngestionRuleTransformConfig>(&entry);
    // An entry of another transform type is ignored and still counts as success.
    if (next == nullptr) co_return ok();
    // Compares with the old record, so a change of severity, window or other settings alone does
    // not compile again.
    if (next->conditions != record_.conditions || next->match_logic != record_.match_logic) {
      CompiledRule compiled = compile_rule(next->conditions, next->match_logic);
      if (compiled.program) {
        if (!compiled.warnings.empty())
          log_.warn("IngestionRuleTransformer:{} VRL compiled with warnings on update: {}", identifier_,
                    fmt::join(compiled.warnings, "; "));
        program_ = std::move(compiled.program);
      } else {
        // program_ is left alone here, so the last rule that compiled goes on running while the
        // other new settings still apply.
        log_.warn("IngestionRuleTransformer:{} Failed to compile updated VRL: {}", identifier_, compiled.error);
      }
    }
    // A different rule starts with no alert history; a changed severity or
    // window keeps it.
    if (next->alert.has_value() != record_.alert.has_value() ||
        (next->alert && next->alert->rule_id != record_.alert->rule_id))
      throttle_.clear();
    // Built from program_, so this must come after the compile step above.
    state_.store(make_state(program_, alert_settings(*next, identifier_, log_)));
    // Replaced last, since the checks above need the old record. It takes over conditions that
    // failed to compile too, so sending the same ones again does not compile them again.
    record_ = *next;
    log_.debug("IngestionRuleTransformer:{} Config updated, enabled={}", identifier_, record_.common.enabled);
    co_return ok();
  }

 private:
  std::string identifier_;
  IngestionRuleTransformConfig record_;
  runtime::TimeSourcePtr clock_;
  std::size_t max_keys_;
  // Declared before the three limited logs, which are constructed from it; members initialise in
  // the order of declaration. max_keys_ stands before throttle_ for the same reason.
  log::Logger& log_;
  RateLimitedLog no_program_log_;
  RateLimitedLog run_error_log_;
  RateLimitedLog full_log_;
  // The current program, kept when an update's rule does not build.
  std::shared_ptr<const vrl::Program> program_;
  StateCell<RuleState> state_;
  // Shared by all input tasks, kept across stop and start.
  AlertThrottle throttle_;
};

}  // namespace

TransformerPtr make_ingestion_rule_transformer(std::string identifier, const IngestionRuleTransformConfig& record,
                                               const TransformerServices& services) {
  // The kind gets a copy of the identifier first. The next line moves the string away, so the two
  // steps cannot change places.
  auto kind = std::make_unique<IngestionRuleKind>(identifier, record, services);
  return make_kind_transformer(std::move(identifier), std::move(kind), services);
}

}  // namespace qf::transformers
