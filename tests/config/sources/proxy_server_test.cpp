// The `proxy_server` section of the embedded CONNECT proxy.

#include "config/servers/proxy_server.hpp"

#include "config/read_forms.hpp"

#include <boost/json/serialize.hpp>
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

ProxyServerConfig at(std::string addr) {
  ProxyServerConfig p;
  p.addr = std::move(addr);
  return p;
}

TEST(ProxyServerRead, AddrRequiredEverythingElseDefaults) {
  struct Case {
    std::string doc;
    ProxyServerConfig want;
    std::vector<Form> forms;
  };
  ProxyServerConfig user_only = at("0.0.0.0:3128");
  user_only.username = "u";
  ProxyServerConfig zeros = at("a:1");
  zeros.max_connections = 0;
  zeros.idle_timeout_sec = 0;
  zeros.keepalive_sec = 0;
  ProxyServerConfig full = at("10.0.0.1:8080");
  full.username = "u";
  full.password = "p";
  full.max_connections = 5;
  full.connect_timeout_sec = 1;
  full.idle_timeout_sec = 2;
  full.auth_timeout_sec = 3;
  full.keepalive_sec = 4;
  full.nodelay = false;
  full.realm = "Secure Proxy Access";
  full.buffer_size = 16384;
  const std::vector<Case> cases = {
      {R"({"addr": "0.0.0.0:3128"})", at("0.0.0.0:3128"), kAllForms},
      {R"({"addr": "0.0.0.0:3128", "username": "u", "password": null})", user_only, kAllForms},
      {R"({"addr": "a:1", "max_connections": 0, "idle_timeout_sec": 0, "keepalive_sec": 0})", zeros, kAllForms},
      {R"({"addr": "a:1", "Password": "x", "realm_": 1})", at("a:1"), kAllForms},  // unknown keys skipped
      {R"(["10.0.0.1:8080", "u", "p", 5, 1, 2, 3, 4, false, "Secure Proxy Access", 16384])", full, kJsonForms},
      {R"(["a:1"])", at("a:1"), kJsonForms},
      {"addr: 0.0.0.0:3128\nusername: u\npassword: ~\n", user_only, kYamlOnly},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) EXPECT_EQ(read_ok<ProxyServerConfig>(f, c.doc), c.want) << form_name(f) << ": " << c.doc;
  }
  const ProxyServerConfig d = at("a:1");
  EXPECT_EQ(d.max_connections, 1000u);
  EXPECT_EQ(d.connect_timeout_sec, 10u);
  EXPECT_EQ(d.idle_timeout_sec, 300u);
  EXPECT_EQ(d.auth_timeout_sec, 30u);
  EXPECT_EQ(d.keepalive_sec, 60u);
  EXPECT_TRUE(d.nodelay);
  EXPECT_EQ(d.realm, "Proxy Authentication Required");
  EXPECT_EQ(d.buffer_size, 8192u);
  EXPECT_FALSE(d.username || d.password);
}

TEST(ProxyServerRead, Errors) {
  struct Case {
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `addr`", kAllForms},
      {R"({"username": "u", "password": "p"})", "missing field `addr`", kAllForms},
      {"", "missing field `addr`", kYamlOnly},
      {"[]", "invalid length 0, expected struct ProxyServerConfig with 11 elements", kJsonForms},
      {R"(["a", null, null, 1, 1, 1, 1, 1, true, "r", 1, 1])", "invalid length 12, expected fewer elements in array",
       {Form::json_value}},
      {R"({"addr": "a", "max_connections": -1})", "invalid value: integer `-1`, expected usize", kAllForms},
      {R"({"addr": "a", "keepalive_sec": -5})", "invalid value: integer `-5`, expected u64", kAllForms},
      {R"({"addr": "a", "connect_timeout_sec": 1.5})", "invalid type: floating point `1.5`, expected u64", kAllForms},
      {R"({"addr": "a", "buffer_size": "8192"})", "invalid type: string \"8192\", expected usize", kAllForms},
      {R"({"addr": "a", "nodelay": "yes"})", "invalid type: string \"yes\", expected a boolean", kAllForms},
      {R"({"addr": "a", "addr": "b"})", "duplicate field `addr`", kTextForms},
      {R"({"addr": "a", "password": null, "password": "p"})", "duplicate field `password`", kTextForms},
      {R"({"addr": null})", "invalid type: null, expected a string", kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<ProxyServerConfig>(f, c.doc, c.message);
    }
  }
}

TEST(ProxyServerWrite, ElevenKeysPasswordIncludedButMaskedInDebugText) {
  EXPECT_EQ(serde::to_json(at("a:1")),
            R"({"addr":"a:1","username":null,"password":null,"max_connections":1000,"connect_timeout_sec":10,)"
            R"("idle_timeout_sec":300,"auth_timeout_sec":30,"keepalive_sec":60,"nodelay":true,)"
            R"("realm":"Proxy Authentication Required","buffer_size":8192})");
  ProxyServerConfig p = at("a:1");
  p.username = "alice";
  p.password = "hunter2";
  // Every output carries the password: the section must survive merging,
  // the registry and the device record unchanged.
  EXPECT_NE(serde::to_json(p).find(R"("password":"hunter2")"), std::string::npos);
  EXPECT_NE(serde::to_yaml(p).find("password: hunter2\n"), std::string::npos);
  EXPECT_EQ(serde::to_value(p).at("password"), "hunter2");
  for (const auto& v : {at("a:1"), p, ProxyServerConfig::defaults()}) expect_round_trip(v);

  const std::string d = serde::debug_text(p);
  EXPECT_EQ(d.find("hunter2"), std::string::npos) << d;
  EXPECT_EQ(d,
            R"(ProxyServerConfig { addr: "a:1", username: Some("alice"), password: Some("***"), max_connections: 1000, )"
            R"(connect_timeout_sec: 10, idle_timeout_sec: 300, auth_timeout_sec: 30, keepalive_sec: 60, nodelay: true, )"
            R"(realm: "Proxy Authentication Required", buffer_size: 8192 })");
  EXPECT_NE(serde::debug_text(at("a:1")).find("password: None"), std::string::npos);
}

TEST(ProxyServerDefaults, StarterSectionListensOn8080) {
  EXPECT_EQ(ProxyServerConfig::defaults(), at("0.0.0.0:8080"));
  EXPECT_EQ(ProxyServerConfig{}.addr, "");  // a read section must name its own
}

TEST(ProxyServerSchema, RequiredAddrAndIntegerFormats) {
  serde::SchemaGen g;
  const auto s = serde::schema_of<ProxyServerConfig>(g);
  EXPECT_EQ(boost::json::serialize(s.at("required")), R"(["addr"])");
  const auto& p = s.at("properties").as_object();
  ASSERT_EQ(p.size(), 11u);
  EXPECT_FALSE(p.at("addr").as_object().contains("default"));
  for (const char* k : {"username", "password"}) EXPECT_TRUE(p.at(k).at("default").is_null()) << k;
  for (const char* k : {"max_connections", "buffer_size"}) EXPECT_EQ(p.at(k).at("format"), "uint") << k;
  for (const char* k : {"connect_timeout_sec", "idle_timeout_sec", "auth_timeout_sec", "keepalive_sec"}) {
    EXPECT_EQ(p.at(k).at("format"), "uint64") << k;
  }
  EXPECT_EQ(p.at("realm").at("default"), "Proxy Authentication Required");
  EXPECT_EQ(p.at("idle_timeout_sec").at("default").as_int64(), 300);
  EXPECT_EQ(p.at("nodelay").at("default"), true);
}

}  // namespace
}  // namespace qf::config
