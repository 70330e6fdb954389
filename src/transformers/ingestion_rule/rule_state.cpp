/*
 * Turns a rule's record into the state that events are run against, and decides what happens to
 * one event. compile_rule() and alert_settings() read the two halves of the record, and
 * make_state() joins them and works out which event fields are needed. evaluate() then builds a
 * value from those fields, runs the program, asks the throttle about a match and has make_alert()
 * build the copy to send.
 */
#include "transformers/ingestion_rule/rule_state.hpp"

#include "config/common/duration.hpp"
#include "runtime/log.hpp"
#include "transformers/ingestion_rule/alert_throttle.hpp"
#include "transformers/ingestion_rule/rule_text.hpp"
#include "types/extra_map.hpp"
#include "vrl/event.hpp"

#include <chrono>

namespace qf::transformers::ingestion_rule {

std::optional<AlertSettings> alert_settings(const config::IngestionRuleTransformConfig& record,
                                            std::string_view identifier, log::Logger& log) {
  if (!record.alert) return std::nullopt;
  const config::AlertConfig& a = *record.alert;
  // Both throttle fields start as none, and a window that is invalid or zero leaves it so.
  // evaluate() reads a missing window as no throttling.
  AlertSettings s{a.rule_id, a.severity, std::nullopt, std::nullopt};
  if (a.throttle) {
    s.group_by = a.throttle->group_by;
    const std::string& text = a.throttle->window;
    auto window = config::parse_duration(text);
    if (!window) {
      log.warn("IngestionRuleTransformer:{} alert.throttle.window '{}' is not a valid duration: {}; alerts are not "
               "throttled",
               identifier, text, window.error().message());
    } else if (window->count() == 0) {
      log.warn("IngestionRuleTransformer:{} alert.throttle.window '{}' is zero; alerts are not throttled", identifier,
               text);
    } else {
      s.window = std::chrono::duration_cast<Clock::duration>(*window);
    }
  }
  return s;
}

// Works in two stages, text first and program second. A failure in either returns with a null
// program and the error set, and warnings gathered by then are kept.
CompiledRule compile_rule(const std::vector<config::FieldCondition>& conditions, config::MatchLogic logic) {
  CompiledRule out;
  auto texts = rule_to_condition_text(conditions, out.warnings);
  if (!texts) {
    out.error = texts.error().message();
    return out;
  }
  // Without conditions the joined text is "true", so such a rule matches every event on which it
  // runs.
  auto compiled = vrl::compile(join_rule_conditions(*texts, logic));
  if (!compiled) {
    out.error = compiled.error().message();
    return out;
  }
  out.program = std::move(compiled->program);
  for (auto& w : compiled->warnings) out.warnings.push_back(std::move(w));
  return out;
}

std::shared_ptr<const RuleState> make_state(std::shared_ptr<const vrl::Program> program,
                                            std::optional<AlertSettings> alert) {
  auto state = std::make_shared<RuleState>();
  // Read before the program is moved into the state below.
  if (program) state->fields = program->fields();
  // The bucket is computed only when there is a window, so without one the grouping field need not
  // be loaded.
  if (alert && alert->window && alert->group_by) {
    const std::string& g = *alert->group_by;
    // Only the top-level name is needed: "user.name" gives "user". A path without a dot is taken
    // whole, because find() then returns npos.
    state->fields.merge(vrl::EventFields{false, {g.substr(0, g.find('.'))}});
  }
  state->program = std::move(program);
  state->alert = std::move(alert);
  return state;
}

void evaluate(const RuleState& state, const types::LogEventPtr& event, AlertThrottle& throttle,
              const runtime::TimeSource& clock, Outcome& out) {
  // The caller reuses `out` between events, so everything is cleared first; a leftover error or
  // alert would be counted for the wrong event.
  out.pass = false;
  out.alert.reset();
  out.no_program = false;
  out.error.clear();
  // Set before the early returns below, so neither a missing program, a failed run nor a throttled
  // match can hold the event back.
  if (state.alert) out.pass = true;  // alert mode: every event goes on
  if (!state.program) {
    out.no_program = !state.alert;
    return;
  }
  vrl::Value target = vrl::to_remap_value(*event, state.fields);
  auto result = state.program->run(target);
  if (!result.ok()) {
    out.error = result.error().message;
    return;
  }
  if (!result.holds()) return;
  if (!state.alert) {
    out.pass = true;
    return;
  }
  const AlertSettings& alert = *state.alert;
  if (alert.window) {
    const std::string bucket = alert_bucket(target, alert.group_by);
    // A refused match only loses its alert; the event itself already passes.
    if (!throttle.admit(bucket, clock.now(), *alert.window)) return;
  }
  out.alert = make_alert(*event, alert);
}

types::LogEventPtr make_alert(const types::LogEvent& event, const AlertSettings& alert) {
  types::LogEventParts parts;
  parts.id = event.id();
  parts.raw = event.raw();
  parts.published_at = event.published_at();
  parts.trace_path = event.trace_path();
  parts.host = event.shared_host();
  parts.sourcetype = event.sourcetype();
  parts.index = types::SharedText(kAlertsChannel);
  parts.source_identifier = event.source_identifier();
  parts.log_source = event.log_source();
  // A copy, because the source event goes on by itself and must not gain the alert's keys.
  parts.extra = std::make_shared<boost::json::object>(event.extra());
  (*parts.extra)["rule_id"] = boost::json::string(alert.rule_id);
  // Replaces a "severity" the event brought along; without a configured one the event's own value
  // stays.
  if (alert.severity) (*parts.extra)["severity"] = boost::json::string(*alert.severity);
  parts.admission = event.admission();  // a copy of the event: it counts as the event does
  return std::make_shared<const types::LogEvent>(std::move(parts));
}

}  // namespace qf::transformers::ingestion_rule
