// gRPC settings: the `grpc_server` section with its TLS, API-key and
// reflection records, and the gRPC source entry.

#include "config/servers/grpc_server.hpp"
#include "config/sources/grpc_source.hpp"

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
using testing::keys_of;
using testing::form_name;
using testing::kAllForms;
using testing::kJsonForms;
using testing::kTextForms;
using testing::kYamlOnly;
using testing::read_ok;

// Checks how the gRPC server section and gRPC source entries are read, written, shown as debug
// text and described by a schema, and how the server settings treat presented keys and zero
// limits. The reading tests are driven by tables: a row pairs a document with the expected record
// or error message and with the input forms it applies to, since JSON text, a JSON value and YAML
// can treat the same content differently. with_reflection and grpc_source build expected records
// that differ from the defaults in a few fields, and the writing tests feed written output back
// through the readers.
GrpcServerConfig with_reflection(bool enabled, bool health) {
  GrpcServerConfig c;
  c.reflection = {enabled, health};
  return c;
}

// ---- the server section ----

TEST(GrpcServerRead, DefaultsAndTheTwoReflectionDefaults) {
  // A row lists its forms because results can depend on them: a document that is valid for one
  // form may be an error, or not even parse, in another.
  struct Case {
    std::string doc;
    GrpcServerConfig want;
    std::vector<Form> forms;
  };
  // Sets fields to the edges of their ranges: 4294967295 is the largest u32 and
  // 18446744073709551615 the largest u64. The zero keepalive is expected back as zero, because
  // reading doesn't adjust it.
  GrpcServerConfig tuned;
  tuned.listen_addr = "[::]:6000";
  tuned.tcp_nodelay = true;
  tuned.tcp_keepalive_seconds = 0;
  tuned.max_frame_size = 4294967295u;
  tuned.max_decoding_message_size = 18446744073709551615ull;
  tuned.http2_adaptive_window = false;
  tuned.extra = {{"a", "1"}, {"b", "2"}};
  // Blocks that are present but hold defaults, which is not the same as absent blocks: {"tls": {}}
  // must give an engaged optional, while leaving tls out gives an empty one.
  GrpcServerConfig empty_blocks;
  empty_blocks.tls = GrpcServerTlsConfig{};
  empty_blocks.auth = GrpcServerAuthConfig{};
  GrpcServerConfig one_addr;
  one_addr.listen_addr = "127.0.0.1:7000";
  // Reflection has two defaults. Leaving the key out gives {true, true}, but a mapping that is
  // present starts from {false, false}, so {"enabled": true} ends as {true, false}. An empty YAML
  // value also depends on the field: after reflection: it counts as an empty mapping, after tls:
  // or auth: as absent.
  const std::vector<Case> cases = {
      {"{}", GrpcServerConfig{}, kAllForms},
      {"", GrpcServerConfig{}, kYamlOnly},
      // A reflection mapping has its own default (false) for a missing flag.
      {R"({"reflection": {}})", with_reflection(false, false), kAllForms},
      {"reflection:\n", with_reflection(false, false), kYamlOnly},
      {R"({"reflection": {"include_health_service": true}})", with_reflection(false, true), kAllForms},
      {R"({"reflection": {"enabled": true}})", with_reflection(true, false), kAllForms},
      {R"({"reflection": [true]})", with_reflection(true, false), kJsonForms},
      {R"({"tls": {}, "auth": {}})", empty_blocks, kAllForms},
      {"tls:\nauth:\n", GrpcServerConfig{}, kYamlOnly},  // empty values of optional keys: absent
      {R"({"listen_addr": "[::]:6000", "tcp_nodelay": true, "tcp_keepalive_seconds": 0,
          "max_frame_size": 4294967295, "max_decoding_message_size": 18446744073709551615,
          "http2_adaptive_window": false, "extra": {"b": "2", "a": "1"}, "timeout_secs": null})",
       tuned, kAllForms},
      {R"({"Listen_Addr": "x", "listenaddr": "y"})", GrpcServerConfig{}, kAllForms},  // case matters
      // Sequence form: every key has a default, so any prefix will do.
      {R"(["127.0.0.1:7000"])", one_addr, kJsonForms},
      {"[]", GrpcServerConfig{}, kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) EXPECT_EQ(read_ok<GrpcServerConfig>(f, c.doc), c.want) << form_name(f) << ": " << c.doc;
  }
  const GrpcServerConfig d;
  EXPECT_EQ(d.listen_addr, "0.0.0.0:50051");
  // These are optionals, so the test is for presence, not value: a tcp_nodelay holding false would
  // fail here too.
  EXPECT_FALSE(d.tls || d.auth || d.tcp_nodelay || d.timeout_secs || d.max_encoding_message_size);
  EXPECT_TRUE(d.extra.empty());
  EXPECT_EQ(d.reflection, (GrpcServerReflectionConfig{true, true}));
  EXPECT_EQ(GrpcServerConfig::defaults(), d);
  EXPECT_EQ(GrpcServerAuthConfig{}.header_name, "x-api-key");
}

