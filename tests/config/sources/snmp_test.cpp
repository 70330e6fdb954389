// The SNMP source entry: includes, version, credentials, polling and OIDs,
// the fields left out while absent, and the SNMPv3 keys, which the machine
// forms keep and YAML text and debug text never show.

#include "config/sources/snmp_credentials.hpp"
#include "config/sources/snmp_source.hpp"

#include "sources_testing.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace qf::config {
namespace {

using testing::entry_of;
using testing::expect_entry_error;
using testing::expect_round_trip;
using testing::Form;
using testing::form_name;
using testing::kAllForms;
using testing::kJsonForms;
using testing::kTextForms;
using testing::kYamlOnly;
using testing::read_ok;

// Takes an SNMP source entry through reading, errors, writing, debug text, getters and schema.
// Expected records start from the defaults and change only the fields under test, so each row also
// checks that the other fields stayed as they were. Reading tests wrap a fragment in a tagged
// entry, while writing tests put the record in a SourceConfig map under a name. That map name
// becomes the identifier when the entry is fetched through snmp_sources(), and the written forms
// leave the identifier out. Each test builds its own data, so they can run in any order.
SnmpOidConfig plain(std::string oid) { return SnmpOidConfig(std::move(oid)); }
// The name comes first and the OID second. Both are strings, so swapped arguments would still
// compile.
SnmpOidConfig named(std::string name, std::string oid) { return SnmpOidConfig(SnmpNamedOid{std::move(name), std::move(oid)}); }

// Applies the edit once to a default record and returns the result. The std::function parameter
// fixes the argument type, which lets the callers pass lambdas taking auto&.
SnmpSourceConfig with(const std::function<void(SnmpSourceConfig&)>& edit) {
  SnmpSourceConfig s;
  edit(s);
  return s;
}

TEST(SnmpSourceRead, OnlyTheTagGivesEveryDefault) {
  for (Form f : kAllForms) {
    const SnmpSourceConfig s = entry_of<SnmpSourceConfig>(f, R"({"type": "snmp"})");
    EXPECT_EQ(s, SnmpSourceConfig{}) << form_name(f);
  }
  // The loop only shows that reading gives a default record, so the default values themselves are
  // pinned one by one here.
  const SnmpSourceConfig d;
  EXPECT_TRUE(d.includes.empty());
  EXPECT_EQ(d.port, 161);
  EXPECT_EQ(d.version, SnmpVersion::V3);
  EXPECT_EQ(d.credentials, SnmpCredentials{});
  EXPECT_EQ(d.poll, (SnmpPollConfig{60, 2000, 2, 20, std::nullopt}));
  EXPECT_TRUE(d.poll_enabled && d.trap_enabled);
  // The default list holds one OID and is not empty, which is why an explicit empty list is a
  // separate case in the field table.
  EXPECT_EQ(d.oids, std::vector<SnmpOidConfig>{plain("1.3.6.1.2.1.1.3.0")});
  EXPECT_FALSE(d.index || d.sourcetype);
  EXPECT_EQ(d.identifier, "snmp");
  EXPECT_EQ(SnmpSourceConfig::defaults(), d);

  // Written back: the tag and ten keys; empty credentials; four poll keys.
  SourceConfig m;
  m.entries["d"] = d;
  // Absent optionals are treated in two ways: index and sourcetype are written as null, while
  // jitter_pct has no key at all. The identifier is not written either.
  EXPECT_EQ(serde::to_json(m),
            R"({"d":{"type":"snmp","includes":[],"port":161,"version":"v3","credentials":{},)"
            R"("poll":{"interval_secs":60,"timeout_ms":2000,"retries":2,"max_oids_per_request":20},)"
            R"("poll_enabled":true,"trap_enabled":true,"oids":["1.3.6.1.2.1.1.3.0"],"index":null,"sourcetype":null}})");
  EXPECT_EQ(serde::to_yaml(m),
            "d:\n  type: snmp\n  includes: []\n  port: 161\n  version: v3\n  credentials: {}\n  poll:\n"
            "    interval_secs: 60\n    timeout_ms: 2000\n    retries: 2\n    max_oids_per_request: 20\n"
            "  poll_enabled: true\n  trap_enabled: true\n  oids:\n  - '1.3.6.1.2.1.1.3.0'\n  index: null\n"
            "  sourcetype: null\n");
  // An assertion that stops the test, because the next line indexes the first element.
  ASSERT_EQ(m.snmp_sources().size(), 1u);
  // The record was stored with the identifier "snmp"; fetching it this way replaces that with its
  // map key "d".
  EXPECT_EQ(m.snmp_sources()[0].identifier, "d");
}

TEST(SnmpSourceRead, Fields) {
  struct Case {
    std::string entry;  // the keys after "type": "snmp"
    SnmpSourceConfig want;
    std::vector<Form> forms = kAllForms;
  };
  // Reading stores values without judging them: interval_secs 0 and jitter_pct 150 are kept, and
  // the limits come later in the effective_ getters. Keys match by exact case, so "Port": 7 counts
  // as an unknown key and leaves the port absent.
  const std::vector<Case> cases = {
      {R"("includes": [{"target": "10.0.0.5"}, {"target": "sw1:161", "port": 1161, "index": "i", "sourcetype": "st"}])",
       with([](auto& s) {
         // The target stays one piece of text even when it contains a port: "sw1:161" is not
         // split, and the separate port 1161 is stored beside it.
         s.includes = {{"10.0.0.5", std::nullopt, std::nullopt, std::nullopt}, {"sw1:161", 1161, "i", "st"}};
       })},
      {R"("includes": [{"target": "10.0.0.5", "port": null, "Port": 7}])",
       with([](auto& s) { s.includes = {{"10.0.0.5", std::nullopt, std::nullopt, std::nullopt}}; })},
      {R"("port": 65535, "version": "v1")", with([](auto& s) {
         // The largest value a u16 holds; 65536 is refused in the error table.
         s.port = 65535;
         s.version = SnmpVersion::V1;
       })},
      {R"("version": "v2c", "poll_enabled": false, "trap_enabled": false, "index": "n", "sourcetype": null)",
       with([](auto& s) {
         s.version = SnmpVersion::V2c;
         s.poll_enabled = s.trap_enabled = false;
         // The explicit null for sourcetype reads the same as a missing key, so index is the only
         // override to set.
         s.index = "n";
       })},
      {R"("oids": ["1.3.6.1.2.1.1.5.0", {"name": "cpu_load", "oid": "1.3.6.1.2.1.25.3.3.1.2.1", "extra": 1}])",
       with([](auto& s) { s.oids = {plain("1.3.6.1.2.1.1.5.0"), named("cpu_load", "1.3.6.1.2.1.25.3.3.1.2.1")}; })},
      {R"("oids": [{"oid": "1.3.6", "name": "first"}, "1.3.6.1"])",
       with([](auto& s) { s.oids = {named("first", "1.3.6"), plain("1.3.6.1")}; })},
      {R"("oids": [])", with([](auto& s) { s.oids.clear(); })},  // no default entry added
      {R"("poll": {"retries": 5})", with([](auto& s) { s.poll.retries = 5; })},
      {R"("poll": {})", SnmpSourceConfig{}},
      {R"("poll": {"interval_secs": 0, "timeout_ms": 1, "max_oids_per_request": 0, "jitter_pct": 150})",
       with([](auto& s) { s.poll = {0, 1, 2, 0, 150}; })},
      {R"("poll": {"jitter_pct": 0})", with([](auto& s) { s.poll.jitter_pct = 0; })},
      {R"("poll": {"jitter_pct": null})", SnmpSourceConfig{}},
      {R"("identifier": "mine")", with([](auto& s) { s.identifier = "mine"; })},
      {R"("credentials": {})", SnmpSourceConfig{}},
      {R"("credentials": {"community": "public", "v3": null})",
       with([](auto& s) { s.credentials.community = "public"; })},
      {R"("credentials": {"v3": {"username": "ops"}})",
       with([](auto& s) { s.credentials.v3 = SnmpV3Security{"ops", {}, {}, {}, {}}; })},
      {R"("credentials": {"v3": {"username": "ops", "auth": {"protocol": "sha512", "key": "a-key"},
           "privacy": {"protocol": "aes256", "key": "p-key"}, "context_engine_id": "80003a8c04", "context_name": "c"}})",
       with([](auto& s) {
         s.credentials.v3 = SnmpV3Security{"ops", SnmpV3Auth{SnmpAuthProtocol::Sha512, "a-key"},
                                           SnmpV3Privacy{SnmpPrivProtocol::Aes256, "p-key"}, "80003a8c04", "c"};
       })},
      {R"("credentials": {"v3": {"username": "ops", "auth": {}, "privacy": {"key": "k"}}})", with([](auto& s) {
         // An empty object still creates its block. Here auth becomes sha256 with an empty key,
         // and privacy takes aes128 beside the given key "k".
         s.credentials.v3 = SnmpV3Security{"ops", SnmpV3Auth{SnmpAuthProtocol::Sha256, ""},
                                           SnmpV3Privacy{SnmpPrivProtocol::Aes128, "k"}, {}, {}};
       })},
      {R"("credentials": {"community": "c", "v3": {"username": "u", "auth": {"protocol": "md5"}}})",
       with([](auto& s) {
         s.credentials.community = "c";  // both parts at once: the collector decides
         // A protocol without a key is accepted by the reader and leaves the key empty.
         s.credentials.v3 = SnmpV3Security{"u", SnmpV3Auth{SnmpAuthProtocol::Md5, ""}, {}, {}, {}};
       })},
  };
  for (const auto& c : cases) {
    // Rows hold only the keys under test; the tag and the braces are added here to make a full
    // entry.
    const std::string entry = R"({"type": "snmp", )" + c.entry + "}";
    for (Form f : c.forms) EXPECT_EQ(entry_of<SnmpSourceConfig>(f, entry), c.want) << form_name(f) << ": " << entry;
  }
}

