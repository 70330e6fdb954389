/*
 * Reads, writes and describes the inventory section, and answers which delivery policy applies to
 * a shipper kind. The per-shipper map has its own codec because its keys are an enumeration held
 * as text in the file; the keys and policies themselves go through their own codecs. Once a
 * section is read, policy_for() looks in that map and supplies a fallback for a kind without an
 * entry, so callers get a policy for every kind.
 */
#include "config/inventory.hpp"

#include "config/serde/enumeration.hpp"
#include "config/serde/record.hpp"

#include <boost/json/value.hpp>

#include <algorithm>

namespace qf::config {

namespace {

using serde::Ctx;
using serde::Node;
using serde::SchemaGen;

// `per_shipper`: a map keyed by the shipper kind's text value. A later entry
// for the same kind replaces an earlier one.
struct PerShipperCodec {
  using Map = std::map<ShipperType, DeliveryPolicy>;
  using KindCodec = serde::Codec<ShipperType>;
  using PolicyCodec = serde::Codec<DeliveryPolicy>;

  static std::string expecting() { return "a map"; }

  static void read(const Node& n, Map& out, Ctx& ctx) {
    // The target may already hold the four default policies, and a file's map replaces them
    // instead of adding to them. With only mqtt listed, kafka has no entry afterwards, so
    // policy_for gives it 3600/10/10, not the default 86400/20/5.
    out.clear();
    if (n.kind == Node::Kind::mapping) {
      for (const auto& e : n.entries) {
        ShipperType kind{};
        // The key is read before the path grows, because the path step is the kind's text value.
        // While the key is being read, the path still names the map as a whole.
        KindCodec::read(e.key, kind, ctx);
        ctx.path.emplace_back(text_value(kind));
        // A fresh policy for each entry, so no value carries over from the previous one.
        DeliveryPolicy policy;
        PolicyCodec::read(e.value, policy, ctx);
        out.insert_or_assign(kind, policy);
        // Undoes the step added above, so the next entry's path starts from the map again.
        ctx.path.pop_back();
      }
      return;
    }
    if (serde::direct_yaml(n) && serde::is_empty_plain(n)) return;  // "per_shipper:" is an empty map
    serde::invalid_type(n, expecting());
  }

  // Entries come out in the order of the enumeration's values, which is how std::map sorts its
  // keys, not in the order of the file.
  static Node write(const Map& m) {
    Node n = Node::mapping();
    for (const auto& [kind, policy] : m) n.add(std::string(text_value(kind)), PolicyCodec::write(policy));
    return n;
  }

  // Kinds are checked through propertyNames, since the keys of a JSON object are not fixed
  // properties here; additionalProperties then applies the policy schema to each value.
  static boost::json::value schema(SchemaGen& g) {
    return {{"type", "object"},
            {"additionalProperties", serde::schema_value<PolicyCodec>(g)},
            {"propertyNames", serde::schema_value<KindCodec>(g)}};
  }