TEST(GrpcServerRead, NestedRecords) {
  // ca_cert_path, insecure_skip_verify and header_name are left out on purpose, so the expected
  // records show nested defaults being filled in beside given values.
  const std::string doc = R"({"tls": {"cert_path": "/c.pem", "key_path": "/k.pem", "require_client_cert": true},
                              "auth": {"api_keys": ["k1", "k2"]}})";
  for (Form f : kAllForms) {
    const auto c = read_ok<GrpcServerConfig>(f, doc);
    // Must come before the dereferences below, as reading through an empty optional is undefined.
    // A failure leaves the whole test, not just this form.
    ASSERT_TRUE(c.tls && c.auth) << form_name(f);
    EXPECT_EQ(*c.tls, (GrpcServerTlsConfig{std::nullopt, "/c.pem", "/k.pem", true, false})) << form_name(f);
    EXPECT_EQ(*c.auth, (GrpcServerAuthConfig{"x-api-key", {"k1", "k2"}})) << form_name(f);
  }
  // In sequence form the position picks the field, so null has to hold the place of an absent
  // ca_cert_path and key_path.
  EXPECT_EQ(read_ok<GrpcServerTlsConfig>(Form::json_text, R"([null, "/c", null, false, true])"),
            (GrpcServerTlsConfig{std::nullopt, "/c", std::nullopt, false, true}));
  // A sequence may stop early: one element sets header_name, and api_keys falls back to an empty
  // list.
  EXPECT_EQ(read_ok<GrpcServerAuthConfig>(Form::json_value, R"(["authorization"])"),
            (GrpcServerAuthConfig{"authorization", {}}));
}

