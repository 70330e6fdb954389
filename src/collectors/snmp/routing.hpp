#pragma once
// Which SNMP devices are polled and which source a trap sender belongs to,
// computed from the source records at every start.

#include "collectors/snmp/credentials.hpp"
#include "collectors/snmp/message.hpp"
#include "config/servers/snmp_server.hpp"
#include "config/sources/snmp_source.hpp"
#include "net/ip_address.hpp"
#include "runtime/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace qf::collectors::snmp {

// The source an event belongs to: its channel, index and sourcetype.
struct SnmpRoute {
  std::string identifier;
  std::optional<std::string> index;
  std::optional<std::string> sourcetype;

  bool operator==(const SnmpRoute&) const = default;
};

struct SnmpRoutingTable {
  std::vector<std::pair<net::IpNetwork, SnmpRoute>> networks;  // in the order found
  SnmpRoute default_route;
  std::unordered_map<net::IpAddress, SnmpRoute, net::IpAddressHash> exact;
};

// No networks, no exact entries, the route of the default source record.
SnmpRoutingTable default_routing_table();

// A sender's route: its exact entry, else the first network holding it, else
// the default route. An IPv4-mapped IPv6 sender is looked up as IPv4 (the
// IpAddress it comes as is already unmapped).
SnmpRoute route_for_ip(const SnmpRoutingTable& table, const net::IpAddress& address);

struct SnmpPollOid {
  std::string name;  // the configured name, or the plain entry as written
  Oid oid;
  bool operator==(const SnmpPollOid&) const = default;
};

// One polled device; shared read-only with its poller.
struct SnmpDevice {
  std::string identifier;  // the source identifier (the route's)
  std::string host;        // host name or IP literal, without brackets
  std::vector<SnmpPollOid> oids;
  SnmpRoute route;
  SnmpDeviceCredentials credentials;
  uint64_t interval_secs = 60;
  uint64_t timeout_ms = 2000;
  uint64_t max_oids_per_request = 20;
  uint32_t retries = 2;
  std::optional<uint8_t> jitter_pct;
  uint16_t port = 161;
  config::SnmpVersion version = config::SnmpVersion::V3;

  // "host:port", no brackets around an IPv6 host.
  std::string endpoint() const;
  bool operator==(const SnmpDevice&) const = default;
};

// The v3 user a source's traps may come from.
struct SnmpTrapUser {
  std::string source;  // the source identifier
  SnmpV3Credentials credentials;
};

// The credentials a trap-enabled source names: traps from its senders are
// taken only with these. An SNMPv3 source is always listed (it takes v3
// traps of its own user only, none when it names no usable one); a v1/v2c
// source naming no credentials is not listed.
struct SnmpTrapCheck {
  std::string source;
  std::optional<SecretText> community;  // v1/v2c; none: no v1/v2c trap is taken
  bool v3_only = false;                 // the source is SNMPv3: no v1/v2c trap at all
};

struct SnmpRoutingPlan {
  std::vector<SnmpDevice> devices;  // in the order found
  SnmpRoutingTable routing;
  bool trap_listener_needed = false;
  // v3 users of trap-enabled sources, in source order.
  std::vector<SnmpTrapUser> trap_users;
  std::vector<SnmpTrapCheck> trap_checks;  // in source order
  // Sources that poll or take traps (with or without includes): each has a
  // channel sender.
  std::vector<std::string> source_ids;
  // What was left out without failing the start (a trap-only source's bad
  // v3 block), each naming its source.
  std::vector<Error> warnings;
  // SNMPv3 sources that may receive traps but name no usable v3 user: they
  // take none. Reported at start and by the configuration check.
  std::vector<std::string> trapless_sources;
};

// The warning for a source of `trapless_sources`.
std::string trapless_source_warning(std::string_view source);

// Fails with the first error, its context naming the source
// ("SNMP source 'core': ..."). Skipped sources and includes are logged
// unless `quiet` (a configuration check builds the plan too).
Result<SnmpRoutingPlan> build_snmp_routing(std::span<const config::SnmpSourceConfig> sources,
                                           const config::SnmpServerConfig& server, bool quiet = false);

// What the configuration check says of the SNMP sources without failing:
// a warning for each SNMPv3 source that takes no traps.
void warn_of_snmp_sources(std::span<const config::SnmpSourceConfig> sources, const config::SnmpServerConfig& server);

SnmpRoute source_route(const config::SnmpSourceConfig& source);
SnmpRoute include_route(const config::SnmpSourceConfig& source, const config::SnmpSourceInclude& include,
                        const SnmpRoute& default_route);

struct SnmpIncludeHost {
  std::string host;
  std::optional<uint16_t> port;
  std::optional<net::IpAddress> address;  // when the host is an IP literal
};
struct SnmpIncludeInvalid {};
using SnmpIncludeTarget = std::variant<net::IpNetwork, SnmpIncludeHost, SnmpIncludeInvalid>;

SnmpIncludeTarget parse_include_target(const config::SnmpSourceInclude& include);
std::pair<std::string, std::optional<uint16_t>> split_host_port(std::string_view text);

// One configured OID: dotted decimal (surrounding dots and spaces ignored),
// at least two arcs, the first at most 6 and the second at most 39, each
// arc 32-bit, at most kMaxOidArcs arcs.
Result<SnmpPollOid> parse_poll_oid(const config::SnmpOidConfig& entry);

}  // namespace qf::collectors::snmp
