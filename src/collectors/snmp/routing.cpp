/*
 * Turns the configured SNMP sources into a plan: the devices to poll, the table that maps a trap's
 * sender to a source, and the checks and users for traps. build_snmp_routing walks the sources in
 * order, parses their OIDs, credentials and include targets with the helpers here, and adds to one
 * SnmpRoutingPlan. A bad OID or bad poll credentials fail the whole plan, while a bad include
 * target costs only that include. route_for_ip then answers from the finished table without
 * changing it.
 */
#include "collectors/snmp/routing.hpp"

#include "runtime/log.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace qf::collectors::snmp {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("snmp");
  return l;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole text must be a number: "161x" fails because parsing stops before the end, and "65536"
// fails the range test. The wider integer lets that value be read before it is refused. Zero is
// accepted.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The number parser's texts, as a configuration error shows them.
Error arc_error(std::string_view part) {
  if (part.empty()) return Error(ErrorKind::invalid_input, "cannot parse integer from empty string");
  for (char c : part)
    if (c < '0' || c > '9') return Error(ErrorKind::invalid_input, "invalid digit found in string");
  return Error(ErrorKind::invalid_input, "number too large to fit in target type");
}

// Prefixes the error with the source it came from, since the parsers below know only the single
// entry.
Error source_error(Error e, const std::string& source) {
  return std::move(e).context(fmt::format("SNMP source '{}'", source));
}

}  // namespace

// A table with no exact or network entries, so route_for_ip returns the default source's route for
// every address.
SnmpRoutingTable default_routing_table() {
  SnmpRoutingTable t;
  t.default_route = source_route(config::SnmpSourceConfig::defaults());
  return t;
}

// An exact address beats any network. Among networks the first match in configured order wins, not
// the narrowest: a /8 listed before a /16 inside it takes that range as well.
SnmpRoute route_for_ip(const SnmpRoutingTable& table, const net::IpAddress& address) {
  if (auto it = table.exact.find(address); it != table.exact.end()) return it->second;
  for (const auto& [net, route] : table.networks)
    if (net.contains(address)) return route;
  return table.default_route;
}

std::string SnmpDevice::endpoint() const { return fmt::format("{}:{}", host, port); }

SnmpRoute source_route(const config::SnmpSourceConfig& source) {
  return SnmpRoute{source.identifier, source.index, source.sourcetype};
}

// Index and sourcetype are resolved separately, each from the include, then the source, then the
// default route; an include that sets only the index still inherits its sourcetype. The identifier
// is always the source's own.
SnmpRoute include_route(const config::SnmpSourceConfig& source, const config::SnmpSourceInclude& include,
                        const SnmpRoute& default_route) {
  SnmpRoute r;
  r.identifier = source.identifier;
  r.index = include.index ? include.index : source.index ? source.index : default_route.index;
  r.sourcetype = include.sourcetype ? include.sourcetype : source.sourcetype ? source.sourcetype : default_route.sourcetype;
  return r;
}

// Never fails: text that does not split cleanly comes back whole as the host, without a port.
// "switch1:161" gives "switch1" and 161, while "switch1:abc" stays one host string.
std::pair<std::string, std::optional<uint16_t>> split_host_port(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    if (auto close = text.find(']'); close != std::string_view::npos) {
      // Inside brackets colons belong to the host, so "[a::b]:162" gives "a::b" and 162. A bad
      // port after the bracket yields no port, but the host is still taken.
      std::string host(text.substr(1, close - 1));
      std::string_view rest = text.substr(close + 1);
      std::optional<uint16_t> port;
      if (!rest.empty() && rest.front() == ':') port = parse_port(rest.substr(1));
      return {std::move(host), port};
    }
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), std::nullopt};
  const std::string_view before = text.substr(0, colon);
  // More than one colon without brackets is read as a bare v6 address, whose last group must not
  // be mistaken for a port.
  if (before.find(':') != std::string_view::npos) return {std::string(text), std::nullopt};
  if (auto port = parse_port(text.substr(colon + 1))) return {std::string(before), port};
  return {std::string(text), std::nullopt};
}

// A slash decides the kind: with one, the text must parse as a network and is never tried as a
// host name. Blank text and an empty host, as in ":161", are invalid.
SnmpIncludeTarget parse_include_target(const config::SnmpSourceInclude& include) {
  const std::string_view text = trim(include.target);
  if (text.empty()) return SnmpIncludeInvalid{};
  if (text.find('/') != std::string_view::npos) {
    if (auto net = net::IpNetwork::parse(text)) return *net;
    return SnmpIncludeInvalid{};
  }
  auto [host, port] = split_host_port(text);
  if (host.empty()) return SnmpIncludeInvalid{};
  SnmpIncludeHost h;
  // Left empty when the host is a name; such an include can be polled but gets no exact trap
  // route.
  h.address = net::IpAddress::parse(host);
  h.host = std::move(host);
  h.port = port;
  return h;
}

