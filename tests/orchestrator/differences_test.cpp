/*
 * Checks what a change of configuration is turned into: which collectors, shippers and
 * transformers are to be removed, built anew, restarted or updated in place. Each test parses a
 * configuration from before and one from after, hands both to a plan or diff function and compares
 * the resulting lists; nothing is started or stopped. Collectors and shippers are planned by kind,
 * transformers by identifier, so one source can affect a collector that serves several.
 */
#include "orchestrator/differences.hpp"

#include "config_yaml.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qf::orchestrator {
namespace {

using collectors::CollectorType;
using config::ShipperType;
using testing::yaml_config;
using Ids = std::vector<std::string>;

// Map entries indented by two spaces and ended by a newline, so they can be joined and put behind
// a "sources:" line. Other indentation would break the YAML.
const std::string kSyslogA = "  a: {type: rsyslog}\n";
const std::string kSyslogB = "  b: {type: rsyslog}\n";

struct CollectorCase {
  std::string name;
  std::string before, after;  // the sources maps
  // Sets of kinds and not of sources, because a collector serves all the sources of its kind.
  std::set<CollectorType> remove, rebuild, update;
  // Has a default so that rows without a change of kind can leave it out.
  Ids kind_changed = {};
};

// A kind that loses its last source is removed, one that gains its first is built, and one with
// sources on both sides is updated if any of them changed. In the last row "a" turns from rsyslog
// to snmp while "b" stays: Rsyslog still has "b" and is updated, and Snmp is new and is built.
TEST(CollectorPlanTest, FollowsTheKindsOfTheChangedSources) {
  const std::vector<CollectorCase> cases = {
      {"identical", kSyslogA, kSyslogA, {}, {}, {}},
      {"changed field", kSyslogA, "  a: {type: rsyslog, index: other}\n", {}, {}, {CollectorType::Rsyslog}},
      {"a kind gaining two sources is offered them in place", kSyslogA,
       kSyslogA + kSyslogB + "  c: {type: rsyslog}\n", {}, {}, {CollectorType::Rsyslog}},
      {"a new kind is built", kSyslogA, kSyslogA + "  p: {type: snmp}\n", {}, {CollectorType::Snmp}, {}},
      {"one of two removed", kSyslogA + kSyslogB, kSyslogA, {}, {}, {CollectorType::Rsyslog}},
      {"the last removed", kSyslogA + "  p: {type: snmp}\n", "  p: {type: snmp}\n", {CollectorType::Rsyslog}, {}, {}},
      {"kind change alone", kSyslogA, "  a: {type: snmp}\n", {CollectorType::Rsyslog}, {CollectorType::Snmp}, {},
       {"a"}},
      {"kind change beside another of the old kind", kSyslogA + kSyslogB, "  a: {type: snmp}\n" + kSyslogB, {},
       {CollectorType::Snmp}, {CollectorType::Rsyslog}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectorPlan plan = plan_collectors(yaml_config("sources:\n" + c.before), yaml_config("sources:\n" + c.after));
    EXPECT_EQ(plan.remove, c.remove);
    EXPECT_EQ(plan.rebuild, c.rebuild);
    EXPECT_EQ(plan.update, c.update);
    // Checked apart from the plan's sets, since a source that keeps its name but changes its kind
    // touches two collectors at once.
    EXPECT_EQ(plan.diff.kind_changed, c.kind_changed);
  }
}

TEST(CollectorPlanTest, AChangedServerSectionIsOfferedToTheSyslogCollector) {
  // The sources are the same on both sides, so only the server section can cause the update.
  const std::string sources = "sources:\n" + kSyslogA;
  CollectorPlan plan = plan_collectors(yaml_config(sources + "rsyslog_server: {tcp_addr: '127.0.0.1:5140'}\n"),
                                       yaml_config(sources + "rsyslog_server: {tcp_addr: '127.0.0.1:5141'}\n"));
  // The collector is offered the new address in place; the empty rebuild set below shows that it
  // is not built anew for it.
  EXPECT_EQ(plan.update, std::set<CollectorType>{CollectorType::Rsyslog});
  EXPECT_TRUE(plan.rebuild.empty());
  // Without a syslog source there is no collector to offer it to.
  plan = plan_collectors(yaml_config("rsyslog_server: {tcp_addr: '127.0.0.1:5140'}\n"),
                         yaml_config("rsyslog_server: {tcp_addr: '127.0.0.1:5141'}\n"));
  EXPECT_TRUE(plan.update.empty());
}

TEST(CollectorPlanTest, AChangedTrapAddressIsOfferedToTheSnmpCollector) {
  const std::string sources = "sources:\n  sn: {type: snmp}\n";
  CollectorPlan plan = plan_collectors(yaml_config(sources + "snmp_server: {trap_addr: '127.0.0.1:1162'}\n"),
                                       yaml_config(sources + "snmp_server: {trap_addr: '127.0.0.1:1163'}\n"));
  EXPECT_EQ(plan.update, std::set<CollectorType>{CollectorType::Snmp});
  EXPECT_TRUE(plan.rebuild.empty());
  // No snmp source on either side, so the changed address concerns no collector.
  plan = plan_collectors(yaml_config("snmp_server: {trap_addr: '127.0.0.1:1162'}\n"),
                         yaml_config("snmp_server: {trap_addr: '127.0.0.1:1163'}\n"));
  EXPECT_TRUE(plan.update.empty());
}

TEST(IdentifierDiffTest, ListsAreSortedAndKindChangesApart) {
  auto before = yaml_config("sources:\n  z: {type: rsyslog}\n  m: {type: rsyslog}\n  k: {type: rsyslog}\n");
  auto after = yaml_config(
      "sources:\n  b: {type: rsyslog}\n  a: {type: rsyslog}\n  m: {type: rsyslog, index: i}\n  k: {type: snmp}\n");
  // Each identifier lands in one list only: "z" is gone, "a" and "b" are new and come out sorted
  // though written the other way round, "m" has another index, and "k" has another type and is
  // therefore not listed under changed.
  IdentifierDiff d = diff_sources(before.sources, after.sources);
  EXPECT_EQ(d.added, (Ids{"a", "b"}));
  EXPECT_EQ(d.removed, (Ids{"z"}));
  EXPECT_EQ(d.changed, (Ids{"m"}));
  EXPECT_EQ(d.kind_changed, (Ids{"k"}));
}

struct ShipperCase {
  std::string name;
  // Not just the sinks, because sources, transforms and the registry can matter to a shipper's
  // plan as well.
  std::string before, after;  // whole configurations
  // The rows fill these by position, so changing their order here would silently change what each
  // row expects.
  std::set<ShipperType> remove, add, restart, update;
};

// Ends inside the sources map, so a row can append another indented source before it opens the
// next section.
const std::string kOneSource = "sources:\n  s1: {type: rsyslog}\n";

// Settings that change are offered to the running shipper, while other inputs need a restart.
// Shippers are planned by type: removing "g" leaves the file type with "f", so File is restarted
// and not removed, and the Kafka sink beside it is left alone. A sink whose type changes shows up
// as one type removed and another added.
TEST(ShipperPlanTest, RestartsOnlyForOtherInputs) {
  const std::vector<ShipperCase> cases = {
      {"identical", kOneSource + "sinks:\n  f: {type: file, path: /a}\n", kOneSource + "sinks:\n  f: {type: file, path: /a}\n",
       {}, {}, {}, {}},
      {"settings only", kOneSource + "sinks:\n  f: {type: file, path: /a}\n",
       kOneSource + "sinks:\n  f: {type: file, path: /b}\n", {}, {}, {}, {ShipperType::File}},
      {"inputs changed", kOneSource + "sinks:\n  f: {type: file, path: /a}\n",
       kOneSource + "sinks:\n  f: {type: file, path: /a, inputs: [s1]}\n", {}, {}, {ShipperType::File}, {}},
      {"kind change", kOneSource + "sinks:\n  f: {type: file, path: /a}\n",
       kOneSource + "sinks:\n  f: {type: kafka, bootstrap_servers: [b]}\n", {ShipperType::File}, {ShipperType::Kafka}, {},
       {}},
      // A running shipper follows new channels itself.
      {"\"*\" and a new source", kOneSource + "sinks:\n  f: {type: file, path: /a}\n",
       kOneSource + "  s2: {type: rsyslog}\nsinks:\n  f: {type: file, path: /a}\n", {}, {}, {}, {}},
      {"names a new transform",
       kOneSource + "transforms:\n  t: {type: filter, inputs: [s1], condition: 'true'}\n" +
           "sinks:\n  f: {type: file, path: /a, inputs: [t, late]}\n",
       kOneSource + "transforms:\n  t: {type: filter, inputs: [s1], condition: 'true'}\n" +
           "  late: {type: filter, inputs: [s1], condition: 'true'}\nsinks:\n  f: {type: file, path: /a, inputs: [t, late]}\n",
       {}, {}, {}, {}},
      {"one of two file sinks removed", kOneSource + "sinks:\n  f: {type: file, path: /a, inputs: [s1]}\n" +
           "  g: {type: file, path: /b, inputs: [s1]}\n  o: {type: kafka, bootstrap_servers: [b]}\n",
       kOneSource + "sinks:\n  f: {type: file, path: /a, inputs: [s1]}\n  o: {type: kafka, bootstrap_servers: [b]}\n", {},
       {}, {ShipperType::File}, {}},
      // The alert shipper posts to the registry: a moved registry is offered to it.
      {"registry moved", kOneSource + "registry: {api_url: 'http://a/'}\nsinks:\n  al: {type: alert}\n  f: {type: file, path: /a}\n",
       kOneSource + "registry: {api_url: 'http://b/'}\nsinks:\n  al: {type: alert}\n  f: {type: file, path: /a}\n", {}, {}, {},
       {ShipperType::Alert}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShipperPlan plan = plan_shippers(yaml_config(c.before), yaml_config(c.after));
    EXPECT_EQ(plan.remove, c.remove);
    EXPECT_EQ(plan.add, c.add);
    EXPECT_EQ(plan.restart, c.restart);
    EXPECT_EQ(plan.update, c.update);
  }
}

struct TransformerCase {
  std::string name;
  std::string before, after;  // the transforms maps
  // Identifiers and not kinds, unlike the plans above. There is no list for restarts: a
  // transformer to be rebuilt stands in both remove and add.
  Ids remove, add, update;
};

// A new condition or the enabled flag is applied in place, but another kind or other inputs put
// the transformer in both remove and add. In the last row "a" reads from "m" and yet comes first,
// so the add list does not follow the order in which transformers depend on each other.
TEST(TransformerPlanTest, RebuildsKindAndInputChanges) {
  const std::string t = "  t: {type: filter, inputs: [s1], condition: 'true'}\n";
  const std::vector<TransformerCase> cases = {
      {"identical", t, t, {}, {}, {}},
      {"condition only", t, "  t: {type: filter, inputs: [s1], condition: 'false'}\n", {}, {}, {"t"}},
      {"kind change", t, "  t: {type: route, inputs: [s1], routes: {x: 'true'}}\n", {"t"}, {"t"}, {}},
      {"inputs changed", t, "  t: {type: filter, inputs: [s1, s2], condition: 'true'}\n", {"t"}, {"t"}, {}},
      {"disabled in place", t, "  t: {type: filter, inputs: [s1], condition: 'true', enabled: false}\n", {}, {}, {"t"}},
      {"removed", t + "  u: {type: filter, inputs: [t], condition: 'true'}\n", t, {"u"}, {}, {}},
      {"added chain", t,
       t + "  a: {type: filter, inputs: [m], condition: 'true'}\n  m: {type: filter, inputs: [t], condition: 'true'}\n",
       {}, {"a", "m"}, {}},
  };
  // Both sources exist before and after in every row, so the row that adds s2 to the inputs
  // changes nothing but the transform.
  const std::string sources = "sources:\n  s1: {type: rsyslog}\n  s2: {type: rsyslog}\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransformerPlan plan =
        plan_transformers(yaml_config(sources + "transforms:\n" + c.before), yaml_config(sources + "transforms:\n" + c.after));
    EXPECT_EQ(plan.remove, c.remove);
    EXPECT_EQ(plan.add, c.add);
    EXPECT_EQ(plan.update, c.update);
  }
}

}  // namespace
}  // namespace qf::orchestrator
