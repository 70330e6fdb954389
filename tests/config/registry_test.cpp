/*
 * Checks how the registry section and its embedded HTTP server section are read, written,
 * described by a schema and printed for debugging, and how their duration texts are turned into
 * times. Small helpers read one text as YAML, as JSON text or as a parsed JSON value, so a case
 * can be run through several inputs and its results compared. Rejected inputs stand in tables of
 * cases that name the input form and a part of the expected error. The duration tests swap the
 * process's log sinks for a ring buffer while they run, so a LogLines object must exist before the
 * call whose warnings are checked.
 */
#include "config/registry.hpp"

#include "config/serde/io.hpp"
#include "config/serde/record.hpp"
#include "runtime/log.hpp"
#include "runtime/log_sinks.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <string>
#include <vector>

namespace qf::config {
namespace {

namespace serde = qf::config::serde;
using namespace std::chrono_literals;

// `json` goes through the text reader and `value` through a tree parsed beforehand. The two are
// kept apart because they can report the same mistake differently, as the over-long sequences
// below show.
enum class Form { yaml, json, value };

std::string form_name(Form f) { return f == Form::yaml ? "yaml" : f == Form::json ? "json" : "value"; }

// Hands back the result unjudged, so both the success helper and the error suites can build on it.
template <typename T>
Result<T> read(Form f, const std::string& text) {
  switch (f) {
    case Form::yaml: return serde::from_yaml<T>(text);
    case Form::json: return serde::from_json<T>(text);
    // This overload of parse throws on malformed text, so cases for the `value` form must be valid
    // JSON. Duplicate keys are tested through the text forms, where the reader itself sees both.
    case Form::value: return serde::from_value<T>(boost::json::parse(text));
  }
  // Reached only with a value outside the enumeration, since the switch returns for each
  // enumerator.
  return Error("unreachable");
}

// A failed read is recorded without stopping the test, and the caller gets a default-made T.
// ASSERT_TRUE cannot be used here because fatal assertions need a function returning void.
template <typename T>
T read_ok(Form f, const std::string& text) {
  auto r = read<T>(f, text);
  EXPECT_TRUE(r.ok()) << form_name(f) << " " << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : T{};
}

// Log lines of the test's lifetime, as "target|message".
class LogLines {
 public:
  // Remembers the current sinks before replacing them. The ring keeps the last 64 messages and
  // drops older ones, far more than the two lines a test here expects.
  LogLines() : saved_(log::sinks()), ring_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    // Logger name, level and text, parted by bars; `warning()` below builds its expected lines in
    // the same layout, so the two must change together.
    ring_->set_pattern("%n|%l|%v");
    log::set_sinks({ring_});
  }
  // Puts the earlier sinks back even when a fatal assertion leaves the test early, so later tests
  // do not log into this ring.
  ~LogLines() { log::set_sinks(saved_); }
  // A copy would restore the sinks a second time, and possibly while the first object is still
  // capturing.
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::vector<std::string> lines() const {
    auto out = ring_->last_formatted();
    // The formatter ends each message with the platform's line ending, which has to go before
    // lines can be compared as whole strings.
    for (auto& l : out) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return out;
  }

