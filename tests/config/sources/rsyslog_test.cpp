// Syslog settings: the `rsyslog_server` section and the rsyslog source entry.

#include "config/servers/rsyslog_server.hpp"
#include "config/sources/rsyslog_source.hpp"

#include "sources_testing.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qf::config {
namespace {

using testing::entry_of;
using testing::expect_entry_error;
using testing::expect_error;
using testing::expect_round_trip;
using testing::Form;
using testing::form_name;
using testing::kAllForms;
using testing::kJsonForms;
using testing::kTextForms;
using testing::kYamlOnly;
using testing::read_ok;

RsyslogServerConfig server(std::optional<std::string> udp, std::optional<std::string> tcp,
                           std::string source = "rsyslog") {
  return RsyslogServerConfig{std::move(udp), std::move(tcp), std::move(source)};
}

TEST(RsyslogServerRead, AddressesAbsentUnlessGiven) {
  struct Case {
    std::string doc;
    RsyslogServerConfig want;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      {"{}", server(std::nullopt, std::nullopt), kAllForms},
      {R"({"udp_addr": null, "tcp_addr": "0.0.0.0:601"})", server(std::nullopt, "0.0.0.0:601"), kAllForms},
      {R"({"udp_addr": "0.0.0.0:514", "tcp_addr": "10.0.0.1:601", "default_source": "net"})",
       server("0.0.0.0:514", "10.0.0.1:601", "net"), kAllForms},
      {R"({"UDP_ADDR": "x", "default_sourc": 5})", server(std::nullopt, std::nullopt), kAllForms},  // unknown keys
      {"udp_addr: ~\ntcp_addr:\n", server(std::nullopt, std::nullopt), kYamlOnly},
      {"", server(std::nullopt, std::nullopt), kYamlOnly},
      // The addresses have no default in the sequence form, the source has.
      {R"(["a:1", null])", server("a:1", std::nullopt), kJsonForms},
      {R"(["a:1", "b:2", "s"])", server("a:1", "b:2", "s"), kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) EXPECT_EQ(read_ok<RsyslogServerConfig>(f, c.doc), c.want) << form_name(f) << ": " << c.doc;
  }
  EXPECT_EQ(RsyslogServerConfig{}, server(std::nullopt, std::nullopt));
}

TEST(RsyslogServerRead, Errors) {
  const std::string seq = "struct RsyslogServerConfig with 3 elements";
  struct Case {
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      {"[]", "invalid length 0, expected " + seq, kJsonForms},
      {R"(["a:1"])", "invalid length 1, expected " + seq, kJsonForms},
      {R"(["a", "b", "c", "d"])", "invalid length 4, expected fewer elements in array", {Form::json_value}},
      {R"(["a", "b", "c", "d"])", "trailing characters", {Form::json_text}},
      {R"({"default_source": "a", "default_source": "b"})", "duplicate field `default_source`", kTextForms},
      {R"({"udp_addr": null, "udp_addr": "a:1"})", "duplicate field `udp_addr`", kTextForms},
      {R"({"udp_addr": 514})", "invalid type: integer `514`, expected a string", kJsonForms},
      {R"({"default_source": null})", "invalid type: null, expected a string", kJsonForms},
      {"- a:1\n", "invalid type: sequence, expected struct RsyslogServerConfig", kYamlOnly},
      {R"("0.0.0.0:514")", "expected struct RsyslogServerConfig", kAllForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<RsyslogServerConfig>(f, c.doc, c.message);
    }
  }
}

TEST(RsyslogServerWrite, EveryKeyInOrderAndTheStarterSection) {
  EXPECT_EQ(serde::to_json(RsyslogServerConfig{}), R"({"udp_addr":null,"tcp_addr":null,"default_source":"rsyslog"})");
  EXPECT_EQ(serde::to_yaml(RsyslogServerConfig{}), "udp_addr: null\ntcp_addr: null\ndefault_source: rsyslog\n");
  // The starter section listens where a read section without addresses does not.
  const RsyslogServerConfig d = RsyslogServerConfig::defaults();
  EXPECT_EQ(d, server("0.0.0.0:514", "0.0.0.0:514"));
  EXPECT_EQ(serde::to_json(d), R"({"udp_addr":"0.0.0.0:514","tcp_addr":"0.0.0.0:514","default_source":"rsyslog"})");
  for (const auto& v : {RsyslogServerConfig{}, d, server(std::nullopt, "x:1", "")}) expect_round_trip(v);
  EXPECT_EQ(serde::debug_text(server("0.0.0.0:514", std::nullopt)),
            R"(RsyslogServerConfig { udp_addr: Some("0.0.0.0:514"), tcp_addr: None, default_source: "rsyslog" })");
}

TEST(RsyslogServerSchema, AddressesWithoutDefault) {
  serde::SchemaGen g;
  const auto s = serde::schema_of<RsyslogServerConfig>(g);
  EXPECT_EQ(s.at("description"),
            "Rsyslog server configuration for receiving syslog messages\n"
            "Enables the MEVO agent to act as a syslog server for remote systems to send logs to");
  EXPECT_FALSE(s.contains("required"));
  const auto& p = s.at("properties").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : p) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"udp_addr", "tcp_addr", "default_source"}));
  for (const char* k : {"udp_addr", "tcp_addr"}) {
    EXPECT_FALSE(p.at(k).as_object().contains("default")) << k;
    EXPECT_EQ(boost::json::serialize(p.at(k).at("type")), R"(["string","null"])") << k;
  }
  EXPECT_EQ(p.at("default_source").at("default"), "rsyslog");
}

