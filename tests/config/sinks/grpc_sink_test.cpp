// The gRPC sink record: the required url, aliases, the tri-state streaming
// flag, the sub-records, the written order, masked header values, schema and
// the accessors that keep zero values away from timers and the channel.

#include "config/sinks/grpc_sink.hpp"

#include "config/read_forms.hpp"
#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"
#include "config/serde/record.hpp"
#include "config/sinks/sink_config.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qf::config {
namespace {

using testing::expect_error;
using testing::expect_round_trip;
using testing::expect_too_long;
using testing::Form;
using testing::form_name;
using testing::kAllForms;
using testing::kJsonForms;
using testing::kTextForms;
using testing::kYamlOnly;
using testing::read_ok;

std::string with(const std::string& more) { return R"({"url": "http://peer:50051", )" + more + "}"; }

GrpcSinkConfig read_default() {
  GrpcSinkConfig c = GrpcSinkConfig::defaults();
  c.url = "http://peer:50051";
  return c;
}

TEST(GrpcSinkRead, OnlyUrlGivesEveryDefault) {
  const GrpcSinkConfig d = GrpcSinkConfig::defaults();
  EXPECT_EQ(d.identifier, "grpc");
  EXPECT_EQ(d.inputs, std::vector<std::string>{"*"});
  EXPECT_EQ(d.url, "http://localhost:50051");
  EXPECT_EQ(d.use_streaming, std::optional<bool>(true));
  EXPECT_TRUE(d.headers.empty());
  EXPECT_EQ(d.rate_limit, (RateLimitConfig{500, 1000, 10485760}));
  EXPECT_FALSE(d.tls || d.connect_timeout_secs || d.request_timeout_secs || d.tcp_keepalive_secs || d.tcp_nodelay ||
               d.http2_keep_alive_interval_secs || d.http2_keep_alive_timeout_secs || d.http2_keep_alive_while_idle ||
               d.initial_stream_window_size || d.initial_connection_window_size || d.http2_adaptive_window ||
               d.concurrency_limit || d.max_concurrent_requests || d.buffer_size || d.user_agent ||
               d.message_limits || d.proxy || d.reflection || d.proto);
  for (Form f : kAllForms) EXPECT_EQ(read_ok<GrpcSinkConfig>(f, R"({"url": "http://peer:50051"})"), read_default());
  EXPECT_EQ(read_ok<GrpcSinkConfig>(Form::yaml, "url: http://peer:50051\n"), read_default());
}

TEST(GrpcSinkRead, KeysAndTheirEffect) {
  struct Case {
    std::string doc;
    std::function<void(GrpcSinkConfig&)> change;  // applied to read_default()
    std::vector<Form> forms = kAllForms;
  };
  const std::vector<Case> cases = {
      {R"({"endpoint": "http://peer:50051"})", [](auto&) {}},
      {with(R"("includes": ["a", "b"])"), [](auto& c) { c.inputs = std::vector<std::string>{"a", "b"}; }},
      {with(R"("inputs": null)"), [](auto& c) { c.inputs.reset(); }},
      {with(R"("identifier": "g2")"), [](auto& c) { c.identifier = "g2"; }},
      {with(R"("timeout_secs": 5)"), [](auto& c) { c.request_timeout_secs = 5; }},
      {with(R"("use_streaming": null)"), [](auto& c) { c.use_streaming.reset(); }},
      {"url: http://peer:50051\nuse_streaming: ~\n", [](auto& c) { c.use_streaming.reset(); }, kYamlOnly},
      {"url: http://peer:50051\nuse_streaming:\n", [](auto& c) { c.use_streaming.reset(); }, kYamlOnly},
      {with(R"("use_streaming": false)"), [](auto& c) { c.use_streaming = false; }},
      {with(R"("headers": {"b": "2", "a": "1"})"), [](auto& c) { c.headers = {{"a", "1"}, {"b", "2"}}; }},
      {with(R"("initial_stream_window_size": 4294967295, "initial_connection_window_size": 0)"),
       [](auto& c) {
         c.initial_stream_window_size = 4294967295u;
         c.initial_connection_window_size = 0u;
       }},
      {with(R"("connect_timeout_secs": 3, "tcp_keepalive_secs": 0, "tcp_nodelay": true,
               "http2_keep_alive_interval_secs": 10, "http2_keep_alive_timeout_secs": 20,
               "http2_keep_alive_while_idle": false, "http2_adaptive_window": true, "concurrency_limit": 8,
               "max_concurrent_requests": 16, "buffer_size": 1024, "user_agent": "qf/1")"),
       [](auto& c) {
         c.connect_timeout_secs = 3;
         c.tcp_keepalive_secs = 0;
         c.tcp_nodelay = true;
         c.http2_keep_alive_interval_secs = 10;
         c.http2_keep_alive_timeout_secs = 20;
         c.http2_keep_alive_while_idle = false;
         c.http2_adaptive_window = true;
         c.concurrency_limit = 8;
         c.max_concurrent_requests = 16;  // above the limit: kept as read
         c.buffer_size = 1024;
         c.user_agent = "qf/1";
       }},
      {with(R"("tls": {"insecure_skip_verify": true, "verify": false})"),
       [](auto& c) {
         c.tls = GrpcClientTlsConfig{};
         c.tls->insecure_skip_verify = true;
       }},
      // A plain http url with a tls block is accepted as read.
      {R"({"url": "http://peer:1", "tls": {"ca_cert_path": "/ca", "client_key_path": "/k", "domain_name": "peer"}})",
       [](auto& c) {
         c.url = "http://peer:1";
         c.tls = GrpcClientTlsConfig{"/ca", std::nullopt, "/k", "peer", false};
       }},
      {with(R"("proto": {"path": "/p/log.proto"})"),
       [](auto& c) { c.proto = GrpcProtoConfig{"/p/log.proto", {}, std::nullopt, std::nullopt}; }},
      {with(R"("proto": {"path": "d.bin", "include_paths": ["/i"], "service": "pkg.S", "method": "M"})"),
       [](auto& c) { c.proto = GrpcProtoConfig{"d.bin", {"/i"}, "pkg.S", "M"}; }},
      {with(R"("reflection": {"enabled": true}, "message_limits": {"max_decoding_message_size": 1048576})"),
       [](auto& c) {
         c.reflection = GrpcClientReflectionConfig{true, std::nullopt};
         c.message_limits = GrpcMessageLimits{1048576, std::nullopt};
       }},
      {with(R"("proxy": null, "tls": null, "proto": null)"), [](auto&) {}},
      // Batching keys at the top level; other unknown keys dropped.
      {with(R"("batch_size": 10, "batch_max_bytes": 0)"),
       [](auto& c) {
         c.rate_limit.batch_size = 10;
         c.rate_limit.batch_max_bytes = 0;
       }},
      {with(R"("compression": "gzip", "rate_limit": {"batch_size": 10})"), [](auto&) {}},
  };
  for (const auto& c : cases) {
    GrpcSinkConfig want = read_default();
    c.change(want);
    for (Form f : c.forms) EXPECT_EQ(read_ok<GrpcSinkConfig>(f, c.doc), want) << form_name(f) << ": " << c.doc;
  }
}

TEST(GrpcSinkRead, Errors) {
  struct Case {
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `url`", kAllForms},
      {R"({"batch_size": "x"})", "missing field `url`", kAllForms},  // the record's own keys first
      {R"({"url": "http://a:1", "endpoint": "http://b:1"})", "duplicate field `url`", kTextForms},
      {with(R"("timeout_secs": 1, "request_timeout_secs": 2)"), "duplicate field `request_timeout_secs`", kTextForms},
      {with(R"("inputs": [], "includes": [])"), "duplicate field `inputs`", kTextForms},
      {with(R"("initial_stream_window_size": 4294967296)"),
       "invalid value: integer `4294967296`, expected u32", kAllForms},
      {with(R"("concurrency_limit": -1)"), "invalid value: integer `-1`, expected u32", kAllForms},
      {with(R"("connect_timeout_secs": -1)"), "invalid value: integer `-1`, expected u64", kAllForms},
      {with(R"("use_streaming": "yes")"), "expected a boolean", kAllForms},
      // (A YAML text key takes a plain number as its text when read directly.)
      {with(R"("headers": {"x": 1})"), "invalid type: integer `***`, expected a string", kJsonForms},
      {with(R"("headers": ["x"])"), "invalid type: sequence, expected a map", kAllForms},
      {with(R"("proto": {"include_paths": []})"), "missing field `path`", kAllForms},
      {with(R"("proto": [])"), "invalid length 0, expected struct GrpcProtoConfig with 4 elements", kJsonForms},
      {with(R"("proto": "x.proto")"), "invalid type: string \"x.proto\", expected struct GrpcProtoConfig", kAllForms},
      {with(R"("tls": true)"), "invalid type: boolean `true`, expected struct GrpcClientTlsConfig", kAllForms},
      {with(R"("message_limits": 5)"), "invalid type: integer `5`, expected struct GrpcMessageLimits", kAllForms},
      {with(R"("reflection": "on")"), "invalid type: string \"on\", expected struct GrpcClientReflectionConfig",
       kAllForms},
      {with(R"("tls": {"ca_cert_path": "a", "ca_cert_path": "b"})"), "duplicate field `ca_cert_path`", kTextForms},
      {with(R"("proxy": {"enable": "no"})"), "expected a boolean", kAllForms},
      {R"(["http://peer:1"])", "invalid type: sequence, expected struct GrpcSinkConfig", kJsonForms},
      {R"("http://peer:1")", "invalid type: string \"http://peer:1\", expected struct GrpcSinkConfig", kAllForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<GrpcSinkConfig>(f, c.doc, c.message);
    }
  }
}

// Within the sinks map an entry is buffered before its kind is known: an
// empty YAML value is null there.
TEST(GrpcSinkRead, AsASinkEntry) {
  auto sinks = read_ok<SinkConfig>(
      Form::yaml, "g:\n  type: forwarder_grpc\n  endpoint: http://peer:50051\n  use_streaming:\n  tls:\n");
  const auto* g = std::get_if<GrpcSinkConfig>(&sinks.entries.at("g"));
  ASSERT_NE(g, nullptr);
  EXPECT_FALSE(g->use_streaming.has_value());
  EXPECT_FALSE(g->tls.has_value());
  EXPECT_EQ(g->url, "http://peer:50051");
  const std::string json = serde::to_json(sinks);
  EXPECT_EQ(json.rfind(R"({"g":{"type":"grpc","inputs":["*"],"url":"http://peer:50051","tls":null,)", 0), 0u) << json;
  for (Form f : kJsonForms) {
    expect_error<SinkConfig>(f, R"({"g": {"type": "grpc", "url": "http://p:1", "headers": {"x": 1}}})",
                             "invalid type: integer `***`, expected a string");
  }
  expect_error<SinkConfig>(Form::yaml, "g:\n  type: grpc\n", "missing field `url`");
}

TEST(GrpcSinkRead, SubRecordsFromSequences) {
  for (Form f : kJsonForms) {
    EXPECT_EQ(read_ok<GrpcClientTlsConfig>(f, R"(["/ca", null, null, "peer", true])"),
              (GrpcClientTlsConfig{"/ca", std::nullopt, std::nullopt, "peer", true}))
        << form_name(f);
    EXPECT_EQ(read_ok<GrpcClientTlsConfig>(f, "[]"), GrpcClientTlsConfig{});
    expect_too_long<GrpcClientTlsConfig>(f, R"([null, null, null, null, false, 1])");
    EXPECT_EQ(read_ok<GrpcProtoConfig>(f, R"(["p"])"), (GrpcProtoConfig{"p", {}, std::nullopt, std::nullopt}));
    EXPECT_EQ(read_ok<GrpcMessageLimits>(f, "[null, 9]"), (GrpcMessageLimits{std::nullopt, 9}));
    EXPECT_EQ(read_ok<GrpcClientReflectionConfig>(f, "[true, 3]"), (GrpcClientReflectionConfig{true, 3}));
  }
}

TEST(GrpcSinkWrite, EveryKeyInDeclarationOrder) {
  const auto c = read_ok<GrpcSinkConfig>(Form::yaml, R"({"endpoint": "http://peer:50051", "identifier": "g"})");
  const std::string want =
      R"({"inputs":["*"],"url":"http://peer:50051","tls":null,"connect_timeout_secs":null,)"
      R"("request_timeout_secs":null,"tcp_keepalive_secs":null,"tcp_nodelay":null,)"
      R"("http2_keep_alive_interval_secs":null,"http2_keep_alive_timeout_secs":null,)"
      R"("http2_keep_alive_while_idle":null,"initial_stream_window_size":null,)"
      R"("initial_connection_window_size":null,"http2_adaptive_window":null,"concurrency_limit":null,)"
      R"("max_concurrent_requests":null,"buffer_size":null,"user_agent":null,"message_limits":null,)"
      R"("use_streaming":true,"proxy":null,"headers":{},"batch_size":500,"batch_interval":1000,)"
      R"("batch_max_bytes":10485760,"reflection":null,"proto":null})";
  EXPECT_EQ(serde::to_json(c), want);
  EXPECT_EQ(serde::to_value(c), boost::json::parse(want));
  EXPECT_EQ(serde::to_value(c).as_object().size(), 26u);
  const std::string yaml = serde::to_yaml(c);
  EXPECT_EQ(yaml.find("identifier"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("endpoint"), std::string::npos) << yaml;
  auto back = serde::from_yaml<GrpcSinkConfig>(yaml);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(serde::to_json(*back), want);

  // Sub-records: every key, in order; headers by name; no value stays null.
  auto full = read_ok<GrpcSinkConfig>(
      Form::json_text, with(R"("use_streaming": null, "headers": {"b": "2", "a": "1"}, "tls": {}, "proto": {"path": "p"},
                               "reflection": {}, "message_limits": {})"));
  const std::string json = serde::to_json(full);
  for (const char* part :
       {R"("use_streaming":null)", R"("headers":{"a":"1","b":"2"})",
        R"("tls":{"ca_cert_path":null,"client_cert_path":null,"client_key_path":null,"domain_name":null,)"
        R"("insecure_skip_verify":false})",
        R"("proto":{"path":"p","include_paths":[],"service":null,"method":null})",
        R"("reflection":{"enabled":false,"timeout_secs":null})",
        R"("message_limits":{"max_decoding_message_size":null,"max_encoding_message_size":null})"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
  EXPECT_FALSE(read_ok<GrpcSinkConfig>(Form::json_text, json).use_streaming.has_value());
}

TEST(GrpcSinkWrite, RoundTrips) {
  GrpcSinkConfig c = read_default();
  c.inputs.reset();
  c.tls = GrpcClientTlsConfig{"/ca", "/c", "/k", "peer", true};
  c.connect_timeout_secs = 0;
  c.request_timeout_secs = UINT64_MAX;
  c.tcp_nodelay = false;
  c.initial_stream_window_size = 4294967295u;
  c.max_concurrent_requests = 0;
  c.user_agent = "";
  c.message_limits = GrpcMessageLimits{1, 2};
  c.use_streaming.reset();
  c.proxy = ProxyConnectionConfig{};
  c.headers = {{"x-api-key", "k"}, {"authorization", "Bearer t"}};
  c.rate_limit = {1, 2, 3};
  c.reflection = GrpcClientReflectionConfig{true, 0};
  c.proto = GrpcProtoConfig{"p", {"/a", "/b"}, "s", "m"};
  expect_round_trip(c);
  c.use_streaming = false;
  expect_round_trip(c);
  expect_round_trip(read_default());
}

TEST(GrpcSinkDebug, HeaderValuesAndUrlPasswordsMasked) {
  GrpcSinkConfig c = read_default();
  c.url = "https://user:url-secret@peer:443";
  c.headers = {{"x-api-key", "header-secret-1"}, {"authorization", "Bearer header-secret-2"}};
  const std::string text = serde::debug_text(c);
  for (const char* secret : {"header-secret", "url-secret"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  for (const char* shown : {"GrpcSinkConfig { identifier: \"grpc\", inputs: Some([\"*\"]), url: \"https://user:***@peer:443\"",
                            "headers: {\"authorization\": \"***\", \"x-api-key\": \"***\"}",
                            "use_streaming: Some(true)", "rate_limit: RateLimitConfig { batch_size: 500",
                            "reflection: None, proto: None }"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  }
}

TEST(GrpcSinkEffective, ZeroValuesNeverReachTheClient) {
  using Opt64 = std::optional<uint64_t>;
  using Opt32 = std::optional<uint32_t>;
  struct Case {
    Opt64 secs;
    Opt64 want_secs;
    Opt32 count;
    Opt32 want_limit;
    uint32_t want_in_flight;
    Opt32 want_window;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1, std::nullopt},  // absent: client defaults
      {0, 1, 0, 1, 1, std::nullopt},                                              // zero: clamped / default
      {1, 1, 1, 1, 1, 1},
      {30, 30, 16, 16, 16, 16},
  };
  for (const auto& c : cases) {
    GrpcSinkConfig g;
    g.connect_timeout_secs = g.request_timeout_secs = g.tcp_keepalive_secs = c.secs;
    g.http2_keep_alive_interval_secs = g.http2_keep_alive_timeout_secs = c.secs;
    g.buffer_size = c.secs;
    g.concurrency_limit = g.max_concurrent_requests = c.count;
    g.initial_stream_window_size = g.initial_connection_window_size = c.count;
    g.message_limits = GrpcMessageLimits{c.secs, c.secs};
    g.reflection = GrpcClientReflectionConfig{true, c.secs};
    SCOPED_TRACE(c.secs ? std::to_string(*c.secs) : "absent");
    EXPECT_EQ(g.effective_connect_timeout_secs(), c.want_secs);
    EXPECT_EQ(g.effective_request_timeout_secs(), c.want_secs);
    EXPECT_EQ(g.effective_tcp_keepalive_secs(), c.want_secs);
    EXPECT_EQ(g.effective_http2_keep_alive_interval_secs(), c.want_secs);
    EXPECT_EQ(g.effective_http2_keep_alive_timeout_secs(), c.want_secs);
    EXPECT_EQ(g.effective_buffer_size(), c.want_secs);
    EXPECT_EQ(g.reflection->effective_timeout_secs(), c.want_secs);
    EXPECT_EQ(g.effective_concurrency_limit(), c.want_limit);
    EXPECT_EQ(g.effective_max_concurrent_requests(), c.want_in_flight);
    EXPECT_EQ(g.effective_initial_stream_window_size(), c.want_window);
    EXPECT_EQ(g.effective_initial_connection_window_size(), c.want_window);
    const Opt64 want_limit = c.secs == Opt64(0) ? std::nullopt : c.secs;
    EXPECT_EQ(g.message_limits->effective_max_decoding_message_size(), want_limit);
    EXPECT_EQ(g.message_limits->effective_max_encoding_message_size(), want_limit);
  }
  GrpcSinkConfig s;
  EXPECT_TRUE(s.streaming());
  s.use_streaming.reset();
  EXPECT_TRUE(s.streaming());
  s.use_streaming = false;
  EXPECT_FALSE(s.streaming());
}

TEST(GrpcSinkSchema, Definition) {
  serde::SchemaGen g;
  const auto def = serde::schema_of<GrpcSinkConfig>(g);
  EXPECT_EQ(def.at("required"), (boost::json::array{"url"}));
  const auto& p = def.at("properties").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : p) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "identifier", "inputs", "url", "tls", "connect_timeout_secs", "request_timeout_secs",
                      "tcp_keepalive_secs", "tcp_nodelay", "http2_keep_alive_interval_secs",
                      "http2_keep_alive_timeout_secs", "http2_keep_alive_while_idle", "initial_stream_window_size",
                      "initial_connection_window_size", "http2_adaptive_window", "concurrency_limit",
                      "max_concurrent_requests", "buffer_size", "user_agent", "message_limits", "use_streaming",
                      "proxy", "headers", "batch_size", "batch_interval", "batch_max_bytes", "reflection", "proto"}));
  EXPECT_EQ(p.at("identifier").at("writeOnly"), true);
  EXPECT_FALSE(p.at("identifier").as_object().contains("default"));
  EXPECT_FALSE(p.at("url").as_object().contains("default"));
  EXPECT_EQ(boost::json::serialize(p.at("inputs").at("default")), R"(["*"])");
  EXPECT_EQ(p.at("use_streaming").at("default"), true);
  EXPECT_EQ(boost::json::serialize(p.at("headers").at("default")), "{}");
  for (const auto& k : keys) {
    if (k == "identifier" || k == "url" || k == "inputs" || k == "use_streaming" || k == "headers" ||
        k.rfind("batch_", 0) == 0)
      continue;
    EXPECT_TRUE(p.at(k).at("default").is_null()) << k;
    EXPECT_FALSE(p.at(k).at("description").as_string().empty()) << k;
  }
  for (const char* k : {"initial_stream_window_size", "initial_connection_window_size", "concurrency_limit",
                        "max_concurrent_requests"}) {
    EXPECT_EQ(p.at(k).at("format"), "uint32") << k;
  }
  EXPECT_EQ(p.at("connect_timeout_secs").at("format"), "uint64");
  EXPECT_NE(p.at("proto").at("description").as_string().find("may ignore"), std::string::npos);

  const auto& defs = g.definitions();
  EXPECT_EQ(defs.at("GrpcMessageLimits").at("description"),
            "Message size limits for gRPC client (decoding responses and encoding requests).");
  EXPECT_EQ(defs.at("GrpcClientReflectionConfig").at("description"), "Configuration for client-side gRPC reflection.");
  EXPECT_EQ(defs.at("GrpcProtoConfig").at("required"), (boost::json::array{"path"}));
  EXPECT_EQ(boost::json::serialize(defs.at("GrpcProtoConfig").at("properties").at("include_paths").at("default")), "[]");
  const auto& tls = defs.at("GrpcClientTlsConfig").as_object();
  EXPECT_FALSE(tls.contains("required"));
  EXPECT_EQ(tls.at("properties").at("insecure_skip_verify").at("default"), false);
  for (const char* k : {"ca_cert_path", "client_cert_path", "client_key_path"}) {
    EXPECT_NE(tls.at("properties").at(k).at("description").as_string().find("/etc/ssl/"), std::string::npos) << k;
  }
  for (const char* d : {"GrpcMessageLimits", "GrpcClientReflectionConfig"})
    EXPECT_FALSE(defs.at(d).as_object().contains("required")) << d;
}

}  // namespace
}  // namespace qf::config
