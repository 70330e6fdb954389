/*
 * Builds the tables by which the `snmp` source configuration is read, written and documented: each
 * names the keys of one record, the members they fill and the schema text. The tables nest, from
 * the source down to its includes, poll settings and OID entries. An OID entry has two possible
 * shapes, and its accessors let callers use it without asking which one it holds. Poll numbers
 * stay in the record as configured, and the effective_ methods bring them into a usable range when
 * they are asked for.
 */
#include "config/sources/snmp_source.hpp"

#include "config/serde/enumeration.hpp"
#include "config/serde/record.hpp"
#include "config/serde/untagged.hpp"

#include <algorithm>

namespace qf::config {

// The initial `identifier` of an SnmpSourceConfig; the per-kind query of the sources map replaces
// it in its copies with the map key.
std::string default_snmp_identifier() { return "snmp"; }
// The explicit std::string picks the text form of the entry, so name() returns null for it and
// oid() returns this text.
std::vector<SnmpOidConfig> default_oids() { return {SnmpOidConfig(std::string("1.3.6.1.2.1.1.3.0"))}; }

// The parameter is unnamed because its value does not matter: it only selects this overload by
// type, and V1 or V3 leads to the same table.
const serde::Enumeration<SnmpVersion>& serde_enumeration(SnmpVersion) {
  // A local static is built on the first call and its initialization is thread-safe, so concurrent
  // first calls share one table and the returned reference stays valid for later use.
  static const auto e = serde::Enumeration<SnmpVersion>("SnmpVersion", "Supported SNMP versions.")
                            .value(SnmpVersion::V1, "v1")
                            .value(SnmpVersion::V2c, "v2c")
                            .value(SnmpVersion::V3, "v3");
  return e;
}

namespace {

// Optional overrides: absent when missing (also at the end of a short
// sequence), not written while absent, no default in the schema.
template <typename T>
serde::FieldOpts<std::optional<T>> left_out_when_absent(std::string doc) {
  // Designated initializers must follow the order in which FieldOpts declares its members, so a
  // further option has to be put at its proper place in this list.
  return {.doc = std::move(doc),
          .skip_if_none = true,
          .schema_no_default = true};
}

// The text form of an OID entry: a text only. A YAML scalar that reads as a
// number, a boolean or null is not one, so that such entries fail as neither
// form instead of turning into text.
struct OidTextCodec : serde::Codec<std::string> {
  // Writes `out` only after the kind check. The check relies on invalid_type not returning,
  // because the assignment below it would otherwise run for a refused node too.
  static void read(const serde::Node& n, std::string& out, serde::Ctx&) {
    // The test looks at the typed form, where an unquoted `1.3` is a float and gets refused.
    // `1.3.6` has a second dot, is no YAML number and therefore passes as text without quotes.
    const serde::Node t = serde::typed(n);
    if (t.kind != serde::Node::Kind::string) serde::invalid_type(n, "a string");
    out = t.text;
  }
};

}  // namespace

// Only `target` must be given. The overrides are optionals, so "not set" stays distinct from a set
// value such as an empty index text. They stand after `target`, so that a short sequence can leave
// them off.
const serde::Record<SnmpSourceInclude>& SnmpSourceInclude::record() {
  using R = SnmpSourceInclude;
  static const auto r =
      serde::Record<R>("SnmpSourceInclude", "Device include entry allowing per-pattern overrides.")
          .field("target", &R::target,
                 {.no_default = true,
                  .doc = "IP, hostname, or CIDR that belongs to this source.\n\n"
                         "Examples: `10.0.0.5`, `switch01.example.net`, `switch01.example.net:161`,\n"
                         "`192.168.10.0/24`."})
          .field("port", &R::port,
                 left_out_when_absent<uint16_t>(
                     "Optional poll port override for this target (defaults to source/server-level port)."))
          .field("index", &R::index,
                 left_out_when_absent<std::string>("Optional index override specific to this include."))
          .field("sourcetype", &R::sourcetype,
                 left_out_when_absent<std::string>("Optional sourcetype override specific to this include."));
  return r;
}

// Both keys are required. A mapping with `oid` but no `name` fails here, and since a mapping is
// not a text either, the entry is refused instead of being taken as an unnamed OID.
const serde::Record<SnmpNamedOid>& SnmpNamedOid::record() {
  using R = SnmpNamedOid;
  // Only the map form: a list where an entry stands matches neither form.
  static const auto r =
      serde::Record<R>("SnmpOidConfig::Named", "Named OID format")
          .expecting("struct variant SnmpOidConfig::Named")
          .debug_name("Named")
          .map_only()
          .field("name", &R::name,
                 {.no_default = true,
                  .doc = "Human-readable name for this OID (e.g., \"cpu_load\", \"free_memory\")\n\n"
                         "This name is shown in the output events to make them easier to identify and query."})
          .field("oid", &R::oid, {.no_default = true, .doc = "The OID to poll (e.g., \"1.3.6.1.2.1.25.3.3.1.2.1\")"});
  return r;
}

// The reference points into this entry: it must not be used after the entry is destroyed or
// assigned another value of the other form.
const std::string& SnmpOidConfig::oid() const {
  if (const auto* named = std::get_if<SnmpNamedOid>(this)) return named->oid;
  // With two alternatives, what is not the named form is the text. A third alternative would need
  // its own branch, as std::get throws std::bad_variant_access when another one is held.
  return std::get<std::string>(*this);
}

// Returns a pointer so that callers can tell an entry without a name (null) from one whose
// configured name is empty. Like the result of oid(), it points into the entry.
const std::string* SnmpOidConfig::name() const {
  if (const auto* named = std::get_if<SnmpNamedOid>(this)) return &named->name;
  return nullptr;
}

// The two shapes cannot both match, since one accepts only a string and the other only a map. `-
// 1.3.6.1.2.1.1.3.0` becomes the text form, and `{name: cpu_load, oid: 1.3.6.1.4}` the named one.
const serde::Untagged<SnmpOidConfig>& SnmpOidConfig::untagged() {
  static const auto u =
      serde::Untagged<SnmpOidConfig>("SnmpOidConfig",
                                     "OID configuration entry supporting both named and unnamed OIDs.\n\n"
                                     "Can be deserialized from a string (the name defaults to the OID) or\n"
                                     "from an object with `name` and `oid` fields.")
          .alternative<std::string, OidTextCodec>("String", "Simple string format (backward compatible)")
          .alternative<SnmpNamedOid>();
  return u;
}

// A configured 0 gives 1, while the default 60 passes unchanged. Because the field itself is not
// altered, comparing two configurations still sees the 0.
uint64_t SnmpPollConfig::effective_interval_secs() const { return std::max(interval_secs, kMinIntervalSecs); }
// The floor is a full second, so a configured 200 acts as 1000 and the default 2000 stays as it
// is.
uint64_t SnmpPollConfig::effective_timeout_ms() const { return std::max(timeout_ms, kMinTimeoutMs); }
// The type is spelled out because the literal 1 is an int, and std::max could not deduce one
// common type from the two arguments.
uint64_t SnmpPollConfig::effective_max_oids_per_request() const { return std::max<uint64_t>(max_oids_per_request, 1); }
// The missing value is replaced first and the cap applied second: absent gives 0, 30 stays 30 and
// 250 becomes 100.
uint8_t SnmpPollConfig::effective_jitter_pct() const { return std::min<uint8_t>(jitter_pct.value_or(0), 100); }

// No key is required, and no range is enforced in this table. Code that drives timers or cuts
// batches must therefore take the effective_ values and not the fields.
const serde::Record<SnmpPollConfig>& SnmpPollConfig::record() {
  using R = SnmpPollConfig;
  static const auto r =
      serde::Record<R>("SnmpPollConfig", "Per-device polling controls.")
          .field("interval_secs", &R::interval_secs,
                 {.doc = "Interval between poll cycles in seconds.\n\n"
                         "Lower numbers increase freshness but raise device and agent load; combine with\n"
                         "`jitter_pct` when many devices share the same interval."})
          .field("timeout_ms", &R::timeout_ms,
                 {.doc = "Request timeout in milliseconds."})
          .field("retries", &R::retries,
                 {.doc = "Number of retry attempts before marking a poll as failed."})
          .field<serde::UsizeCodec>("max_oids_per_request", &R::max_oids_per_request,
                                    {.doc = "Maximum number of OIDs per batch request."})
          .field("jitter_pct", &R::jitter_pct,
                 left_out_when_absent<uint8_t>("Optional jitter percentage (0-100) applied to intervals."));
  return r;
}

// An entry without keys equals defaults(): port 161, v3, polling and traps on. Here `index` and
// `sourcetype` do not use left_out_when_absent as they do in an include, so they are not skipped
// in writing when absent. `identifier` is skipped because the map key already states it.
const serde::Record<SnmpSourceConfig>& SnmpSourceConfig::record() {
  using R = SnmpSourceConfig;
  static const auto r =
      serde::Record<R>(
          "SnmpSourceConfig",
          "SNMP source configuration describing a logical group of devices.\n\n"
          "Each source can cover multiple devices through its `includes` list (IP addresses,\n"
          "CIDR ranges, or hostnames), just like the syslog source. Polling and trap metadata\n"
          "(index, sourcetype, routing) come from the source values but can be overridden per include.")
          .field("includes", &R::includes,
                 {.doc = "Address patterns that belong to this source.\n\n"
                         "Each entry accepts an IP, hostname, hostname:port, or CIDR. For polling, the\n"
                         "collector resolves and polls concrete hosts; CIDR ranges are primarily used for\n"
                         "trap routing unless devices are enumerated.\n\n"
                         "Example: `[\"10.0.0.5\", \"10.0.0.6\"]` or `[\"192.168.10.0/24\"]`."})
          .field("port", &R::port,
                 {.doc = "Default UDP port used for polling unless an include overrides it."})
          .field("version", &R::version,
                 {.doc = "SNMP protocol version used for both polling and traps.\n\n"
                         "v1/v2c support community strings only; v3 enables the authentication and\n"
                         "privacy parameters. When the global server enforces v3, non-v3 entries are ignored."})
          .field("credentials", &R::credentials,
                 {.doc = "Credentials and security parameters.\n\n"
                         "Set `community` for v1/v2c; fill the `v3` block with user, authentication and\n"
                         "privacy options for v3."})
          .field("poll", &R::poll,
                 {.doc = "Device-specific polling configuration.\n\n"
                         "Governs how often the device is polled, OID batching, retries, and jitter to\n"
                         "avoid thundering-herd behavior."})
          .field("poll_enabled", &R::poll_enabled,
                 {.doc = "Enable or disable periodic polling for this source."})
          .field("trap_enabled", &R::trap_enabled,
                 {.doc = "Enable or disable trap routing for this source's includes."})
          .field("oids", &R::oids,
                 {.doc = "Ordered list of OIDs (or OID prefixes) to poll.\n\n"
                         "Accepts fully qualified OIDs (e.g., `1.3.6.1.2.1.1.3.0`) and base paths that devices\n"
                         "expand (such as interface tables).\n\n"
                         "Each entry can be a simple string (the name defaults to the OID itself) or a named\n"
                         "object with `name` and `oid` fields.\n\n"
                         "Example:\n"
                         "```yaml\n"
                         "oids:\n"
                         "  - name: cpu_load\n"
                         "    oid: 1.3.6.1.2.1.25.3.3.1.2.1\n"
                         "  - name: free_memory\n"
                         "    oid: 1.3.6.1.4.1.2021.4.6.0\n"
                         "  - 1.3.6.1.2.1.1.3.0  # unnamed, uses the OID as name\n"
                         "```"})
          .field("index", &R::index,
                 {.doc = "Optional index override for downstream routing.\n\n"
                         "Set this when poll events from this device should land in a specific index that\n"
                         "differs from the default."})
          .field("sourcetype", &R::sourcetype,
                 {.doc = "Optional sourcetype override for downstream routing.\n\n"
                         "Useful for normalization pipelines that select behavior by sourcetype (for example\n"
                         "OpenSearch or Kafka shippers)."})
          .field("identifier", &R::identifier,
                 {.doc = "Unique identifier populated from the map key at runtime.\n\n"
                         "Do not set this manually; `configure` injects the identifier from the `sources`\n"
                         "map key to keep the configuration concise.",
                  .skip_write = true});
  return r;
}

}  // namespace qf::config
