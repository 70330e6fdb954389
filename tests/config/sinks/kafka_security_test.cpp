// Kafka connection security: the kind chosen by "type", the TLS, SASL,
// Kerberos and OAuth records, their written form, masks and schema, and the
// refusal of Kerberos texts that could break out of the kinit command line.

#include "config/sinks/kafka_security.hpp"

#include "config/read_forms.hpp"
#include "config/serde/enumeration.hpp"
#include "config/serde/family.hpp"
#include "config/serde/record.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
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

KafkaSecurity sasl_plain(std::string user, std::string password, bool over_tls = false) {
  KafkaSaslConfig s;
  s.username = std::move(user);
  s.password = std::move(password);
  if (over_tls) s.tls = KafkaTlsConfig{};
  return KafkaSecuritySasl{s};
}

TEST(KafkaSecurityRead, KindsAndTheirRecords) {
  struct Case {
    std::string doc;
    KafkaSecurity want;
    std::vector<Form> forms;
  };
  KafkaTlsConfig mtls;
  mtls.ca_location = "/etc/ssl/ca.pem";
  mtls.certificate_location = "/etc/ssl/client.pem";
  mtls.key_location = "/etc/ssl/client.key";
  mtls.key_password = "";  // empty is not absent
  mtls.verify_certificate = false;
  KafkaSaslConfig gssapi_only;
  gssapi_only.mechanism = KafkaSaslMechanism::Gssapi;  // without settings: kept as read
  KafkaSaslConfig oauth;
  oauth.mechanism = KafkaSaslMechanism::Oauthbearer;
  oauth.oauthbearer = KafkaOauthbearerConfig{"tok", "scope=a principal=b"};
  const std::vector<Case> cases = {
      {R"({"type": "none"})", KafkaSecurityNone{}, kAllForms},
      // Other keys of the plaintext kind are ignored.
      {R"({"type": "none", "tls": {"ca_location": "x"}})", KafkaSecurityNone{}, kAllForms},
      // The tag may stand anywhere; an empty tls block is every default.
      {R"({"tls": {}, "type": "tls"})", KafkaSecurityTls{}, kAllForms},
      {R"({"type": "tls", "tls": {"ca_location": "/etc/ssl/ca.pem", "certificate_location": "/etc/ssl/client.pem",
           "key_location": "/etc/ssl/client.key", "key_password": "", "verify_certificate": false, "verify": 1}})",
       KafkaSecurityTls{mtls}, kAllForms},
      {R"({"type": "sasl", "sasl": {"username": "u", "password": "p"}})", sasl_plain("u", "p"), kAllForms},
      {R"({"type": "sasl", "sasl": {"username": "u", "password": "p", "tls": {}}})", sasl_plain("u", "p", true),
       kAllForms},
      {R"({"type": "sasl", "sasl": {"mechanism": "GSSAPI"}})", KafkaSecuritySasl{gssapi_only}, kAllForms},
      {R"({"type": "sasl", "sasl": {"mechanism": "OAUTHBEARER", "oauthbearer": {"token": "tok",
           "oidc_config": "scope=a principal=b"}}})",
       KafkaSecuritySasl{oauth}, kAllForms},
      // The kind's position stands for its tag.
      {R"({"type": 0})", KafkaSecurityNone{}, kAllForms},
      {R"({"type": 1, "tls": {}})", KafkaSecurityTls{}, kAllForms},
      {"type: 2\nsasl: {username: u, password: p}\n", sasl_plain("u", "p"), kYamlOnly},
      // The sequence form: the tag, then the record.
      {R"(["none"])", KafkaSecurityNone{}, kJsonForms},
      {R"(["tls", {}])", KafkaSecurityTls{}, kJsonForms},
      {R"(["sasl", {"username": "u", "password": "p"}])", sasl_plain("u", "p"), kJsonForms},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) EXPECT_EQ(read_ok<KafkaSecurity>(f, c.doc), c.want) << form_name(f) << ": " << c.doc;
  }
  EXPECT_TRUE(KafkaSecurity::defaults().is_none());
}

