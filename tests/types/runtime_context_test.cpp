/*
 * Checks how a RuntimeContext is read from JSON, written back, printed for debugging and merged
 * with a stored one. The reading tests send each document through one helper, which hands it over
 * either as text or as an already parsed value, so both readers are held to the same results and
 * messages. Tables pair a document with a check or an expected piece of the error. The merge tests
 * start with plain JSON values and go on to whole records, where the first argument is changed in
 * place and the stored one fills its gaps.
 */
#include "types/runtime_context.hpp"

#include "config/rich_config.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qf::types {
namespace {

namespace json = boost::json;
using config::Config;

// Selects the reader under test; looping over kInputs repeats a case once for each of them.
enum class Input { text, value };
const char* input_name(Input i) { return i == Input::text ? "json text" : "json value"; }
constexpr Input kInputs[] = {Input::text, Input::value};

// The value route parses the text first, so a key written twice has collapsed into one before
// from_value sees it. Documents that test repeated keys therefore work only by the text route.
Result<RuntimeContext> read(Input input, const std::string& doc) {
  if (input == Input::text) return RuntimeContext::from_json(doc);
  json::error_code ec;
  json::value v = json::parse(doc, ec);
  // A malformed test document comes back as an Error with its own wording, so a test that expects
  // a particular message will not mistake it for the reader's error.
  if (ec) return Error("test document is not JSON: " + ec.message());
  return RuntimeContext::from_value(v);
}

// A configuration that differs from the defaults in one field.
Config one_change() {
  Config c;
  c.channel_buffers.orchestrator_capacity = 5;
  return c;
}

TEST(RuntimeContextRead, ObjectFormCases) {
  // Generated from Config instead of typed out, so the case still spells out every default after a
  // field is added or changed.
  const std::string default_config = Config::defaults().to_json();
  struct Case {
    const char* name;
    std::string doc;
    // Runs after the checks shared by all cases. It returns void because the ASSERT macros leave
    // the enclosing function with a plain return; a failed one ends this check alone and the loop
    // goes on.
    std::function<void(const RuntimeContext&)> check;
  };
  const std::vector<Case> cases = {
      {"empty object is the default record", "{}",
       [](const RuntimeContext& c) { EXPECT_EQ(c, RuntimeContext::defaults()); }},
      {"aliases fill the primary fields",
       R"({"id":"d1","type":"agent","tenant":{"name":"t"},"version":"12","ip_address":"10.0.0.9",)"
       R"("forwarder_id":"f","tenant_id":"ti","created_at":"c","last_seen":"l","last_config_update":"u","updated_at":"w"})",
       [](const RuntimeContext& c) {
         // The short and snake_case keys of this document stand in for the names used when
         // writing: id for _id, type for deviceType, tenant for tenantInfo, version for osVersion.
         EXPECT_EQ(c.device_id, "d1");
         EXPECT_EQ(c.device_type, "agent");
         ASSERT_TRUE(c.tenant_info);
         // The extra parentheses keep the preprocessor from splitting the braced list at its
         // commas into several macro arguments.
         EXPECT_EQ(*c.tenant_info, (Tenant{std::nullopt, "t", std::nullopt, std::nullopt}));
         EXPECT_EQ(c.os_version, "12");
         EXPECT_EQ(c.ip_address, "10.0.0.9");
         EXPECT_EQ(c.forwarder_id, "f");
         EXPECT_EQ(c.tenant_id, "ti");
         EXPECT_EQ(c.created_at, "c");
         EXPECT_EQ(c.last_seen, "l");
         EXPECT_EQ(c.last_config_update, "u");
         EXPECT_EQ(c.updated_at, "w");
       }},
      {"a config spelled out as the defaults reads as none", R"({"config":)" + default_config + "}",
       [](const RuntimeContext& c) {
         // A config equal to the defaults is dropped on reading, so a sender who spells them out
         // looks the same as one who sends no config, and base_config takes effect.
         EXPECT_FALSE(c.config);
         EXPECT_EQ(c.effective_config(), c.base_config);
       }},
      {"a config differing in one field is kept and wins over baseConfig",
       R"({"baseConfig":{"channel_buffers":{"shipper_capacity":9}},"config":{"channel_buffers":{"orchestrator_capacity":5}}})",
       [](const RuntimeContext& c) {
         ASSERT_TRUE(c.config);
         EXPECT_EQ(*c.config, one_change());
         EXPECT_EQ(c.base_config.channel_buffers.shipper_capacity, 9u);
         // The config replaces base_config as a whole instead of being laid over it: the 9 read
         // into base_config's shipper_capacity does not show up in the effective configuration.
         EXPECT_EQ(c.effective_config(), one_change());
       }},
      {"null config and null optional values read as none",
       R"({"config":null,"status":null,"platform":null,"configVersion":null,"tenantInfo":null,"token":null})",
       [](const RuntimeContext& c) { EXPECT_EQ(c, RuntimeContext::defaults()); }},
      {"status and platform texts and their one-entry object form",
       R"({"status":"active","platform":{"linux":null},"configVersion":7})",
       [](const RuntimeContext& c) {
         EXPECT_EQ(c.device_status, DeviceStatus::Active);
         // The object form names the variant by its single key and carries null as the value, so
         // {"linux":null} means the same as "linux".
         EXPECT_EQ(c.platform, Platform::Linux);
         EXPECT_EQ(c.config_version, 7u);
       }},
      {"unrecognised keys are skipped whatever their value",
       R"({"extra":{"deep":[1,{"x":null}]},"list":[1,2],"name":"n","Token":"x"})",
       [](const RuntimeContext& c) {
         EXPECT_EQ(c.name, "n");
         // Key matching is case-sensitive: "Token" counts as an unrecognised key and leaves
         // device_token empty.
         EXPECT_FALSE(c.device_token);
       }},
      {"tenant in array form", R"({"tenantInfo":["i","n",null,"s"]})",
       [](const RuntimeContext& c) {
         ASSERT_TRUE(c.tenant_info);
         // Array elements are taken in the order id, name, prefix, slug; the null in third place
         // leaves prefix empty without shifting the slug.
         EXPECT_EQ(*c.tenant_info, (Tenant{"i", "n", std::nullopt, "s"}));
         EXPECT_EQ(c.tenant_name(), "n");
       }},
  };
  for (const auto& tc : cases) {
    for (Input in : kInputs) {
      SCOPED_TRACE(std::string(tc.name) + " / " + input_name(in));
      auto r = read(in, tc.doc);
      // Has to be fatal, since the lines below dereference r. A document that fails to read
      // therefore ends the whole test, not just its own case.
      ASSERT_TRUE(r.ok()) << r.error().full();
      // Neither of these two members has a JSON key, so whatever the document says they keep their
      // initial state after reading.
      EXPECT_FALSE(r->can_persist);
      EXPECT_FALSE(r->config_source);
      tc.check(*r);
    }
  }
}

// In array form the position decides the field, in the same order as the written keys. Three
// elements are enough, while two are rejected in the Errors test.
TEST(RuntimeContextRead, ArrayForm) {
  for (Input in : kInputs) {
    SCOPED_TRACE(input_name(in));
    auto three = read(in, R"(["k","d1","inactive"])");
    ASSERT_TRUE(three.ok()) << three.error().full();
    RuntimeContext want;
    want.device_token = "k";
    want.device_id = "d1";
    want.device_status = DeviceStatus::Inactive;
    // Comparing the whole record also shows that the sixteen elements left off the end keep their
    // defaults.
    EXPECT_EQ(*three, want);

    // All 19, in key order.
    auto full = read(in, R"([null,"d",null,{},{"channel_buffers":{"orchestrator_capacity":5}},3,"macos","os","ip","n",)"
                         R"("f","t","ti",{"name":"tn"},"c","l","u","d","w"])");
    ASSERT_TRUE(full.ok()) << full.error().full();
    // The fourth element, {}, is baseConfig and the fifth is config. An element read one place off
    // would put the channel_buffers change into the wrong one of the two.
    EXPECT_EQ(full->config, one_change());
    EXPECT_EQ(full->config_version, 3u);
    EXPECT_EQ(full->platform, Platform::Macos);
    EXPECT_EQ(full->tenant_name(), "tn");
    EXPECT_EQ(full->updated_at, "w");
  }
}

TEST(RuntimeContextRead, Errors) {
  struct Case {
    std::string doc;
    // Searched for as a substring of the full error, so the readers may add different
    // surroundings, and an entry as short as "u64" pins only that part.
    std::string message;
    bool text_only = false;  // a JSON value cannot hold a key twice
  };
  // An alias and its primary key fill one field, so giving both is a duplicate in either order and
  // is reported under the primary name. Both readers notice it, because the two keys differ and
  // survive parsing into a value.
  const std::vector<Case> cases = {
      {R"({"_id":"a","id":"b"})", "duplicate field `_id`"},
      {R"({"id":"a","_id":"b"})", "duplicate field `_id`"},
      {R"({"token":"a","token":"b"})", "duplicate field `token`", true},
      {R"({"baseConfig":null})", "invalid type: null, expected struct Config"},
      {R"({"status":"ACTIVE"})", "unknown variant `ACTIVE`, expected one of `maintenance`, `active`, `inactive`"},
      {R"({"platform":"Linux"})", "unknown variant `Linux`, expected one of `windows`, `linux`, `macos`, `unknown`"},
      {R"({"configVersion":-1})", "u64"},
      {R"({"token":5})", "invalid type: integer `5`"},
      {R"({"config":{"logging":null}})", "invalid type: null"},
      {R"(["k","d"])", "invalid length 2, expected struct RuntimeContext with 19 elements"},
      {"[]", "invalid length 0, expected struct RuntimeContext with 19 elements"},
      {R"([null,null,null,{},null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 20, expected fewer elements in array"},
      {"42", "invalid type: integer `42`, expected struct RuntimeContext"},
      {R"("x")", "expected struct RuntimeContext"},
      {R"({"tenantInfo":5})", "expected struct Tenant"},
      {R"({"tenantInfo":["a","b","c"]})", "invalid length 3, expected struct Tenant with 4 elements"},
      {R"({"tenantInfo":["a","b","c","d","e"]})", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& tc : cases) {
    for (Input in : kInputs) {
      // After parsing, such a document holds the key once and would be read without an error.
      if (tc.text_only && in == Input::value) continue;
      SCOPED_TRACE(tc.doc + " / " + input_name(in));
      auto r = read(in, tc.doc);
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().full().find(tc.message), std::string::npos) << r.error().full();
    }
  }
  // Text must hold exactly one value; white space may follow it.
  EXPECT_TRUE(RuntimeContext::from_json("{} \n\t").ok());
  EXPECT_FALSE(RuntimeContext::from_json("{} {}").ok());
  // Empty text is an error, unlike "{}", which gives the default record.
  EXPECT_FALSE(RuntimeContext::from_json("").ok());
}

// The object form skips the unknown key and leaves absent fields empty; the array form needs
// exactly four elements, as the length cases in the Errors test show.
TEST(TenantRead, BothForms) {
  auto obj = Tenant::from_json(R"({"slug":"s","other":1,"id":"i"})");
  ASSERT_TRUE(obj.ok()) << obj.error().full();
  EXPECT_EQ(*obj, (Tenant{"i", std::nullopt, std::nullopt, "s"}));
  auto arr = Tenant::from_value(json::parse(R"(["i","n","p","s"])"));
  ASSERT_TRUE(arr.ok()) << arr.error().full();
  EXPECT_EQ(*arr, (Tenant{"i", "n", "p", "s"}));
  // Writing uses the object form even for a tenant that was read from an array.
  EXPECT_EQ(arr->to_json(), R"({"id":"i","name":"n","prefix":"p","slug":"s"})");
  auto dup = Tenant::from_json(R"({"id":"a","id":"b"})");
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().full().find("duplicate field `id`"), std::string::npos);
}

