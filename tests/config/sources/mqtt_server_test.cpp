// The `mqtt_server` section: router limits, the listener with its TLS and
// connection settings, the console and the accepted logins.

#include "config/servers/mqtt_server.hpp"

#include "config/read_forms.hpp"
#include "config/serde/family.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qf::config {
namespace {

using testing::expect_error;
using testing::expect_round_trip;
using testing::Form;
using testing::keys_of;
using testing::form_name;
using testing::kAllForms;
using testing::kJsonForms;
using testing::kTextForms;
using testing::kYamlOnly;
using testing::read_ok;

ServerConfig listener_with(ConnectionSettings c) {
  ServerConfig s;
  s.connections = c;
  return s;
}

MqttServerConfig section_with(ServerConfig s) {
  MqttServerConfig m;
  m.server = std::move(s);
  return m;
}

TEST(MqttServerRead, DefaultsAndTheTwoDynamicFilterDefaults) {
  const MqttServerConfig d;
  EXPECT_EQ(d.router.max_connections, 10000u);
  EXPECT_EQ(d.router.max_outgoing_packet_count, 200u);
  EXPECT_EQ(d.router.max_segment_size, 104857600u);
  EXPECT_EQ(d.router.max_segment_count, 10u);
  EXPECT_EQ(d.router.max_outgoing_bytes, 8388608u);
  EXPECT_EQ(d.router.shared_subscriptions_strategy, "random");
  EXPECT_TRUE(d.router.initialized_filters.empty() && d.router.custom_segments.empty());
  EXPECT_EQ(d.server.name, "v4-1");
  EXPECT_EQ(d.server.listen, "0.0.0.0:1883");
  EXPECT_EQ(d.server.next_connection_delay_ms, 1u);
  EXPECT_FALSE(d.server.tls || d.console);
  EXPECT_EQ(d.server.connections, (ConnectionSettings{60000, 104857600, 100, true}));
  EXPECT_TRUE(d.auth.empty());
  EXPECT_EQ(MqttServerConfig::defaults(), d);
  EXPECT_EQ(ServerConfig::defaults(), d.server);
  EXPECT_EQ(RouterConfig::defaults(), d.router);
  EXPECT_FALSE(ConnectionSettings{}.dynamic_filters);  // inside a given `connections` mapping

  struct Case {
    std::string doc;
    MqttServerConfig want;
    std::vector<Form> forms;
  };
  MqttServerConfig tls;
  tls.server.tls = MqttServerTlsConfig{std::nullopt, "/c.pem", "/k.pem"};
  MqttServerConfig router;
  router.router.max_connections = 5;
  router.router.shared_subscriptions_strategy = "first-come";  // free text
  router.router.max_segment_count = 4294967296ull;            // wider than a custom segment's
  router.router.custom_segments = {{"sensors/#", 209715200, 20}};
  router.router.initialized_filters = {"alerts/#"};
  MqttServerConfig queue_bytes;
  queue_bytes.router.max_outgoing_bytes = 1048576;
  MqttServerConfig logins;
  logins.auth = {MqttAuth::None{}, MqttAuth::Basic{"u", "p"}};
  logins.console = ConsoleConfig{"127.0.0.1:8080"};
  const std::vector<Case> cases = {
      {"{}", d, kAllForms},
      {"", d, kYamlOnly},
      {R"({"server": {"connections": {}}})", section_with(listener_with({60000, 104857600, 100, false})), kAllForms},
      {"server:\n  connections:\n", section_with(listener_with({60000, 104857600, 100, false})), kYamlOnly},
      {R"({"server": {"connections": {"connection_timeout_ms": 65535, "max_inflight_count": 0}}})",
       section_with(listener_with({65535, 104857600, 0, false})), kAllForms},
      {R"({"server": {}})", d, kAllForms},
      {R"({"server": {"tls": {"cert_path": "/c.pem", "key_path": "/k.pem"}}})", tls, kAllForms},
      {R"({"server": {"tls": {"capath": null, "certpath": "/c.pem", "keypath": "/k.pem"}}})", tls, kAllForms},
      {R"({"router": {"max_connections": 5, "shared_subscriptions_strategy": "first-come",
          "max_segment_count": 4294967296, "initialized_filters": ["alerts/#"],
          "custom_segments": [{"filter": "sensors/#", "max_segment_size": 209715200, "max_segment_count": 20}]}})",
       router, kAllForms},
      {R"({"router": {"max_outgoing_bytes": 1048576}})", queue_bytes, kAllForms},
      {R"({"auth": [{"type": "none"}, {"type": "basic", "username": "u", "password": "p"}],
          "console": {"listen": "127.0.0.1:8080"}})",
       logins, kAllForms},
      {R"({"console": null, "Router": 5})", d, kAllForms},
      {"console: ~\n", d, kYamlOnly},
      // Sequence forms: any prefix for the records whose keys all have defaults.
      {"[]", d, kJsonForms},
      {R"([{}, {"connections": [1000]}])", section_with(listener_with({1000, 104857600, 100, false})), kJsonForms},
      {R"([[5, 200, 104857600, 4294967296, "first-come", ["alerts/#"], [["sensors/#", 209715200, 20]]]])", router,
       kJsonForms},
      // The queue's byte bound comes last, after the keys it was added to.
      {R"([[10000, 200, 104857600, 10, "random", [], [], 1048576]])", queue_bytes, kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) EXPECT_EQ(read_ok<MqttServerConfig>(f, c.doc), c.want) << form_name(f) << ": " << c.doc;
  }
  for (Form f : kJsonForms) {
    RouterConfig five;
    five.max_connections = 5;
    EXPECT_EQ(read_ok<RouterConfig>(f, "[5]"), five) << form_name(f);
    EXPECT_EQ(read_ok<ConnectionSettings>(f, "[]"), ConnectionSettings{}) << form_name(f);
    EXPECT_EQ(read_ok<MqttServerTlsConfig>(f, R"([null, "/c", "/k"])"),
              (MqttServerTlsConfig{std::nullopt, "/c", "/k"}))
        << form_name(f);
  }
}