 private:
  // The sinks in place at construction, held by shared pointers so they stay alive while they are
  // not installed.
  std::vector<spdlog::sink_ptr> saved_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_;
};

// The prefix is the logger name and level as the ring's pattern prints them. The warnings of
// `cache_ttl()` are expected under the same name.
std::string warning(const std::string& message) { return "config::registry|warning|" + message; }

// ---- RegistryConfig: reading ----

TEST(RegistryRead, OnlyApiUrlGivesTheValuesForMissingKeys) {
  // Starts from the default-made struct and not from `RegistryConfig::defaults()`, which also
  // carries a proxy and an HTTP server.
  RegistryConfig expected;
  expected.api_url = "https://r.example/api";
  for (auto [f, text] : {std::pair{Form::yaml, std::string("api_url: https://r.example/api\n")},
                         std::pair{Form::json, std::string(R"({"api_url":"https://r.example/api"})")},
                         std::pair{Form::value, std::string(R"({"api_url":"https://r.example/api"})")}}) {
    const auto r = read_ok<RegistryConfig>(f, text);
    EXPECT_EQ(r, expected) << form_name(f);
    EXPECT_EQ(r.config_update_interval, "15s");
    EXPECT_FALSE(r.http_server.has_value());  // no forwarder, although the default section has one
    EXPECT_FALSE(r.proxy.has_value());
  }
  // Absent optionals are written as null and not left out, so the output shows every key.
  EXPECT_EQ(serde::to_json(expected),
            R"({"api_url":"https://r.example/api","api_key":null,"proxy":null,)"
            R"("tls":{"ca_cert_path":null,"insecure_skip_verify_https":false},)"
            R"("config_update_interval":"15s","http_server":null})");
}

// Unknown keys, at the top and inside `tls`, are skipped without an error. Sections given only in
// part are completed with the values for missing keys.
TEST(RegistryRead, FullSectionAndUnknownKeys) {
  const std::string yaml =
      "extra: {deep: [1, {x: 2}]}\n"
      "api_url: https://r.example/api\n"
      "api_key: k-123\n"
      "proxy:\n  http: http://p:3128\n"
      "tls:\n  ca_cert_path: /etc/ca.pem\n  insecure_skip_verify_https: true\n  unknown: 1\n"
      "config_update_interval: 5m\n"
      "http_server:\n  enabled: false\n  tls:\n    enabled: true\n";
  const auto r = read_ok<RegistryConfig>(Form::yaml, yaml);
  EXPECT_EQ(r.api_key, "k-123");
  ASSERT_TRUE(r.proxy.has_value());
  EXPECT_EQ(r.proxy->http, "http://p:3128");
  // The YAML names only `http`, so this comes from the proxy record's own default.
  EXPECT_TRUE(r.proxy->enable);
  EXPECT_EQ(r.tls.ca_cert_path, "/etc/ca.pem");
  EXPECT_TRUE(r.tls.insecure_skip_verify_https);
  EXPECT_EQ(r.config_update_interval, "5m");
  ASSERT_TRUE(r.http_server.has_value());
  EXPECT_FALSE(r.http_server->enabled);
  ASSERT_TRUE(r.http_server->tls.has_value());
  EXPECT_TRUE(r.http_server->tls->enabled);
  // Turning TLS on without a certificate path still reads; the reader does not check the two
  // against each other.
  EXPECT_EQ(r.http_server->tls->cert_path, std::nullopt);

  // The same through JSON text and a JSON value.
  auto as_json = serde::to_json(r);
  // The text written from `r` no longer holds the unknown keys, so equality shows that they left
  // no trace in the record.
  EXPECT_EQ(read_ok<RegistryConfig>(Form::json, as_json), r);
  EXPECT_EQ(read_ok<RegistryConfig>(Form::value, as_json), r);
}

// In YAML a null spelling means absent for an optional key but is plain text for a text key. The
// test sets the two kinds side by side.
TEST(RegistryRead, YamlNullsAndEmptyValues) {
  // The word forms start with a blank because YAML needs one after the colon; the first entry
  // leaves the value out altogether.
  for (const std::string none : {"", " ~", " null", " Null", " NULL"}) {
    const auto r = read_ok<RegistryConfig>(
        Form::yaml, "api_url: u\napi_key:" + none + "\nproxy:" + none + "\nhttp_server:" + none + "\n");
    EXPECT_EQ(r.api_key, std::nullopt) << none;
    EXPECT_EQ(r.proxy, std::nullopt) << none;
    EXPECT_EQ(r.http_server, std::nullopt) << none;
    const auto t = read_ok<RegistryTlsConfig>(Form::yaml, "ca_cert_path:" + none + "\n");
    EXPECT_EQ(t.ca_cert_path, std::nullopt) << none;
  }
  // Text keys take any scalar as their text.
  auto r = read_ok<RegistryConfig>(Form::yaml, "api_url:\nconfig_update_interval: null\n");
  EXPECT_EQ(r.api_url, "");
  // An unquoted null is kept as the four letters, so it is the later duration parsing that turns
  // it down: the interval cases below include \"null\" and expect the 60s fallback.
  EXPECT_EQ(r.config_update_interval, "null");
  r = read_ok<RegistryConfig>(Form::yaml, "api_url: 8080\nconfig_update_interval: ~\n");
  EXPECT_EQ(r.api_url, "8080");
  EXPECT_EQ(r.config_update_interval, "~");
  // `tls` with an empty value is the default record; with an empty map too.
  EXPECT_EQ(read_ok<RegistryConfig>(Form::yaml, "api_url: u\ntls:\n").tls, RegistryTlsConfig{});
  EXPECT_EQ(read_ok<RegistryConfig>(Form::yaml, "api_url: u\ntls: {}\n").tls, RegistryTlsConfig{});
  // A null api_key reads like a missing one and writes back as null.
  const auto with_null = read_ok<RegistryConfig>(Form::json, R"({"api_url":"u","api_key":null})");
  EXPECT_EQ(with_null, read_ok<RegistryConfig>(Form::json, R"({"api_url":"u"})"));
  // Reading null and reading nothing give the same record, so the written text cannot show which
  // of the two the input had.
  EXPECT_NE(serde::to_json(with_null).find(R"("api_key":null)"), std::string::npos);
}

// Shared by the registry and the HTTP server error suites; the suite, not the case, decides which
// record the text is read as.
struct ErrorCase {
  // Becomes part of the test's name, so it has to be unique within its suite and made of letters,
  // digits and underscores.
  std::string name;
  Form form;
  std::string text;
  std::string message;  // must appear in the error
};

// Adds nothing to the parameter fixture. It exists so that the table below can be bound to this
// record's test.
class RegistryReadError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RegistryReadError, Rejects) {
  const auto& c = GetParam();
  auto r = read<RegistryConfig>(c.form, c.text);
  // Fatal, because the lines below ask for the error, which a successful read does not have.
  ASSERT_FALSE(r.ok()) << c.name;
  EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.name << ": " << r.error().message();
  // The refused address may carry credentials: never repeated.
  EXPECT_EQ(r.error().full().find(":pw@"), std::string::npos) << r.error().full();
}

// Counts the keys of RegistryConfig, so adding a key to the record changes this text.
const std::string kSix = "struct RegistryConfig with 6 elements";

// Several cases mark a border. An empty `tls:` reads as the default record, but `~` and JSON null
// are refused. A sequence of two fails because `proxy`, the third key, has no default and must be
// present. Seven elements are one too many, which the JSON text reader reports as trailing
// characters and the value reader as a length. YAML input refuses sequences for records whatever
// their length.
INSTANTIATE_TEST_SUITE_P(
    RegistryCases, RegistryReadError,
    ::testing::Values(
        ErrorCase{"missing_api_url", Form::yaml,
                  "api_key: k\nproxy: {}\ntls: {}\nconfig_update_interval: 1s\nhttp_server: {}\n",
                  "missing field `api_url`"},
        ErrorCase{"api_url_other_case", Form::json, R"({"API_URL":"u","apiUrl":"u","api-url":"u"})",
                  "missing field `api_url`"},
        ErrorCase{"empty_map", Form::value, "{}", "missing field `api_url`"},
        ErrorCase{"duplicate_yaml", Form::yaml, "api_url: a\napi_key: k\napi_key: k\n", "duplicate field `api_key`"},
        ErrorCase{"duplicate_json", Form::json, R"({"api_url":"a","api_url":"b"})", "duplicate field `api_url`"},
        ErrorCase{"duplicate_value_nested", Form::json, R"({"api_url":"a","tls":{"ca_cert_path":null,"ca_cert_path":"x"}})",
                  "duplicate field `ca_cert_path`"},
        ErrorCase{"yes_is_not_a_boolean", Form::yaml, "api_url: a\ntls:\n  insecure_skip_verify_https: yes\n",
                  "tls.insecure_skip_verify_https: invalid type: string \"yes\", expected a boolean"},
        ErrorCase{"tls_tilde", Form::yaml, "api_url: a\ntls: ~\n", "expected struct RegistryTlsConfig"},
        ErrorCase{"tls_json_null", Form::json, R"({"api_url":"a","tls":null})",
                  "invalid type: null, expected struct RegistryTlsConfig"},
        ErrorCase{"tls_yaml_sequence", Form::yaml, "api_url: a\ntls: [null, false]\n",
                  "invalid type: sequence, expected struct RegistryTlsConfig"},
        ErrorCase{"registry_yaml_sequence", Form::yaml, "- a\n- null\n- null\n",
                  "invalid type: sequence, expected struct RegistryConfig"},
        ErrorCase{"api_url_number", Form::json, R"({"api_url":5})", "invalid type: integer `5`, expected a string"},
        ErrorCase{"interval_json_null", Form::value, R"({"api_url":"a","config_update_interval":null})",
                  "invalid type: null, expected a string"},
        ErrorCase{"ca_path_number", Form::json, R"({"api_url":"a","tls":{"ca_cert_path":1}})",
                  "expected path string"},
        ErrorCase{"proxy_bad_enable", Form::json, R"({"api_url":"a","proxy":{"enable":"true"}})",
                  "expected a boolean"},
        ErrorCase{"seq_empty_json", Form::json, "[]", "invalid length 0, expected " + kSix},
        ErrorCase{"seq_one_value", Form::value, R"(["a"])", "invalid length 1, expected " + kSix},
        ErrorCase{"seq_two_json", Form::json, R"(["a",null])", "invalid length 2, expected " + kSix},
        ErrorCase{"seq_two_value", Form::value, R"(["a",null])", "invalid length 2, expected " + kSix},
        ErrorCase{"seq_seven_value", Form::value, R"(["a",null,null,{},"1s",null,1])",
                  "invalid length 7, expected fewer elements in array"},
        ErrorCase{"seq_seven_json", Form::json, R"(["a",null,null,{},"1s",null,1])", "trailing characters"},
        ErrorCase{"api_url_query_yaml", Form::yaml, "api_url: https://u:pw@registry.example.com/api?tenant=a\n",
                  "api_url: invalid api_url: a query ('?') is not allowed"},
        ErrorCase{"api_url_fragment_json", Form::json, R"({"api_url":"https://registry.example.com/api#x"})",
                  "invalid api_url: a fragment ('#') is not allowed"},
        ErrorCase{"api_url_query_value", Form::value, R"({"api_url":"https://registry.example.com/?"})",
                  "invalid api_url: a query"},
        ErrorCase{"not_a_record", Form::json, "true", "invalid type: boolean `true`, expected struct RegistryConfig"}),
    [](const auto& info) { return info.param.name; });

// Only JSON text and JSON values are tried, since YAML sequences are refused for these records.
TEST(RegistryRead, SequenceForms) {
  for (Form f : {Form::json, Form::value}) {
    // Three is the shortest accepted length: `api_url`, `api_key` and `proxy` have no default, and
    // the three keys after them do.
    const auto three = read_ok<RegistryConfig>(f, R"(["https://r/api",null,null])");
    RegistryConfig expected;
    expected.api_url = "https://r/api";
    EXPECT_EQ(three, expected) << form_name(f);

    // Nested records may be sequences as well. In order these are the address, the key, a proxy
    // with `enable` false, TLS settings with no path and checking off, the interval, and a server
    // with `enabled` false.
    const auto six = read_ok<RegistryConfig>(f, R"(["u","k",[false],[null,true],"1h",[false]])");
    EXPECT_EQ(six.api_key, "k");
    ASSERT_TRUE(six.proxy.has_value());
    EXPECT_FALSE(six.proxy->enable);
    EXPECT_TRUE(six.tls.insecure_skip_verify_https);
    EXPECT_EQ(six.config_update_interval, "1h");
    ASSERT_TRUE(six.http_server.has_value());
    EXPECT_FALSE(six.http_server->enabled);
    // `[false]` sets only the server's first key, so the list comes from its default.
    EXPECT_EQ(six.http_server->retry_on_statuses, (std::vector<uint16_t>{401, 404}));

    // Both TLS keys have defaults, so even an empty sequence is long enough, unlike for
    // RegistryConfig itself.
    EXPECT_EQ(read_ok<RegistryTlsConfig>(f, "[]"), RegistryTlsConfig{});
    EXPECT_EQ(read_ok<RegistryTlsConfig>(f, R"(["/ca.pem"])").ca_cert_path, "/ca.pem");
    // Three elements for a record of two keys. Only the failure is checked, since the two forms
    // word it differently.
    auto too_long = read<RegistryTlsConfig>(f, "[null,false,1]");
    EXPECT_FALSE(too_long.ok());
  }
}

// ---- RegistryConfig: writing, defaults, schema, debug ----

TEST(RegistryWrite, RoundTripsInEveryForm) {
  // Starts from `defaults()` because it fills in `proxy` and `http_server`, which the lines below
  // dereference. Those members are empty in a default-made RegistryConfig.
  RegistryConfig full = RegistryConfig::defaults();
  full.api_key = "secret-key";
  full.proxy->https = "https://u:p@proxy:8443";
  full.tls.ca_cert_path = "/etc/ssl/ca.pem";
  full.config_update_interval = "true";  // a text YAML would take for a boolean unless quoted
  full.http_server->tls = HttpServerTlsConfig{true, "/c.pem", std::nullopt};
  // An empty list must come back empty. A writer that left it out would make the reader fill in
  // 401 and 404.
  full.http_server->retry_on_statuses = {};
  RegistryConfig minimal;
  // Empty text is a value of its own and has to survive, even for a required key.
  minimal.api_url = "";
  for (const auto& c : {RegistryConfig::defaults(), full, minimal}) {
    EXPECT_EQ(read_ok<RegistryConfig>(Form::yaml, serde::to_yaml(c)), c) << serde::to_yaml(c);
    EXPECT_EQ(read_ok<RegistryConfig>(Form::json, serde::to_json(c)), c);
    auto v = serde::from_value<RegistryConfig>(serde::to_value(c));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, c);
  }
  // Every key, in declaration order.
  const auto value = serde::to_value(minimal).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : value) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"api_url", "api_key", "proxy", "tls", "config_update_interval",
                                            "http_server"}));
}

// `defaults()` describes a starter section, not what missing keys read as: with only `api_url`
// given, both `proxy` and `http_server` are absent.
TEST(RegistryDefaults, StarterSectionHasProxyAndForwarder) {
  const RegistryConfig d = RegistryConfig::defaults();
  // A result of 0 from `rfind` with position 0 means that the text starts with this prefix. The
  // rest of the address is left open.
  EXPECT_EQ(d.api_url.rfind("https://", 0), 0u);
  EXPECT_EQ(d.api_key, std::nullopt);
  EXPECT_EQ(d.proxy, ProxyConnectionConfig{});
  EXPECT_TRUE(d.proxy->enable);
  EXPECT_EQ(d.tls, RegistryTlsConfig{});
  EXPECT_EQ(d.config_update_interval, "15s");
  EXPECT_EQ(d.http_server, HttpServer::defaults());
}

TEST(RegistrySchema, DefinitionsAndTexts) {
  // Collects the definitions of the records met while the schema is built; they are looked up
  // further down, after `schema_of` has run.
  serde::SchemaGen g;
  const auto def = serde::schema_of<RegistryConfig>(g);
  EXPECT_EQ(def.at("description"),
            "Registry configuration for connecting to the MEVO registry/gateway\n"
            "The registry acts as a central hub for agent communication and management");
  EXPECT_EQ(def.at("required"), (boost::json::array{"api_url"}));
  const auto& p = def.at("properties").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : p) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"api_url", "api_key", "proxy", "tls", "config_update_interval",
                                            "http_server"}));
  // These three carry no default at all, while `http_server` has an explicit null. It is the same
  // split that makes three elements the shortest sequence.
  for (const char* k : {"api_url", "api_key", "proxy"}) EXPECT_FALSE(p.at(k).as_object().contains("default")) << k;
  EXPECT_EQ(p.at("tls").at("default"), boost::json::parse(R"({"ca_cert_path":null,"insecure_skip_verify_https":false})"));
  EXPECT_EQ(p.at("config_update_interval").at("default"), "15s");
  EXPECT_EQ(p.at("http_server").at("default"), nullptr);
  EXPECT_EQ(p.at("api_key").at("type"), (boost::json::array{"string", "null"}));
  const std::string url_doc(p.at("api_url").at("description").as_string());
  // Only the start is compared, so the example address at the end of the description may change
  // freely.
  EXPECT_EQ(url_doc.rfind("Gateway API URL for REST API communication with the registry\n"
                          "Used for configuration updates, status reporting, and management operations\nExample: ",
                          0),
            0u);
  EXPECT_EQ(std::string(p.at("http_server").at("description").as_string()),
            "Optional REST forwarder server (FWD-only).\n\n"
            "When enabled, Supervisor runs a small HTTP server that forwards a subset of\n"
            "registry REST endpoints for downstream devices.");

  const auto& defs = g.definitions();
  // HttpServerTlsConfig is not a member of the registry section; it is found by way of HttpServer,
  // so this also checks that nested references are followed.
  for (const char* name : {"RegistryTlsConfig", "ProxyConnectionConfig", "HttpServer", "HttpServerTlsConfig"}) {
    EXPECT_TRUE(defs.contains(name)) << name;
  }
  const auto& tls = defs.at("RegistryTlsConfig").as_object();
  // With no required key the entry is left out, not written as an empty array.
  EXPECT_FALSE(tls.contains("required"));
  EXPECT_EQ(std::string(tls.at("description").as_string())
                .rfind("TLS settings for connecting *to* the registry gateway (`registry.api_url`).\n\nNotes:\n", 0),
            0u);
  EXPECT_EQ(tls.at("properties").at("ca_cert_path").at("default"), nullptr);
  EXPECT_EQ(tls.at("properties").at("insecure_skip_verify_https").at("default"), false);
}