TEST(GrpcServerRead, Errors) {
  struct Case {
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  // Every element valid, one too many.
  std::string seq22 = R"(["a:1")";
  // The 18 nulls fill the optional fields between listen_addr and extra. With the address before
  // them and two empty maps after, that makes 1 + 18 + 2 = 21 elements, one per field, so the
  // final 1 is element 22 and the sole fault in the document.
  for (int i = 0; i < 18; ++i) seq22 += ", null";
  seq22 += ", {}, {}, 1]";
  // The integer rows sit just outside their types: 4294967296 is one above the u32 maximum, and
  // negatives fail for each unsigned type. Duplicate keys are tried in the text forms because a
  // boost::json::object holds a key once, so a repeat can't be seen in a parsed value. The
  // overlong sequence is reported differently by the two JSON forms, hence its two rows.
  const std::vector<Case> cases = {
      {R"({"max_frame_size": 4294967296})", "invalid value: integer `4294967296`, expected u32", kAllForms},
      {R"({"initial_stream_window_size": -1})", "invalid value: integer `-1`, expected u32", kAllForms},
      {R"({"timeout_secs": -1})", "invalid value: integer `-1`, expected u64", kAllForms},
      {R"({"max_encoding_message_size": -5})", "invalid value: integer `-5`, expected usize", kAllForms},
      {R"({"tcp_nodelay": "yes"})", "invalid type: string \"yes\", expected a boolean", kAllForms},
      {R"({"reflection": null})", "invalid type: null, expected struct GrpcServerReflectionConfig", kJsonForms},
      {"reflection: ~\n", "expected struct GrpcServerReflectionConfig", kYamlOnly},
      {R"({"tls": 5})", "invalid type: integer `5`, expected struct GrpcServerTlsConfig", kAllForms},
      {R"({"auth": "k"})", "invalid type: string \"k\", expected struct GrpcServerAuthConfig", kAllForms},
      // API keys are secrets: the error gives the kind, never the value.
      {R"({"auth": {"api_keys": [1]}})", "invalid type: integer `***`, expected a string", kJsonForms},
      {R"({"extra": {"a": true}})", "invalid type: boolean `true`, expected a string", kJsonForms},
      {R"({"listen_addr": "a", "listen_addr": "b"})", "duplicate field `listen_addr`", kTextForms},
      {R"({"reflection": {"enabled": true, "enabled": false}})", "duplicate field `enabled`", kTextForms},
      {R"({"auth": {"header_name": null}})", "invalid type: null, expected a string", kJsonForms},
      {seq22, "invalid length 22, expected fewer elements in array", {Form::json_value}},
      {seq22, "trailing characters", {Form::json_text}},
      {"- 0.0.0.0:1\n", "invalid type: sequence, expected struct GrpcServerConfig", kYamlOnly},
      {"true", "invalid type: boolean `true`, expected struct GrpcServerConfig", kAllForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      // expect_error reports from inside the helper, so without this trace a failure wouldn't show
      // which form and document caused it.
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<GrpcServerConfig>(f, c.doc, c.message);
    }
  }
}

TEST(GrpcServerWrite, TwentyOneKeysInOrderApiKeysMaskedInDebugText) {
  const boost::json::value v = serde::to_value(GrpcServerConfig{});
  EXPECT_EQ(keys_of(v.as_object()),
            (std::vector<std::string>{"listen_addr", "tls", "auth", "tcp_nodelay", "tcp_keepalive_seconds",
                                      "http2_keep_alive_interval_secs", "http2_keep_alive_timeout_secs",
                                      "http2_keep_alive_while_idle", "initial_stream_window_size",
                                      "initial_connection_window_size", "max_concurrent_streams", "max_frame_size",
                                      "http2_adaptive_window", "concurrency_limit_per_connection",
                                      "max_connection_age_secs", "max_connection_age_grace_secs",
                                      "max_decoding_message_size", "max_encoding_message_size", "timeout_secs",
                                      "extra", "reflection"}));
  for (const auto& kv : v.as_object()) {
    const std::string k(kv.key());
    // These three fields have defaults other than null. The remaining 18 are unset optionals,
    // which must be written as null and not left out.
    if (k == "listen_addr" || k == "extra" || k == "reflection") continue;
    EXPECT_TRUE(kv.value().is_null()) << k;
  }
  EXPECT_EQ(boost::json::serialize(v.at("extra")), "{}");
  EXPECT_EQ(boost::json::serialize(v.at("reflection")), R"({"enabled":true,"include_health_service":true})");

  // Mixes set and unset fields, with extra inserted as b then a, so that the checks below can see
  // null placement and sorted map keys.
  GrpcServerConfig c;
  c.tls = GrpcServerTlsConfig{"/ca.pem", std::nullopt, "/k.pem", true, false};
  c.auth = GrpcServerAuthConfig{"x-token", {"s3cr3t-one", "s3cr3t-two"}};
  c.extra = {{"b", "2"}, {"a", "1"}};
  c.max_concurrent_streams = 0;
  c.reflection = {false, true};
  const std::string json = serde::to_json(c);
  EXPECT_NE(json.find(R"("tls":{"ca_cert_path":"/ca.pem","cert_path":null,"key_path":"/k.pem",)"
                      R"("require_client_cert":true,"insecure_skip_verify":false})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("auth":{"header_name":"x-token","api_keys":["s3cr3t-one","s3cr3t-two"]})"), std::string::npos)
      << json;  // written as stored, so that every form reads back
  EXPECT_NE(json.find(R"("extra":{"a":"1","b":"2"})"), std::string::npos) << json;
  // The last value matters because a missing reflection key would read back as {true, true}. Two
  // false flags survive the trip since they are written out.
  for (const auto& v2 : {GrpcServerConfig{}, c, with_reflection(false, false)}) expect_round_trip(v2);

  const std::string debug = serde::debug_text(c);
  // Both keys start with the same text, so one search covers them. The next check expects one mask
  // per key, which means the number of keys stays visible in debug text.
  EXPECT_EQ(debug.find("s3cr3t"), std::string::npos) << debug;
  EXPECT_NE(debug.find(R"(auth: Some(GrpcServerAuthConfig { header_name: "x-token", api_keys: ["***", "***"] }))"),
            std::string::npos)
      << debug;
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(debug.rfind("GrpcServerConfig { listen_addr: \"0.0.0.0:50051\", tls: Some(GrpcServerTlsConfig { "
                        "ca_cert_path: Some(\"/ca.pem\"), cert_path: None, ",
                        0),
            0u)
      << debug;
  // The second closing brace ends the outer record, which pins reflection as the last field
  // printed.
  EXPECT_NE(debug.find("reflection: GrpcServerReflectionConfig { enabled: false, include_health_service: true } }"),
            std::string::npos)
      << debug;
}

TEST(GrpcServerSchema, DefaultsOfBothReflectionRulesNothingRequired) {
  serde::SchemaGen g;
  const auto s = serde::schema_of<GrpcServerConfig>(g);
  EXPECT_FALSE(s.contains("required"));
  EXPECT_EQ(s.at("type"), "object");
  const auto& p = s.at("properties").as_object();
  EXPECT_EQ(keys_of(p).size(), 21u);
  EXPECT_EQ(p.at("listen_addr").at("default"), "0.0.0.0:50051");
  // This default belongs to the property and applies when reflection is missing altogether. The
  // definition checked further down carries the other rule, false for a flag missing from a
  // mapping that is present.
  EXPECT_EQ(boost::json::serialize(p.at("reflection").at("default")), R"({"enabled":true,"include_health_service":true})");
  EXPECT_EQ(boost::json::serialize(p.at("extra").at("default")), "{}");
  for (const char* k : {"tls", "auth", "tcp_nodelay", "max_frame_size", "timeout_secs"})
    EXPECT_TRUE(p.at(k).at("default").is_null()) << k;
  // The format follows the integer type of the field: u32 gives uint32, u64 gives uint64 and usize
  // gives uint.
  EXPECT_EQ(p.at("max_frame_size").at("format"), "uint32");
  EXPECT_EQ(p.at("timeout_secs").at("format"), "uint64");
  EXPECT_EQ(p.at("max_decoding_message_size").at("format"), "uint");
  EXPECT_EQ(p.at("tcp_keepalive_seconds").at("description"),
            "TCP keepalive time in seconds.\n\nMaps conceptually to the keepalive configuration on the underlying\n"
            "TCP listener. When unset, system defaults are used.");
  EXPECT_EQ(boost::json::serialize(p.at("extra").at("additionalProperties")), R"({"type":"string"})");

  const auto& defs = g.definitions();
  for (const char* name : {"GrpcServerTlsConfig", "GrpcServerAuthConfig", "GrpcServerReflectionConfig"}) {
    // Asserted because defs.at(name) on the next line would throw for a missing definition.
    ASSERT_TRUE(defs.contains(name)) << name;
    EXPECT_FALSE(defs.at(name).as_object().contains("required")) << name;
  }
  const auto& refl = defs.at("GrpcServerReflectionConfig").at("properties");
  // Compare the property default above, where both flags are true: a schema reader needs both
  // places to work out the value of a flag.
  EXPECT_EQ(refl.at("enabled").at("default"), false);
  EXPECT_EQ(refl.at("include_health_service").at("default"), false);
  const auto& auth = defs.at("GrpcServerAuthConfig").at("properties");
  EXPECT_EQ(auth.at("header_name").at("default"), "x-api-key");
  EXPECT_EQ(boost::json::serialize(auth.at("api_keys").at("default")), "[]");
  EXPECT_TRUE(defs.at("GrpcServerTlsConfig").at("properties").at("ca_cert_path").at("default").is_null());
}

TEST(GrpcServerAuth, AcceptsOnlyAConfiguredNonEmptyKey) {
  // The empty string among the keys is deliberate: comparing entries alone would let a caller who
  // presents an empty key match it.
  const GrpcServerAuthConfig keys{"x-api-key", {"alpha-key", "", "beta"}};
  struct Case {
    std::string presented;
    bool want;
  };
  // The refused rows are near misses: a prefix of a key, a key with one character more, and a
  // change of case. The last is five bytes, beta plus a NUL. The explicit length keeps that NUL,
  // without which the string would be plain beta and be accepted, so the comparison has to cover
  // the full length and not stop at a NUL.
  const std::vector<Case> cases = {
      {"alpha-key", true}, {"beta", true},       {"", false},  // an empty entry matches nothing
      {"alpha", false},    {"alpha-key2", false}, {"BETA", false}, {std::string("beta\0", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(keys.accepts(c.presented), c.want) << c.presented;
  // A present section without keys refuses everything rather than nothing.
  for (const char* k : {"", "anything"}) EXPECT_FALSE(GrpcServerAuthConfig{}.accepts(k)) << k;
}

TEST(GrpcServerLimits, ZeroNeverReachesATimerOrALimit) {
  GrpcServerConfig c;
  // Unset limits must stay unset. The expression tests presence, so an effective value of 0 or 1
  // made up for a missing setting would fail.
  EXPECT_FALSE(c.effective_tcp_keepalive_seconds() || c.effective_http2_keep_alive_interval_secs() ||
               c.effective_http2_keep_alive_timeout_secs() || c.effective_max_connection_age_secs() ||
               c.effective_timeout_secs() || c.effective_max_concurrent_streams() ||
               c.effective_concurrency_limit_per_connection());
  // An explicit zero is raised to 1 by the effective_ methods, whereas an absent setting gives no
  // value at all. Both the 64-bit and the 32-bit settings follow this rule.
  c.tcp_keepalive_seconds = c.http2_keep_alive_interval_secs = c.http2_keep_alive_timeout_secs = 0;
  c.max_connection_age_secs = c.timeout_secs = 0;
  c.max_concurrent_streams = c.concurrency_limit_per_connection = 0;
  for (auto v : {c.effective_tcp_keepalive_seconds(), c.effective_http2_keep_alive_interval_secs(),
                 c.effective_http2_keep_alive_timeout_secs(), c.effective_max_connection_age_secs(),
                 c.effective_timeout_secs()})
    EXPECT_EQ(v, std::optional<uint64_t>(1));
  EXPECT_EQ(c.effective_max_concurrent_streams(), std::optional<uint32_t>(1));
  EXPECT_EQ(c.effective_concurrency_limit_per_connection(), std::optional<uint32_t>(1));
  EXPECT_EQ(c.timeout_secs, std::optional<uint64_t>(0));  // kept as read
  // Values above zero pass through unchanged, from an ordinary 30 up to the largest u32.
  c.timeout_secs = 30;
  c.max_concurrent_streams = 4294967295u;
  EXPECT_EQ(c.effective_timeout_secs(), std::optional<uint64_t>(30));
  EXPECT_EQ(c.effective_max_concurrent_streams(), std::optional<uint32_t>(4294967295u));
}

// ---- the source entry ----

GrpcSourceConfig grpc_source(std::vector<std::string> includes, std::optional<std::string> index = std::nullopt) {
  // Fields not set here keep their defaults, such as identifier "grpc". The includes argument
  // replaces the default list {"*"} outright, so passing {} means no patterns and not the
  // wildcard.
  GrpcSourceConfig s;
  s.includes = std::move(includes);
  s.index = std::move(index);
  return s;
}

TEST(GrpcSourceRead, EntriesAndTheirDefaults) {
  struct Case {
    std::string entry;
    GrpcSourceConfig want;
    std::vector<Form> forms;
  };
  // Sets each field to something other than its default, so a field that the reader dropped would
  // show up in the comparison.
  GrpcSourceConfig full = grpc_source({"logs.*", "metrics.*"}, "grpc");
  full.sourcetype = "grpc_json";
  full.identifier = "other";
  full.source_override = true;
  full.extra = {{"a", "1"}, {"b", "2"}};
  // Missing includes give {"*"}, but an explicit [] stays empty and [""] keeps its empty pattern.
  // Keys are matched by case, so INCLUDES is ignored and the wildcard remains. In sequence form
  // the kind comes first and the fields follow in order: ["grpc", ["a"], "idx"] sets includes and
  // then index.
  const std::vector<Case> cases = {
      {R"({"type": "grpc"})", GrpcSourceConfig{}, kAllForms},
      {R"({"type": "grpc", "includes": []})", grpc_source({}), kAllForms},  // explicitly none
      {R"({"type": "grpc", "includes": [""]})", grpc_source({""}), kAllForms},
      {R"({"type": "grpc", "index": null, "sourcetype": null, "INCLUDES": ["x"]})", GrpcSourceConfig{}, kAllForms},
      {R"({"type": "grpc", "includes": ["logs.*", "metrics.*"], "index": "grpc", "sourcetype": "grpc_json",
           "identifier": "other", "source_override": true, "extra": {"b": "2", "a": "1"}})",
       full, kAllForms},
      {"{type: grpc, index: , sourcetype: ~}", GrpcSourceConfig{}, kYamlOnly},
      {R"(["grpc", ["a"], "idx"])", grpc_source({"a"}, "idx"), kJsonForms},
      {R"(["grpc"])", GrpcSourceConfig{}, kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) EXPECT_EQ(entry_of<GrpcSourceConfig>(f, c.entry), c.want) << form_name(f) << ": " << c.entry;
  }
  const GrpcSourceConfig d;
  EXPECT_EQ(d.includes, std::vector<std::string>{"*"});
  EXPECT_EQ(d.identifier, "grpc");
  // index and sourcetype are tested for presence, source_override for its value, since it is a
  // plain flag whose default is false.
  EXPECT_FALSE(d.index || d.sourcetype || d.source_override);
  EXPECT_EQ(GrpcSourceConfig::defaults(), d);
}

TEST(GrpcSourceRead, Errors) {
  struct Case {
    std::string entry;
    std::string message;
    std::vector<Form> forms;
  };
  // Null is accepted for the optional index and sourcetype but refused for the other fields. In
  // the long sequence the kind is taken off first: of 8 elements 7 are left for 6 fields, so the
  // message says length 7.
  const std::vector<Case> cases = {
      {R"({"type": "grpc", "includes": "logs.*"})", "invalid type: string \"logs.*\", expected a sequence", kAllForms},
      {R"({"type": "grpc", "includes": null})", "invalid type: null, expected a sequence", kJsonForms},
      {R"({"type": "grpc", "source_override": null})", "invalid type: null, expected a boolean", kJsonForms},
      {R"({"type": "grpc", "identifier": null})", "invalid type: null, expected a string", kJsonForms},
      {R"({"type": "grpc", "extra": {"a": 1}})", "invalid type: integer `1`, expected a string", kJsonForms},
      {R"({"type": "grpc", "extra": []})", "invalid type: sequence, expected a map", kAllForms},
      {R"({"type": "grpc", "index": "a", "index": "b"})", "duplicate field `index`", kTextForms},
      {R"(["grpc", [], null, null, "id", false, {}, 1])", "invalid length 7, expected 6 elements in sequence",
       kJsonForms},
      {R"({"type": "grpc", "includes": {"a": 1}})", "invalid type: map, expected a sequence", kAllForms},
      // Inside an entry an empty value is nothing, not an empty list.
      {"{type: grpc, includes: }", "invalid type: unit value, expected a sequence", kYamlOnly},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.entry);
      expect_entry_error(f, c.entry, c.message);
    }
  }
}