TEST(KafkaSecurityRead, Errors) {
  struct Case {
    std::string doc;
    std::string message;
    std::vector<Form> forms;
  };
  const std::string kinds = "expected one of `none`, `tls`, `sasl`";
  const std::string mechanisms = "expected one of `PLAIN`, `SCRAM_SHA256`, `SCRAM_SHA512`, `GSSAPI`, `OAUTHBEARER`";
  const std::vector<Case> cases = {
      {R"({"tls": {}})", "missing field `type`", kAllForms},
      {R"({"type": "none", "type": "tls"})", "duplicate field `type`", kTextForms},
      {R"({"type": "TLS"})", "unknown variant `TLS`, " + kinds, kAllForms},
      {R"({"type": "ssl"})", "unknown variant `ssl`, " + kinds, kAllForms},
      {R"({"type": 3})", "invalid value: integer `3`, expected variant index 0 <= i < 3", kAllForms},
      {R"({"type": "tls"})", "missing field `tls`", kAllForms},
      {R"({"type": "sasl", "tls": {}})", "missing field `sasl`", kAllForms},
      {R"({"type": "tls", "tls": {}, "tls": {}})", "duplicate field `tls`", kTextForms},
      {R"("tls")", "invalid type: string \"tls\", expected internally tagged enum KafkaSecurity", kAllForms},
      {R"(["tls"])", "invalid length 0, expected struct variant KafkaSecurity::Tls with 1 element", kJsonForms},
      {R"(["sasl"])", "invalid length 0, expected struct variant KafkaSecurity::Sasl with 1 element", kJsonForms},
      {R"(["tls", {}, {}])", "invalid length", kJsonForms},
      {R"({"type": "tls", "tls": "on"})", "invalid type: string \"on\", expected struct KafkaTlsConfig", kAllForms},
      // (YAML takes any scalar as a text.)
      {R"({"type": "tls", "tls": {"ca_location": 5}})", "invalid type: integer `5`, expected a string", kJsonForms},
      {R"({"type": "tls", "tls": {"ca_location": [5]}})", "invalid type: sequence, expected a string", kAllForms},
      {R"({"type": "tls", "tls": {"verify_certificate": "yes"}})", "expected a boolean", kAllForms},
      {R"({"type": "tls", "tls": {"verify_certificate": null}})", "invalid type: null, expected a boolean", kJsonForms},
      {R"({"type": "tls", "tls": {"key_password": "a", "key_password": "b"}})", "duplicate field `key_password`",
       kTextForms},
      {R"({"type": "sasl", "sasl": {"mechanism": "scram_sha512"}})", "unknown variant `scram_sha512`, " + mechanisms,
       kAllForms},
      {R"({"type": "sasl", "sasl": {"mechanism": "SCRAM-SHA-512"}})",
       "unknown variant `SCRAM-SHA-512`, " + mechanisms, kAllForms},
      {R"({"type": "sasl", "sasl": {"mechanism": 1}})", "invalid type: integer `1`", kJsonForms},
      {R"({"type": "sasl", "sasl": {"gssapi": {"keytab": "/k"}}})", "missing field `principal`", kAllForms},
      {R"({"type": "sasl", "sasl": {"gssapi": {"principal": "p@R"}}})", "missing field `keytab`", kAllForms},
      {R"({"type": "sasl", "sasl": {"oauthbearer": {"token": 7}}})", "invalid type: integer `***`, expected a string",
       kJsonForms},
      // Inside the kind the entries are buffered: an empty YAML value is null, not an empty mapping.
      {"type: tls\ntls:\n", "invalid type: unit value, expected struct KafkaTlsConfig", kYamlOnly},
  };
  for (const auto& c : cases) {
    for (Form f : c.forms) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + c.doc);
      expect_error<KafkaSecurity>(f, c.doc, c.message);
    }
  }
}

TEST(KafkaSecurityRead, MechanismTextsAreExact) {
  const std::vector<std::pair<std::string, KafkaSaslMechanism>> texts = {
      {"PLAIN", KafkaSaslMechanism::Plain},
      {"SCRAM_SHA256", KafkaSaslMechanism::ScramSha256},
      {"SCRAM_SHA512", KafkaSaslMechanism::ScramSha512},
      {"GSSAPI", KafkaSaslMechanism::Gssapi},
      {"OAUTHBEARER", KafkaSaslMechanism::Oauthbearer},
  };
  for (const auto& [text, m] : texts) {
    for (Form f : kAllForms) {
      EXPECT_EQ(read_ok<KafkaSaslConfig>(f, R"({"mechanism": ")" + text + "\"}").mechanism, m) << text;
    }
    EXPECT_EQ(text_value(m), text);
    EXPECT_EQ(serde::to_json(m), "\"" + text + "\"");
  }
  // Not a position: only the kind tag of KafkaSecurity takes one.
  expect_error<KafkaSaslMechanism>(Form::json_text, "0", "invalid type: integer `0`");
  EXPECT_EQ(read_ok<KafkaSaslConfig>(Form::json_text, "{}").mechanism, KafkaSaslMechanism::Plain);
}

