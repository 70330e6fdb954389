#pragma once
// What an ingestion rule works out from its record (the compiled condition
// and the alert settings), and what it does with one event.

#include "config/transforms/ingestion_rule.hpp"
#include "runtime/clock.hpp"
#include "types/log_event.hpp"
#include "vrl/program.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::log {
class Logger;
}

namespace qf::transformers::ingestion_rule {

class AlertThrottle;
using runtime::Clock;

inline constexpr std::string_view kAlertsChannel = "alerts";

struct AlertSettings {
  std::string rule_id;
  std::optional<std::string> severity;
  // None without a throttle, or when its window does not read as a duration.
  std::optional<Clock::duration> window;
  std::optional<std::string> group_by;  // kept even when the window is none
};

// The alert settings of a record (none without an alert block), logging a
// throttle window that does not read (the rule then alerts unthrottled).
std::optional<AlertSettings> alert_settings(const config::IngestionRuleTransformConfig& record,
                                            std::string_view identifier, log::Logger& log);

// The rule's condition compiled, or the reason it is absent. `warnings` are
// those of building the text and of compiling it.
struct CompiledRule {
  std::shared_ptr<const vrl::Program> program;
  std::string error;  // set when program is null
  std::vector<std::string> warnings;
};
CompiledRule compile_rule(const std::vector<config::FieldCondition>& conditions, config::MatchLogic logic);

// One consistent view for a batch of events: replaced whole by an update.
struct RuleState {
  std::shared_ptr<const vrl::Program> program;  // null: no compiled rule
  std::optional<AlertSettings> alert;           // none: filter mode
  // The event fields the program and the bucket can reach, so an event's
  // value is built with those alone.
  vrl::EventFields fields;
};

std::shared_ptr<const RuleState> make_state(std::shared_ptr<const vrl::Program> program,
                                            std::optional<AlertSettings> alert);

// What to do with one event.
struct Outcome {
  bool pass = false;             // send the event on to the own channel
  types::LogEventPtr alert;      // send this to "alerts"
  bool no_program = false;       // filter mode without a compiled rule
  std::string error;             // the run failed (the event is dropped in filter mode)
};

// Runs the rule on `event`. The clock is read only for a match that the
// throttle decides.
void evaluate(const RuleState& state, const types::LogEventPtr& event, AlertThrottle& throttle,
              const runtime::TimeSource& clock, Outcome& out);

// The alert copy of a matching event: every field kept (the id too), extra
// "rule_id" and, when configured, "severity" set, and index "alerts".
types::LogEventPtr make_alert(const types::LogEvent& event, const AlertSettings& alert);

}  // namespace qf::transformers::ingestion_rule