TEST(GrpcSourceWrite, FiveKeysIdentifierNeverWritten) {
  SourceConfig m;
  GrpcSourceConfig s = grpc_source({"logs.*"});
  // A value other than the default, so that it would stand out if the writer let it through.
  s.identifier = "other";
  s.extra = {{"b", "2"}, {"a", "1"}};
  // The map stores a copy of s, so changing s later in this test doesn't alter what m writes.
  m.entries["g"] = s;
  EXPECT_EQ(serde::to_json(m), R"({"g":{"type":"grpc","includes":["logs.*"],"index":null,"sourcetype":null,)"
                               R"("source_override":false,"extra":{"a":"1","b":"2"}}})");
  // The text writer and the value writer must agree. Parsing the text gives a value that can be
  // compared directly.
  EXPECT_EQ(serde::to_value(m), boost::json::parse(serde::to_json(m)));
  SourceConfig d;
  d.entries["grpc_default"] = GrpcSourceConfig::defaults();
  // The wildcard has to be quoted, because a plain * at the start of a YAML scalar introduces an
  // alias.
  EXPECT_EQ(serde::to_yaml(d), "grpc_default:\n  type: grpc\n  includes:\n  - '*'\n  index: null\n  sourcetype: null\n"
                               "  source_override: false\n  extra: {}\n");
  // Read back, the identifier is the default again.
  for (Form f : kAllForms) {
    const std::string text = f == Form::yaml ? serde::to_yaml(m) : serde::to_json(m);
    SourceConfig back = read_ok<SourceConfig>(f, text);
    // The written text carries no identifier, so reading it yields "grpc" where m held "other".
    // The expected record is changed to match before comparing.
    s.identifier = "grpc";
    EXPECT_EQ(std::get<GrpcSourceConfig>(*back.find("g")), s) << form_name(f);
  }
  // d survives a full round trip because its identifier is already the default. m would come back
  // different.
  expect_round_trip(d);
  // Debug text does show the identifier, unlike the JSON and YAML output.
  EXPECT_EQ(serde::debug_text(GrpcSourceConfig{}),
            R"(GrpcSourceConfig { includes: ["*"], index: None, sourcetype: None, identifier: "grpc", )"
            R"(source_override: false, extra: {} })");
}

TEST(GrpcSourceSchema, IdentifierWriteOnlyWildcardDefault) {
  serde::SchemaGen g;
  const auto s = serde::schema_of<GrpcSourceConfig>(g);
  EXPECT_FALSE(s.contains("required"));
  const auto& p = s.at("properties").as_object();
  // Six properties against the five keys written after type: identifier is accepted on input, so
  // the schema has to list it.
  EXPECT_EQ(keys_of(p),
            (std::vector<std::string>{"includes", "index", "sourcetype", "identifier", "source_override", "extra"}));
  EXPECT_EQ(boost::json::serialize(p.at("includes").at("default")), R"(["*"])");
  // writeOnly tells schema readers that the field may be supplied but won't appear in output. It
  // also has no default listed, although a missing identifier reads as "grpc".
  EXPECT_EQ(p.at("identifier").at("writeOnly"), true);
  EXPECT_FALSE(p.at("identifier").as_object().contains("default"));
  EXPECT_TRUE(p.at("index").at("default").is_null());
  EXPECT_EQ(p.at("source_override").at("default"), false);
  EXPECT_EQ(p.at("identifier").at("description"),
            "Unique identifier for this gRPC source instance\n\nUsed for internal routing and management.");
}

}  // namespace
}  // namespace qf::config
