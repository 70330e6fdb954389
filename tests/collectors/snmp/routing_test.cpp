// Routing and credentials: what build_snmp_routing makes of source records,
// and the checks of OIDs, engine ids and keys.

#include "collectors/snmp/routing.hpp"

#include "config/config.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace sn = qf::collectors::snmp;
namespace cfg = qf::config;

namespace {

// Feeds small YAML configurations to build_snmp_routing and checks the plan that comes back:
// routes by sender address, devices to poll, users and checks for traps, and warnings. sources_of
// turns the YAML into source records and throws when the configuration itself does not parse, so
// such a mistake is not taken for a routing result. A failed build returns an error chain whose
// outer message names the source and whose root cause gives the reason. The remaining tests call
// the v3 validation, the debug text and the host and port splitting directly.
std::vector<cfg::SnmpSourceConfig> sources_of(const std::string& yaml) {
  auto c = cfg::Config::from_yaml(yaml);
  if (!c) throw std::runtime_error(c.error().full());
  return c->sources.snmp_sources();
}

// The parse result is dereferenced unchecked, so ip must be a valid address literal.
sn::SnmpRoute route_of(const sn::SnmpRoutingPlan& plan, const std::string& ip) {
  return sn::route_for_ip(plan.routing, *qf::net::IpAddress::parse(ip));
}

TEST(SnmpRouting, RoutesExactBeforeNetworkAndDefaultsToTheDefaultSource) {
  cfg::SnmpServerConfig server;
  server.default_source = "b";
  auto sources = sources_of(
      "sources:\n"
      "  a:\n"
      "    type: snmp\n"
      "    poll_enabled: false\n"
      "    index: idx-a\n"
      "    includes: [{target: 10.1.2.0/24}, {target: 10.1.2.0/33}, {target: 'edge-fw-1:1161'}]\n"
      "  b:\n"
      "    type: snmp\n"
      "    poll_enabled: false\n"
      "    sourcetype: st-b\n"
      "    includes: [{target: 10.1.2.7, index: own}, {target: '::ffff:10.9.9.9'}]\n"
      "  c:\n"
      "    type: snmp\n"
      "    trap_enabled: false\n"
      "    poll_enabled: false\n"
      "    includes: [{target: 10.0.0.1}]\n");
  auto plan = sn::build_snmp_routing(sources, server);
  ASSERT_TRUE(plan.ok()) << plan.error().full();
  // Sources a and b leave trap_enabled unset, and it is on unless turned off; c alone would need
  // no listener.
  EXPECT_TRUE(plan->trap_listener_needed);
  EXPECT_TRUE(plan->devices.empty());
  EXPECT_EQ(plan->routing.networks.size(), 1u);  // the /33 is invalid
  EXPECT_EQ(route_of(*plan, "10.1.2.7"), (sn::SnmpRoute{"b", "own", "st-b"}));
  EXPECT_EQ(route_of(*plan, "10.1.2.8").identifier, "a");
  EXPECT_EQ(route_of(*plan, "10.1.2.8").index, "idx-a");
  EXPECT_EQ(route_of(*plan, "192.0.2.1"), (sn::SnmpRoute{"b", std::nullopt, "st-b"}));
  // An IPv4-mapped include and sender are both IPv4.
  EXPECT_EQ(route_of(*plan, "10.9.9.9").identifier, "b");
  EXPECT_EQ(route_of(*plan, "::ffff:10.1.2.9").identifier, "a");
}

TEST(SnmpRouting, DevicesTakeTheirPortAndCredentials) {
  cfg::SnmpServerConfig server;
  auto sources = sources_of(
      "sources:\n"
      "  core:\n"
      "    type: snmp\n"
      "    version: v2c\n"
      "    port: 1161\n"
      "    credentials: {community: public-ro}\n"
      "    oids: [' .1.3.6.1.2.1.1.3.0. ', {name: descr, oid: 1.3.6.1.2.1.1.1.0}]\n"
      "    includes: [{target: '[2001:db8::1]:162'}, {target: 'edge:99999'}, {target: 'host-a', port: 200}, "
      "{target: 10.0.0.5}]\n");
  auto plan = sn::build_snmp_routing(sources, server);
  ASSERT_TRUE(plan.ok()) << plan.error().full();
  // Each include gives one device, in the order written, so the indexes below follow the YAML.
  // Host names are kept as devices too.
  ASSERT_EQ(plan->devices.size(), 4u);
  EXPECT_EQ(plan->devices[0].host, "2001:db8::1");
  // The port in the target beats the source's port 1161.
  EXPECT_EQ(plan->devices[0].port, 162);
  // endpoint() joins host and port with a colon and does not put the brackets back around an IPv6
  // host.
  EXPECT_EQ(plan->devices[0].endpoint(), "2001:db8::1:162");
  // 99999 does not fit a port, so the text stays whole as the host name and the source's port
  // applies.
  EXPECT_EQ(plan->devices[1].host, "edge:99999");
  EXPECT_EQ(plan->devices[1].port, 1161);
  EXPECT_EQ(plan->devices[2].port, 200);
  EXPECT_EQ(plan->devices[3].endpoint(), "10.0.0.5:1161");
  ASSERT_EQ(plan->devices[0].oids.size(), 2u);
  EXPECT_EQ(plan->devices[0].oids[0].oid.text(), "1.3.6.1.2.1.1.3.0");
  // The OID is trimmed of blanks and outer dots before it is parsed, while an entry without a name
  // is named by its text exactly as written, blanks included.
  EXPECT_EQ(plan->devices[0].oids[0].name, " .1.3.6.1.2.1.1.3.0. ");
  EXPECT_EQ(plan->devices[0].oids[1].name, "descr");
  ASSERT_NE(plan->devices[0].credentials.community(), nullptr);
  EXPECT_EQ(plan->devices[0].credentials.community()->community.view(), "public-ro");
  // Only the IP literal has an exact route.
  EXPECT_EQ(plan->routing.exact.size(), 2u);
}

// One bad configuration and the reason expected for it. The error is compared whole with the root
// cause, not searched for within it.
struct FailCase {
  const char* name;
  std::string source;  // the body of one source "s"
  std::string error;   // a line of the error chain
};

class SnmpRoutingFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(SnmpRoutingFails, NamesTheSource) {
  const auto& c = GetParam();
  // The case's text continues the mapping of source s, so its lines need the same four blanks of
  // indentation. Polling is left on, which makes a bad credential an error here; for a trap-only
  // source it is only a warning.
  auto sources = sources_of("sources:\n  s:\n    type: snmp\n    includes: [{target: 10.0.0.1}]\n" + c.source);
  auto plan = sn::build_snmp_routing(sources, cfg::SnmpServerConfig{});
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(), "SNMP source 's'") << plan.error().full();
  EXPECT_EQ(plan.error().root_cause(), c.error) << plan.error().full();
}