// Debug text may end up in logs, so the secrets must be gone while the parts useful for finding a
// problem, such as the proxy's user name and host, remain.
TEST(RegistryDebug, ApiKeyAndProxyPasswordAreMasked) {
  RegistryConfig r;
  r.api_url = "https://r/api";
  r.api_key = "very-secret-key";
  r.proxy = ProxyConnectionConfig{true, "https://bob:hunter2@p:8443", std::nullopt};
  const std::string text = serde::debug_text(r);
  // Searching for the raw secrets covers the whole output, including the part after the prefix
  // that is compared next.
  EXPECT_EQ(text.find("very-secret-key"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("RegistryConfig { api_url: \"https://r/api\", api_key: Some(\"" + std::string(serde::kSecretMask) +
                           "\"), proxy: Some(ProxyConnectionConfig { enable: true, https: Some(\"https://bob:" +
                           std::string(serde::kSecretMask) + "@p:8443\"), http: None }), tls: RegistryTlsConfig {",
                       0),
            0u)
      << text;
  for (const char* field : {"api_url: ", "proxy: ", "tls: ", "config_update_interval: \"15s\"", "http_server: None"}) {
    EXPECT_NE(text.find(field), std::string::npos) << field;
  }
  // Without a key there is no mask either, so the debug text still tells a missing key from a
  // configured one.
  r.api_key.reset();
  EXPECT_NE(serde::debug_text(r).find("api_key: None"), std::string::npos);
}

// ---- config_update_interval ----

struct IntervalCase {
  std::string text;
  // Nanoseconds hold the second and millisecond cases alike without rounding.
  std::chrono::nanoseconds expected;
  std::string warning;  // empty: none
};

class RegistryInterval : public ::testing::TestWithParam<IntervalCase> {};

// Checks the period and the log together, since a fallback must not pass unnoticed and a good text
// must not warn.
TEST_P(RegistryInterval, InterpretsWithFallback) {
  // Has to come before the call below, or the warning would go to the ordinary sinks and the ring
  // would stay empty.
  LogLines logs;
  RegistryConfig r;
  r.config_update_interval = GetParam().text;
  EXPECT_EQ(config_update_interval(r), GetParam().expected);
  if (GetParam().warning.empty()) {
    EXPECT_TRUE(logs.lines().empty());
  } else {
    // Compares the whole list, so a second warning for the same call fails too.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{warning(GetParam().warning)});
  }
}

// Parts add up: \"1h 30m\" is 3600 + 1800 = 5400s. Case matters, as `m` is minutes and `M` a month
// of 30.44 days, 30.44 × 86400 = 2630016s. A bare number is refused for want of a unit, not taken
// as seconds. The fallback of 60s is not the 15s that a missing key gets.
INSTANTIATE_TEST_SUITE_P(
    RegistryIntervals, RegistryInterval,
    ::testing::Values(
        IntervalCase{"15s", 15s, ""}, IntervalCase{"5m", 300s, ""}, IntervalCase{"1h 30m", 5400s, ""},
        IntervalCase{"500ms", 500ms, ""}, IntervalCase{"1M", 2'630'016s, ""},
        IntervalCase{"60", 60s,
                     "Failed to parse config_update_interval '60': time unit needed, for example 60sec or 60ms. "
                     "Using default 60s"},
        IntervalCase{"", 60s, "Failed to parse config_update_interval '': value was empty. Using default 60s"},
        // The unit stands bare in the parser's text, between the two quoted parts of the line.
        IntervalCase{"5 minuets", 60s,
                     "Failed to parse config_update_interval '5 minuets': unknown time unit minuets, supported "
                     "units: ns, us/\u00b5s, ms, sec, min, hours, days, weeks, months, years (and few variations). "
                     "Using default 60s"},
        IntervalCase{"null", 60s,
                     "Failed to parse config_update_interval 'null': expected number at 0. Using default 60s"},
        // a zero period would let the poller spin: it takes the fallback as well
        IntervalCase{"0s", 60s,
                     "config_update_interval '0s' is zero, the poll period must be positive. Using default 60s"},
        IntervalCase{"0h 0m", 60s,
                     "config_update_interval '0h 0m' is zero, the poll period must be positive. Using default 60s"}));

// The function keeps no memory of earlier warnings, so a caller that asks repeatedly gets one line
// per call.
TEST(RegistryInterval, WarnsOnEveryCall) {
  LogLines logs;
  RegistryConfig r;
  r.config_update_interval = "soon";
  EXPECT_EQ(config_update_interval(r), 60s);
  EXPECT_EQ(config_update_interval(r), 60s);
  EXPECT_EQ(logs.lines().size(), 2u);
}

// ---- HttpServer ----

TEST(HttpServerRead, EmptyFormsGiveTheDefaultRecord) {
  // The expected values are spelled out first, so a change of default shows here and not merely as
  // two readings that agree.
  const HttpServer d = HttpServer::defaults();
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.listen_addr, "0.0.0.0:18080");
  EXPECT_EQ(d.cache_ttl, "30s");
  EXPECT_EQ(d.cache_max_entries, 10000u);
  EXPECT_EQ(d.cache_max_body_bytes, 262144u);
  EXPECT_EQ(d.request_timeout_sec, 30u);
  EXPECT_EQ(d.retry_on_statuses, (std::vector<uint16_t>{401, 404}));
  EXPECT_EQ(d.tls, std::nullopt);
  EXPECT_EQ(read_ok<HttpServer>(Form::yaml, "{}"), d);
  // An empty YAML document counts as an empty map, which works because none of the keys is
  // required.
  EXPECT_EQ(read_ok<HttpServer>(Form::yaml, ""), d);
  for (Form f : {Form::json, Form::value}) {
    EXPECT_EQ(read_ok<HttpServer>(f, "{}"), d);
    EXPECT_EQ(read_ok<HttpServer>(f, "[]"), d);
    HttpServer off = d;
    off.enabled = false;
    EXPECT_EQ(read_ok<HttpServer>(f, "[false]"), off);
    // the default list holds in the array form too
    EXPECT_EQ(read_ok<HttpServer>(f, R"([true,"h:1","1s",1,2,3])").retry_on_statuses,
              (std::vector<uint16_t>{401, 404}));
    // Nine elements for eight keys. The ninth alone is the mistake, as the first eight fit their
    // types.
    auto longer = read<HttpServer>(f, R"([true,"a","1s",1,2,3,[],null,0])");
    EXPECT_FALSE(longer.ok());
    EXPECT_EQ(read_ok<HttpServerTlsConfig>(f, R"([true,"/c"])"), (HttpServerTlsConfig{true, "/c", std::nullopt}));
  }
}

