// The `snmp_server` section shared by every SNMP source.

#include "config/servers/snmp_server.hpp"

#include "config/read_forms.hpp"

#include <gtest/gtest.h>

namespace qf::config {
namespace {

using testing::expect_error;
using testing::expect_round_trip;
using testing::Form;
using testing::form_name;
using testing::kAllForms;
using testing::kJsonForms;
using testing::kTextForms;
using testing::kYamlOnly;
using testing::read_ok;

// Puts a record of eight settings through reading, writing, debug text, limits and schema. The
// read tests run tables of documents through the input forms listed in each row and compare either
// the whole record or the error text. The write test fixes the exact text for known records and
// then reads them back. The limits test covers getters that raise small numbers while the stored
// fields keep what was read. The tests share no state, so their order does not matter.
TEST(SnmpServerRead, EveryKeyHasADefault) {
  struct Case {
    std::string doc;
    SnmpServerConfig want;
    std::vector<Form> forms;
  };
  SnmpServerConfig no_v3;
  no_v3.require_v3 = false;
  // Zeros are read as they stand. Raising them is left to the effective_ getters, so the reader
  // must not adjust them.
  SnmpServerConfig zero;
  zero.max_datagram_size = 0;
  zero.trap_channel_capacity = 0;
  zero.max_inflight_traps = 0;
  zero.max_poll_concurrency = 0;
  // A short array fills fields by position and the rest keep their defaults: two items set
  // trap_addr and max_datagram_size, and the other six stay untouched.
  SnmpServerConfig two;
  two.trap_addr = "10.0.0.5:162";
  two.max_datagram_size = 4096;
  // The four sizes take different values, 1 to 4, so two swapped positions would show as a
  // mismatch.
  SnmpServerConfig all{"127.0.0.1:1162", 1, 2, 3, 4, "traps", false, false};
  const std::vector<Case> cases = {
      {"{}", SnmpServerConfig{}, kAllForms},
      {"", SnmpServerConfig{}, kYamlOnly},
      {R"({"require_v3": false})", no_v3, kAllForms},
      {R"({"max_datagram_size": 0, "trap_channel_capacity": 0, "max_inflight_traps": 0, "max_poll_concurrency": 0})",
       zero, kAllForms},
      {R"({"trap_adr": "1.2.3.4:162"})", SnmpServerConfig{}, kAllForms},  // misspelt: skipped
      {"[]", SnmpServerConfig{}, kJsonForms},
      {R"(["10.0.0.5:162", 4096])", two, kJsonForms},
      {R"(["127.0.0.1:1162", 1, 2, 3, 4, "traps", false, false])", all, kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) EXPECT_EQ(read_ok<SnmpServerConfig>(f, c.doc), c.want) << form_name(f) << ": " << c.doc;
  }
  const SnmpServerConfig d;
  // The defaults are spelled out because the table compares with SnmpServerConfig{} and would pass
  // whatever values that held.
  EXPECT_EQ(d, (SnmpServerConfig{"0.0.0.0:162", 8192, 1024, 2048, 64, "snmp_default", true, true}));
  EXPECT_EQ(SnmpServerConfig::defaults(), d);
}

TEST(SnmpServerRead, Errors) {
  struct Case {
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  // One document may have two rows when the forms fail differently: nine items for eight fields
  // give a length error from a JSON value but "trailing characters" from JSON text.
  const std::vector<Case> cases = {
      {R"({"max_datagram_size": -1})", "invalid value: integer `-1`, expected usize", kAllForms},
      {R"({"max_poll_concurrency": 1.5})", "invalid type: floating point `1.5`, expected usize", kAllForms},
      {R"({"trap_channel_capacity": "10"})", "invalid type: string \"10\", expected usize", kAllForms},
      {R"({"require_v3": "no"})", "invalid type: string \"no\", expected a boolean", kAllForms},
      {"warn_insecure_versions: yes\n", "invalid type: string \"yes\", expected a boolean", kYamlOnly},
      {R"({"trap_addr": 162})", "invalid type: integer `162`, expected a string", kJsonForms},
      {R"({"require_v3": true, "require_v3": false})", "duplicate field `require_v3`", kTextForms},
      {R"(["a", 1, 2, 3, 4, "s", true, true, 9])", "invalid length 9, expected fewer elements in array",
       {Form::json_value}},
      {R"(["a", 1, 2, 3, 4, "s", true, true, 9])", "trailing characters", {Form::json_text}},
      {"- 0.0.0.0:162\n", "invalid type: sequence, expected struct SnmpServerConfig", kYamlOnly},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      // Adds the form and document to a failure reported from inside expect_error, where the loop
      // variables are not visible.
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<SnmpServerConfig>(f, c.doc, c.message);
    }
  }
}

TEST(SnmpServerWrite, EightKeysInOrder) {
  EXPECT_EQ(serde::to_json(SnmpServerConfig{}),
            R"({"trap_addr":"0.0.0.0:162","max_datagram_size":8192,"trap_channel_capacity":1024,)"
            R"("max_inflight_traps":2048,"max_poll_concurrency":64,"default_source":"snmp_default",)"
            R"("require_v3":true,"warn_insecure_versions":true})");
  SnmpServerConfig v;
  // A false and a zero must still be written. If they were dropped as empty, reading back would
  // give the defaults true and 8192.
  v.require_v3 = false;
  v.max_datagram_size = 0;
  EXPECT_EQ(serde::to_yaml(v),
            "trap_addr: '0.0.0.0:162'\nmax_datagram_size: 0\ntrap_channel_capacity: 1024\nmax_inflight_traps: 2048\n"
            "max_poll_concurrency: 64\ndefault_source: snmp_default\nrequire_v3: false\nwarn_insecure_versions: true\n");
  for (const auto& c : {SnmpServerConfig{}, v}) expect_round_trip(c);
  EXPECT_EQ(serde::debug_text(SnmpServerConfig{}),
            R"(SnmpServerConfig { trap_addr: "0.0.0.0:162", max_datagram_size: 8192, trap_channel_capacity: 1024, )"
            R"(max_inflight_traps: 2048, max_poll_concurrency: 64, default_source: "snmp_default", require_v3: true, )"
            R"(warn_insecure_versions: true })");
}

TEST(SnmpServerLimits, ZeroNeverReachesAChannelOrSemaphore) {
  struct Case {
    uint64_t configured;
    uint64_t capacity;
    uint64_t concurrency;
    uint64_t datagram;
  };
  // Configured 0 becomes 1 for the channel and the concurrency and 2048 for the datagram; 512 is
  // raised only for the datagram; 8192 passes through all three.
  const std::vector<Case> cases = {
      {0, 1, 1, 2048},
      {1, 1, 1, 2048},
      {512, 512, 512, 2048},  // the receive buffer is never below 2048 bytes
      {8192, 8192, 8192, 8192},
  };
  for (const auto& c : cases) {
    SnmpServerConfig s;
    // One number goes into three fields, so each row shows the three lower limits side by side.
    s.trap_channel_capacity = s.max_poll_concurrency = s.max_datagram_size = c.configured;
    EXPECT_EQ(s.effective_trap_channel_capacity(), c.capacity) << c.configured;
    EXPECT_EQ(s.effective_max_poll_concurrency(), c.concurrency) << c.configured;
    EXPECT_EQ(s.effective_max_datagram_size(), c.datagram) << c.configured;
    EXPECT_EQ(s.trap_channel_capacity, c.configured);  // kept as read
  }
}

TEST(SnmpServerSchema, SizesAreUintNothingRequired) {
  serde::SchemaGen g;
  const auto s = serde::schema_of<SnmpServerConfig>(g);
  // Every key has a default, so the list must be absent altogether, not merely empty.
  EXPECT_FALSE(s.contains("required"));
  const auto& p = s.at("properties").as_object();
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so the comparison below also checks that
  // properties follow the order of the written keys.
  for (const auto& kv : p) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"trap_addr", "max_datagram_size", "trap_channel_capacity",
                                            "max_inflight_traps", "max_poll_concurrency", "default_source",
                                            "require_v3", "warn_insecure_versions"}));
  for (const char* k : {"max_datagram_size", "trap_channel_capacity", "max_inflight_traps", "max_poll_concurrency"}) {
    EXPECT_EQ(p.at(k).at("format"), "uint") << k;
  }
  EXPECT_EQ(p.at("trap_addr").at("default"), "0.0.0.0:162");
  EXPECT_EQ(p.at("max_inflight_traps").at("default").as_int64(), 2048);
  EXPECT_EQ(p.at("default_source").at("default"), "snmp_default");
  EXPECT_EQ(p.at("warn_insecure_versions").at("default"), true);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the rest of the description may change freely.
  EXPECT_EQ(std::string(s.at("description").as_string()).rfind(
                "Global SNMP server configuration shared by polling and trap listeners.\n\n", 0),
            0u);
}

}  // namespace
}  // namespace qf::config