TEST(MqttServerRead, Errors) {
  const std::string tls_seq = "struct MqttServerTlsConfig with 3 elements";
  struct Case {
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      // A key and its alias are one field, reported under the key.
      {R"({"server": {"tls": {"capath": "/a", "ca_cert_path": "/b", "certpath": "c", "keypath": "k"}}})",
       "duplicate field `capath`", kTextForms},
      {R"({"server": {"tls": {"cert_path": "c", "certpath": "c", "keypath": "k"}}})", "duplicate field `certpath`",
       kTextForms},
      {R"({"server": {"tls": {"key_path": "k", "key_path": "k", "certpath": "c"}}})", "duplicate field `keypath`",
       kTextForms},
      {R"({"server": {"tls": {}}})", "missing field `certpath`", kAllForms},
      {R"({"server": {"tls": {"cert_path": "c"}}})", "missing field `keypath`", kAllForms},
      {R"({"server": {"tls": {"capath": null, "certpath": null, "keypath": "k"}}})",
       "invalid type: null, expected a string", kJsonForms},
      {R"({"console": {}})", "missing field `listen`", kAllForms},
      {R"({"router": {"custom_segments": [{"filter": "sensors/#", "max_segment_size": 209715200}]}})",
       "missing field `max_segment_count`", kAllForms},
      {R"({"router": {"custom_segments": [{"max_segment_count": 1}]}})", "missing field `filter`", kAllForms},
      {R"({"router": {"custom_segments": [{"filter": "f", "max_segment_size": 1, "max_segment_count": 4294967296}]}})",
       "invalid value: integer `4294967296`, expected u32", kAllForms},
      {R"({"router": {"custom_segments": [["f", 1]]}})",
       "invalid length 2, expected struct CustomSegmentConfig with 3 elements", kJsonForms},
      {R"({"console": []})", "invalid length 0, expected struct ConsoleConfig with 1 element", kJsonForms},
      {R"({"server": {"connections": {"connection_timeout_ms": 65536}}})",
       "invalid value: integer `65536`, expected u16", kAllForms},
      {R"({"server": {"connections": {"connection_timeout_ms": -1}}})", "invalid value: integer `-1`, expected u16",
       kAllForms},
      {R"({"router": {"max_connections": -1}})", "invalid value: integer `-1`, expected usize", kAllForms},
      {R"({"router": {"max_outgoing_packet_count": -1}})", "invalid value: integer `-1`, expected u64", kAllForms},
      {R"({"router": null})", "invalid type: null, expected struct RouterConfig", kJsonForms},
      {R"({"server": null})", "invalid type: null, expected struct ServerConfig", kJsonForms},
      {R"({"server": {"tls": 1}})", "invalid type: integer `1`, expected struct MqttServerTlsConfig", kAllForms},
      {R"({"server": {"connections": "x"}})", "invalid type: string \"x\", expected struct ConnectionSettings",
       kAllForms},
      {R"({"router": {"custom_segments": [5]}})", "invalid type: integer `5`, expected struct CustomSegmentConfig",
       kAllForms},
      {R"({"console": "127.0.0.1:8080"})", "expected struct ConsoleConfig", kAllForms},
      {R"({"auth": [{"type": "basic", "username": "u"}]})", "missing field `password`", kAllForms},
      {R"({"auth": {"type": "none"}})", "invalid type: map, expected a sequence", kAllForms},
      {R"({"auth": null})", "invalid type: null, expected a sequence", kJsonForms},
      {R"({"server": {"name": "a", "name": "b"}})", "duplicate field `name`", kTextForms},
      {"- {}\n", "invalid type: sequence, expected struct MqttServerConfig", kYamlOnly},
      {"5", "invalid type: integer `5`, expected struct MqttServerConfig", kAllForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<MqttServerConfig>(f, c.doc, c.message);
    }
  }
  // The TLS sequence reports the first missing required key by its place.
  const std::vector<std::pair<std::string, std::string>> tls_cases = {
      {"[]", "invalid length 1, expected " + tls_seq},
      {R"([null])", "invalid length 1, expected " + tls_seq},
      {R"(["/ca", "/c"])", "invalid length 2, expected " + tls_seq},
  };
  for (const auto& [doc, message] : tls_cases) {
    for (Form f : kJsonForms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + doc);
      expect_error<MqttServerTlsConfig>(f, doc, message);
    }
  }
}