// The texts in the loop are JSON, which YAML reads as flow style, so one literal serves the three
// forms.
TEST(HttpServerRead, RetryStatusesAndNumbers) {
  using V = std::vector<uint16_t>;
  for (Form f : {Form::yaml, Form::json, Form::value}) {
    EXPECT_EQ(read_ok<HttpServer>(f, R"({"enabled":true})").retry_on_statuses, (V{401, 404})) << form_name(f);
    EXPECT_EQ(read_ok<HttpServer>(f, R"({"retry_on_statuses":[]})").retry_on_statuses, V{});
    // Status codes are checked only against the range of a 16-bit number, so 1000 passes although
    // it is no HTTP status.
    EXPECT_EQ(read_ok<HttpServer>(f, R"({"retry_on_statuses":[401,1000]})").retry_on_statuses, (V{401, 1000}));
    const auto zeros = read_ok<HttpServer>(
        f, R"({"cache_max_entries":0,"cache_max_body_bytes":0,"request_timeout_sec":0,"cache_ttl":"0s"})");
    // Zeros are kept as given and not replaced by defaults.
    EXPECT_EQ(zeros.cache_max_entries, 0u);
    EXPECT_EQ(zeros.cache_max_body_bytes, 0u);
    EXPECT_EQ(zeros.request_timeout_sec, 0u);
  }
  // A key present with an empty value means an empty list. The default of 401 and 404 applies only
  // when the key is missing.
  EXPECT_EQ(read_ok<HttpServer>(Form::yaml, "retry_on_statuses:\n").retry_on_statuses, V{});
  const auto text_keys = read_ok<HttpServer>(Form::yaml, "listen_addr:\ncache_ttl: Null\ntls:\n");
  EXPECT_EQ(text_keys.listen_addr, "");
  EXPECT_EQ(text_keys.cache_ttl, "Null");
  EXPECT_EQ(text_keys.tls, std::nullopt);
  const auto tls = read_ok<HttpServer>(Form::yaml, "tls:\n  enabled: true\n  cert_path: ~\n  key_path:\n");
  // An empty value and `~` both leave an optional path absent, while the section itself is present
  // because it has a map.
  EXPECT_EQ(tls.tls, (HttpServerTlsConfig{true, std::nullopt, std::nullopt}));
}