TEST(RuntimeContextWrite, DefaultRecordHasAllKeysInOrder) {
  // The same order gives array elements their meaning when reading, so moving a key here goes
  // together with moving its position there.
  const std::vector<std::string> keys = {"token",        "_id",         "status",    "baseConfig",       "config",
                                         "configVersion", "platform",    "osVersion", "ipAddress",        "name",
                                         "forwarderId",  "deviceType",  "tenantId",  "tenantInfo",       "createdAt",
                                         "lastSeen",     "lastConfigUpdate", "description", "updatedAt"};
  json::value v = RuntimeContext::defaults().to_value();
  ASSERT_TRUE(v.is_object());
  std::vector<std::string> got;
  // A Boost.JSON object iterates in insertion order, which is why the collected list shows the
  // order of writing.
  for (const auto& kv : v.as_object()) {
    got.emplace_back(kv.key());
    // baseConfig is written out in full because it is not optional and reading rejects null for
    // it; the other eighteen keys appear as null instead of being left out.
    if (kv.key() == "baseConfig") EXPECT_EQ(kv.value(), Config::defaults().to_value());
    else EXPECT_TRUE(kv.value().is_null()) << kv.key();
  }
  EXPECT_EQ(got, keys);
  // The text is the same value, compact.
  const std::string text = RuntimeContext::defaults().to_json();
  EXPECT_EQ(json::parse(text), v);
  // Finding no blank proves compact output only as long as no default string contains a space or
  // line break.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
}

