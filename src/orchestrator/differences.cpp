/*
 * Compares two configurations and derives what to stop, start or update, without touching a
 * running component. diff_maps sorts the identifiers into disjoint lists. The collector and
 * shipper plans reduce these to kinds, and a kind lands in at most one action set of its plan; the
 * transformer plan stays with identifiers, and there a rebuild appears as a removal plus an
 * addition. plan_update puts the three together.
 */
#include "orchestrator/differences.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <variant>

namespace qf::orchestrator {

using collectors::CollectorType;
using config::ShipperType;

namespace {

// One pass over the new entries finds what was added or altered, a second over the old ones what
// was removed. From {a: file, b: file} to {b: kafka, c: file} this gives added c, kind_changed b
// and removed a.
template <typename Map>
IdentifierDiff diff_maps(const Map& before, const Map& after) {
  IdentifierDiff d;
  // std::map keeps keys in byte order, so every list comes out sorted.
  for (const auto& [id, entry] : after.entries) {
    const auto* old = before.find(id);
    if (!old) {
      d.added.push_back(id);
    } else if (old->index() != entry.index()) {
      // The variant index tells the kind, so it is compared before the settings; an entry of
      // another kind never reaches changed.
      d.kind_changed.push_back(id);
    } else if (!(*old == entry)) {
      d.changed.push_back(id);
    }
  }
  for (const auto& [id, entry] : before.entries)
    if (!after.find(id)) d.removed.push_back(id);
  return d;
}

using Inputs = std::optional<std::vector<std::string>>;

// Sink identifier -> inputs, for the sinks of one kind.
std::map<std::string, Inputs> inputs_of_kind(const config::SinkConfig& sinks, ShipperType kind) {
  std::map<std::string, Inputs> out;
  for (const auto& [id, sink] : sinks.entries)
    if (sink.shipper_type() == kind) out.emplace(id, sink_inputs(sink));
  return out;
}

std::set<ShipperType> sink_kinds(const config::SinkConfig& sinks) {
  std::set<ShipperType> out;
  for (const auto& [id, sink] : sinks.entries) out.insert(sink.shipper_type());
  return out;
}

std::set<CollectorType> source_kinds(const config::SourceConfig& sources) {
  std::set<CollectorType> out;
  for (const auto& [id, source] : sources.entries) out.insert(collector_type_of(source));
  return out;
}

// The kinds of `a` that `b` has not.
template <typename K>
std::set<K> without(const std::set<K>& a, const std::set<K>& b) {
  std::set<K> out;
  // set_difference needs both ranges sorted in the same order, which std::set guarantees.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> sink_inputs(const config::SinkType& sink) {
  // The stated return type gives all alternatives the same result type, as std::visit requires;
  // each must have an inputs member.
  return std::visit([](const auto& r) -> Inputs { return r.inputs; }, static_cast<const config::SinkType::variant&>(sink));
}

IdentifierDiff diff_sources(const config::SourceConfig& before, const config::SourceConfig& after) {
  return diff_maps(before, after);
}
IdentifierDiff diff_sinks(const config::SinkConfig& before, const config::SinkConfig& after) {
  return diff_maps(before, after);
}
IdentifierDiff diff_transforms(const config::TransformConfig& before, const config::TransformConfig& after) {
  return diff_maps(before, after);
}

CollectorType collector_type_of(const config::SourceType& source) {
  // There is no catch-all overload, so a new source alternative has to be given its collector type
  // here before this compiles.
  struct Kind {
    CollectorType operator()(const config::RsyslogSourceConfig&) const { return CollectorType::Rsyslog; }
    CollectorType operator()(const config::GrpcSourceConfig&) const { return CollectorType::Grpc; }
    CollectorType operator()(const config::MqttSourceConfig&) const { return CollectorType::MQTT; }
    CollectorType operator()(const config::KafkaSourceConfig&) const { return CollectorType::Kafka; }
    CollectorType operator()(const config::SnmpSourceConfig&) const { return CollectorType::Snmp; }
  };
  return std::visit(Kind{}, static_cast<const config::SourceType::variant&>(source));
}

CollectorPlan plan_collectors(const config::Config& before, const config::Config& after) {
  CollectorPlan plan;
  plan.diff = diff_sources(before.sources, after.sources);
  const std::set<CollectorType> old_kinds = source_kinds(before.sources);
  const std::set<CollectorType> new_kinds = source_kinds(after.sources);
  plan.remove = without(old_kinds, new_kinds);

  plan.rebuild = without(new_kinds, old_kinds);

  // These two dereference the lookup without a check: kind_after is only for identifiers present
  // in the new configuration, kind_before for those in the old one.
  auto kind_after = [&](const std::string& id) { return collector_type_of(*after.sources.find(id)); };
  auto kind_before = [&](const std::string& id) { return collector_type_of(*before.sources.find(id)); };
  std::set<CollectorType> touched;
  for (const auto& id : plan.diff.added) touched.insert(kind_after(id));
  for (const auto& id : plan.diff.changed) touched.insert(kind_after(id));
  for (const auto& id : plan.diff.removed) touched.insert(kind_before(id));
  // Both kinds are affected: one loses the source, the other gains it.
  for (const auto& id : plan.diff.kind_changed) {
    touched.insert(kind_before(id));
    touched.insert(kind_after(id));
  }
  // The syslog and SNMP collectors' listeners come from their server sections.
  if (before.rsyslog_server != after.rsyslog_server) touched.insert(CollectorType::Rsyslog);
  if (before.snmp_server != after.snmp_server) touched.insert(CollectorType::Snmp);
  // Kinds that come or go are already in rebuild or remove. If the only MQTT source becomes a
  // second Kafka source, MQTT is in remove and Kafka in update. A changed server section of a kind
  // without sources on both sides has no effect here.
  for (CollectorType k : touched)
    if (old_kinds.contains(k) && new_kinds.contains(k)) plan.update.insert(k);
  return plan;
}

ShipperPlan plan_shippers(const config::Config& before, const config::Config& after) {
  ShipperPlan plan;
  plan.diff = diff_sinks(before.sinks, after.sinks);
  const std::set<ShipperType> old_kinds = sink_kinds(before.sinks);
  const std::set<ShipperType> new_kinds = sink_kinds(after.sinks);
  plan.remove = without(old_kinds, new_kinds);
  plan.add = without(new_kinds, old_kinds);

  // Collects the kinds with any difference; whether one is restarted or just updated is decided
  // below.
  std::set<ShipperType> touched;
  for (const auto& id : plan.diff.added) touched.insert(after.sinks.find(id)->shipper_type());
  for (const auto& id : plan.diff.changed) touched.insert(after.sinks.find(id)->shipper_type());
  for (const auto& id : plan.diff.removed) touched.insert(before.sinks.find(id)->shipper_type());
  for (const auto& id : plan.diff.kind_changed) {
    touched.insert(before.sinks.find(id)->shipper_type());
    touched.insert(after.sinks.find(id)->shipper_type());
  }

  // The alert shipper posts to the registry of this section: a changed
  // section is offered to it, and it answers that it must be rebuilt.
  if (before.registry != after.registry) touched.insert(ShipperType::Alert);

  // A running shipper follows the channels created after its start ("*"),
  // and made the channels it names that did not exist yet: only other
  // inputs make it subscribe again.
  for (ShipperType k : new_kinds) {
    if (!old_kinds.contains(k)) continue;  // a new shipper subscribes when it starts
    // The maps are compared with their identifiers, so adding or removing a sink of a kind that
    // stays restarts its shipper, even if the other sinks are untouched. The order of inputs
    // counts too: [a, b] against [b, a] is a difference. A restart takes precedence over an
    // update, so no kind gets both.
    if (inputs_of_kind(before.sinks, k) != inputs_of_kind(after.sinks, k)) {
      plan.restart.insert(k);
    } else if (touched.contains(k)) {
      plan.update.insert(k);
    }
  }
  return plan;
}

TransformerPlan plan_transformers(const config::Config& before, const config::Config& after) {
  TransformerPlan plan;
  plan.diff = diff_transforms(before.transforms, after.transforms);

  // A changed kind or changed inputs: made anew, so it subscribes to them.
  std::set<std::string> rebuild(plan.diff.kind_changed.begin(), plan.diff.kind_changed.end());
  // Changed settings with the same inputs do not enter rebuild; they are taken in place through
  // update below.
  for (const auto& id : plan.diff.changed)
    if (before.transforms.find(id)->common().inputs != after.transforms.find(id)->common().inputs) rebuild.insert(id);

  for (const auto& id : plan.diff.removed) plan.remove.push_back(id);
  for (const auto& id : rebuild) plan.remove.push_back(id);
  // Two sorted runs were appended, so removed t3 and rebuilt t1 stand as t3, t1 until this sort.
  // No identifier occurs twice: a removed one is absent from the new configuration, a rebuilt one
  // is in both.
  std::sort(plan.remove.begin(), plan.remove.end());

  std::set<std::string> to_add(plan.diff.added.begin(), plan.diff.added.end());
  // Rebuilt identifiers are now in both remove and add, so the old instance has to be stopped
  // before the new one is made.
  to_add.insert(rebuild.begin(), rebuild.end());
  plan.add.assign(to_add.begin(), to_add.end());
  // Keeps the order of changed, so update is sorted like the other lists.
  for (const auto& id : plan.diff.changed)
    if (!rebuild.contains(id)) plan.update.push_back(id);
  return plan;
}

// The three plans are computed independently from the same two configurations; none reads the
// result of another.
UpdatePlan plan_update(const config::Config& before, const config::Config& after) {
  return UpdatePlan{plan_collectors(before, after), plan_shippers(before, after), plan_transformers(before, after)};
}

}  // namespace qf::orchestrator
