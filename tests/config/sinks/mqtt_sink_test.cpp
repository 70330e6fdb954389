// MQTT connection settings (credentials and TLS material) and the MQTT sink
// record: reading, written form, masks and schema.

#include "config/sinks/mqtt_sink.hpp"

#include "config/serde/family.hpp"
#include "config/serde/record.hpp"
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
using testing::str;
using testing::written;
using testing::written_keys;

TEST(MqttAuthRead, KindsWrittenFormsAndErrors) {
  struct Case {
    std::string doc;
    MqttAuth want;
    std::string written;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      {R"({"type": "none"})", MqttAuth::None{}, R"({"type":"none"})", kAllForms},
      {R"({"type": "none", "username": "u"})", MqttAuth::None{}, R"({"type":"none"})", kAllForms},
      {R"({"username": "u", "password": "", "type": "basic", "x": 1})", MqttAuth::Basic{"u", ""},
       R"({"type":"basic","username":"u","password":""})", kAllForms},
      {R"(["basic", "u", "p"])", MqttAuth::Basic{"u", "p"}, R"({"type":"basic","username":"u","password":"p"})",
       kJsonForms},
      {R"(["none"])", MqttAuth::None{}, R"({"type":"none"})", kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      const auto got = read_ok<MqttAuth>(f, c.doc);
      EXPECT_TRUE(got == c.want) << form_name(f) << ": " << c.doc << "\n  got: " << serde::debug_text(got);
      EXPECT_EQ(written(got), c.written) << form_name(f);
      expect_round_trip(got);
    }
  }
  EXPECT_TRUE(MqttAuth{} == MqttAuth::defaults());
  EXPECT_TRUE(std::holds_alternative<MqttAuth::None>(MqttAuth::defaults()));

  struct Bad {
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  const std::vector<Bad> bad = {
      {R"({"type": "basic", "username": "u"})", "missing field `password`", kAllForms},
      {R"({"type": "basic", "password": "p"})", "missing field `username`", kAllForms},
      {R"({"type": "basic"})", "missing field `username`", kAllForms},
      {R"({"username": "u", "password": "p"})", "missing field `type`", kAllForms},
      {R"({"type": "Basic"})", "unknown variant `Basic`, expected `none` or `basic`", kAllForms},
      {R"({"type": "basic", "username": "u", "username": "v", "password": "p"})", "duplicate field `username`",
       kTextForms},
      {R"("none")", "invalid type: string \"none\", expected internally tagged enum MqttAuth", kAllForms},
      {R"(["basic", "u"])", "invalid length 1, expected struct variant MqttAuth::Basic with 2 elements", kJsonForms},
      // YAML takes a plain number as text.
      {R"({"type": "basic", "username": 5, "password": "p"})", "invalid type: integer `5`, expected a string",
       kJsonForms},
  };
  for (const auto& c : bad) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<MqttAuth>(f, c.doc, c.message);
    }
  }
}

TEST(MqttAuthDebug, PasswordNeverShown) {
  EXPECT_EQ(serde::debug_text(MqttAuth{}), "None");
  for (const std::string& pw : {std::string("s3cret-pass"), std::string(""), std::string("x")}) {
    const std::string text = serde::debug_text(MqttAuth{MqttAuth::Basic{"alice", pw}});
    EXPECT_EQ(text, "Basic { username: \"alice\", password: \"***\" }");
  }
}

TEST(MqttTlsRead, KeysAliasesAndWrittenForm) {
  struct Case {
    std::string doc;
    MqttTlsConfig want;
    std::string written;
    std::vector<Form> forms;
  };
  const std::string none = R"({"capath":null,"certpath":null,"keypath":null,"insecure":false})";
  const std::vector<Case> cases = {
      {"{}", MqttTlsConfig{}, none, kAllForms},
      {R"({"ca_cert_path": "/etc/ssl/mqtt/ca.crt"})", MqttTlsConfig{"/etc/ssl/mqtt/ca.crt", {}, {}, false},
       R"({"capath":"/etc/ssl/mqtt/ca.crt","certpath":null,"keypath":null,"insecure":false})", kAllForms},
      {R"({"keypath": "k", "client_cert_path": "c", "capath": null})", MqttTlsConfig{{}, "c", "k", false},
       R"({"capath":null,"certpath":"c","keypath":"k","insecure":false})", kAllForms},
      {R"({"insecure": true, "verify": false})", MqttTlsConfig{{}, {}, {}, true},
       R"({"capath":null,"certpath":null,"keypath":null,"insecure":true})", kAllForms},
      {R"(["a", "b"])", MqttTlsConfig{"a", "b", {}, false},
       R"({"capath":"a","certpath":"b","keypath":null,"insecure":false})", kJsonForms},
      {"[]", MqttTlsConfig{}, none, kJsonForms},
      {"capath:\n", MqttTlsConfig{}, none, kYamlOnly},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      const auto got = read_ok<MqttTlsConfig>(f, c.doc);
      EXPECT_TRUE(got == c.want) << form_name(f) << ": " << c.doc << "\n  got: " << serde::debug_text(got);
      EXPECT_EQ(written(got), c.written) << form_name(f);
    }
  }
  expect_round_trip(MqttTlsConfig{"a", "b", "c", true});

  struct Bad {
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  const std::vector<Bad> bad = {
      {R"({"capath": "a", "ca_cert_path": "b"})", "duplicate field `capath`", kTextForms},
      {R"({"client_key_path": "a", "keypath": "b"})", "duplicate field `keypath`", kTextForms},
      {R"({"insecure": false, "insecure": true})", "duplicate field `insecure`", kTextForms},
      {R"(["a", "b", "c", false, 1])", "invalid length 5, expected fewer elements in array", {Form::json_value}},
      {R"("x")", "invalid type: string \"x\", expected struct MqttTlsConfig", kAllForms},
      {R"({"capath": 1})", "invalid type: integer `1`, expected path string", kJsonForms},
      {"- a\n", "invalid type: sequence, expected struct MqttTlsConfig", kYamlOnly},
  };
  for (const auto& c : bad) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<MqttTlsConfig>(f, c.doc, c.message);
    }
  }
  EXPECT_EQ(serde::debug_text(MqttTlsConfig{"a", {}, {}, true}),
            "MqttTlsConfig { ca_cert_path: Some(\"a\"), client_cert_path: None, client_key_path: None, "
            "insecure: true }");
}

