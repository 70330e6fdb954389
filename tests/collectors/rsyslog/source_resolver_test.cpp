/*
 * Checks how the resolver maps a sender address to a source: an exact address wins, then the first
 * containing network in list order, then the default source. Tests build a resolver from an
 * in-memory source list and a default-source name, parse a sender text into an address and compare
 * the settings that come back. The rules underneath, address parsing, network matching and the
 * skipping of bad includes, are tested directly as well. No state is shared, so the tests can run
 * in any order.
 */
#include "collectors/rsyslog/source_resolver.hpp"

#include "config/sources/rsyslog_source.hpp"
#include "runtime/runtime_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace rs = qf::collectors::rsyslog;
using qf::config::RsyslogSourceConfig;

namespace {

// The index stays nullopt unless given, which the default-source cases rely on to tell a missing
// index from a configured one.
RsyslogSourceConfig source(std::string id, std::vector<std::string> includes,
                           std::optional<std::string> index = std::nullopt) {
  RsyslogSourceConfig s;
  s.identifier = std::move(id);
  s.includes = std::move(includes);
  s.index = std::move(index);
  return s;
}

struct ResolveCase {
  const char* sender;
  const char* source;  // the identifier it resolves to (default included)
};

TEST(RsyslogSourceResolver, ExactBeatsFirstNetworkInListOrderBeatsDefault) {
  // A: 10/8 then 10.1/16; B: 10.1/16 and the exact 10.1.2.3; C: an IPv6 net.
  const auto r = rs::RsyslogSourceResolver::build(
      {source("A", {"10.0.0.0/8", "10.1.0.0/16"}), source("B", {"10.1.0.0/16", "10.1.2.3"}),
       source("C", {"2001:db8::/32", "192.0.2.7"})},
      "");
  const ResolveCase cases[] = {
      {"10.1.2.3", "B"},      // exact wins over every network
      {"10.9.9.9", "A"},      // the first containing network
      {"10.1.9.9", "A"},      // A's 10/8 comes before B's 10.1/16
      {"2001:db8::5", "C"},   // IPv6 networks
      {"192.0.2.7", "C"},     // exact
      {"172.16.0.1", "A"},    // unmatched: the first source is the default
      {"::ffff:10.1.2.3", "B"},  // mapped IPv4 is IPv4
  };
  for (const auto& c : cases) {
    auto addr = rs::IpAddress::parse(c.sender);
    ASSERT_TRUE(addr) << c.sender;
    EXPECT_EQ(r.resolve(*addr)->identifier, c.source) << c.sender;
  }
  // resolve_ip_source gives none where only the default applies.
  EXPECT_FALSE(r.resolve_ip_source(std::string_view("172.16.0.1")));
  // Text that does not parse gives the same empty result as an address without a match.
  EXPECT_FALSE(r.resolve_ip_source(std::string_view("not an address")));
  EXPECT_EQ(r.resolve_ip_source(std::string_view("10.1.2.3"))->identifier, "B");
}

TEST(RsyslogSourceResolver, IPv4NetworksNeverContainIPv6AndTheReverse) {
  auto v4 = rs::IpNetwork::parse("0.0.0.0/0");
  auto v6 = rs::IpNetwork::parse("::/0");
  ASSERT_TRUE(v4 && v6);
  EXPECT_FALSE(v4->contains(*rs::IpAddress::parse("::1")));
  EXPECT_FALSE(v6->contains(*rs::IpAddress::parse("127.0.0.1")));
  EXPECT_TRUE(v4->contains(*rs::IpAddress::parse("255.255.255.255")));
  // Host bits may be set.
  EXPECT_TRUE(rs::IpNetwork::parse("10.1.2.3/8")->contains(*rs::IpAddress::parse("10.200.0.1")));
  EXPECT_TRUE(rs::IpNetwork::parse("10.0.0.0/9")->contains(*rs::IpAddress::parse("10.127.0.1")));
  EXPECT_FALSE(rs::IpNetwork::parse("10.0.0.0/9")->contains(*rs::IpAddress::parse("10.128.0.1")));
}

TEST(RsyslogSourceResolver, InvalidIncludesAreSkippedWithTheirWarning) {
  // Must exist before build runs, since the warnings are logged while the includes are parsed.
  qf::runtime::testing::LogCapture logs;
  const auto r = rs::RsyslogSourceResolver::build({source("A", {"10.0.0.300", "10.0.0.0/40", "10.0.0.0/8", "x/y"})}, "");
  EXPECT_EQ(r.network_count(), 1u);
  EXPECT_EQ(r.exact_count(), 0u);
  EXPECT_TRUE(logs.contains("Invalid IP '10.0.0.300' skipped: invalid IP address syntax"));
  EXPECT_TRUE(logs.contains("Invalid CIDR '10.0.0.0/40' skipped: invalid IP address syntax"));
  EXPECT_TRUE(logs.contains("Invalid CIDR 'x/y' skipped: invalid IP address syntax"));
}

struct DefaultCase {
  const char* name;
  std::vector<RsyslogSourceConfig> sources;
  std::string default_source;
  rs::RsyslogSourceSettings expect;
};

class DefaultSource : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultSource, UnmatchedSendersGoToIt) {
  const auto& c = GetParam();
  const auto r = rs::RsyslogSourceResolver::build(c.sources, c.default_source);
  EXPECT_EQ(*r.default_settings(), c.expect);
  EXPECT_EQ(*r.resolve(*rs::IpAddress::parse("203.0.113.9")), c.expect);
}

// The lambda turns each case name into a test name, and googletest requires those to be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultSource,
    ::testing::Values(
        // Named and without an index: its identifier becomes the index.
        DefaultCase{"named", {source("a", {}, "ia"), source("b", {})}, "b", {"b", "b", std::nullopt}},
        // Named with an index: kept.
        DefaultCase{"named_index", {source("a", {}), source("b", {}, "ib")}, "b", {"b", "ib", std::nullopt}},
        // Naming nothing: the first source, as it is.
        DefaultCase{"first", {source("a", {}, "ia"), source("b", {})}, "zzz", {"a", "ia", std::nullopt}},
        DefaultCase{"first_no_index", {source("a", {})}, "", {"a", std::nullopt, std::nullopt}},
        // No syslog source at all.
        DefaultCase{"none", {}, "rsyslog", {"rsyslog", std::nullopt, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// Mapped IPv4 is already reduced to IPv4 by parse, and surrounding blanks are not trimmed: a
// trailing space makes the text invalid.
TEST(IpAddress, TextForms) {
  EXPECT_EQ(rs::IpAddress::parse("::ffff:192.0.2.1")->to_string(), "192.0.2.1");
  EXPECT_FALSE(rs::IpAddress::parse("::ffff:192.0.2.1")->is_v6());
  EXPECT_EQ(rs::IpAddress::parse("2001:DB8:0:0:0:0:0:1")->to_string(), "2001:db8::1");
  EXPECT_FALSE(rs::IpAddress::parse("1.2.3"));
  EXPECT_FALSE(rs::IpAddress::parse(""));
  EXPECT_FALSE(rs::IpAddress::parse("1.2.3.4 "));
}

}  // namespace
