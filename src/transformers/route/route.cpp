/*
 * Offers each event to a list of compiled conditions and emits it, unchanged, on the output of
 * each route whose condition holds; an event that matches none is not emitted. compile_routes()
 * builds the routes and the union of the fields they reach as one RouteState, which update()
 * replaces whole. process() takes that state and the output indexes once per batch, converts each
 * event once and runs the conditions on copies. pass_disabled() uses the same outputs without
 * running a condition.
 */
#include "transformers/route/route.hpp"

#include "transformers/common/kind_transformer.hpp"
#include "transformers/common/state_cell.hpp"

#include "runtime/log.hpp"
#include "types/log_event.hpp"
#include "vrl/event.hpp"
#include "vrl/program.hpp"

namespace qf::transformers {

namespace {

constexpr KindMessages kMessages{"transformers::route", "RouteTransformer",
                                 "No input receivers defined for transformer {}"};

// The name is also the name of the output channel, by which targets_of() looks up the index.
struct Route {
  std::string name;
  std::shared_ptr<const vrl::Program> condition;  // none: never matches
};

struct RouteState {
  std::vector<Route> routes;
  vrl::EventFields fields;  // what the conditions together can reach
};

log::Logger& logger() { return log::get(kMessages.target); }

// A route that does not compile is logged and kept with a null condition. It receives nothing from
// process(), the other routes work as usual, and its output still exists because output_names()
// reads the configuration.
std::shared_ptr<const RouteState> compile_routes(const config::RouteTransformConfig& entry) {
  auto state = std::make_shared<RouteState>();
  for (const auto& [name, text] : entry.routes) {
    auto compiled = vrl::compile(text);
    Route route{name, nullptr};
    if (!compiled) {
      logger().warn("Failed to compile VRL for route '{}': {}", name, compiled.error().message());
    } else {
      if (!compiled->warnings.empty())
        logger().warn("VRL compiled with warnings for route '{}': {}", name, compiled->warnings_text());
      route.condition = compiled->program;
      // Collects the union of the fields, so that one converted value per event serves all the
      // conditions.
      state->fields.merge(route.condition->fields());
    }
    state->routes.push_back(std::move(route));
  }
  return state;
}

class RouteKind final : public TransformerKind {
 public:
  // state_ is compiled from entry_, not from the moved-from parameter, so entry_ has to stay
  // declared before state_.
  RouteKind(std::string identifier, config::RouteTransformConfig entry, const TransformerServices& services)
      : identifier_(std::move(identifier)),
        entry_(std::move(entry)),
        state_(compile_routes(entry_)),
        run_error_log_(logger(), services.clock, services.warn_interval) {}

  const KindMessages& messages() const override { return kMessages; }
  const config::CommonTransformConfig& common() const override { return entry_.common; }
  config::TransformType config() const override { return entry_; }

  std::vector<std::string> output_names() const override {
    std::vector<std::string> names;
    for (const auto& [name, text] : entry_.routes) names.push_back(name);
    return names;
  }
  // A route reading its own channel would publish into what it reads.
  std::vector<std::string> forbidden_inputs() const override {
    auto names = output_names();
    names.push_back(identifier_);
    return names;
  }

  // Sends every event to every route that has an open channel, whatever the conditions say: with
  // three open routes, one event is emitted three times. Routes whose condition did not compile
  // get it too.
  void pass_disabled(std::span<const types::LogEventPtr> batch, Emitter& out) override {
    // The targets are plain indexes, so the state need not be held beyond this line.
    const auto targets = targets_of(*state_.load(), out);
    for (const auto& event : batch)
      for (auto index : targets)
        if (index) out.emit(*index, event);
  }

  void process(std::span<const types::LogEventPtr> batch, Emitter& out) override {
    const auto state = state_.load();
    // Looked up per batch, since the indexes must match this state's routes and a channel may have
    // been opened since the last batch.
    const auto targets = targets_of(*state, out);
    const auto& routes = state->routes;
    for (const auto& event : batch) {
      vrl::Value value = vrl::to_remap_value(*event, state->fields);
      for (std::size_t r = 0; r < routes.size(); ++r) {
        if (!routes[r].condition) continue;
        // Each condition sees the event as received, not what the one
        // before assigned.
        vrl::Value target = value;
        auto result = routes[r].condition->run(target);
        if (!result.ok()) {
          run_error_log_.warn("RouteTransformer:{} VRL execution error for route '{}': {}", identifier_,
                              routes[r].name, result.error().message);
          // A failing condition counts as no match for its own route only; the remaining routes
          // are still tried.
          continue;
        }
        // There is no stop at the first match: an event for which routes 0 and 2 hold goes to
        // both. A route without an open channel is passed over even when its condition holds.
        if (result.holds() && targets[r]) out.emit(*targets[r], event);
      }
    }
  }

  runtime::Task<Result<void>> update(const config::TransformType& entry) override {
    entry_ = std::get<config::RouteTransformConfig>(entry);
    // Recompiles all the routes, changed or not. A condition that fails to compile does not fail
    // the update; its route just stops matching.
    state_.store(compile_routes(entry_));
    co_return ok();
  }

 private:
  // Per route, its output; the frame opens the channels of routes an
  // update adds right after it.
  static std::vector<std::optional<std::size_t>> targets_of(const RouteState& state, const Emitter& out) {
    std::vector<std::optional<std::size_t>> targets;
    targets.reserve(state.routes.size());
    for (const auto& route : state.routes) targets.push_back(out.index_of(route.name));
    return targets;
  }

  std::string identifier_;
  config::RouteTransformConfig entry_;
  StateCell<RouteState> state_;
  RateLimitedLog run_error_log_;
};

}  // namespace

TransformerPtr make_route_transformer(std::string identifier, const config::RouteTransformConfig& entry,
                                      const TransformerServices& services) {
  return make_kind_transformer<RouteKind>(std::move(identifier), entry, services);
}

}  // namespace qf::transformers