MqttSinkConfig sink(std::string url, MqttAuth auth = {}) {
  MqttSinkConfig s;
  s.url = std::move(url);
  s.auth = std::move(auth);
  return s;
}

TEST(MqttSinkRead, DefaultsAliasesAndDroppedKeys) {
  struct Case {
    std::string doc;
    MqttSinkConfig want;
  };
  const std::string base = R"("url": "mqtt://b:1883", "auth": {"type": "none"})";
  MqttSinkConfig plain = sink("mqtt://b:1883");
  MqttSinkConfig included = plain;
  included.inputs = std::vector<std::string>{"a"};
  MqttSinkConfig no_inputs = plain;
  no_inputs.inputs.reset();
  MqttSinkConfig batched = plain;
  batched.rate_limit.batch_size = 100;
  MqttSinkConfig named = plain;
  named.identifier = "mine";
  MqttSinkConfig secured = sink("mqtts://b:8883", MqttAuth::Basic{"u", "p"});
  secured.tls = MqttTlsConfig{"/ca", {}, {}, false};
  secured.proxy = ProxyConnectionConfig{true, "https://p:8443", std::nullopt};
  const std::vector<Case> cases = {
      {"{" + base + "}", plain},
      {"{" + base + R"(, "tls": null, "proxy": null, "qos": 1, "endpoint": "mqtt://other"})", plain},
      {"{" + base + R"(, "includes": ["a"]})", included},
      {"{" + base + R"(, "inputs": null})", no_inputs},
      {"{" + base + R"(, "batch_size": 100})", batched},
      {"{" + base + R"(, "identifier": "mine"})", named},
      {R"({"tls": {"capath": "/ca"}, "auth": {"type": "basic", "username": "u", "password": "p"}, "proxy": {"https": "https://p:8443"}, "url": "mqtts://b:8883"})",
       secured},
  };
  for (const auto& c : cases) {
    for (Form f : kAllForms) {
      const auto got = read_ok<MqttSinkConfig>(f, c.doc);
      EXPECT_TRUE(got == c.want) << form_name(f) << ": " << c.doc << "\n  got: " << serde::debug_text(got);
    }
  }
  EXPECT_EQ(plain.identifier, "mqtt");
  EXPECT_EQ(plain.rate_limit, (RateLimitConfig{500, 1000, 10485760}));
  EXPECT_FALSE(plain.tls.has_value());
  EXPECT_FALSE(plain.proxy.has_value());
  expect_round_trip(secured);
  expect_round_trip(no_inputs);
}

TEST(MqttSinkRead, RequiredKeysInDeclaredOrder) {
  struct Case {
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `url`", kAllForms},
      {R"({"endpoint": "mqtt://b", "auth": {"type": "none"}})", "missing field `url`", kAllForms},
      {R"({"url": "mqtt://b"})", "missing field `auth`", kAllForms},
      {R"({"url": "mqtt://b", "batch_size": "x"})", "missing field `auth`", kAllForms},
      {R"({"url": "mqtt://b", "auth": null})", "invalid type: null, expected internally tagged enum MqttAuth",
       kJsonForms},
      {R"({"url": "a", "auth": {"type": "none"}, "inputs": ["a"], "includes": ["b"]})", "duplicate field `inputs`",
       kTextForms},
      {R"({"url": "a", "auth": {"type": "none"}, "tls": {"capath": "a", "ca_cert_path": "b"}})",
       "duplicate field `capath`", kTextForms},
      {R"(["mqtt://b", {"type": "none"}])", "invalid type: sequence, expected struct MqttSinkConfig", kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<MqttSinkConfig>(f, c.doc, c.message);
    }
  }
}

TEST(MqttSinkWrite, KeysInOrderWithAbsentValuesAsNull) {
  MqttSinkConfig s = sink("mqtt://b:1883?client_id=a");
  s.identifier = "hidden";
  EXPECT_EQ(written_keys(s), (std::vector<std::string>{"url", "inputs", "auth", "proxy", "tls", "batch_size",
                                                       "batch_interval", "batch_max_bytes"}));
  EXPECT_EQ(written(s),
            R"({"url":"mqtt://b:1883?client_id=a","inputs":["*"],"auth":{"type":"none"},"proxy":null,"tls":null,)"
            R"("batch_size":500,"batch_interval":1000,"batch_max_bytes":10485760})");
  // The default record is the starter one: a local broker without credentials.
  EXPECT_TRUE(MqttSinkConfig::defaults() == sink("mqtt://localhost:1883?client_id=mevo-agent"));
  expect_round_trip(MqttSinkConfig::defaults());
}

TEST(MqttSinkDebug, CredentialsMaskedEverywhere) {
  MqttSinkConfig s = sink("mqtts://bob:urlpass@b:8883", MqttAuth::Basic{"alice", "authpass"});
  s.proxy = ProxyConnectionConfig{true, "https://p:proxypass@proxy:8443", std::nullopt};
  const std::string text = serde::debug_text(s);
  EXPECT_EQ(text.rfind("MqttSinkConfig { identifier: \"mqtt\", url: ", 0), 0u) << text;
  EXPECT_NE(text.find("auth: Basic { username: \"alice\", password: \"***\" }"), std::string::npos) << text;
  EXPECT_NE(text.find("rate_limit: RateLimitConfig {"), std::string::npos) << text;
  for (const char* secret : {"urlpass", "authpass", "proxypass"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  // Every written form keeps the password, so that it reads back.
  EXPECT_NE(written(s).find("authpass"), std::string::npos);
}

TEST(MqttSchema, SinkAuthAndTlsDefinitions) {
  boost::json::object root;
  const auto defs = testing::schema_definitions<MqttSinkConfig>(&root);
  EXPECT_EQ(root.at("description").as_string(),
            "MQTT sink configuration for publishing data to MQTT brokers\n"
            "Supports both unencrypted and encrypted connections with various authentication methods");
  EXPECT_EQ(str(root.at("required")), R"(["url","auth"])");
  const auto& props = root.at("properties").as_object();
  EXPECT_EQ(testing::keys_of(props), (std::vector<std::string>{"identifier", "url", "inputs", "auth", "proxy", "tls",
                                                               "batch_size", "batch_interval", "batch_max_bytes"}));
  EXPECT_EQ(str(props.at("tls").at("default")), "null");
  EXPECT_EQ(str(props.at("inputs").at("default")), R"(["*"])");
  for (const char* key : {"url", "auth", "proxy", "identifier"})
    EXPECT_FALSE(props.at(key).as_object().contains("default")) << key;

  const auto& auth = defs.at("MqttAuth").as_object();
  EXPECT_EQ(auth.at("description").as_string(), "Authentication methods for MQTT broker connections");
  const auto& alts = auth.at("oneOf").as_array();
  ASSERT_EQ(alts.size(), 2u);
  EXPECT_EQ(str(alts[0].at("properties")), R"({"type":{"type":"string","const":"none"}})");
  EXPECT_EQ(str(alts[0].at("required")), R"(["type"])");
  EXPECT_EQ(str(alts[1].at("required")), R"(["type","username","password"])");
  EXPECT_EQ(str(alts[1].at("properties").at("password").at("type")), R"("string")");
  for (const auto& alt : alts) EXPECT_FALSE(alt.as_object().contains("additionalProperties"));

  const auto& tls = defs.at("MqttTlsConfig").as_object();
  EXPECT_EQ(tls.at("description").as_string(), "TLS/SSL configuration for MQTT connections");
  EXPECT_FALSE(tls.contains("required"));
  const auto& tp = tls.at("properties").as_object();
  EXPECT_EQ(testing::keys_of(tp), (std::vector<std::string>{"capath", "certpath", "keypath", "insecure"}));
  for (const char* key : {"capath", "certpath", "keypath"}) {
    EXPECT_EQ(str(tp.at(key).at("default")), "null") << key;
    EXPECT_NE(std::string(tp.at(key).at("description").as_string()).find("/etc/ssl/mqtt/"), std::string::npos);
  }
  EXPECT_EQ(str(tp.at("insecure").at("default")), "false");
  const std::string insecure = std::string(tp.at("insecure").at("description").as_string());
  EXPECT_NE(insecure.find("man-in-the-middle"), std::string::npos);
  EXPECT_EQ(insecure.substr(insecure.size() - 14), "Default: false");
}

}  // namespace
}  // namespace qf::config
