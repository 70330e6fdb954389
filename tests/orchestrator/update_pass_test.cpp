/*
 * Checks how a new configuration is prepared before it touches a component, with plain function
 * calls and no orchestrator. The prepare functions take the running configuration and either a
 * registry record or a locally read configuration, and return a merged configuration, a context
 * for the components and a plan of differences, or an error. SNMPv3 keys are tested first through
 * carry_snmp_keys alone, then as a step of a registry update. The configurations are parsed from
 * YAML text put together from small pieces.
 */
#include "orchestrator/snmp_keys.hpp"
#include "orchestrator/update_pass.hpp"

#include "config_yaml.hpp"
#include "runtime/runtime_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace qf::orchestrator {
namespace {

using runtime::testing::LogCapture;
using testing::yaml_config;
using Ids = std::vector<std::string>;

// One SNMPv3 source as YAML; an empty key leaves the key out.
std::string v3_source(const std::string& id, const std::string& user, const std::string& auth_key,
                      const std::string& priv_key, const std::string& version = "v3") {
  // An empty key gives "auth: {}", so the block is present but holds no key. That differs from a
  // source with no auth or privacy block, which is not reported as keyless.
  auto block = [](const std::string& name, const std::string& key) {
    return "        " + name + ": {" + (key.empty() ? "" : "key: " + key) + "}\n";
  };
  // The id is indented by two spaces and the text ends in a newline, so several results can follow
  // one "sources:" line.
  return "  " + id + ":\n    type: snmp\n    version: " + version + "\n    credentials:\n      v3:\n        username: " +
         user + "\n" + block("auth", auth_key) + block("privacy", priv_key);
}

// The id must name an SNMP source with v3 credentials, as nothing is checked before the
// dereferences. The reference points into c, so c must outlive it.
const config::SnmpV3Security& v3_of(const config::Config& c, const std::string& id) {
  return *std::get<config::SnmpSourceConfig>(*c.sources.find(id)).credentials.v3;
}

TEST(SnmpKeyCarryOverTest, TakesKeysOfTheSameSourceAndUserOnly) {
  // Each source has its own keys, so an expected value such as "a-1" also shows which source it
  // was taken from.
  const config::Config local = yaml_config("sources:\n" + v3_source("core", "ops", "a-1", "p-1") +
                                           v3_source("edge", "ops", "a-2", "p-2") +
                                           v3_source("mine", "ops", "a-3", "p-3"));
  // In turn: both keys missing, a different user, only the privacy key missing, no local source of
  // that id, and empty v3 blocks on a v2c source.
  config::Config remote = yaml_config("sources:\n" + v3_source("core", "ops", "", "") +
                                      v3_source("edge", "other-user", "", "") + v3_source("mine", "ops", "own", "") +
                                      v3_source("new", "ops", "", "") + v3_source("old", "ops", "", "", "v2c"));
  // The keys are written into remote itself; the result only lists the ids.
  SnmpKeyCarryOver r = carry_snmp_keys(local, remote);
  // One filled key is enough to be listed: "mine" brought its own auth key and took only p-3.
  EXPECT_EQ(r.carried, (Ids{"core", "mine"}));
  // "old" is in neither list, because its version is v2c and its empty v3 blocks do not count.
  EXPECT_EQ(r.keyless, (Ids{"edge", "new"}));
  EXPECT_EQ(v3_of(remote, "core").auth->key, "a-1");
  EXPECT_EQ(v3_of(remote, "core").privacy->key, "p-1");
  EXPECT_EQ(v3_of(remote, "mine").auth->key, "own");  // a key the record has is kept
  EXPECT_EQ(v3_of(remote, "mine").privacy->key, "p-3");
  EXPECT_TRUE(v3_of(remote, "edge").auth->key.empty());  // another user's keys are not its own

  LogCapture logs;
  // The second argument becomes the word before "config" in the warning.
  warn_keyless_snmp_sources(r, "remote");
  EXPECT_TRUE(logs.contains("SNMPv3 source 'edge' of the remote config has no key material"));
  EXPECT_TRUE(logs.contains("SNMPv3 source 'new' of the remote config has no key material"));
}

TEST(SnmpKeyCarryOverTest, ASourceWithoutAuthOrPrivacyIsNotKeyless) {
  // The local side is empty, so no key could be carried; the list stays empty because this source
  // has no block that lacks one.
  config::Config none = yaml_config("sources:\n  p:\n    type: snmp\n    credentials:\n      v3: {username: ops}\n");
  EXPECT_TRUE(carry_snmp_keys(config::Config{}, none).keyless.empty());
}

const std::string kRegistry = "registry:\n  api_url: http://127.0.0.1:9/api\n  api_key: key-1\n";
// Must stay the last piece before any further source lines, since a test appends s2 to it and
// relies on still being inside "sources:".
const std::string kSource = "sources:\n  s1: {type: rsyslog}\n";

TEST(UpdatePassTest, KeepsTheRegistrySectionAnUpdateDropped) {
  LogCapture logs;
  const config::Config current = yaml_config(kSource + kRegistry);
  types::RuntimeContext update;
  update.config = yaml_config(kSource + "sinks:\n  f: {type: file, path: /a}\n");
  auto prepared = prepare_registry_update(current, update);
  ASSERT_TRUE(prepared.ok()) << prepared.error().full();
  EXPECT_TRUE(logs.contains("New config update dropped registry, preserving existing registry"));
  ASSERT_TRUE(prepared->config.registry);
  EXPECT_EQ(prepared->config.registry->api_key, current.registry->api_key);
  // The components get the configuration with the section, not the update as it came.
  EXPECT_EQ(prepared->context->effective_config(), prepared->config);
  // The running configuration has no sinks, so the file sink makes its shipper kind an addition.
  EXPECT_EQ(prepared->plan.shippers.add, (std::set<config::ShipperType>{config::ShipperType::File}));
}

TEST(UpdatePassTest, RefusesAnInvalidConfigurationWhole) {
  const config::Config current = yaml_config(kSource);
  // Each case must fail through both ways in, so the registry and the local file are held to the
  // same rules here.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a transform naming nothing", kSource + "transforms:\n  t: {type: filter, inputs: [nowhere], condition: 'true'}\n"},
      {"a cycle", kSource + "transforms:\n  a: {type: filter, inputs: [b], condition: 'true'}\n"
                            "  b: {type: filter, inputs: [a], condition: 'true'}\n"},
      {"a reserved source key", "sources:\n  '*': {type: rsyslog}\n"},
  };
  for (const auto& [name, yaml] : cases) {
    SCOPED_TRACE(name);
    types::RuntimeContext update;
    update.base_config = yaml_config(yaml);
    auto prepared = prepare_registry_update(current, update);
    EXPECT_FALSE(prepared.ok());
    auto local = prepare_local_update(current, types::RuntimeContext{}, yaml_config(yaml));
    EXPECT_FALSE(local.ok());
  }
}