// A separate fixture is needed because the test body fixes the record type, though the case type
// is shared with the registry suite.
class HttpServerReadError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(HttpServerReadError, Rejects) {
  const auto& c = GetParam();
  auto r = read<HttpServer>(c.form, c.text);
  ASSERT_FALSE(r.ok()) << c.name;
  EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.name << ": " << r.error().message();
  // The refused address may carry credentials: never repeated.
  EXPECT_EQ(r.error().full().find(":pw@"), std::string::npos) << r.error().full();
}

// 65536 is one past the largest 16-bit value, 65535. Numbers out of range are called an invalid
// value, while text or a fraction is an invalid type. An empty `retry_on_statuses:` reads as an
// empty list, but `~` and JSON null are refused.
INSTANTIATE_TEST_SUITE_P(
    HttpServerCases, HttpServerReadError,
    ::testing::Values(
        ErrorCase{"status_too_large", Form::json, R"({"retry_on_statuses":[401,65536]})",
                  "invalid value: integer `65536`, expected u16"},
        ErrorCase{"status_negative", Form::yaml, "retry_on_statuses: [-1]\n", "invalid value: integer `-1`, expected u16"},
        ErrorCase{"statuses_null_word", Form::yaml, "retry_on_statuses: ~\n", "expected a sequence"},
        ErrorCase{"statuses_json_null", Form::value, R"({"retry_on_statuses":null})",
                  "invalid type: null, expected a sequence"},
        ErrorCase{"entries_text", Form::json, R"({"cache_max_entries":"10"})",
                  "invalid type: string \"10\", expected u64"},
        ErrorCase{"timeout_negative", Form::json, R"({"request_timeout_sec":-1})",
                  "invalid value: integer `-1`, expected u64"},
        ErrorCase{"body_fraction", Form::value, R"({"cache_max_body_bytes":1.5})",
                  "invalid type: floating point `1.5`, expected usize"},
        ErrorCase{"listen_json_null", Form::json, R"({"listen_addr":null})", "invalid type: null, expected a string"},
        ErrorCase{"enabled_yes", Form::yaml, "enabled: yes\n", "expected a boolean"},
        ErrorCase{"duplicate", Form::yaml, "cache_ttl: 1s\ncache_ttl: 2s\n", "duplicate field `cache_ttl`"},
        ErrorCase{"duplicate_tls_key", Form::json, R"({"tls":{"key_path":null,"key_path":null}})",
                  "duplicate field `key_path`"},
        ErrorCase{"yaml_sequence", Form::yaml, "[true]\n", "invalid type: sequence, expected struct HttpServer"},
        ErrorCase{"tls_yaml_sequence", Form::yaml, "tls: [true]\n", "expected struct HttpServerTlsConfig"},
        ErrorCase{"cert_path_bool", Form::json, R"({"tls":{"cert_path":true}})", "expected path string"}),
    [](const auto& info) { return info.param.name; });

