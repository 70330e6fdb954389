#pragma once
// What a configuration update changes, worked out before anything is
// touched: identifier-level differences of the sources, sinks and
// transforms, and from them one plan per component family. Pure functions of
// (old configuration, new configuration); applying the plan is the
// orchestrator's (orchestrator_update.cpp).
//
// Rules the plans follow:
// - An identifier whose entry changes kind (a file sink becoming a kafka
//   sink, a filter becoming a route) is a removal from the old kind and an
//   addition to the new one.
// - Collectors and shippers go by kind: a kind left without entries is
//   removed, a kind that appears is added; every other kind touched by the
//   update (a source or sink of it added, removed or changed, or for the
//   syslog collector its server section) is offered the new settings, and
//   is rebuilt only when it answers that it cannot take them in place.
// - A transformer or shipper is rebuilt when its inputs changed, so that it
//   subscribes to them. New channels need no restart: a running shipper
//   follows every channel created after its start for "*", and transformers
//   and shippers made the channels they name at their start.
// - A transformer whose `enabled` setting changes takes it in place: a
//   disabled transformer keeps running and passes events through, on every
//   path alike.

#include "collectors/collector.hpp"
#include "config/config.hpp"
#include "config/shipper_type.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qf::orchestrator {

// Each list sorted ascending by byte order.
struct IdentifierDiff {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string> changed;       // same kind, different settings
  std::vector<std::string> kind_changed;  // the entry is now of another kind

  bool empty() const { return added.empty() && removed.empty() && changed.empty() && kind_changed.empty(); }
  bool operator==(const IdentifierDiff&) const = default;
};

IdentifierDiff diff_sources(const config::SourceConfig& before, const config::SourceConfig& after);
IdentifierDiff diff_sinks(const config::SinkConfig& before, const config::SinkConfig& after);
IdentifierDiff diff_transforms(const config::TransformConfig& before, const config::TransformConfig& after);

collectors::CollectorType collector_type_of(const config::SourceType& source);
// A sink's `inputs`, whatever its kind.
std::optional<std::vector<std::string>> sink_inputs(const config::SinkType& sink);
struct CollectorPlan {
  IdentifierDiff diff;
  std::set<collectors::CollectorType> remove;   // no source of the kind is left
  std::set<collectors::CollectorType> rebuild;  // a kind that appears: made and started
  std::set<collectors::CollectorType> update;   // stays, offered the new context
};

struct ShipperPlan {
  IdentifierDiff diff;
  std::set<config::ShipperType> remove;
  std::set<config::ShipperType> add;
  std::set<config::ShipperType> restart;  // inputs changed: rebuilt
  std::set<config::ShipperType> update;   // touched by the update: offered the new settings
};

struct TransformerPlan {
  IdentifierDiff diff;
  std::vector<std::string> remove;   // removed, kind changed or rebuilt: stopped and dropped
  std::vector<std::string> add;      // added, kind changed or rebuilt: made from the new entry (started
                                     // in transform order)
  std::vector<std::string> update;   // settings in place
};

struct UpdatePlan {
  CollectorPlan collectors;
  ShipperPlan shippers;
  TransformerPlan transformers;
};

CollectorPlan plan_collectors(const config::Config& before, const config::Config& after);
ShipperPlan plan_shippers(const config::Config& before, const config::Config& after);
TransformerPlan plan_transformers(const config::Config& before, const config::Config& after);
UpdatePlan plan_update(const config::Config& before, const config::Config& after);

}  // namespace qf::orchestrator