TEST(UpdatePassTest, CarriesSnmpKeysFromTheRunningThenTheLocalConfiguration) {
  LogCapture logs;
  // "core" is in both configurations with different keys, "fresh" only in the local one and
  // "stray" in neither, which tells the order of the two lookups apart.
  const config::Config current = yaml_config("sources:\n" + v3_source("core", "ops", "run-a", "run-p"));
  const config::Config local =
      yaml_config("sources:\n" + v3_source("core", "ops", "loc-a", "loc-p") + v3_source("fresh", "ops", "f-a", "f-p"));
  types::RuntimeContext update;
  update.base_config = yaml_config("sources:\n" + v3_source("core", "ops", "", "") + v3_source("fresh", "ops", "", "") +
                                   v3_source("stray", "ops", "", ""));
  auto prepared = prepare_registry_update(current, update, &local);
  ASSERT_TRUE(prepared.ok()) << prepared.error().full();
  // run-a and not loc-a: the running configuration is asked first, and the local one fills only
  // what is still empty.
  EXPECT_EQ(v3_of(prepared->config, "core").auth->key, "run-a");
  EXPECT_EQ(v3_of(prepared->config, "fresh").privacy->key, "f-p");
  EXPECT_EQ(v3_of(prepared->context->effective_config(), "fresh").auth->key, "f-a");
  // Only a source still without keys after both lookups is warned about, so "fresh" is not,
  // although the running configuration had nothing for it.
  EXPECT_TRUE(logs.contains("SNMPv3 source 'stray'"));
  EXPECT_FALSE(logs.contains("SNMPv3 source 'fresh'"));
}

TEST(UpdatePassTest, ALocalChangeKeepsTheDeviceRecord) {
  const config::Config current = yaml_config(kSource);
  types::RuntimeContext record;
  record.device_token = "tok";
  record.config = current;
  auto prepared = prepare_local_update(current, record, yaml_config(kSource + "  s2: {type: rsyslog}\n"));
  ASSERT_TRUE(prepared.ok()) << prepared.error().full();
  EXPECT_EQ(prepared->context->device_token, std::optional<std::string>("tok"));
  EXPECT_TRUE(prepared->context->effective_config().sources.find("s2"));
  // s2 is of the same kind as s1, so the plan updates the existing Rsyslog collector.
  EXPECT_EQ(prepared->plan.collectors.update, (std::set<collectors::CollectorType>{collectors::CollectorType::Rsyslog}));
}

TEST(UpdatePassTest, AReloadTakesWhatAStartTakes) {
  // An alert-mode rule with no alert sink starts from a local file; a reload
  // of that file is not refused for it.
  const config::Config current = yaml_config(kSource);
  // The rule's input s1 exists, so the missing alert sink is the only thing that could be objected
  // to.
  const std::string yaml = kSource +
                           "transforms:\n  r1:\n    type: ingestion_rule\n    inputs: [s1]\n"
                           "    conditions:\n      - field: raw\n        operator: contains\n        value: denied\n"
                           "    alert:\n      rule_id: deny\n";
  auto local = prepare_local_update(current, types::RuntimeContext{}, yaml_config(yaml));
  ASSERT_TRUE(local.ok()) << local.error().full();
  EXPECT_TRUE(local->config.transforms.find("r1"));
}

}  // namespace
}  // namespace qf::orchestrator
