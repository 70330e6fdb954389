// The OpenSearch sink record and its nested records: defaults, the
// authentication kinds, reading errors, written form, masks and schema.

#include "config/sinks/opensearch_sink.hpp"

#include "config/serde/enumeration.hpp"
#include "config/serde/family.hpp"
#include "config/serde/record.hpp"
#include "config/read_forms.hpp"

#include <gtest/gtest.h>

#include <limits>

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

// Runs OpenSearchSinkConfig through its reader, writer, debug text and schema, and compares the
// results with literals. Most tests loop over a table of cases; a reading case lists the forms it
// holds for, because YAML and JSON differ on a few inputs, such as a sequence given for a record.
// Expected records start from this helper, which sets the url and leaves the other fields at their
// member defaults, so the reader's defaults are measured against the struct's own. The tests share
// only constants and can run in any order.
OpenSearchSinkConfig with_url(std::string url) {
  OpenSearchSinkConfig c;
  c.url = std::move(url);
  return c;
}

// The table proves that a missing key reads as the struct's own default, since each expected
// record starts from a default-constructed one. That alone would still pass if a default changed,
// so the literals at the end pin the values themselves.
TEST(OpenSearchSinkRead, MissingKeysTakeTheirDefaults) {
  struct Case {
    std::string doc;
    OpenSearchSinkConfig want;
    std::vector<Form> forms;
  };
  OpenSearchSinkConfig only_url = with_url("http://o:9200");
  OpenSearchSinkConfig compat = only_url;
  // The document gives only `retry_attempts`, so the second member stays empty: a `request` that
  // is present but incomplete is accepted, and its missing part is not filled with a number.
  compat.request = CompatRequestConfig{3, std::nullopt};
  // The document for this record is `[5]`, one element for two fields. The first field becomes 5
  // and the connect timeout stays at 10, so a short sequence leaves the rest at their defaults.
  OpenSearchSinkConfig timeouts = only_url;
  timeouts.timeouts.request_timeout_secs = 5;  // a sequence in the JSON forms
  // The matching document also carries a `verify` key. The expected record differs from the plain
  // one in `insecure_skip_verify` alone, so the extra key must be ignored without an error.
  OpenSearchSinkConfig tls = only_url;
  tls.tls.insecure_skip_verify = true;
  // Deliberately equal to `only_url`: an explicit null for `request` has to read the same as
  // leaving the key out.
  OpenSearchSinkConfig no_request = only_url;
  const std::vector<Case> cases = {
      {R"({"url": "http://o:9200"})", only_url, kAllForms},
      {R"({"endpoint": "http://o:9200"})", only_url, kAllForms},
      {R"({"url": "http://o:9200", "request": {"retry_attempts": 3}})", compat, kAllForms},
      {R"({"url": "http://o:9200", "request": null})", no_request, kAllForms},
      {R"({"url": "http://o:9200", "timeouts": [5]})", timeouts, kJsonForms},
      {R"({"url": "http://o:9200", "tls": {"insecure_skip_verify": true, "verify": false}})", tls, kAllForms},
      {"url: http://o:9200\ntls:\nheaders:\n", only_url, kYamlOnly},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      const auto got = read_ok<OpenSearchSinkConfig>(f, c.doc);
      EXPECT_TRUE(got == c.want) << form_name(f) << ": " << c.doc << "\n  got: " << serde::debug_text(got);
    }
  }
  // The defaults, spelled out.
  EXPECT_EQ(only_url.identifier, "quorlen");
  // An optional that holds a one-element list, not an empty optional. The two are different
  // states: a null in the document gives the empty one, a missing key gives this one.
  EXPECT_EQ(only_url.inputs, std::optional<std::vector<std::string>>({"*"}));
  EXPECT_FALSE(only_url.healthcheck);
  EXPECT_FALSE(only_url.request.has_value());
  EXPECT_TRUE(std::holds_alternative<OpenSearchAuth::None>(only_url.auth));
  EXPECT_EQ(only_url.tls, (TlsConfig{std::nullopt, false}));
  EXPECT_FALSE(only_url.proxy.has_value());
  EXPECT_TRUE(only_url.headers.empty());
  // The order is batch size, interval, byte limit. The byte limit is 10 * 1024 * 1024 = 10485760.
  EXPECT_EQ(only_url.rate_limit, (RateLimitConfig{500, 1000, 10485760}));
  EXPECT_EQ(only_url.bulk_doc_metadata_overhead_bytes, 128u);
  EXPECT_EQ(only_url.bulk_max_docs_hard_cap, 5000u);
  // 64 * 1024 * 1024 = 67108864. Both hard caps lie above the default batch limits (5000 over 500
  // documents, 64 MiB over 10 MiB), so with untouched settings the batch limits decide.
  EXPECT_EQ(only_url.bulk_max_bytes_hard_cap, 67108864u);
  EXPECT_EQ(only_url.timeouts, (TimeoutConfig{30, 10}));
}

// Each case fixes both directions: the value read from the `auth` text and the exact text written
// back. Comparing whole strings also pins the key order, with `type` first.
TEST(OpenSearchSinkRead, AuthKindsAndTheirDefaults) {
  struct Case {
    std::string auth;
    OpenSearchAuth want;
    std::string written;
  };
  // The first case gives a username under `none`, and it is dropped. The third puts `type` last,
  // so the kind must not depend on key order. With only a region, `awssigv4` takes service `es`
  // and writes the unset profile and role as null instead of leaving them out.
  const std::vector<Case> cases = {
      {R"({"type": "none", "username": "u"})", OpenSearchAuth::None{}, R"({"type":"none"})"},
      {R"({"type": "basic", "username": "u", "password": "p"})", OpenSearchAuth::Basic{"u", "p"},
       R"({"type":"basic","username":"u","password":"p"})"},
      {R"({"password": "p", "username": "u", "type": "basic"})", OpenSearchAuth::Basic{"u", "p"},
       R"({"type":"basic","username":"u","password":"p"})"},
      {R"({"type": "clientcert", "pkcs12_path": "/c.p12", "pkcs12_password": "pw"})",
       OpenSearchAuth::ClientCert{"/c.p12", "pw"}, R"({"type":"clientcert","pkcs12_path":"/c.p12","pkcs12_password":"pw"})"},
      {R"({"type": "jwt", "token": "t"})", OpenSearchAuth::Jwt{"t", "Authorization"},
       R"({"type":"jwt","token":"t","header_name":"Authorization"})"},
      {R"({"type": "jwt", "token": "t", "header_name": "X-Token"})", OpenSearchAuth::Jwt{"t", "X-Token"},
       R"({"type":"jwt","token":"t","header_name":"X-Token"})"},
      {R"({"type": "awssigv4", "region": "eu-west-1"})",
       OpenSearchAuth::AwsSigV4{"eu-west-1", std::nullopt, std::nullopt, AwsService::Es},
       R"({"type":"awssigv4","region":"eu-west-1","profile":null,"role_arn":null,"service":"es"})"},
      {R"({"type": "awssigv4", "region": "r", "profile": "p", "role_arn": "arn:x", "service": "aoss"})",
       OpenSearchAuth::AwsSigV4{"r", "p", "arn:x", AwsService::Aoss},
       R"({"type":"awssigv4","region":"r","profile":"p","role_arn":"arn:x","service":"aoss"})"},
  };
  for (const auto& c : cases) {
    for (Form f : kAllForms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.auth);
      // The kind is read as a member of a full sink record. `url` must be there because it is the
      // one required key; without it each case would fail before `auth` could be compared.
      const auto got = read_ok<OpenSearchSinkConfig>(f, R"({"url": "u", "auth": )" + c.auth + "}");
      EXPECT_TRUE(got.auth == c.want) << serde::debug_text(got.auth);
      EXPECT_EQ(written(got.auth), c.written);
      expect_round_trip(got);
    }
  }
}

TEST(OpenSearchSinkRead, Errors) {
  // The order of this list is part of the expected message. A new kind, or a reordering of the
  // existing ones, needs this string and the schema test's table of kinds changed together.
  const std::string kinds = "one of `none`, `basic`, `clientcert`, `jwt`, `awssigv4`";
  struct Case {
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  // Wraps the given text in a record with a valid `url`, so the error that comes back is about
  // `auth` and not about the missing url.
  auto auth = [](const std::string& a) { return R"({"url": "u", "auth": )" + a + "}"; };
  // Cases that repeat one key use the text forms, since a parsed JSON object holds each key once.
  // 4294967296 is 2^32, one more than a u32 can hold. A number given as a header value appears as
  // `***` in the message, because header values may be credentials; a sequence is reported by its
  // type alone, so there is nothing to mask.
  const std::vector<Case> cases = {
      {R"({"healthcheck": true})", "missing field `url`", kAllForms},
      {R"({"url": "a", "endpoint": "b"})", "duplicate field `url`", kTextForms},
      {R"({"url": "a", "healthcheck": true, "healthcheck": false})", "duplicate field `healthcheck`", kTextForms},
      {auth(R"({"username": "u", "password": "p"})"), "missing field `type`", kAllForms},
      {auth(R"({"type": "Basic"})"), "unknown variant `Basic`, expected " + kinds, kAllForms},
      {auth(R"("basic")"), "invalid type: string \"basic\", expected internally tagged enum OpenSearchAuth",
       kAllForms},
      {auth(R"({"type": "basic", "username": "u"})"), "missing field `password`", kAllForms},
      {auth(R"({"type": "basic", "password": "p"})"), "missing field `username`", kAllForms},
      {auth(R"({"type": "clientcert", "pkcs12_path": "/c"})"), "missing field `pkcs12_password`", kAllForms},
      {auth(R"({"type": "jwt", "header_name": "h"})"), "missing field `token`", kAllForms},
      {auth(R"({"type": "awssigv4"})"), "missing field `region`", kAllForms},
      {auth(R"({"type": "awssigv4", "region": "r", "service": "s3"})"),
       "unknown variant `s3`, expected `es` or `aoss`", kAllForms},
      // The service is named, never given by its position.
      {auth(R"({"type": "awssigv4", "region": "r", "service": 1})"), "invalid type: integer `1`", kAllForms},
      {auth(R"({"type": "basic", "username": "u", "password": "p", "password": "q"})"),
       "duplicate field `password`", kTextForms},
      {R"({"url": "u", "healthcheck": "yes"})", "invalid type: string \"yes\", expected a boolean", kAllForms},
      {R"({"url": "u", "bulk_max_docs_hard_cap": -1})", "invalid value: integer `-1`, expected usize", kAllForms},
      {R"({"url": "u", "request": {"retry_attempts": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32", kAllForms},
      {R"({"url": "u", "headers": {"a": 1}})", "invalid type: integer `***`, expected a string", kJsonForms},
      {R"({"url": "u", "headers": {"a": [1]}})", "invalid type: sequence, expected a string", kAllForms},
      {R"({"url": "u", "tls": {"ca_cert_path": "a", "ca_cert_path": "b"}})", "duplicate field `ca_cert_path`",
       kTextForms},
      {"url: u\ntimeouts: [5]\n", "invalid type: sequence, expected struct TimeoutConfig", kYamlOnly},
      // The record shares its map with the batching keys: no sequence form.
      {R"(["quorlen", "u"])", "invalid type: sequence, expected struct OpenSearchSinkConfig", kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<OpenSearchSinkConfig>(f, c.doc, c.message);
    }
  }
}

// Fixes what writing changes compared with the input: alias, order and identifier do not survive,
// while values and credentials do.
TEST(OpenSearchSinkWrite, KeysInDeclaredOrderHeadersSortedSecretsKept) {
  // The input is out of step with the written form on purpose: headers come in descending order,
  // the url uses its alias `endpoint`, and an identifier is given.
  const auto got = read_ok<OpenSearchSinkConfig>(
      Form::json_text,
      R"({"headers": {"X-B": "2", "X-A": "1"}, "identifier": "x", "auth": {"type": "basic", "username": "u", "password": "p"}, "endpoint": "https://o"})");
  // `endpoint` comes back as `url`, and `identifier` is absent although the input set it. The
  // three batching keys stand directly in the record, between `headers` and the bulk settings,
  // with no nested object around them.
  EXPECT_EQ(written_keys(got),
            (std::vector<std::string>{"url", "inputs", "healthcheck", "request", "auth", "tls", "proxy", "headers",
                                      "batch_size", "batch_interval", "batch_max_bytes",
                                      "bulk_doc_metadata_overhead_bytes", "bulk_max_docs_hard_cap",
                                      "bulk_max_bytes_hard_cap", "timeouts"}));
  const auto v = serde::to_value(got);
  // The input listed X-B first, so this order shows that the written headers are sorted by name
  // and do not keep input order.
  EXPECT_EQ(str(v.at("headers")), R"({"X-A":"1","X-B":"2"})");
  EXPECT_EQ(str(v.at("auth")), R"({"type":"basic","username":"u","password":"p"})");
  EXPECT_EQ(str(v.at("tls")), R"({"ca_cert_path":null,"insecure_skip_verify":false})");
  EXPECT_EQ(str(v.at("timeouts")), R"({"request_timeout_secs":30,"connect_timeout_secs":10})");
  // An unset optional is written as null, so the key stays visible in the written record. The same
  // holds one level down, where a set `request` still shows its empty `timeout_secs`.
  EXPECT_EQ(str(v.at("request")), "null");
  EXPECT_EQ(str(v.at("proxy")), "null");
  OpenSearchSinkConfig compat = with_url("u");
  compat.request = CompatRequestConfig{3, std::nullopt};
  EXPECT_EQ(str(serde::to_value(compat).at("request")), R"({"retry_attempts":3,"timeout_secs":null})");
}

// Debug text may end up in logs, so it has to hide what the written form must keep. Each case
// checks both sides on the same record.
TEST(OpenSearchSinkDebug, CredentialsAreMasked) {
  struct Case {
    OpenSearchAuth auth;
    std::string shown;   // part of the text
    std::string secret;  // never part of it
  };
  // The AWS case holds no secret, so its fields are expected in full. The last case looks for
  // `None` together with its field name, because unset optionals also print as `None` and the bare
  // word would match one of them.
  const std::vector<Case> cases = {
      {OpenSearchAuth::Basic{"admin", "hunter2"}, "Basic { username: \"admin\", password: \"***\" }", "hunter2"},
      {OpenSearchAuth::Jwt{"eyJtoken", "Authorization"}, "Jwt { token: \"***\", header_name: \"Authorization\" }",
       "eyJtoken"},
      {OpenSearchAuth::ClientCert{"/c.p12", "p12secret"},
       "ClientCert { pkcs12_path: \"/c.p12\", pkcs12_password: \"***\" }", "p12secret"},
      {OpenSearchAuth::AwsSigV4{"r", std::nullopt, "arn", AwsService::Aoss},
       "AwsSigV4 { region: \"r\", profile: None, role_arn: Some(\"arn\"), service: Aoss }", ""},
      {OpenSearchAuth::None{}, "auth: None, ", ""},
  };
  for (const auto& c : cases) {
    // Two more places can hold a credential whatever the auth kind: the user part of the url and
    // the header values. Both are filled in each case, so masking is tested beside every auth
    // kind.
    OpenSearchSinkConfig s = with_url("https://user:urlsecret@o:9200");
    s.auth = c.auth;
    s.headers = {{"Authorization", "Bearer headersecret"}};
    const std::string text = serde::debug_text(s);
    // `rfind` with position 0 matches only at the start of the text, so this is a prefix test. It
    // also shows that the debug text includes the identifier, which the written form leaves out.
    EXPECT_EQ(text.rfind("OpenSearchSinkConfig { identifier: \"quorlen\", url: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_NE(text.find(R"(headers: {"Authorization": "***"})"), std::string::npos) << text;
    for (const std::string& secret : {c.secret, std::string("urlsecret"), std::string("headersecret")}) {
      // Searching for an empty string succeeds at position 0 in any text, so a case without a
      // secret would fail the check below if it were not skipped.
      if (!secret.empty()) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
      }
    }
    // The written form keeps every credential.
    EXPECT_NE(written(s).find("headersecret"), std::string::npos);
    // Here the guard avoids an empty check: an empty secret would be found in any text and the
    // expectation would pass without proving anything.
    if (!c.secret.empty()) {
      EXPECT_NE(written(s).find(c.secret), std::string::npos);
    }
  }
}

// The effective limit is the smaller of batch limit and hard cap, raised to 1 if that gives 0. A
// zero in the configuration is therefore kept as read and corrected only when the limit is asked
// for.
TEST(OpenSearchSinkLimits, EffectiveValuesNeverZero) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    // These four are the settings put into the record; the two fields after them are the expected
    // effective results.
    uint64_t batch_size, docs_cap, batch_bytes, bytes_cap;
    uint64_t docs, bytes;
  };
  // Second row: min(10000, 5000) = 5000 documents and min(100000000, 67108864) = 67108864 bytes.
  // The next two rows put the zero first in the batch limit, then in the cap, and both give 1. The
  // last row has the largest value everywhere and must come back unchanged, without overflow.
  const std::vector<Case> cases = {
      {500, 5000, 10485760, 67108864, 500, 10485760},  // the defaults: the batch limits
      {10000, 5000, 100000000, 67108864, 5000, 67108864},  // the caps
      {0, 5000, 0, 67108864, 1, 1},
      {500, 0, 10485760, 0, 1, 1},
      {kMax, kMax, kMax, kMax, kMax, kMax},
  };
  for (const auto& c : cases) {
    OpenSearchSinkConfig s;
    s.rate_limit.batch_size = c.batch_size;
    s.bulk_max_docs_hard_cap = c.docs_cap;
    s.rate_limit.batch_max_bytes = c.batch_bytes;
    s.bulk_max_bytes_hard_cap = c.bytes_cap;
    EXPECT_EQ(s.effective_bulk_max_docs(), c.docs) << c.batch_size << " " << c.docs_cap;
    EXPECT_EQ(s.effective_bulk_max_bytes(), c.bytes) << c.batch_bytes << " " << c.bytes_cap;
  }
  // Timeouts have a lower bound but no cap: 0 becomes 1, while 1 and 30 pass through.
  for (const auto& [given, used] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {1, 1}, {30, 30}}) {
    TimeoutConfig t{given, given};
    EXPECT_EQ(t.effective_request_timeout_secs(), used);
    EXPECT_EQ(t.effective_connect_timeout_secs(), used);
  }
}

// Ties the schema to the reader and writer: required keys, defaults and tags must agree with what
// the other tests accept and produce.
TEST(OpenSearchSinkSchema, PropertiesDefaultsAndKinds) {
  boost::json::object root;
  // Returns the definitions of the nested types and fills `root` with the record's own schema, so
  // both parts come from one call.
  const auto defs = testing::schema_definitions<OpenSearchSinkConfig>(&root);
  EXPECT_EQ(root.at("description").as_string(),
            "OpenSearch sink configuration for indexing data into OpenSearch/Elasticsearch clusters\n"
            "Supports various authentication methods, TLS encryption, and performance tuning options");
  EXPECT_EQ(str(root.at("required")), R"(["url"])");
  const auto& props = root.at("properties").as_object();
  // Unlike the written keys, this list includes `identifier`: the schema describes what may be
  // read, and the reader takes that key.
  EXPECT_EQ(testing::keys_of(props),
            (std::vector<std::string>{"identifier", "url", "inputs", "healthcheck", "request", "auth", "tls", "proxy",
                                      "headers", "batch_size", "batch_interval", "batch_max_bytes",
                                      "bulk_doc_metadata_overhead_bytes", "bulk_max_docs_hard_cap",
                                      "bulk_max_bytes_hard_cap", "timeouts"}));
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"inputs", R"(["*"])"},
      {"healthcheck", "false"},
      {"request", "null"},
      {"auth", R"({"type":"none"})"},
      {"tls", R"({"ca_cert_path":null,"insecure_skip_verify":false})"},
      {"headers", "{}"},
      {"bulk_doc_metadata_overhead_bytes", "128"},
      {"bulk_max_docs_hard_cap", "5000"},
      {"bulk_max_bytes_hard_cap", "67108864"},
      {"timeouts", R"({"request_timeout_secs":30,"connect_timeout_secs":10})"},
  };
  // Defaults are compared as JSON text, so a nested default such as `tls` must match in key order
  // and in its explicit nulls too.
  for (const auto& [key, def] : defaults) EXPECT_EQ(str(props.at(key).at("default")), def) << key;
  for (const char* key : {"proxy", "url", "identifier"}) EXPECT_FALSE(props.at(key).as_object().contains("default")) << key;
  // The format tells the integer types apart: `uint` for this usize field, `uint64` for the
  // timeouts and `uint32` for the retry count further down.
  EXPECT_EQ(str(props.at("bulk_max_docs_hard_cap").at("format")), "\"uint\"");
  for (const auto& [key, p] : props) EXPECT_FALSE(p.as_object().contains("title")) << key;

  const auto& auth = defs.at("OpenSearchAuth").as_object();
  EXPECT_EQ(auth.at("description").as_string(), "Authentication methods for OpenSearch cluster connections");
  const auto& alts = auth.at("oneOf").as_array();
  const std::vector<std::tuple<std::string, std::string, std::string>> kinds = {
      {"none", "No authentication required", R"(["type"])"},
      {"basic", "Basic username/password authentication", R"(["type","username","password"])"},
      {"clientcert", "Client certificate (mTLS) authentication using PKCS#12/PFX format",
       R"(["type","pkcs12_path","pkcs12_password"])"},
      {"jwt", "JWT/OIDC bearer token authentication", R"(["type","token"])"},
      {"awssigv4", "AWS SigV4 signing for AWS OpenSearch Service and Serverless", R"(["type","region"])"},
  };
  // Must stop the test on a mismatch, because the loop below and the fixed indexes 3 and 4 after
  // it use positions in `alts`.
  ASSERT_EQ(alts.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    const auto& [tag, first_line, required] = kinds[i];
    EXPECT_EQ(str(alts[i].at("properties").at("type").at("const")), "\"" + tag + "\"");
    // Only the first line is compared, and it must be followed by a blank line. The longer text
    // after it can change without touching this test.
    EXPECT_EQ(std::string(alts[i].at("description").as_string()).rfind(first_line + "\n\n", 0), 0u) << tag;
    // Lists `type` and the fields without a default. `header_name`, `profile`, `role_arn` and
    // `service` are missing from the lists because the reader fills them in.
    EXPECT_EQ(str(alts[i].at("required")), required);
  }
  // Index 4 is `awssigv4` and index 3, used below, is `jwt`, following the order of `kinds`.
  // Inserting a kind before them shifts both.
  const auto& aws = alts[4].at("properties").as_object();
  EXPECT_EQ(str(aws.at("service").at("default")), "\"es\"");
  EXPECT_EQ(str(aws.at("profile").at("default")), "null");
  EXPECT_EQ(str(alts[3].at("properties").at("header_name").at("default")), "\"Authorization\"");
  // Each service name is its own alternative with a `const`, which leaves room for a description
  // per value.
  EXPECT_EQ(str(defs.at("AwsService")),
            R"({"oneOf":[{"description":"Amazon OpenSearch Service / legacy \"es\" service name","type":"string","const":"es"},)"
            R"({"description":"OpenSearch Serverless service name","type":"string","const":"aoss"}]})");

  const auto& timeouts = defs.at("TimeoutConfig").at("properties").as_object();
  EXPECT_EQ(str(timeouts.at("request_timeout_secs").at("format")), "\"uint64\"");
  EXPECT_EQ(timeouts.at("connect_timeout_secs").at("description").as_string(), "TCP connect timeout seconds");
  const auto& compat = defs.at("CompatRequestConfig").at("properties").as_object();
  EXPECT_EQ(str(compat.at("retry_attempts").at("format")), "\"uint32\"");
  EXPECT_EQ(str(compat.at("timeout_secs").at("default")), "null");
  // A field without a description leaves the key out altogether instead of carrying an empty text.
  EXPECT_FALSE(compat.at("timeout_secs").as_object().contains("description"));
  EXPECT_EQ(str(defs.at("TlsConfig").at("properties").at("insecure_skip_verify").at("description")),
            "\"Accept invalid TLS certs (NOT recommended in production)\"");
}

}  // namespace
}  // namespace qf::config