TEST(HttpServerWrite, KeysInOrderAndRoundTrip) {
  // Compares the complete text, so key order, number formatting and the null for absent TLS
  // settings are all fixed by it.
  EXPECT_EQ(serde::to_json(HttpServer::defaults()),
            R"({"enabled":true,"listen_addr":"0.0.0.0:18080","cache_ttl":"30s","cache_max_entries":10000,)"
            R"("cache_max_body_bytes":262144,"request_timeout_sec":30,"retry_on_statuses":[401,404],"tls":null})");
  EXPECT_EQ(serde::to_json(HttpServerTlsConfig{true, std::nullopt, std::nullopt}),
            R"({"enabled":true,"cert_path":null,"key_path":null})");
  HttpServer custom;
  // Begins with a bracket, which YAML would take for the start of a sequence unless the writer
  // quotes it.
  custom.listen_addr = "[::1]:9000";
  custom.cache_ttl = "";
  // The largest 64-bit value, which would be damaged on the way through a signed integer or a
  // double.
  custom.cache_max_body_bytes = UINT64_MAX;
  // Not sorted and including 0, to show that the list comes back in its own order and unfiltered.
  custom.retry_on_statuses = {503, 401, 0};
  custom.tls = HttpServerTlsConfig{false, "/c.pem", "/k.pem"};
  for (const auto& c : {HttpServer::defaults(), custom}) {
    EXPECT_EQ(read_ok<HttpServer>(Form::yaml, serde::to_yaml(c)), c) << serde::to_yaml(c);
    EXPECT_EQ(read_ok<HttpServer>(Form::json, serde::to_json(c)), c);
    auto v = serde::from_value<HttpServer>(serde::to_value(c));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, c);
  }
}