// Leaves two braces open, for credentials and v3, so each case that uses it must end with two
// closing braces beyond its own.
const std::string kV3 = "    credentials: {v3: {username: u, ";

// Several values sit just past a limit: 4294967296 is 2^32, a key of 7 characters is one short,
// and 66 hex digits make 33 bytes. Colons are not counted, so 80:00:00:09 is 4 bytes. The OID
// cases name no credentials, which would fail too, so they also show that OIDs are checked first.
// The last argument turns the case name into the test's suffix, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnmpRoutingFails,
    ::testing::Values(
        FailCase{"single_dot", "    oids: ['.']\n", "Invalid empty OID"},
        FailCase{"first_arc", "    oids: ['7.1']\n", "Invalid OID '7.1': FirstComponentsTooLarge"},
        FailCase{"second_arc", "    oids: ['1.40']\n", "Invalid OID '1.40': FirstComponentsTooLarge"},
        FailCase{"one_arc", "    oids: ['1']\n", "Invalid OID '1': TooShort"},
        FailCase{"empty_arc", "    oids: ['1..3']\n", "cannot parse integer from empty string"},
        FailCase{"arc_over_32_bits", "    oids: ['1.3.4294967296']\n", "Invalid OID '1.3.4294967296': ArcTooLarge"},
        FailCase{"no_community", "    version: v2c\n", "Community string required for SNMP v1/v2c sources"},
        FailCase{"empty_community", "    version: v1\n    credentials: {community: ''}\n",
                 "SNMP community string is empty"},
        FailCase{"no_v3", "    version: v3\n", "SNMPv3 credentials missing"},
        FailCase{"priv_without_auth", kV3 + "privacy: {protocol: aes128, key: abcdefgh}}}\n",
                 "SNMPv3 privacy settings require authentication credentials"},
        FailCase{"short_auth_key", kV3 + "auth: {protocol: sha, key: abcdefg}}}\n",
                 "SNMPv3 authentication key must be at least 8 characters"},
        FailCase{"empty_auth_key", kV3 + "auth: {protocol: sha, key: ''}}}\n",
                 "SNMPv3 authentication key must be at least 8 characters"},
        FailCase{"short_priv_key",
                 kV3 + "auth: {protocol: sha, key: abcdefgh}, privacy: {protocol: aes128, key: short}}}\n",
                 "SNMPv3 privacy key must be at least 8 characters"},
        FailCase{"odd_engine_id", kV3 + "context_engine_id: '800000090'}}\n",
                 "Engine ID must have even number of hex characters"},
        FailCase{"engine_id_not_hex", kV3 + "context_engine_id: '80zz000901'}}\n", "invalid digit found in string"},
        FailCase{"engine_id_too_short", kV3 + "context_engine_id: '80:00:00:09'}}\n",
                 "Engine ID must be 5 to 32 bytes, not 4"},
        FailCase{"engine_id_too_long", kV3 + "context_engine_id: '" + std::string(66, 'a') + "'}}\n",
                 "Engine ID must be 5 to 32 bytes, not 33"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SnmpCredentials, EngineIdsAndMaskedDebugText) {
  cfg::SnmpV3Security v3;
  v3.username = "ops";
  v3.auth = cfg::SnmpV3Auth{cfg::SnmpAuthProtocol::Sha256, "auth-secret-1"};
  v3.privacy = cfg::SnmpV3Privacy{cfg::SnmpPrivProtocol::Aes128, "priv-secret-1"};
  // Blanks, colons and upper case are all accepted; what remains is 5 bytes, the shortest length
  // allowed.
  v3.context_engine_id = " 80:00:1F:88:04 ";
  auto c = sn::validate_v3_security(v3);
  ASSERT_TRUE(c.ok()) << c.error().full();
  // The length is given because the second byte is zero and would otherwise end the string after
  // one byte.
  EXPECT_EQ(c->engine_id, std::string("\x80\x00\x1f\x88\x04", 5));
  const std::string text = sn::debug_text(sn::SnmpDeviceCredentials(*c));
  EXPECT_EQ(text.find("auth-secret-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("priv-secret-1"), std::string::npos) << text;
  // The user name and the engine id, in lower-case hex, must still be readable, so that blanking
  // the whole text would not pass.
  EXPECT_NE(text.find("ops"), std::string::npos) << text;
  EXPECT_NE(text.find("80001f8804"), std::string::npos) << text;
  const std::string community = sn::debug_text(sn::SnmpDeviceCredentials(sn::SnmpCommunity{sn::SecretText("c0mmunity")}));
  EXPECT_EQ(community.find("c0mmunity"), std::string::npos) << community;
  // An empty id is none.
  v3.context_engine_id = " : ";
  // Once blanks and colons are gone nothing is left, which gives no engine id instead of the error
  // for one that is too short.
  EXPECT_EQ(sn::validate_v3_security(v3)->engine_id, std::nullopt);
}

TEST(SnmpRouting, TrapOnlySourceWithABadV3BlockIsLeftOutNamed) {
  // The key of t has 5 characters where 8 are needed. With polling on this would fail the whole
  // plan; here the source is only reported and ok keeps working.
  auto sources = sources_of(
      "sources:\n"
      "  t:\n"
      "    type: snmp\n"
      "    poll_enabled: false\n"
      "    credentials: {v3: {username: u, auth: {protocol: sha, key: short}}}\n"
      "    includes: [{target: 10.0.0.0/8}]\n"
      "  ok:\n"
      "    type: snmp\n"
      "    poll_enabled: false\n"
      "    credentials: {v3: {username: w, auth: {protocol: sha, key: long-enough}}}\n"
      "    includes: [{target: 10.0.0.9}]\n");
  auto plan = sn::build_snmp_routing(sources, cfg::SnmpServerConfig{});
  ASSERT_TRUE(plan.ok()) << plan.error().full();
  ASSERT_EQ(plan->warnings.size(), 1u);
  EXPECT_EQ(plan->warnings[0].message(), "SNMP source 't'");
  // Only the user that passed validation is handed to the listener.
  ASSERT_EQ(plan->trap_users.size(), 1u);
  EXPECT_EQ(plan->trap_users[0].source, "ok");
  // Left without a user, the v3 source takes no traps, and says so.
  EXPECT_EQ(plan->trapless_sources, (std::vector<std::string>{"t"}));
}

// An SNMPv3 source takes v3 traps of its own user only: it is always
// checked, and one that names no user is named as taking no traps wherever
// traps can reach it (its includes, or as the default route).
TEST(SnmpRouting, V3SourcesAreCheckedAndThoseWithoutAUserAreNamed) {
  // Each case gives the sources, the names expected in trapless_sources, and the expected trap
  // checks in plan order.
  struct Case {
    const char* what;
    std::string sources;
    std::vector<std::string> trapless;
    std::vector<std::pair<std::string, bool>> checks;  // (source, v3 only)
  };
  // A v2c source with an include: it makes the plan need a listener and takes traps without
  // credentials. Placed first it is also the default route; placed last it leaves that to the
  // source before it.
  const std::string edge = "  edge: {type: snmp, version: v2c, poll_enabled: false, includes: [{target: 10.0.0.1}]}\n";
  // A source without includes is reached only as the default route, so z behind edge is checked
  // but not named as trapless. A v2c source that names nothing gets no check at all, and neither
  // does a source with traps off.
  const Case cases[] = {
      {"v3 without credentials", "  a: {type: snmp, poll_enabled: false, includes: [{target: 10.0.0.2}]}\n", {"a"},
       {{"a", true}}},
      {"v3 naming only a community", "  a: {type: snmp, poll_enabled: false, includes: [{target: 10.0.0.2}],"
       " credentials: {community: c0mm}}\n", {"a"}, {{"a", true}}},
      {"v3 with a user", "  a: {type: snmp, poll_enabled: false, includes: [{target: 10.0.0.2}],"
       " credentials: {v3: {username: ops}}}\n", {}, {{"a", true}}},
      {"v2c without credentials", edge, {}, {}},
      {"v2c naming a community", "  a: {type: snmp, version: v2c, poll_enabled: false, includes: [{target: 10.0.0.2}],"
       " credentials: {community: c0mm}}\n", {}, {{"a", false}}},
      // The shape of the sample's source, first and so the default route.
      {"v3 default route without includes", "  a_default: {type: snmp}\n" + edge, {"a_default"},
       {{"a_default", true}}},
      {"v3 without includes, not the default route", edge + "  z: {type: snmp}\n", {}, {{"z", true}}},
      {"no listener: nothing to say", "  a: {type: snmp}\n", {}, {{"a", true}}},
      {"v3 with traps off", "  a: {type: snmp, trap_enabled: false, poll_enabled: false,"
       " includes: [{target: 10.0.0.2}]}\n" + edge, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = sn::build_snmp_routing(sources_of("sources:\n" + c.sources), cfg::SnmpServerConfig{}, true);
    ASSERT_TRUE(plan.ok()) << plan.error().full();
    EXPECT_EQ(plan->trapless_sources, c.trapless);
    std::vector<std::pair<std::string, bool>> checks;
    // Whole vectors are compared below, so a missing, extra or reordered check fails the case.
    for (const auto& k : plan->trap_checks) checks.emplace_back(k.source, k.v3_only);
    EXPECT_EQ(checks, c.checks);
    for (const auto& k : plan->trap_checks) {
      if (k.v3_only) {
        // This holds even for the v3 source that names a community: the community is not carried
        // into the check.
        EXPECT_FALSE(k.community.has_value()) << k.source;
      }
    }
  }
  EXPECT_EQ(sn::trapless_source_warning("a"),
            "SNMP source 'a' is SNMPv3 and names no usable v3 user (credentials.v3): it takes no traps, neither v3 "
            "nor v1/v2c");
}

TEST(SnmpRouting, SplitHostPort) {
  using P = std::pair<std::string, std::optional<uint16_t>>;
  EXPECT_EQ(sn::split_host_port("edge-fw-1:1161"), (P{"edge-fw-1", 1161}));
  // A number above 65535 is no port, and the text is returned uncut.
  EXPECT_EQ(sn::split_host_port("edge-fw-1:99999"), (P{"edge-fw-1:99999", std::nullopt}));
  EXPECT_EQ(sn::split_host_port("[2001:db8::1]:162"), (P{"2001:db8::1", 162}));
  // What follows the closing bracket counts only as a colon and a port; anything else is dropped.
  EXPECT_EQ(sn::split_host_port("[2001:db8::1]x"), (P{"2001:db8::1", std::nullopt}));
  // Several colons without brackets mean an IPv6 literal, so its last group must not be read as a
  // port.
  EXPECT_EQ(sn::split_host_port("2001:db8::1"), (P{"2001:db8::1", std::nullopt}));
  EXPECT_EQ(sn::split_host_port("host"), (P{"host", std::nullopt}));
}

}  // namespace