  // An empty map prints as {}; the separator goes before each entry but the first.
  static void debug(const Map& m, std::string& out) {
    out += "{";
    bool first = true;
    for (const auto& [kind, policy] : m) {
      if (!first) out += ", ";
      first = false;
      KindCodec::debug(kind, out);
      out += ": ";
      PolicyCodec::debug(policy, out);
    }
    out += "}";
  }
};

}  // namespace

// A stored 0 gives 1 and a stored 5 stays 5; the field itself is not changed.
uint64_t DeliveryPolicy::effective_flush_interval_secs() const {
  return std::max(flush_interval_secs, kMinFlushIntervalSecs);
}

std::map<ShipperType, DeliveryPolicy> InventoryConfig::default_policies() {
  // Positional values in the order of the members: ttl of 86400 s, 20 retries, flush every 5 s.
  // Reordering the members in the header would shift them, and the integers would still compile.
  const DeliveryPolicy p{86400, 20, 5};
  return {{ShipperType::Mqtt, p}, {ShipperType::Kafka, p}, {ShipperType::Grpc, p}, {ShipperType::QuorLen, p}};
}

DeliveryPolicy InventoryConfig::fallback_policy() { return DeliveryPolicy{3600, 10, 10}; }

// Returns a copy and never inserts into the map, so a lookup does not alter what is compared or
// written later.
DeliveryPolicy InventoryConfig::policy_for(ShipperType kind) const {
  auto it = per_shipper.find(kind);
  return it == per_shipper.end() ? fallback_policy() : it->second;
}

const serde::Record<DeliveryPolicy>& DeliveryPolicy::record() {
  static const auto r =
      serde::Record<DeliveryPolicy>("DeliveryPolicy",
                                    "Per-shipper delivery policy for persistent queue handling and retry behavior")
          .field("ttl", &DeliveryPolicy::ttl,
                 {.no_default = true,
                  .doc = "Time-to-live for a message in the persistent queue (seconds)\n\n"
                         "Messages older than this are discarded automatically.\n\n"
                         "Example: 86400 (24 hours), 3600 (1 hour), 604800 (7 days)"})
          .field("max_retries", &DeliveryPolicy::max_retries,
                 {.no_default = true,
                  .doc = "Maximum number of delivery attempts for a given shipper\n\n"
                         "After this many failures the message is discarded for good.\n\n"
                         "Example: 20 (default), 5 (quick failure), 50 (persistent retry)"})
          .field("flush_interval_secs", &DeliveryPolicy::flush_interval_secs,
                 {.no_default = true,
                  .doc = "Background flush interval in seconds\n\n"
                         "How often the system tries to flush queued messages to the shipper.\n\n"
                         "Example: 5 (5 seconds), 10 (10 seconds), 1 (1 second)"});
  return r;
}

const serde::Record<InventoryConfig>& InventoryConfig::record() {
  // Only per_shipper names its codec; the other fields use the one chosen for their type.
  static const auto r =
      serde::Record<InventoryConfig>("InventoryConfig",
                                     "Global configuration for the persistent inventory queue and message retention")
          .field("max_messages", &InventoryConfig::max_messages,
                 {.no_default = true,
                  .doc = "Maximum number of messages allowed to be retained in the queue\n\n"
                         "When exceeded, the oldest messages are discarded if `backpressure_on_limit` is false.\n"
                         "None means an unlimited message count.\n\n"
                         "Example: 100000 (100K messages), 1000000 (1M messages), None (unlimited)"})
          .field("max_bytes", &InventoryConfig::max_bytes,
                 {.no_default = true,
                  .doc = "Maximum total bytes retained across all messages in the queue\n\n"
                         "When exceeded, the oldest messages are discarded if `backpressure_on_limit` is false.\n"
                         "None means unlimited storage.\n\n"
                         "Example: 268435456 (256MB), 1073741824 (1GB), None (unlimited)"})
          .field("backpressure_on_limit", &InventoryConfig::backpressure_on_limit,
                 {.no_default = true,
                  .doc = "Backpressure behavior when queue limits are exceeded\n\n"
                         "true: block new messages until space is available (prevents data loss)\n"
                         "false: drop the oldest messages to make room (may lose data, keeps the flow going)\n\n"
                         "Example: false (default, drop old), true (preserve all messages)"})
          .field<PerShipperCodec>(
              "per_shipper", &InventoryConfig::per_shipper,
              {.no_default = true,
               .doc = "Per-shipper delivery policies defining TTL, retries, and flush intervals\n\n"
                      "Each shipper type (MQTT, Kafka, OpenSearch) can have its own policy.\n\n"
                      "Example: { \"mqtt\": { \"ttl\": 86400, \"max_retries\": 20, \"flush_interval_secs\": 5 } }"});
  return r;
}

}  // namespace qf::config