TEST(SnmpSourceRead, BlockYamlAndSequenceForms) {
  // Unquoted scalars are the point of this text: the OIDs and the index have no quotes, yet must
  // arrive as strings. The key is quoted and must keep its leading zero.
  const std::string yaml =
      "type: snmp\n"
      "includes:\n"
      "  - target: 10.0.0.0/24\n"
      "    port: 1161\n"
      "version: v3\n"
      "credentials:\n"
      "  v3:\n"
      "    username: ops\n"
      "    auth: {protocol: sha, key: '0123'}\n"
      "oids:\n"
      "  - name: free_memory\n"
      "    oid: 1.3.6.1.4.1.2021.4.6.0\n"
      "  - 1.3.6.1.2.1.1.3.0\n"
      "index: 2024\n";
  const SnmpSourceConfig s = entry_of<SnmpSourceConfig>(Form::yaml, yaml);
  EXPECT_EQ(s, with([](auto& w) {
              // The address block remains plain text and one include; reading does not expand it
              // into hosts.
              w.includes = {{"10.0.0.0/24", 1161, std::nullopt, std::nullopt}};
              w.credentials.v3 = SnmpV3Security{"ops", SnmpV3Auth{SnmpAuthProtocol::Sha, "0123"}, {}, {}, {}};
              w.oids = {named("free_memory", "1.3.6.1.4.1.2021.4.6.0"), plain("1.3.6.1.2.1.1.3.0")};
              // A bare YAML number is accepted for a text field and keeps its spelling. The JSON
              // forms refuse a number in such a place, as the error tables show for trap_addr and
              // an auth key.
              w.index = "2024";
            }));

  struct Case {
    std::string entry;
    SnmpSourceConfig want;
  };
  // In sequence form the tag is the first item and the fields follow in their declared order.
  // Nested records may be objects or sequences, and whatever is missing at the end keeps its
  // default.
  const std::vector<Case> cases = {
      {R"(["snmp", [{"target": "10.0.0.1"}], 1161])", with([](auto& w) {
         w.includes = {{"10.0.0.1", std::nullopt, std::nullopt, std::nullopt}};
         w.port = 1161;
       })},
      {R"(["snmp", [["10.0.0.1", 1161]]])",
       with([](auto& w) { w.includes = {{"10.0.0.1", 1161, std::nullopt, std::nullopt}}; })},
      {R"(["snmp", [], 161, "v3", [null, ["ops", [], ["des"]]], [30]])", with([](auto& w) {
         // Traced by position: null is the community, "ops" the username, [] an auth block of
         // defaults, and ["des"] a privacy protocol with no key. The trailing [30] sets
         // interval_secs and leaves the other poll fields alone.
         w.credentials.v3 = SnmpV3Security{"ops", SnmpV3Auth{}, SnmpV3Privacy{SnmpPrivProtocol::Des, ""}, {}, {}};
         w.poll.interval_secs = 30;
       })},
      {R"(["snmp", [], 161, "v3", {}, {}, true, true, [], null, null, "id"])", with([](auto& w) {
         // Counting the tag, oids is the ninth item, so the empty list there removes the default
         // OID. The two nulls after it stand for index and sourcetype.
         w.oids.clear();
         w.identifier = "id";  // input-only, but its place in the sequence is kept
       })},
  };
  for (const auto& c : cases) {
    for (Form f : kJsonForms) EXPECT_EQ(entry_of<SnmpSourceConfig>(f, c.entry), c.want) << form_name(f) << ": " << c.entry;
  }
}