TEST(MqttServerWrite, EveryKeyTlsUnderItsKeys) {
  const boost::json::value v = serde::to_value(MqttServerConfig{});
  EXPECT_EQ(boost::json::serialize(v),
            R"({"router":{"max_connections":10000,"max_outgoing_packet_count":200,"max_segment_size":104857600,)"
            R"("max_segment_count":10,"shared_subscriptions_strategy":"random","initialized_filters":[],)"
            R"("custom_segments":[],"max_outgoing_bytes":8388608},"server":{"name":"v4-1","listen":"0.0.0.0:1883",)"
            R"("next_connection_delay_ms":1,)"
            R"("tls":null,"connections":{"connection_timeout_ms":60000,"max_payload_size":104857600,)"
            R"("max_inflight_count":100,"dynamic_filters":true}},"console":null,"auth":[]})");
  MqttServerConfig m;
  m.server.tls = MqttServerTlsConfig{std::nullopt, "/c.pem", "/k.pem"};
  m.server.listen = "not an address";  // kept as read
  m.router.custom_segments = {{"", 0, 4294967295u}};
  m.router.shared_subscriptions_strategy = "sticky";
  m.console = ConsoleConfig{"127.0.0.1:8080"};
  m.auth = {MqttAuth::Basic{"broker-user", "pass word"}, MqttAuth::None{}};
  const std::string json = serde::to_json(m);
  EXPECT_NE(json.find(R"("tls":{"capath":null,"certpath":"/c.pem","keypath":"/k.pem"})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("auth":[{"type":"basic","username":"broker-user","password":"pass word"},{"type":"none"}])"),
            std::string::npos)
      << json;
  EXPECT_EQ(serde::to_value(m), boost::json::parse(json));
  for (const auto& x : {MqttServerConfig{}, m, section_with(listener_with({0, 0, 0, false}))}) expect_round_trip(x);
}

TEST(MqttServerDebug, TlsShownUnderFieldNamesPasswordsMasked) {
  EXPECT_EQ(serde::debug_text(MqttServerTlsConfig{"/ca", "/c", "/k"}),
            R"(MqttServerTlsConfig { ca_cert_path: Some("/ca"), cert_path: "/c", key_path: "/k" })");
  MqttServerConfig m;
  m.auth = {MqttAuth::Basic{"broker-user", "hunter2"}};
  const std::string d = serde::debug_text(m);
  EXPECT_EQ(d.find("hunter2"), std::string::npos) << d;
  EXPECT_NE(d.find("broker-user"), std::string::npos) << d;
  EXPECT_EQ(d.rfind("MqttServerConfig { router: RouterConfig { max_connections: 10000, ", 0), 0u) << d;
  EXPECT_NE(d.find("server: ServerConfig { name: \"v4-1\", listen: \"0.0.0.0:1883\", next_connection_delay_ms: 1, "
                   "tls: None, connections: ConnectionSettings { connection_timeout_ms: 60000, "
                   "max_payload_size: 104857600, max_inflight_count: 100, dynamic_filters: true } }, console: None"),
            std::string::npos)
      << d;
  EXPECT_EQ(serde::debug_text(ConsoleConfig{"a:1"}), R"(ConsoleConfig { listen: "a:1" })");
}