TEST(KafkaSecurityRead, SubRecordsFromMapsAndSequences) {
  // Kerberos: the principal is reported missing before the keytab.
  for (Form f : kAllForms) {
    expect_error<KafkaGssapiConfig>(f, "{}", "missing field `principal`");
    const auto g = read_ok<KafkaGssapiConfig>(f, R"({"keytab": "/etc/k.keytab", "principal": "svc/h@R"})");
    EXPECT_EQ(g, (KafkaGssapiConfig{"svc/h@R", "/etc/k.keytab", "kafka", std::nullopt})) << form_name(f);
  }
  struct SeqCase {
    std::string doc;
    std::string error;  // empty: reads
  };
  const std::vector<SeqCase> gssapi = {
      {"[]", "invalid length 0, expected struct KafkaGssapiConfig with 4 elements"},
      {R"(["p@R"])", "invalid length 1, expected struct KafkaGssapiConfig with 4 elements"},
      {R"(["p@R", "/k"])", ""},
      {R"(["p@R", "/k", "kafka", "/etc/krb5.conf"])", ""},
  };
  for (Form f : kJsonForms) {
    for (const auto& c : gssapi) {
      if (c.error.empty()) read_ok<KafkaGssapiConfig>(f, c.doc);
      else expect_error<KafkaGssapiConfig>(f, c.doc, c.error);
    }
    KafkaTlsConfig pw;
    pw.key_password = "pw";
    EXPECT_EQ(read_ok<KafkaTlsConfig>(f, R"([null, null, null, "pw"])"), pw) << form_name(f);
    EXPECT_EQ(read_ok<KafkaTlsConfig>(f, "[]"), KafkaTlsConfig{});
    EXPECT_EQ(read_ok<KafkaSaslConfig>(f, R"(["SCRAM_SHA256", "u"])").username, "u");
    EXPECT_EQ(read_ok<KafkaOauthbearerConfig>(f, R"([null, "scope=x"])").oidc_config, "scope=x");
    expect_too_long<KafkaOauthbearerConfig>(f, R"([null, null, null])");
    expect_too_long<KafkaGssapiConfig>(f, R"(["p@R", "/k", "kafka", null, "x"])");
  }
  // YAML takes the mapping form only.
  expect_error<KafkaTlsConfig>(Form::yaml, "- a\n", "invalid type: sequence, expected struct KafkaTlsConfig");
  // Read directly, an empty YAML value is a mapping without keys.
  EXPECT_EQ(read_ok<KafkaTlsConfig>(Form::yaml, ""), KafkaTlsConfig{});
}

// The principal, keytab and krb5.conf location are put on a kinit command
// line run through a shell: only a conservative set of characters passes.
TEST(KafkaKerberosTexts, ShellUnsafeTextsAreRefusedWhenRead) {
  const std::vector<std::string> safe = {
      "kafka-client/host.example.com@EXAMPLE.COM", "user@EXAMPLE.COM", "/etc/security/keytabs/kafka.keytab",
      "svc_1+tag:x/h-1.local@R", "relative/krb5.conf", "a",
  };
  const std::vector<std::string> unsafe = {
      "a b", "a;id", "$(id)", "`id`", "a|b", "a&b", "x\ny", "a>b", "a'b", "a\"b", "~/k.keytab", "*",
      "a\\b", "-c/tmp/cache", "--help", "", "caf\xc3\xa9@R", "a\tb", "${HOME}", "a#b", "a=b",
  };
  for (const auto& s : safe) EXPECT_TRUE(is_safe_kerberos_text(s)) << s;
  for (const auto& s : unsafe) EXPECT_FALSE(is_safe_kerberos_text(s)) << s;

  const std::string refusal = "expected a name or path of letters, digits and `. _ / @ : + -`";
  auto quoted = [](const std::string& s) {
    return boost::json::serialize(boost::json::value(boost::json::string(s)));
  };
  for (const std::string field : {"principal", "keytab", "krb5_config"}) {
    for (const auto& s : unsafe) {
      boost::json::object doc = {{"principal", "p@R"}, {"keytab", "/k"}};
      doc[field] = s;
      const std::string text = boost::json::serialize(doc);
      for (Form f : kAllForms) {
        SCOPED_TRACE(field + " = " + quoted(s));
        expect_error<KafkaGssapiConfig>(f, text, "invalid value: string " + quoted(s) + ", " + refusal);
      }
    }
    for (const auto& s : safe) {
      boost::json::object doc = {{"principal", "p@R"}, {"keytab", "/k"}};
      doc[field] = s;
      for (Form f : kAllForms) read_ok<KafkaGssapiConfig>(f, boost::json::serialize(doc));
    }
  }
  // Absent or null krb5.conf is fine; the refusal reaches the enclosing record.
  for (Form f : kAllForms) {
    EXPECT_FALSE(read_ok<KafkaGssapiConfig>(f, R"({"principal": "p@R", "keytab": "/k", "krb5_config": null})")
                     .krb5_config);
    expect_error<KafkaSecurity>(f, R"({"type": "sasl", "sasl": {"gssapi": {"principal": "p@R; reboot", "keytab": "/k"}}})",
                                refusal);
  }
  // The sequence form is checked as well.
  expect_error<KafkaGssapiConfig>(Form::json_text, R"j(["p@R", "/k $(id)"])j", refusal);
}