// ---- the source entry ----

RsyslogSourceConfig source(std::vector<std::string> includes, std::optional<std::string> index = std::nullopt,
                           std::optional<std::string> sourcetype = std::nullopt,
                           std::string identifier = "rsyslog") {
  return RsyslogSourceConfig{std::move(includes), std::move(index), std::move(sourcetype), std::move(identifier)};
}

TEST(RsyslogSourceRead, EntriesAndTheirDefaults) {
  struct Case {
    std::string entry;
    RsyslogSourceConfig want;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      {R"({"type": "rsyslog"})", source({}), kAllForms},
      {R"({"includes": ["10.0.0.1", "10.1.0.0/16"], "index": "net", "type": "rsyslog"})",
       source({"10.0.0.1", "10.1.0.0/16"}, "net"), kAllForms},
      {R"({"type": "rsyslog", "index": null, "sourcetype": "rfc5424", "identifier": "other"})",
       source({}, std::nullopt, "rfc5424", "other"), kAllForms},
      {R"({"type": "rsyslog", "Includes": ["10.0.0.1"]})", source({}), kAllForms},  // keys are case-sensitive
      {"{type: rsyslog, index: 2024}", source({}, "2024"), kYamlOnly},               // any scalar as text
      {R"(["rsyslog", ["10.0.0.1"], "idx"])", source({"10.0.0.1"}, "idx"), kJsonForms},
      {R"(["rsyslog", [], null, null, "x"])", source({}, std::nullopt, std::nullopt, "x"), kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      EXPECT_EQ(entry_of<RsyslogSourceConfig>(f, c.entry), c.want) << form_name(f) << ": " << c.entry;
    }
  }
  EXPECT_EQ(RsyslogSourceConfig::defaults(), source({}));
}

TEST(RsyslogSourceRead, Errors) {
  struct Case {
    std::string entry;
    std::string message;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      {R"({"type": "rsyslog", "includes": "10.0.0.1"})", "invalid type: string \"10.0.0.1\", expected a sequence",
       kAllForms},
      {R"({"type": "rsyslog", "includes": [1]})", "invalid type: integer `1`, expected a string", kJsonForms},
      {R"({"type": "rsyslog", "index": "a", "index": null})", "duplicate field `index`", kTextForms},
      {R"(["rsyslog", [], null, null, "x", 1])", "invalid length 5, expected 4 elements in sequence", kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.entry);
      expect_entry_error(f, c.entry, c.message);
    }
  }
}

TEST(RsyslogSourceWrite, TypeFirstIdentifierNeverWritten) {
  SourceConfig m;
  m.entries["s"] = source({"10.0.0.1"}, std::nullopt, "rfc3164", "other");
  EXPECT_EQ(serde::to_json(m), R"({"s":{"type":"rsyslog","includes":["10.0.0.1"],"index":null,"sourcetype":"rfc3164"}})");
  EXPECT_EQ(serde::to_yaml(m), "s:\n  type: rsyslog\n  includes:\n  - '10.0.0.1'\n  index: null\n  sourcetype: rfc3164\n");
  EXPECT_EQ(serde::to_value(m), boost::json::parse(serde::to_json(m)));
  // Read back, the record has the default identifier; the query hands out the key.
  SourceConfig back = read_ok<SourceConfig>(Form::json_text, serde::to_json(m));
  EXPECT_EQ(std::get<RsyslogSourceConfig>(*back.find("s")), source({"10.0.0.1"}, std::nullopt, "rfc3164"));
  ASSERT_EQ(back.rsyslog_sources().size(), 1u);
  EXPECT_EQ(back.rsyslog_sources()[0].identifier, "s");
  EXPECT_EQ(serde::debug_text(source({"10.0.0.1"})),
            R"(RsyslogSourceConfig { includes: ["10.0.0.1"], index: None, sourcetype: None, identifier: "rsyslog" })");
}

}  // namespace
}  // namespace qf::config