TEST(SnmpSourceRead, Errors) {
  // An OID entry that fits neither the text form nor the named form gives this single message. The
  // inner cause, such as a missing name or a repeated oid key, is not reported.
  const std::string no_oid_form = "data did not match any variant of untagged enum SnmpOidConfig";
  struct Case {
    std::string entry;  // the keys after "type": "snmp"
    std::string message;
    // A row narrows the forms where the outcome depends on them. Repeated keys, for instance, are
    // tried in the text forms, because a Boost.JSON object holds each key once.
    std::vector<Form> forms = kAllForms;
  };
  // Numbers are checked against the width of their field: 70000 and 65536 do not fit u16, and 300
  // does not fit u8. Variant texts match by case, so V3 and SHA256 fail. Null is refused for poll
  // and credentials as a whole, although null is accepted for optional parts such as v3.
  const std::vector<Case> cases = {
      {R"("includes": [{"port": 161}])", "missing field `target`"},
      {R"("includes": ["10.0.0.1"])", "invalid type: string \"10.0.0.1\", expected struct SnmpSourceInclude"},
      {R"("includes": [[]])", "invalid length 0, expected struct SnmpSourceInclude with 4 elements", kJsonForms},
      {R"("includes": [{"target": "a", "port": 70000}])", "invalid value: integer `70000`, expected u16"},
      {R"("includes": [{"target": "a", "port": -1}])", "invalid value: integer `-1`, expected u16"},
      {R"("port": 65536)", "invalid value: integer `65536`, expected u16"},
      {R"("port": "161")", "invalid type: string \"161\", expected u16"},
      {R"("version": "V3")", "unknown variant `V3`, expected one of `v1`, `v2c`, `v3`"},
      {R"("version": "v2")", "unknown variant `v2`, expected one of `v1`, `v2c`, `v3`"},
      {R"("version": 3)", "invalid type: integer `3`", kJsonForms},
      {R"("version": true)", "invalid type: boolean `true`", kJsonForms},
      {R"("oids": [{"oid": "1.3.6"}])", no_oid_form},
      {R"("oids": [{"name": "x"}])", no_oid_form},
      {R"("oids": [{"name": "x", "oid": "1", "oid": "2"}])", no_oid_form, kTextForms},
      {R"("oids": [5])", no_oid_form},
      {R"("oids": [true])", no_oid_form},
      {R"("oids": [null])", no_oid_form},
      {R"("oids": [["x", "1.3"]])", no_oid_form, kJsonForms},
      {R"("oids": "1.3.6")", "invalid type: string \"1.3.6\", expected a sequence"},
      {R"("poll": {"jitter_pct": 300})", "invalid value: integer `300`, expected u8"},
      {R"("poll": {"retries": -1})", "invalid value: integer `-1`, expected u32"},
      {R"("poll": {"max_oids_per_request": 1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"("poll": [1, 2, 3, 4, 5, 6])", "invalid length 6, expected 5 elements in sequence", kJsonForms},
      {R"("poll": null)", "expected struct SnmpPollConfig"},
      {R"("credentials": null)", "expected struct SnmpCredentials"},
      {R"("credentials": "public")", "invalid type: string \"public\", expected struct SnmpCredentials"},
      {R"("credentials": {"v3": {}})", "missing field `username`"},
      {R"("credentials": {"v3": {"auth": {"protocol": "sha"}}})", "missing field `username`"},
      {R"("credentials": {"v3": []})", "invalid length 0, expected struct SnmpV3Security with 5 elements", kJsonForms},
      {R"("credentials": {"v3": {"username": null}})", "invalid type: null, expected a string", kJsonForms},
      {R"("credentials": {"v3": {"username": "u", "auth": {"protocol": "SHA256"}}})",
       "unknown variant `SHA256`, expected one of `md5`, `sha`, `sha224`, `sha256`, `sha384`, `sha512`"},
      {R"("credentials": {"v3": {"username": "u", "privacy": {"protocol": "AES128"}}})",
       "unknown variant `AES128`, expected one of `des`, `aes128`, `aes192`, `aes256`"},
      {R"("credentials": {"v3": {"username": "u", "auth": {"protocol": null}}})", "invalid type: null", kJsonForms},
      {R"("credentials": {"v3": {"username": "u", "auth": {"key": null}}})", "invalid type: null, expected a string",
       kJsonForms},
      // A key is a secret: the error gives its kind, never its value.
      {R"("credentials": {"v3": {"username": "u", "auth": {"key": 12}}})",
       "invalid type: integer `***`, expected a string", kJsonForms},
      {R"("credentials": {"community": null, "community": "c"})", "duplicate field `community`", kTextForms},
      {R"("port": 1, "port": 2)", "duplicate field `port`", kTextForms},
      {R"("type": "snmp")", "duplicate field `type`", kTextForms},
  };
  for (const auto& c : cases) {
    // The tag is always put in front, so the row that consists of "type": "snmp" ends up with that
    // key twice and produces the duplicate error.
    const std::string entry = R"({"type": "snmp", )" + c.entry + "}";
    for (Form f : c.forms) {
      // Records the form and the full entry, since the failing check sits inside the helper.
      SCOPED_TRACE(std::string(form_name(f)) + ": " + entry);
      expect_entry_error(f, entry, c.message);
    }
  }
}

TEST(SnmpSourceWrite, AbsentOverridesAndCredentialPartsAreLeftOut) {
  struct Case {
    SnmpSourceConfig source;
    std::string key;   // the written key to look at
    std::string json;  // its value as compact JSON
  };
  // Inside includes, credentials and poll an absent optional leaves no key behind. At the top
  // level index and sourcetype are written even when absent, which is why the last row expects
  // null.
  const std::vector<Case> cases = {
      {with([](auto& s) { s.includes = {{"10.0.0.5", std::nullopt, std::nullopt, std::nullopt}}; }), "includes",
       R"([{"target":"10.0.0.5"}])"},
      {with([](auto& s) { s.includes = {{"sw1", 1161, std::nullopt, "st"}}; }), "includes",
       R"([{"target":"sw1","port":1161,"sourcetype":"st"}])"},
      {with([](auto& s) { s.credentials.community = "public"; }), "credentials", R"({"community":"public"})"},
      {with([](auto& s) { s.credentials.v3 = SnmpV3Security{"ops", {}, {}, {}, {}}; }), "credentials",
       R"({"v3":{"username":"ops"}})"},
      {with([](auto& s) { s.credentials.v3 = SnmpV3Security{"ops", {}, {}, "80003a8c04", {}}; }), "credentials",
       R"({"v3":{"username":"ops","context_engine_id":"80003a8c04"}})"},
      {with([](auto& s) { s.poll.jitter_pct = 10; }), "poll",
       R"({"interval_secs":60,"timeout_ms":2000,"retries":2,"max_oids_per_request":20,"jitter_pct":10})"},
      {with([](auto& s) { s.oids = {plain("1.3.6.1"), named("cpu", "1.3.6.2")}; }), "oids",
       R"(["1.3.6.1",{"name":"cpu","oid":"1.3.6.2"}])"},
      {with([](auto& s) { s.index = "n"; }), "index", R"("n")"},
      {SnmpSourceConfig{}, "sourcetype", "null"},
  };
  for (const auto& c : cases) {
    const boost::json::value v = serde::to_value(c.source);
    // Comparing the serialized text of one key also checks the order of its members and shows that
    // nothing extra was written.
    EXPECT_EQ(boost::json::serialize(v.at(c.key)), c.json) << c.key;
    // There are two writers, one for a value tree and one for text. Parsing the text must give the
    // same tree, so a change made to only one of them fails here.
    EXPECT_EQ(serde::to_value(c.source), boost::json::parse(serde::to_json(c.source))) << c.key;
    // The identifier can be read from input but is never written, so it must not show up as a key.
    EXPECT_FALSE(v.as_object().contains("identifier"));
    // Read back through every form, the record is unchanged (identifiers at their default).
    SourceConfig m;
    m.entries["d"] = c.source;
    // Rows added to this table must not set an auth or privacy key. YAML text drops those keys, so
    // such a record would not come back equal.
    expect_round_trip(m);
  }
}

// Protocols written as their lower-case texts, shown by their variant names.
TEST(SnmpCredentialsProtocols, TextsAndDebugNames) {
  // Each tuple holds the value, the text used for reading and writing, and the name shown in debug
  // text.
  const std::vector<std::tuple<SnmpAuthProtocol, std::string, std::string>> auth = {
      {SnmpAuthProtocol::Md5, "md5", "Md5"},          {SnmpAuthProtocol::Sha, "sha", "Sha"},
      {SnmpAuthProtocol::Sha224, "sha224", "Sha224"}, {SnmpAuthProtocol::Sha256, "sha256", "Sha256"},
      {SnmpAuthProtocol::Sha384, "sha384", "Sha384"}, {SnmpAuthProtocol::Sha512, "sha512", "Sha512"},
  };
  for (const auto& [p, text, name] : auth) {
    // A quoted word is a complete document in both JSON and YAML, so the same input serves every
    // form.
    for (Form f : kAllForms) EXPECT_EQ(read_ok<SnmpAuthProtocol>(f, "\"" + text + "\""), p) << text;
    EXPECT_EQ(serde::to_json(p), "\"" + text + "\"");
    EXPECT_EQ(serde::debug_text(p), name);
  }
  const std::vector<std::tuple<SnmpPrivProtocol, std::string, std::string>> priv = {
      {SnmpPrivProtocol::Des, "des", "Des"},
      {SnmpPrivProtocol::Aes128, "aes128", "Aes128"},
      {SnmpPrivProtocol::Aes192, "aes192", "Aes192"},
      {SnmpPrivProtocol::Aes256, "aes256", "Aes256"},
  };
  for (const auto& [p, text, name] : priv) {
    for (Form f : kAllForms) EXPECT_EQ(read_ok<SnmpPrivProtocol>(f, "\"" + text + "\""), p) << text;
    EXPECT_EQ(serde::to_json(p), "\"" + text + "\"");
    EXPECT_EQ(serde::debug_text(p), name);
  }
  // Only writing and debug names are checked for versions here; reading v1, v2c and v3 is covered
  // by the source tests above.
  for (auto [v, text, name] : std::vector<std::tuple<SnmpVersion, std::string, std::string>>{
           {SnmpVersion::V1, "v1", "V1"}, {SnmpVersion::V2c, "v2c", "V2c"}, {SnmpVersion::V3, "v3", "V3"}}) {
    EXPECT_EQ(serde::to_json(v), "\"" + text + "\"");
    EXPECT_EQ(serde::debug_text(v), name);
  }
}

// A source with every secret set.
SnmpSourceConfig secured(std::string auth_key, std::string priv_key) {
  // Captures by reference so that the two keys can be moved into the record. This relies on the
  // edit running exactly once, as a second run would find the strings already moved from.
  return with([&](auto& s) {
    s.version = SnmpVersion::V3;
    // The community is set along with the keys because the forms treat it differently: YAML keeps
    // it, whereas debug text masks it.
    s.credentials.community = "c0mmunity";
    s.credentials.v3 = SnmpV3Security{"ops", SnmpV3Auth{SnmpAuthProtocol::Sha512, std::move(auth_key)},
                                      SnmpV3Privacy{SnmpPrivProtocol::Aes256, std::move(priv_key)}, {}, {}};
  });
}

TEST(SnmpV3Keys, KeptByMachineFormsSoAReadBackPollsWithThem) {
  SourceConfig m;
  m.entries["core"] = secured("auth-s3cret", "priv-s3cret");
  // The JSON text and value written on the host (the device record in the
  // store) carry the keys; reading either back gives the same keys. (The
  // registry form leaves them out: Config::to_registry_value.)
  const std::string json = serde::to_json(m);
  // The protocol and key are searched for as one piece, so a key written under the wrong block
  // would not match.
  EXPECT_NE(json.find(R"("auth":{"protocol":"sha512","key":"auth-s3cret"})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("privacy":{"protocol":"aes256","key":"priv-s3cret"})"), std::string::npos) << json;
  EXPECT_EQ(serde::to_value(m), boost::json::parse(json));
  for (Form f : kJsonForms) {
    const SourceConfig back = read_ok<SourceConfig>(f, json);
    EXPECT_EQ(back, m) << form_name(f);
    ASSERT_EQ(back.snmp_sources().size(), 1u);
    // Both keys are also compared by value, so the test does not depend on the record's equality
    // operator looking at them.
    EXPECT_EQ(back.snmp_sources()[0].credentials.v3->auth->key, "auth-s3cret");
    EXPECT_EQ(back.snmp_sources()[0].credentials.v3->privacy->key, "priv-s3cret");
  }
  // A key change is a change of the entry for the orchestrator's comparison.
  SourceConfig rotated;
  // Only the auth key differs between the two maps. If the machine forms left keys out, the
  // comparisons below would find them equal and the change would go unnoticed.
  rotated.entries["core"] = secured("auth-new", "priv-s3cret");
  EXPECT_NE(serde::to_value(rotated), serde::to_value(m));
  EXPECT_NE(serde::to_json(rotated), json);
}

TEST(SnmpV3Keys, NeverInYamlTextNorDebugText) {
  SourceConfig m;
  m.entries["core"] = secured("auth-s3cret", "priv-s3cret");
  const std::string yaml = serde::to_yaml(m);
  // The bare word "key" is searched for as well, so the field name must be missing along with the
  // values. This works because no other text in this entry contains that word.
  for (const char* secret : {"auth-s3cret", "priv-s3cret", "key"}) EXPECT_EQ(yaml.find(secret), std::string::npos) << yaml;
  // The privacy line follows directly after the auth protocol, which shows that no key line is
  // written between them, not even an empty one.
  EXPECT_NE(yaml.find("      auth:\n        protocol: sha512\n      privacy:\n        protocol: aes256\n"),
            std::string::npos)
      << yaml;
  EXPECT_NE(yaml.find("community: c0mmunity"), std::string::npos);  // the community string is kept
  // Read back from YAML: the protocols stay, the keys are empty.
  const SourceConfig back = read_ok<SourceConfig>(Form::yaml, yaml);
  // The entry is fetched with find() and not snmp_sources(), which would put "core" in as the
  // identifier, while secured() leaves the default in place.
  EXPECT_EQ(std::get<SnmpSourceConfig>(*back.find("core")), secured("", ""));
  // Two entries that differ only in a key save identically.
  SourceConfig other;
  other.entries["core"] = secured("different", "also-different");
  // A consequence for callers: comparing YAML text cannot reveal a changed key. The JSON value or
  // text must be used for that, as in the previous test.
  EXPECT_EQ(serde::to_yaml(other), yaml);

  const std::string debug = serde::debug_text(m);
  // Debug text is stricter than YAML: the community string must be hidden here too.
  for (const char* secret : {"auth-s3cret", "priv-s3cret", "c0mmunity"}) {
    EXPECT_EQ(debug.find(secret), std::string::npos) << debug;
  }
  EXPECT_NE(debug.find(R"(credentials: SnmpCredentials { community: Some("***"), v3: Some(SnmpV3Security { )"
                       R"(username: "ops", auth: Some(SnmpV3Auth { protocol: Sha512, key: "***" }), )"
                       R"(privacy: Some(SnmpV3Privacy { protocol: Aes256, key: "***" }), context_engine_id: None, )"
                       R"(context_name: None }) })"),
            std::string::npos)
      << debug;
  // An absent community reads None and not a mask, so debug text still tells a set secret from an
  // unset one.
  EXPECT_NE(serde::debug_text(SnmpCredentials{}).find("community: None"), std::string::npos);
}

TEST(SnmpSourceDebug, ElevenFieldsIdentifierLast) {
  // The record mixes set and absent optionals and uses both OID forms, so that each way of
  // printing them appears once or more in the expected text.
  const SnmpSourceConfig s = with([](auto& w) {
    w.includes = {{"10.0.0.5", 1161, std::nullopt, std::nullopt}};
    w.oids = {plain("1.3.6.1"), named("cpu", "1.3.6.2")};
    w.poll.jitter_pct = 10;
  });
  // Debug text shows what the written forms omit: absent fields appear as None, and the identifier
  // is included. OID entries carry their variant names, String and Named.
  EXPECT_EQ(serde::debug_text(s),
            R"(SnmpSourceConfig { includes: [SnmpSourceInclude { target: "10.0.0.5", port: Some(1161), index: None, )"
            R"(sourcetype: None }], port: 161, version: V3, credentials: SnmpCredentials { community: None, v3: None }, )"
            R"(poll: SnmpPollConfig { interval_secs: 60, timeout_ms: 2000, retries: 2, max_oids_per_request: 20, )"
            R"(jitter_pct: Some(10) }, poll_enabled: true, trap_enabled: true, oids: [String("1.3.6.1"), )"
            R"(Named { name: "cpu", oid: "1.3.6.2" }], index: None, sourcetype: None, identifier: "snmp" })");
}

TEST(SnmpOidEntries, TextAndNameWhicheverTheForm) {
  const SnmpOidConfig p = plain("1.3.6.1");
  const SnmpOidConfig n = named("cpu", "1.3.6.2");
  EXPECT_EQ(p.oid(), "1.3.6.1");
  // A plain entry has no name and returns a null pointer, so callers must test the result before
  // using it.
  EXPECT_EQ(p.name(), nullptr);
  EXPECT_EQ(n.oid(), "1.3.6.2");
  // Stops the test on null, because the next line dereferences the pointer.
  ASSERT_NE(n.name(), nullptr);
  EXPECT_EQ(*n.name(), "cpu");
}

TEST(SnmpPollLimits, ZeroNeverReachesATimerOrABatch) {
  struct Case {
    SnmpPollConfig poll;
    uint64_t interval;
    uint64_t timeout;
    uint64_t per_request;
    uint8_t jitter;
  };
  // The interval and the batch size are raised to at least 1 and the timeout to at least 1000, so
  // 200 becomes 1000. Jitter is capped at 100, which turns both 150 and 255 into 100, and an
  // absent jitter counts as 0.
  const std::vector<Case> cases = {
      {{0, 0, 2, 0, std::nullopt}, 1, 1000, 1, 0},
      {{60, 200, 2, 20, 0}, 60, 1000, 20, 0},
      {{60, 2000, 2, 20, 10}, 60, 2000, 20, 10},
      {{5, 5000, 0, 45, 150}, 5, 5000, 45, 100},
      {{5, 5000, 0, 45, 255}, 5, 5000, 45, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.poll.effective_interval_secs(), c.interval);
    EXPECT_EQ(c.poll.effective_timeout_ms(), c.timeout);
    EXPECT_EQ(c.poll.effective_max_oids_per_request(), c.per_request);
    EXPECT_EQ(c.poll.effective_jitter_pct(), c.jitter);
  }
}

TEST(SnmpSchema, DefinitionsOfTheSourceRecords) {
  serde::SchemaGen g;
  // The returned schema is ignored. The call is made because it registers the definitions of the
  // records it refers to in g, where the checks below look them up.
  serde::Codec<SourceConfig>::schema(g);
  const auto& defs = g.definitions();
  // Turns a subtree into compact text, so one comparison covers its values and the order of its
  // members.
  const auto json = [](const boost::json::value& v) { return boost::json::serialize(v); };

  // The SNMP variant is found by its position in oneOf. Adding or moving a source type ahead of it
  // shifts that position, and the description check that follows would then fail.
  const auto& snmp = defs.at("SourceType").at("oneOf").as_array().at(4).as_object();
  EXPECT_EQ(std::string(snmp.at("description").as_string())
                .rfind("SNMP source configuration describing a logical group of devices.\n\n", 0),
            0u);
  const auto& p = snmp.at("properties").as_object();
  // Boost.JSON prints a double in this notation, while an integer would print as 65535. The text
  // therefore also fixes the limit's stored type.
  EXPECT_EQ(json(p.at("port").at("maximum")), "6.5535E4");
  EXPECT_EQ(p.at("port").at("format"), "uint16");
  EXPECT_EQ(p.at("port").at("default").as_int64(), 161);
  EXPECT_EQ(p.at("version").at("default"), "v3");
  EXPECT_EQ(json(p.at("credentials").at("default")), "{}");
  // Schema defaults match the written form of a default record, so jitter_pct, which is left out
  // while absent, is missing here too.
  EXPECT_EQ(json(p.at("poll").at("default")),
            R"({"interval_secs":60,"timeout_ms":2000,"retries":2,"max_oids_per_request":20})");
  EXPECT_EQ(json(p.at("oids").at("default")), R"(["1.3.6.1.2.1.1.3.0"])");
  EXPECT_EQ(json(p.at("oids").at("items")), R"({"$ref":"#/definitions/SnmpOidConfig"})");
  // A null default belongs to fields that are written as null. The index of an include is left out
  // while absent, and so the loop below expects no default for it.
  EXPECT_TRUE(p.at("index").at("default").is_null());
  // Marks a field that is accepted on input but not given back, which matches the writer leaving
  // the identifier out.
  EXPECT_EQ(p.at("identifier").at("writeOnly"), true);
  EXPECT_FALSE(p.at("identifier").as_object().contains("default"));

  const auto& inc = defs.at("SnmpSourceInclude").as_object();
  EXPECT_EQ(json(inc.at("required")), R"(["target"])");
  for (const char* k : {"port", "index", "sourcetype"}) {
    EXPECT_FALSE(inc.at("properties").at(k).as_object().contains("default")) << k;
  }
  // An optional number lists null as a second type, in line with the reader accepting "port":
  // null.
  EXPECT_EQ(json(inc.at("properties").at("port").at("type")), R"(["integer","null"])");

  const auto& oid = defs.at("SnmpOidConfig").as_object();
  const auto& any = oid.at("anyOf").as_array();
  // Stops the test on a wrong count, since both elements are indexed next.
  ASSERT_EQ(any.size(), 2u);
  // The custom raw string delimiter is needed because the text contains a closing parenthesis
  // followed by a quote, which would end an ordinary raw string early.
  EXPECT_EQ(json(any[0]), R"x({"description":"Simple string format (backward compatible)","type":"string"})x");
  EXPECT_EQ(any[1].at("description"), "Named OID format");
  EXPECT_EQ(json(any[1].at("required")), R"(["name","oid"])");
  // The named form is described inline within anyOf, so it must not also appear as a definition of
  // its own.
  EXPECT_FALSE(defs.contains("SnmpOidConfig::Named"));

  const auto& poll = defs.at("SnmpPollConfig").at("properties").as_object();
  EXPECT_EQ(poll.at("retries").at("format"), "uint32");
  EXPECT_EQ(poll.at("max_oids_per_request").at("format"), "uint");
  EXPECT_EQ(poll.at("jitter_pct").at("format"), "uint8");
  EXPECT_EQ(json(poll.at("jitter_pct").at("maximum")), "2.55E2");
  EXPECT_FALSE(poll.at("jitter_pct").as_object().contains("default"));

  EXPECT_EQ(json(defs.at("SnmpVersion")), R"({"description":"Supported SNMP versions.","type":"string",)"
                                          R"("enum":["v1","v2c","v3"]})");
  EXPECT_EQ(json(defs.at("SnmpAuthProtocol").at("enum")), R"(["md5","sha","sha224","sha256","sha384","sha512"])");
  EXPECT_EQ(json(defs.at("SnmpPrivProtocol").at("enum")), R"(["des","aes128","aes192","aes256"])");

  EXPECT_FALSE(defs.at("SnmpCredentials").as_object().contains("required"));
  // The username is the one field without a default, which agrees with the missing field error
  // when v3 is an empty object.
  EXPECT_EQ(json(defs.at("SnmpV3Security").at("required")), R"(["username"])");
  for (const char* k : {"auth", "privacy", "context_engine_id", "context_name"}) {
    EXPECT_FALSE(defs.at("SnmpV3Security").at("properties").at(k).as_object().contains("default")) << k;
  }
  // Both records carry a protocol and a secret key, and the same rules hold for each: nothing is
  // required, and the key is marked as input only with no default shown.
  for (const char* rec : {"SnmpV3Auth", "SnmpV3Privacy"}) {
    const auto& props = defs.at(rec).at("properties").as_object();
    EXPECT_FALSE(defs.at(rec).as_object().contains("required")) << rec;
    EXPECT_FALSE(props.at("protocol").as_object().contains("description")) << rec;
    EXPECT_EQ(props.at("key").at("writeOnly"), true) << rec;
    EXPECT_FALSE(props.at("key").as_object().contains("default")) << rec;
    // Nothing expands references inside a key, so the text promises none.
    EXPECT_EQ(json(props.at("key").at("description")).find("${"), std::string::npos) << rec;
  }
  // These are the same protocols the reader fills in when auth or privacy is given without one.
  EXPECT_EQ(defs.at("SnmpV3Auth").at("properties").at("protocol").at("default"), "sha256");
  EXPECT_EQ(defs.at("SnmpV3Privacy").at("properties").at("protocol").at("default"), "aes128");
}

}  // namespace
}  // namespace qf::config