TEST(KafkaSecurityWrite, EveryKeyInOrderSecretsAsStored) {
  KafkaSaslConfig s;
  s.mechanism = KafkaSaslMechanism::Gssapi;
  s.username = "u";
  s.password = "pw";
  s.gssapi = KafkaGssapiConfig{"p@R", "/k", "kafka", std::nullopt};
  s.oauthbearer = KafkaOauthbearerConfig{"tok", std::nullopt};
  s.tls = KafkaTlsConfig{};
  s.tls->key_password = "kp";
  struct Case {
    KafkaSecurity value;
    std::string json;
  };
  const std::vector<Case> cases = {
      {KafkaSecurityNone{}, R"({"type":"none"})"},
      {KafkaSecurityTls{},
       R"({"type":"tls","tls":{"ca_location":null,"certificate_location":null,"key_location":null,)"
       R"("key_password":null,"verify_certificate":true}})"},
      {KafkaSecuritySasl{s},
       R"({"type":"sasl","sasl":{"mechanism":"GSSAPI","username":"u","password":"pw",)"
       R"("gssapi":{"principal":"p@R","keytab":"/k","service_name":"kafka","krb5_config":null},)"
       R"("oauthbearer":{"token":"tok","oidc_config":null},)"
       R"("tls":{"ca_location":null,"certificate_location":null,"key_location":null,)"
       R"("key_password":"kp","verify_certificate":true}}})"},
      {KafkaSecuritySasl{}, R"({"type":"sasl","sasl":{"mechanism":"PLAIN","username":null,"password":null,)"
                            R"("gssapi":null,"oauthbearer":null,"tls":null}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serde::to_json(c.value), c.json);
    EXPECT_EQ(serde::to_value(c.value), boost::json::parse(c.json));
    expect_round_trip(c.value);
  }
  // Keys a record does not name are not written back.
  const auto read = read_ok<KafkaSecurity>(Form::yaml, "type: none\ntls: {ca_location: x}\n");
  EXPECT_EQ(serde::to_json(read), R"({"type":"none"})");
}

TEST(KafkaSecurityDebug, SecretsAreMasked) {
  KafkaSaslConfig s;
  s.username = "alice";
  s.password = "hunter2-password";
  s.oauthbearer = KafkaOauthbearerConfig{"bearer-token-value", "scope=logs"};
  s.tls = KafkaTlsConfig{};
  s.tls->key_password = "key-pass-value";
  const std::string sasl = serde::debug_text(KafkaSecurity(KafkaSecuritySasl{s}));
  for (const char* secret : {"hunter2", "bearer-token", "key-pass"}) {
    EXPECT_EQ(sasl.find(secret), std::string::npos) << sasl;
  }
  EXPECT_NE(sasl.find("password: Some(\"***\")"), std::string::npos) << sasl;
  EXPECT_NE(sasl.find("token: Some(\"***\")"), std::string::npos) << sasl;
  EXPECT_NE(sasl.find("key_password: Some(\"***\")"), std::string::npos) << sasl;
  EXPECT_NE(sasl.find("username: Some(\"alice\")"), std::string::npos) << sasl;
  EXPECT_NE(sasl.find("oidc_config: Some(\"scope=logs\")"), std::string::npos) << sasl;

  EXPECT_EQ(serde::debug_text(KafkaSecurity{}), "None");
  KafkaTlsConfig t;
  t.ca_location = "/ca";
  t.key_password = "x";
  EXPECT_EQ(serde::debug_text(KafkaSecurity(KafkaSecurityTls{t})),
            "Tls { tls: KafkaTlsConfig { ca_location: Some(\"/ca\"), certificate_location: None, key_location: None, "
            "key_password: Some(\"***\"), verify_certificate: true } }");
  // An absent secret shows as absent, an empty one as masked (no length hint).
  EXPECT_NE(serde::debug_text(KafkaSaslConfig{}).find("password: None"), std::string::npos);
  KafkaSaslConfig empty_pw;
  empty_pw.password = "";
  EXPECT_NE(serde::debug_text(empty_pw).find("password: Some(\"***\")"), std::string::npos);
}

TEST(KafkaSecuritySchema, Definitions) {
  serde::SchemaGen g;
  const auto root = serde::schema_of<KafkaSecurity>(g);
  const auto& defs = g.definitions();
  ASSERT_TRUE(defs.contains("KafkaSecurity"));
  const auto& sec = defs.at("KafkaSecurity").as_object();
  EXPECT_EQ(sec.at("description"), "Security configuration options for Kafka cluster authentication and encryption");
  const auto& alts = sec.at("oneOf").as_array();
  ASSERT_EQ(alts.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> kinds = {{"none", ""}, {"tls", "tls"}, {"sasl", "sasl"}};
  for (size_t i = 0; i < kinds.size(); ++i) {
    const auto& alt = alts[i].as_object();
    EXPECT_EQ(alt.at("properties").at("type").at("const"), kinds[i].first.c_str());
    boost::json::array required{"type"};
    if (!kinds[i].second.empty()) required.push_back(boost::json::string(kinds[i].second));
    EXPECT_EQ(alt.at("required"), required);
    EXPECT_EQ(std::count(alt.at("description").as_string().begin(), alt.at("description").as_string().end(), '\n'), 2)
        << alt.at("description");
  }
  EXPECT_EQ(boost::json::serialize(alts[1].at("properties").at("tls").at("allOf")),
            R"([{"$ref":"#/definitions/KafkaTlsConfig"}])");

  const auto& tls = defs.at("KafkaTlsConfig").as_object();
  EXPECT_EQ(tls.at("description"), "TLS configuration for Kafka cluster encryption and mTLS authentication");
  EXPECT_FALSE(tls.contains("required"));
  for (const char* k : {"ca_location", "certificate_location", "key_location", "key_password"}) {
    EXPECT_TRUE(tls.at("properties").at(k).at("default").is_null()) << k;
    EXPECT_EQ(boost::json::serialize(tls.at("properties").at(k).at("type")), R"(["string","null"])") << k;
  }
  EXPECT_EQ(tls.at("properties").at("verify_certificate").at("default"), true);

  const auto& sasl = defs.at("KafkaSaslConfig").as_object();
  EXPECT_FALSE(sasl.contains("required"));
  EXPECT_FALSE(sasl.contains("description"));
  EXPECT_EQ(sasl.at("properties").at("mechanism").at("default"), "PLAIN");
  for (const char* k : {"username", "password", "gssapi", "oauthbearer", "tls"})
    EXPECT_TRUE(sasl.at("properties").at(k).at("default").is_null()) << k;
  EXPECT_FALSE(sasl.at("properties").at("password").as_object().contains("description"));

  EXPECT_EQ(boost::json::serialize(defs.at("KafkaSaslMechanism").at("enum")),
            R"(["PLAIN","SCRAM_SHA256","SCRAM_SHA512","GSSAPI","OAUTHBEARER"])");
  const auto& gss = defs.at("KafkaGssapiConfig").as_object();
  EXPECT_EQ(gss.at("required"), (boost::json::array{"principal", "keytab"}));
  EXPECT_EQ(gss.at("properties").at("service_name").at("default"), "kafka");
  EXPECT_FALSE(gss.at("properties").at("principal").as_object().contains("default"));
  // The schema states the reader's character rule.
  for (const char* k : {"principal", "keytab", "krb5_config"}) {
    EXPECT_EQ(gss.at("properties").at(k).at("pattern"), "^[A-Za-z0-9._/@:+][A-Za-z0-9._/@:+-]*$") << k;
  }
  EXPECT_EQ(boost::json::serialize(gss.at("properties").at("krb5_config").at("type")), R"(["string","null"])");
  EXPECT_FALSE(defs.at("KafkaOauthbearerConfig").as_object().contains("required"));
  (void)root;
}

}  // namespace
}  // namespace qf::config