Result<SnmpPollOid> parse_poll_oid(const config::SnmpOidConfig& entry) {
  const std::string& configured = entry.oid();
  std::string_view text = trim(configured);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return Error(ErrorKind::invalid_input, "Invalid empty OID");
  Oid oid;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.size() - start : dot - start);
    // Parsed as 64-bit so that 4294967296 is still read and gets the ArcTooLarge text; only
    // numbers beyond 64 bits end in arc_error.
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || p != part.data() + part.size()) return arc_error(part);
    // A sub-identifier is 32-bit on the wire; a longer OID no agent holds.
    if (v > std::numeric_limits<uint32_t>::max())
      return Error::format(ErrorKind::invalid_input, "Invalid OID '{}': ArcTooLarge", configured);
    // Tested before the push, so an OID of exactly kMaxOidArcs parts passes and one more is
    // refused.
    if (oid.arcs.size() >= kMaxOidArcs)
      return Error::format(ErrorKind::invalid_input, "Invalid OID '{}': TooLong", configured);
    oid.arcs.push_back(static_cast<uint32_t>(v));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One part alone is too short, except a lone 0. The loop has stored at least one part by now, so
  // reading arcs[0] is valid.
  if (oid.arcs.size() < 2 && !(oid.arcs.size() == 1 && oid.arcs[0] == 0))
    return Error::format(ErrorKind::invalid_input, "Invalid OID '{}': TooShort", configured);
  if (oid.arcs[0] > 6 || (oid.arcs.size() > 1 && oid.arcs[1] > 39))
    return Error::format(ErrorKind::invalid_input, "Invalid OID '{}': FirstComponentsTooLarge", configured);
  SnmpPollOid out;
  out.oid = std::move(oid);
  // An unnamed entry is called by its text exactly as configured, with any outer dots or spaces
  // kept.
  out.name = entry.name() ? *entry.name() : configured;
  return out;
}

std::string trapless_source_warning(std::string_view source) {
  return fmt::format(
      "SNMP source '{}' is SNMPv3 and names no usable v3 user (credentials.v3): it takes no traps, neither v3 nor "
      "v1/v2c",
      source);
}