TEST(RuntimeContextWrite, RoundTrip) {
  RuntimeContext c;
  c.device_token = "secret-token";
  c.device_id = "d1";
  c.device_status = DeviceStatus::Maintenance;
  c.base_config = config::testing::rich_config();
  c.config = one_change();
  // This and config_source are set away from their defaults so that their loss in the round trip
  // becomes visible.
  c.can_persist = true;
  c.config_source = config::ConfigSource::Remote;
  // The largest unsigned 64-bit number, which a detour through a signed integer or a double would
  // change.
  c.config_version = 18446744073709551615u;
  c.platform = Platform::Windows;
  c.os_version = "11";
  // The quotes must be escaped on writing and restored on reading; the description does the same
  // job for characters outside ASCII.
  c.name = "gw \"one\"";
  c.tenant_info = Tenant{"i", std::nullopt, "p", std::nullopt};
  c.description = "ünïcode";

  const std::string text = c.to_json();
  EXPECT_NE(text.find(R"("status":"maintenance")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("platform":"windows")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("tenantInfo":{"id":"i","name":null,"prefix":"p","slug":null})"), std::string::npos) << text;

  // The expected record differs from the original only in the two members that are not written to
  // JSON.
  RuntimeContext want = c;
  want.can_persist = false;
  want.config_source.reset();
  auto from_text = RuntimeContext::from_json(text);
  ASSERT_TRUE(from_text.ok()) << from_text.error().full();
  EXPECT_EQ(*from_text, want);
  auto from_value = RuntimeContext::from_value(c.to_value());
  ASSERT_TRUE(from_value.ok()) << from_value.error().full();
  EXPECT_EQ(*from_value, want);

  // A config equal to the defaults does not survive as such.
  c.config = Config::defaults();
  auto back = RuntimeContext::from_json(c.to_json());
  ASSERT_TRUE(back.ok());
  // The defaults are written in full, then recognised on reading and turned into no config, so
  // this record does not come back equal to what was written.
  EXPECT_FALSE(back->config);
}