TEST(HttpServerDebug, StructureNotation) {
  HttpServer s;
  // One path set and one absent, so both the `Some(...)` and the `None` notation appear inside a
  // nested record.
  s.tls = HttpServerTlsConfig{true, "/c.pem", std::nullopt};
  EXPECT_EQ(serde::debug_text(s),
            "HttpServer { enabled: true, listen_addr: \"0.0.0.0:18080\", cache_ttl: \"30s\", cache_max_entries: 10000, "
            "cache_max_body_bytes: 262144, request_timeout_sec: 30, retry_on_statuses: [401, 404], "
            "tls: Some(HttpServerTlsConfig { enabled: true, cert_path: Some(\"/c.pem\"), key_path: None }) }");
}

TEST(HttpServerSchema, FormatsDefaultsAndTexts) {
  serde::SchemaGen g;
  const auto def = serde::schema_of<HttpServer>(g);
  EXPECT_EQ(def.at("description"), "REST forwarder settings for Supervisor (FWD-only).");
  // Every key has a default, which agrees with the empty forms being accepted above.
  EXPECT_FALSE(def.contains("required"));
  const auto& p = def.at("properties").as_object();
  EXPECT_EQ(p.at("cache_max_entries").at("format"), "uint64");
  // Differs from its neighbours: the format follows the member's declared kind, the same one the
  // reader's errors call usize where the others say u64.
  EXPECT_EQ(p.at("cache_max_body_bytes").at("format"), "uint");
  EXPECT_EQ(p.at("request_timeout_sec").at("format"), "uint64");
  EXPECT_EQ(p.at("retry_on_statuses").at("items").at("format"), "uint16");
  EXPECT_EQ(p.at("retry_on_statuses").at("default"), (boost::json::array{401, 404}));
  EXPECT_EQ(p.at("cache_max_body_bytes").at("default"), 262144);
  EXPECT_EQ(p.at("listen_addr").at("default"), "0.0.0.0:18080");
  EXPECT_EQ(p.at("tls").at("default"), nullptr);
  EXPECT_EQ(std::string(p.at("tls").at("description").as_string()),
            "Optional TLS configuration for the embedded REST forwarder.\n\n"
            "When `enabled` is true, Supervisor will start the forwarder over HTTPS\n"
            "using the configured `cert_path` + `key_path`.");
  const auto& tls = g.definitions().at("HttpServerTlsConfig").as_object();
  EXPECT_EQ(tls.at("description"), "TLS configuration for the embedded REST forwarder HTTP server (FWD-only).");
  EXPECT_EQ(tls.at("properties").at("enabled").at("default"), false);
  EXPECT_EQ(tls.at("properties").at("key_path").at("description"), "Path to server private key file (PEM).");
}

TEST(HttpServerCacheTtl, InterpretsWithFallbackOnEveryCall) {
  // Reused across both blocks; only the text changes between calls.
  HttpServer s;
  {
    // Has a scope of its own, so the original sinks are back before the second LogLines saves
    // them, and that one starts with an empty ring.
    LogLines logs;
    s.cache_ttl = "2m";
    EXPECT_EQ(cache_ttl(s), 120s);
    s.cache_ttl = "0s";  // kept: the supervisor builds no cache
    // A zero is accepted here without a warning, unlike in `config_update_interval()`, which
    // replaces it with 60s.
    EXPECT_EQ(cache_ttl(s), 0s);
    EXPECT_TRUE(logs.lines().empty());
  }
  LogLines logs;
  s.cache_ttl = "30";
  // \"30\" lacks a unit and is refused; the 30s is the fallback, equal to the number only by
  // coincidence. The warnings checked below are what tell the two apart.
  EXPECT_EQ(cache_ttl(s), 30s);
  EXPECT_EQ(cache_ttl(s), 30s);
  const std::string line = warning(
      "Failed to parse http_server.cache_ttl '30': time unit needed, for example 30sec or 30ms. Using default 30s");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{line, line}));
}

}  // namespace
}  // namespace qf::config