// Returns at the first error, and the partial plan is lost. quiet silences the log lines only;
// warnings, trapless_sources and errors are the same either way.
Result<SnmpRoutingPlan> build_snmp_routing(std::span<const config::SnmpSourceConfig> sources,
                                           const config::SnmpServerConfig& server, bool quiet) {
  if (sources.empty()) return Error(ErrorKind::invalid_input, "No SNMP sources configured");
  SnmpRoutingPlan plan;
  // The first source is the provisional default even if it is skipped below; a source named by
  // server.default_source replaces it.
  plan.routing.default_route = source_route(sources.front());
  // v3 sources that name no usable user; reported below if traps can reach them.
  std::vector<std::pair<std::string, bool>> v3_without_user;  // (source, has includes)
  for (const auto& source : sources) {
    // Recorded before the skip test, so an enabled source without includes is still listed.
    if (source.poll_enabled || source.trap_enabled) plan.source_ids.push_back(source.identifier);
    const bool skipped = source.includes.empty() || (!source.poll_enabled && !source.trap_enabled);
    // An SNMPv3 source takes v3 traps of its own user only, whether or not
    // it has includes: without any it may still be the default route.
    if (source.trap_enabled && source.version == config::SnmpVersion::V3) {
      plan.trap_checks.push_back(SnmpTrapCheck{source.identifier, std::nullopt, true});
      bool has_user = false;
      if (source.credentials.v3) {
        auto v3 = validate_v3_security(*source.credentials.v3);
        if (v3) {
          plan.trap_users.push_back(SnmpTrapUser{source.identifier, std::move(*v3)});
          has_user = true;
        } else if (!source.poll_enabled || skipped) {
          // A poll source's bad block fails the start below.
          plan.warnings.push_back(source_error(std::move(v3).error(), source.identifier));
        }
      }
      // The flag remembers whether includes can bring traps to this source; without them only the
      // default route can, and that is not settled until the loop ends.
      if (!has_user) v3_without_user.emplace_back(source.identifier, !skipped);
    }
    if (skipped) {
      if (!quiet)
        logger().warn("SNMP source skipped (no includes or both poll/trap disabled) source={}", source.identifier);
      continue;
    }
    // Placed after the skip, so a source without includes or with both modes off cannot become the
    // default by name.
    if (source.identifier == server.default_source) plan.routing.default_route = source_route(source);

    // Parsed once per source and copied into each of its devices. Trap-only sources go through
    // this too, so a bad OID there also fails the plan.
    std::vector<SnmpPollOid> oids;
    const std::vector<config::SnmpOidConfig> fallback = config::default_oids();
    for (const auto& entry : source.oids.empty() ? fallback : source.oids) {
      auto oid = parse_poll_oid(entry);
      if (!oid) return source_error(std::move(oid).error(), source.identifier);
      oids.push_back(std::move(*oid));
    }

    // Set exactly when the source is polled; the device code below relies on that when it
    // dereferences it.
    std::optional<SnmpDeviceCredentials> credentials;
    if (source.poll_enabled) {
      auto c = validate_snmp_credentials(source.credentials, source.version);
      if (!c) return source_error(std::move(c).error(), source.identifier);
      credentials = std::move(*c);
    }
    // A v1/v2c source that names credentials takes traps only with them (an
    // empty community is a registry record's way of naming none).
    const bool v3_source = source.version == config::SnmpVersion::V3;
    const bool names_community = source.credentials.community && !source.credentials.community->empty();
    if (source.trap_enabled && !v3_source && (names_community || source.credentials.v3)) {
      SnmpTrapCheck check{source.identifier, std::nullopt, false};
      if (names_community) check.community = SecretText(*source.credentials.community);
      plan.trap_checks.push_back(std::move(check));
    }
    // Traps of a v3 user need its keys. A poll source's were checked above
    // (and failed the start); a trap-only source's bad block leaves only
    // that user out. (A v3 source's user was taken above.)
    if (source.trap_enabled && !v3_source && source.credentials.v3) {
      // For a polled source the block validated above is reused, so it is not checked a second
      // time.
      if (credentials && credentials->v3()) {
        plan.trap_users.push_back(SnmpTrapUser{source.identifier, *credentials->v3()});
      } else {
        auto v3 = validate_v3_security(*source.credentials.v3);
        if (v3) plan.trap_users.push_back(SnmpTrapUser{source.identifier, std::move(*v3)});
        else plan.warnings.push_back(source_error(std::move(v3).error(), source.identifier));
      }
    }

    for (const auto& include : source.includes) {
      // The default used here is the one in force at this source's turn in the loop.
      SnmpRoute route = include_route(source, include, plan.routing.default_route);
      auto target = parse_include_target(include);
      if (auto* net = std::get_if<net::IpNetwork>(&target)) {
        if (source.trap_enabled) {
          // Appended in configured order, which route_for_ip uses to choose between overlapping
          // networks. A network is never polled, even if the source has polling on.
          plan.routing.networks.emplace_back(*net, std::move(route));
          plan.trap_listener_needed = true;
        }
      } else if (auto* host = std::get_if<SnmpIncludeHost>(&target)) {
        if (source.trap_enabled) {
          plan.trap_listener_needed = true;
          // Copied, not moved, because a polled source still needs the route for its device below.
          // If two includes name the same address, the later one wins.
          if (host->address) plan.routing.exact[*host->address] = route;
        }
        if (source.poll_enabled) {
          SnmpDevice d;
          d.identifier = source.identifier;
          d.route = std::move(route);
          d.host = host->host;
          // The include's own port field comes first, then a port inside the target text, then the
          // source's. Target "switch1:1161" with no port field polls 1161.
          d.port = include.port ? *include.port : host->port ? *host->port : source.port;
          d.version = source.version;
          d.oids = oids;
          d.credentials = *credentials;
          d.interval_secs = source.poll.interval_secs;
          d.timeout_ms = source.poll.timeout_ms;
          d.max_oids_per_request = source.poll.max_oids_per_request;
          d.retries = source.poll.retries;
          d.jitter_pct = source.poll.jitter_pct;
          plan.devices.push_back(std::move(d));
        }
      } else if (!quiet) {
        logger().warn("Invalid SNMP include target; skipping include={}", include.target);
      }
    }
  }
  // Traps reach a source through its includes, or as the default route.
  if (plan.trap_listener_needed)
    for (const auto& [id, has_includes] : v3_without_user)
      if (has_includes || id == plan.routing.default_route.identifier) plan.trapless_sources.push_back(id);
  return plan;
}

// Builds a plan only to read its trapless sources and then drops it. Building quietly keeps the
// skip and include messages from being logged on this pass.
void warn_of_snmp_sources(std::span<const config::SnmpSourceConfig> sources, const config::SnmpServerConfig& server) {
  if (sources.empty()) return;
  // A plan that cannot be built is the start's to report.
  auto plan = build_snmp_routing(sources, server, true);
  if (!plan) return;
  for (const auto& id : plan->trapless_sources) logger().warn("{}", trapless_source_warning(id));
}

}  // namespace qf::collectors::snmp