TEST(RuntimeContextDebug, MasksTheTokenAndConfigurationSecrets) {
  RuntimeContext c;
  c.device_token = "tok-SECRET";
  c.device_id = "d1";
  c.device_status = DeviceStatus::Active;
  c.config = config::testing::rich_config();  // its registry API key is "k-123"
  c.can_persist = true;
  c.config_source = config::ConfigSource::Persisted;
  c.tenant_info = Tenant{std::nullopt, "t", std::nullopt, std::nullopt};
  const std::string text = c.debug_text();
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test. A
  // token that is set shows as a mask inside Some, so its presence stays visible; an unset one
  // prints None.
  EXPECT_EQ(text.rfind(R"(RuntimeContext { device_token: Some("***"), device_id: Some("d1"), device_status: Some(Active), base_config: Config {)", 0),
            0u)
      << text;
  // The two values sit at different depths, one on the record itself and one inside the nested
  // config, so masking has to reach both.
  EXPECT_EQ(text.find("tok-SECRET"), std::string::npos);
  EXPECT_EQ(text.find("k-123"), std::string::npos);
  for (const char* part : {", config: Some(Config {", ", can_persist: true, config_source: Some(Persisted), config_version: None, platform: None,",
                           R"(tenant_info: Some(Tenant { id: None, name: Some("t"), prefix: None, slug: None }))",
                           "updated_at: None }"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_EQ(RuntimeContext::defaults().debug_text().rfind("RuntimeContext { device_token: None, device_id: None,", 0), 0u);
}

TEST(RuntimeContextAccessors, TenantNameAndEffectiveConfig) {
  RuntimeContext c;
  EXPECT_FALSE(c.tenant_name());
  c.tenant_info = Tenant{};
  // A tenant without a name gives the same answer as no tenant at all.
  EXPECT_FALSE(c.tenant_name());
  c.tenant_info->name = "acme";
  EXPECT_EQ(c.tenant_name(), "acme");

  c.base_config.channel_buffers.shipper_capacity = 1;
  EXPECT_EQ(c.effective_config(), c.base_config);
  c.config = one_change();
  EXPECT_EQ(c.effective_config(), one_change());
}

// Objects merge key by key and recursively; otherwise an incoming value replaces the stored one
// unless it is null. Stored keys keep their places and new ones follow: {"a":1,"b":null} over
// {"b":2,"c":3} keeps b and c, then appends a.
TEST(MergeJsonValues, Cases) {
  struct Case {
    const char* incoming;
    const char* stored;
    const char* want;  // compared as text, so key order counts
  };
  // A null for a key the store lacks is dropped, but a new object is taken over whole. Over {}, k
  // disappears while n keeps its inner null, because there is nothing stored to merge it with.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":null})", R"({"b":2,"c":3})", R"({"b":2,"c":3,"a":1})"},
      {R"({"m":{"x":1}})", R"({"m":{"x":0,"y":2}})", R"({"m":{"x":1,"y":2}})"},
      {R"([1])", R"({"a":1})", R"([1])"},
      {"null", R"({"a":1})", R"({"a":1})"},
      {"5", "null", "5"},
      {"null", "null", "null"},
      {R"({"a":{"x":1}})", R"({"a":5})", R"({"a":{"x":1}})"},
      {R"({"a":5})", R"({"a":{"x":1}})", R"({"a":5})"},
      {R"({"a":[1]})", R"({"a":[2,3]})", R"({"a":[1]})"},
      {R"({"k":null,"n":{"z":null}})", "{}", R"({"n":{"z":null}})"},
      {R"({"n":{"z":null,"w":1}})", R"({"n":{"z":4}})", R"({"n":{"z":4,"w":1}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.incoming) + " over " + tc.stored);
    EXPECT_EQ(json::serialize(merge_json_values(json::parse(tc.incoming), json::parse(tc.stored))), tc.want);
  }
}

TEST(MergeContexts, NewValuesWinAndStoredOnesFillTheGaps) {
  RuntimeContext stored;
  stored.device_token = "k";
  stored.device_id = "stored-id";
  stored.name = "old";
  stored.platform = Platform::Linux;
  stored.config = one_change();
  // With the 5 from one_change the stored config now differs from the defaults in two fields, so a
  // partial takeover would be noticed.
  stored.config->channel_buffers.shipper_capacity = 7;

  {
    SCOPED_TRACE("target without token, id or config");
    RuntimeContext target;
    target.name = "new";
    target.can_persist = true;
    target.config_source = config::ConfigSource::Local;
    merge_contexts(target, stored);
    EXPECT_EQ(target.device_token, "k");
    EXPECT_EQ(target.device_id, "stored-id");
    EXPECT_EQ(target.name, "new");
    EXPECT_EQ(target.platform, Platform::Linux);
    EXPECT_EQ(target.config, stored.config);
    // Both were set on the target before the call; they have no JSON key and are back at their
    // initial state after the merge.
    EXPECT_FALSE(target.can_persist);
    EXPECT_FALSE(target.config_source);
  }
  {
    SCOPED_TRACE("target with its own token and a config of its own");
    RuntimeContext target;
    target.device_token = "mine";
    Config own;
    // The stored config holds 5 and 7 in fields that this one leaves at their defaults. Neither
    // number may appear in the result.
    own.channel_buffers.router_max_in_flight_routes = 2;
    target.config = own;
    merge_contexts(target, stored);
    EXPECT_EQ(target.device_token, "mine");
    // A written configuration sets every key, so the target's one wins whole.
    EXPECT_EQ(target.config, own);
  }
}

// Fixed keys are all written, so the target's values win, but a map lists only the entries it has.
// The stored sink "old" is missing from the target's map and is therefore kept beside "new".
TEST(MergeContexts, StoredMapEntriesSurvive) {
  auto with_sink = [](const char* id) {
    auto v = json::parse(std::string(R"({"sinks":{")") + id + R"(":{"type":"file","path":"/tmp/)" + id + R"(","inputs":["a"]}}})");
    auto c = Config::from_value(v);
    EXPECT_TRUE(c.ok()) << c.error().full();
    // ASSERT cannot be used in a lambda that returns a value, so a failed read is reported by
    // EXPECT and an empty Config lets the test go on.
    return c.ok() ? *c : Config{};
  };
  RuntimeContext stored;
  stored.config = with_sink("old");
  RuntimeContext target;
  target.config = with_sink("new");
  merge_contexts(target, stored);
  ASSERT_TRUE(target.config);
  EXPECT_EQ(target.config->sinks.size(), 2u);
}

}  // namespace
}  // namespace qf::types