TEST(MqttServerSchema, RequiredKeysAndWholeRecordDefaults) {
  serde::SchemaGen g;
  const auto s = serde::schema_of<MqttServerConfig>(g);
  EXPECT_FALSE(s.contains("required"));
  EXPECT_EQ(s.at("description"),
            "Configuration for the embedded MQTT broker (MQTT 3.1.1)\n"
            "Enables the MEVO agent to act as an MQTT broker for other clients to connect to");
  const auto& p = s.at("properties").as_object();
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"router", "server", "console", "auth"}));
  EXPECT_EQ(p.at("router").at("default"), serde::to_value(RouterConfig{}));
  EXPECT_EQ(p.at("server").at("default").at("connections").at("dynamic_filters"), true);
  EXPECT_TRUE(p.at("console").at("default").is_null());
  EXPECT_EQ(boost::json::serialize(p.at("auth").at("default")), "[]");

  const auto& defs = g.definitions();
  struct Case {
    std::string name;
    std::string required;  // JSON, or empty for none
  };
  const std::vector<Case> cases = {{"RouterConfig", ""},
                                   {"ServerConfig", ""},
                                   {"ConnectionSettings", ""},
                                   {"CustomSegmentConfig", R"(["filter","max_segment_size","max_segment_count"])"},
                                   {"MqttServerTlsConfig", R"(["certpath","keypath"])"},
                                   {"ConsoleConfig", R"(["listen"])"},
                                   {"MqttAuth", ""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(defs.contains(c.name)) << c.name;
    const auto& def = defs.at(c.name).as_object();
    if (c.required.empty()) EXPECT_FALSE(def.contains("required")) << c.name;
    else EXPECT_EQ(boost::json::serialize(def.at("required")), c.required) << c.name;
  }
  for (const char* bare : {"ConnectionSettings", "ConsoleConfig", "CustomSegmentConfig", "MqttServerTlsConfig"})
    EXPECT_FALSE(defs.at(bare).as_object().contains("description")) << bare;
  EXPECT_EQ(defs.at("ConnectionSettings").at("properties").at("dynamic_filters").at("default"), false);
  EXPECT_EQ(defs.at("ConnectionSettings").at("properties").at("connection_timeout_ms").at("format"), "uint16");
  const auto& tls = defs.at("MqttServerTlsConfig").at("properties").as_object();
  EXPECT_EQ(keys_of(tls), (std::vector<std::string>{"capath", "certpath", "keypath"}));
  EXPECT_TRUE(tls.at("capath").at("default").is_null());
  EXPECT_FALSE(tls.at("certpath").as_object().contains("default"));
  EXPECT_EQ(tls.at("certpath").at("description"),
            "Server certificate (PEM)\n\nYAML compatibility:\n- supports `certpath` (legacy/current docs)\n"
            "- also accepts `cert_path`");
  const auto& seg = defs.at("CustomSegmentConfig").at("properties");
  EXPECT_EQ(seg.at("max_segment_size").at("format"), "uint64");
  EXPECT_EQ(seg.at("max_segment_count").at("format"), "uint32");
  EXPECT_EQ(seg.at("filter").at("description"), "Topic filter (e.g., \"/office/+/devices/status\")");
  const auto& router = defs.at("RouterConfig").at("properties");
  EXPECT_EQ(router.at("max_segment_count").at("format"), "uint");
  EXPECT_EQ(router.at("max_outgoing_packet_count").at("format"), "uint64");
  EXPECT_EQ(router.at("max_outgoing_bytes").at("format"), "uint");
  EXPECT_EQ(router.at("max_outgoing_bytes").at("default"), 8388608);
  EXPECT_EQ(router.at("shared_subscriptions_strategy").at("description"),
            "Strategy for shared subscriptions: sticky | roundrobin | random\n\n"
            "Controls how messages are distributed among clients in shared subscription groups\n\n"
            "Example: \"random\" (default), \"roundrobin\" (even distribution), \"sticky\" (session affinity)");
}

TEST(MqttServerLimits, ZeroNeverReachesAQueueOrTimer) {
  RouterConfig r;
  r.max_connections = r.max_outgoing_packet_count = r.max_segment_size = r.max_segment_count = 0;
  EXPECT_EQ(r.effective_max_connections(), 1u);
  EXPECT_EQ(r.effective_max_outgoing_packet_count(), 1u);
  EXPECT_EQ(r.effective_max_segment_size(), 1u);
  EXPECT_EQ(r.effective_max_segment_count(), 1u);
  EXPECT_EQ(r.max_connections, 0u);  // kept as read
  const RouterConfig d;
  EXPECT_EQ(d.effective_max_connections(), 10000u);
  EXPECT_EQ(d.effective_max_segment_size(), 104857600u);
  ConnectionSettings c{0, 0, 0, false};
  EXPECT_EQ(c.effective_connection_timeout_ms(), 1u);
  EXPECT_EQ(c.effective_max_inflight_count(), 1u);
  c = {65535, 1, 7, true};
  EXPECT_EQ(c.effective_connection_timeout_ms(), 65535u);
  EXPECT_EQ(c.effective_max_inflight_count(), 7u);
}

}  // namespace
}  // namespace qf::config
