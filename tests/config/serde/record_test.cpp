// Framework behaviour that the configuration records rely on.

#include "config/serde/identifier_map_base.hpp"  // first: must stand on its own

#include "config/serde/content.hpp"
#include "config/serde/enumeration.hpp"
#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"
#include "config/serde/io.hpp"
#include "config/serde/record.hpp"
#include "config/serde/untagged.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <variant>

namespace qf::config::serde {
namespace {

// A one-field record that other types here nest. Its single field is what makes `[1, 2]` too long
// in the sequence tests.
struct Inner {
  uint32_t n = 1;
  bool operator==(const Inner&) const = default;
  static const Record<Inner>& record() {
    // The function-local static is built on first use and lives to the end of the program, so
    // returning a reference is fine. The .def value repeats the member's initialiser; if the two
    // drifted apart, a document without n would read differently from Inner{}.
    static const auto r = Record<Inner>("Inner", "inner doc").field("n", &Inner::n, {.def = [] { return 1u; }});
    return r;
  }
};

// Nests Inner once directly and once as an optional, so its schema has to refer to a second
// definition and its sequence form has two elements.
struct Outer {
  Inner inner;
  std::optional<Inner> maybe;
  bool operator==(const Outer&) const = default;
  static const Record<Outer>& record() {
    static const auto r = Record<Outer>("Outer", "outer doc")
                              .field("inner", &Outer::inner, {.def = [] { return Inner{}; }})
                              .field("maybe", &Outer::maybe);
    return r;
  }
};

// Has no fields and no record(). It fills variant slots and can be registered through unit, which
// needs nothing but a tag.
struct Placeholder {
  bool operator==(const Placeholder&) const = default;
};
// A std::variant can't be instantiated without alternatives, so Placeholder takes the slot. It is
// not registered with the family, which therefore has no kinds at all.
struct EmptyFamily : std::variant<Placeholder> {
  using variant::variant;
  static const Family<EmptyFamily>& family() {
    static const auto f = Family<EmptyFamily>("EmptyFamily", "");
    return f;
  }
};
// Entries of this map are read as EmptyFamily, so no entry can succeed and just the empty map is
// readable.
struct EmptyMap : IdentifierMap<EmptyFamily> {
  static constexpr std::string_view serde_name = "EmptyMap";
};

// The words before the name depend on the sort of codec, a record, an identifier map or a family;
// the name itself is the registered one.
TEST(RecordNames, ExpectedTextsThroughTheCodec) {
  EXPECT_EQ(Codec<Outer>::expecting(), "struct Outer");
  EXPECT_EQ(Codec<EmptyMap>::expecting(), "tuple struct EmptyMap");
  EXPECT_EQ(Codec<EmptyFamily>::expecting(), "internally tagged enum EmptyFamily");
}

TEST(RecordSchema, SchemaOfARecordInlinesItsDefinition) {
  // The generator collects definitions as schemas are built. The root's own schema is returned to
  // the caller, and records reached through its fields are stored in the generator and referred to
  // by name.
  SchemaGen g;
  boost::json::object root = schema_of<Outer>(g);
  EXPECT_EQ(root.at("description").as_string(), "outer doc");
  EXPECT_TRUE(root.at("properties").as_object().contains("inner"));
  EXPECT_FALSE(g.definitions().contains("Outer"));  // the root is not also a definition
  EXPECT_TRUE(g.definitions().contains("Inner"));
  // The reference is wrapped in allOf because JSON Schema drafts that use `definitions` ignore
  // keywords standing beside a $ref, such as a default.
  EXPECT_EQ(boost::json::serialize(root.at("properties").at("inner").at("allOf")), R"([{"$ref":"#/definitions/Inner"}])");
}

TEST(FamilySchema, AFamilyWithoutKindsAcceptsNothing) {
  SchemaGen g;
  boost::json::object root = schema_of<EmptyMap>(g);
  ASSERT_TRUE(g.definitions().contains("EmptyFamily"));
  const auto& def = g.definitions().at("EmptyFamily").as_object();
  EXPECT_FALSE(def.contains("oneOf"));  // an empty oneOf is not a valid schema
  // The schema {} accepts every value, so its negation accepts none, which is the right
  // description of a family without kinds.
  EXPECT_EQ(boost::json::serialize(def.at("not")), "{}");
  // Reading an entry names the lack of kinds.
  auto r = from_json<EmptyMap>(R"({"a": {"type": "x"}})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().full().find("unknown variant `x`, expected there are no variants"), std::string::npos)
      << r.error().full();
  // An empty YAML document reads as an empty map and not as an error.
  auto empty = from_yaml<EmptyMap>("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// The field names its codec explicitly in place of the usual one for std::string. The default "d"
// differs from the empty string, so the tests can tell a missing key from an empty value.
struct AnyScalar {
  std::string text;
  bool operator==(const AnyScalar&) const = default;
  static const Record<AnyScalar>& record() {
    static const auto r = Record<AnyScalar>("AnyScalar", "")
                              .field<ScalarTextCodec>("text", &AnyScalar::text,
                                                      {.def = [] { return std::string("d"); }});
    return r;
  }
};

TEST(RecordText, ScalarTextTakesNullWordsAsText) {
  // The key is present with nothing after it, so the result is the empty text and not the default
  // d. The default applies when the key is absent, as in the `{}` case below.
  EXPECT_EQ(from_yaml<AnyScalar>("text:\n")->text, "");
  // As plain YAML scalars these words could be taken for a null, a number or a boolean. This codec
  // must hand back their exact spelling, so NULL and Null stay distinct.
  for (const char* word : {"null", "~", "Null", "NULL", "2024", "true"}) {
    auto r = from_yaml<AnyScalar>(std::string("text: ") + word + "\n");
    ASSERT_TRUE(r.ok()) << word << ": " << r.error().full();
    EXPECT_EQ(r->text, word);
  }
  EXPECT_EQ(from_yaml<AnyScalar>("{}")->text, "d");
  // The leniency is limited to YAML scalars. JSON states its types, so null and 1 are refused
  // there, and a YAML list is refused as well.
  auto json_null = from_json<AnyScalar>(R"({"text":null})");
  ASSERT_FALSE(json_null.ok());
  EXPECT_NE(json_null.error().full().find("invalid type: null, expected a string"), std::string::npos);
  EXPECT_FALSE(from_json<AnyScalar>(R"({"text":1})").ok());
  EXPECT_FALSE(from_yaml<AnyScalar>("text: [a]\n").ok());
}

// ---- untagged alternatives ----

struct Pair {
  std::string a;
  uint16_t b = 0;
  bool operator==(const Pair&) const = default;
  static const Record<Pair>& record() {
    // The registered name is qualified, while debug output shows the shorter debug_name. map_only
    // turns off the sequence form that records otherwise accept, so `["y", 1]` doesn't match. Both
    // fields are required, which lets an object lacking one of them fail this alternative.
    static const auto r = Record<Pair>("Choice::Pair", "pair doc")
                              .expecting("struct variant Choice::Pair")
                              .debug_name("Pair")
                              .map_only()
                              .field("a", &Pair::a, {.no_default = true})
                              .field("b", &Pair::b, {.no_default = true});
    return r;
  }
};

// Nothing in a document names the alternative; the shape of the value decides.
struct Choice : std::variant<std::string, Pair> {
  using variant::variant;
  bool operator==(const Choice&) const = default;
  static const Untagged<Choice>& untagged() {
    // Registration order is the order of attempts: the text first, then the record. The text
    // alternative gets its name Text here, since a std::string has no record to take one from.
    static const auto u =
        Untagged<Choice>("Choice", "choice doc").alternative<std::string>("Text", "text doc").alternative<Pair>();
    return u;
  }
};

// Puts the choices into a list, so that an error's path has an index to show.
struct Holder {
  std::vector<Choice> items;
  bool operator==(const Holder&) const = default;
  static const Record<Holder>& record() {
    static const auto r = Record<Holder>("Holder", "").field("items", &Holder::items, {.no_default = true});
    return r;
  }
};

// Each document is written as JSON and read by both readers, which must agree, as YAML accepts
// JSON's flow syntax. The second case also lists the keys in another order than the record
// declares them.
TEST(Untagged, FirstAlternativeThatReadsWins) {
  struct Case {
    std::string doc;  // JSON, also read as YAML
    std::vector<Choice> want;
  };
  const std::vector<Case> cases = {
      {R"({"items": ["x", {"a": "y", "b": 7}]})", {Choice(std::string("x")), Choice(Pair{"y", 7})}},
      {R"({"items": [{"b": 1, "a": "z", "extra": [1]}]})", {Choice(Pair{"z", 1})}},  // unknown keys skipped
      {R"({"items": []})", {}},
  };
  for (const auto& c : cases) {
    auto j = from_json<Holder>(c.doc);
    ASSERT_TRUE(j.ok()) << c.doc << ": " << j.error().full();
    EXPECT_EQ(j->items, c.want) << c.doc;
    auto y = from_yaml<Holder>(c.doc);
    ASSERT_TRUE(y.ok()) << c.doc << ": " << y.error().full();
    EXPECT_EQ(y->items, c.want) << c.doc;
  }
}

// When the last attempt fails, the errors of the separate attempts are dropped and one message
// naming the type remains.
TEST(Untagged, NoAlternativeFitsNamesOnlyTheType) {
  const std::string none = "data did not match any variant of untagged enum Choice";
  struct Case {
    std::string doc;
    bool yaml;
    std::string message;
  };
  // 70000 is above the uint16 maximum of 65535 and -1 is below zero, yet neither reason is
  // reported. In the YAML case the entry's brace follows two spaces, a dash and a space, hence
  // column 5. A YAML tag such as !pair is refused with a message of its own.
  const std::vector<Case> cases = {
      {R"({"items": [5]})", false, none},
      {R"({"items": [null]})", false, none},
      {R"({"items": [{"a": "y"}]})", false, none},                 // a field missing
      {R"({"items": [{"a": "y", "b": 1, "b": 2}]})", false, none},  // a duplicate, not reported as such
      {R"({"items": [{"a": "y", "b": 70000}]})", false, none},      // out of range
      {R"({"items": [["y", 1]]})", false, none},                    // no sequence form
      // The path stops at the entry: the failed attempts leave nothing behind.
      {"items:\n  - {a: y, b: -1}\n", true, "items[0]: " + none + " at line 2 column 5"},
      {"items:\n  - !pair {a: y, b: 1}\n", true, "untagged and internally tagged enums do not support enum input"},
  };
  for (const auto& c : cases) {
    auto r = c.yaml ? from_yaml<Holder>(c.doc) : from_json<Holder>(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    // Looks for the message anywhere in the full text, so a path or position around it doesn't
    // fail a case that leaves them out.
    EXPECT_NE(r.error().full().find(c.message), std::string::npos) << c.doc << "\n  " << r.error().full();
  }
}

TEST(Untagged, WritesShowsAndDescribesEachAlternative) {
  const Holder h{{Choice(std::string("x")), Choice(Pair{"y", 7})}};
  // The written form carries no alternative name: a bare string or a bare object. Reading it back
  // therefore depends on the same order of attempts, which the YAML round trip below exercises.
  EXPECT_EQ(to_json(h), R"({"items":["x",{"a":"y","b":7}]})");
  EXPECT_EQ(debug_text(h), R"(Holder { items: [Text("x"), Pair { a: "y", b: 7 }] })");
  auto back = from_yaml<Holder>(to_yaml(h));
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, h);

  SchemaGen g;
  schema_of<Holder>(g);
  ASSERT_TRUE(g.definitions().contains("Choice"));
  EXPECT_FALSE(g.definitions().contains("Choice::Pair"));  // the record alternative is inlined
  // Boost.JSON serializes doubles in scientific notation, so the limit 65535 shows as 6.5535E4 and
  // zero as 0E0. The nested record's name, Choice::Pair, appears nowhere in the definition.
  EXPECT_EQ(boost::json::serialize(g.definitions().at("Choice")),
            R"({"description":"choice doc","anyOf":[{"description":"text doc","type":"string"},)"
            R"({"description":"pair doc","type":"object","required":["a","b"],"properties":{)"
            R"("a":{"type":"string"},"b":{"type":"integer","format":"uint16","minimum":0E0,"maximum":6.5535E4}}}]})");
}

// ---- fields kept by the machine forms only ----

struct Token {
  std::string user;
  std::string key;
  bool operator==(const Token&) const = default;
  static const Record<Token>& record() {
    // The two options on key act separately. skip_write_yaml leaves the field out of YAML output
    // but not out of reading or JSON. secret masks it in debug text and changes its schema.
    static const auto r =
        Record<Token>("Token", "")
            .field("user", &Token::user, {.def = [] { return std::string("u"); }})
            .field("key", &Token::key,
                   {.def = [] { return std::string(); }, .doc = "k", .skip_write_yaml = true, .secret = true});
    return r;
  }
};

struct Tokens {
  std::vector<Token> list;
  std::optional<Token> one;
  bool operator==(const Tokens&) const = default;
  static const Record<Tokens>& record() {
    // Holds the same record in a list and in an optional, so the field options are seen to work
    // inside containers too.
    static const auto r = Record<Tokens>("Tokens", "").field("list", &Tokens::list, {.no_default = true})
                              .field("one", &Tokens::one, {.no_default = true});
    return r;
  }
};

TEST(SkipWriteYaml, KeptInJsonFormsLeftOutOfYamlAndDebugText) {
  // One key is empty on purpose: the JSON forms still write it, because it is the YAML writer and
  // not emptiness that drops the field.
  const Tokens t{{Token{"a", "s3cret"}, Token{"b", ""}}, Token{"c", "other"}};
  EXPECT_EQ(to_json(t), R"({"list":[{"user":"a","key":"s3cret"},{"user":"b","key":""}],)"
                        R"("one":{"user":"c","key":"other"}})");
  // The in-memory value and the parsed JSON text must be equal, so both machine forms carry the
  // key.
  EXPECT_EQ(to_value(t), boost::json::parse(to_json(t)));
  auto from_json_text = from_json<Tokens>(to_json(t));
  ASSERT_TRUE(from_json_text.ok()) << from_json_text.error().full();
  EXPECT_EQ(*from_json_text, t);
  auto from_json_value = from_value<Tokens>(to_value(t));
  ASSERT_TRUE(from_json_value.ok()) << from_json_value.error().full();
  EXPECT_EQ(*from_json_value, t);

  const std::string yaml = to_yaml(t);
  EXPECT_EQ(yaml, "list:\n- user: a\n- user: b\none:\n  user: c\n");
  // This round trip loses data by design, so the result is not compared with t as the JSON ones
  // are.
  auto from_yaml_text = from_yaml<Tokens>(yaml);
  ASSERT_TRUE(from_yaml_text.ok()) << from_yaml_text.error().full();
  EXPECT_EQ(from_yaml_text->one->key, "");  // the key takes its default
  // Read from YAML like any other field.
  EXPECT_EQ(from_yaml<Token>("key: k1\n")->key, "k1");
  // A record whose only written field is left out is an empty mapping.
  EXPECT_EQ(to_yaml(Tokens{{}, Token{"c", "x"}}), "list: []\none:\n  user: c\n");

  // The mask replaces the whole value and says nothing of its length.
  EXPECT_EQ(debug_text(t.one), R"(Some(Token { user: "c", key: "***" }))");

  SchemaGen g;
  schema_of<Tokens>(g);
  const auto& key = g.definitions().at("Token").at("properties").at("key").as_object();
  // The field does have a .def, but the schema leaves the default out for a secret and marks it as
  // write-only.
  EXPECT_EQ(key.at("writeOnly"), true);
  EXPECT_FALSE(key.contains("default"));
}

// ---- kind families ----

struct KindA {
  uint32_t n = 0;
  bool operator==(const KindA&) const = default;
  static const Record<KindA>& record() {
    // The default for n makes it optional, which is why the schema test below finds just the tag
    // in `required`.
    static const auto r = Record<KindA>("KindA", "").field("n", &KindA::n, {.def = [] { return 0u; }});
    return r;
  }
};
struct TwoKinds : std::variant<KindA, Placeholder> {
  using variant::variant;
  static const Family<TwoKinds>& family() {
    // The tag a is the one written; alpha is an extra name taken when reading. unit registers a
    // kind that has no fields beside its tag.
    static const auto f = Family<TwoKinds>("TwoKinds", "").kind<KindA>("a", {"alpha"}).unit<Placeholder>("none");
    return f;
  }
};

// A family may also be read from a sequence: the first element is the tag and the rest are the
// kind's fields in declared order, so `["alpha", 3]` gives a KindA with n = 3. An empty sequence
// lacks the tag and fails just as an object without `type` does.
TEST(FamilyRead, EmptySequenceMissesTheTag) {
  const auto expect_missing_tag = [](const Result<TwoKinds>& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full().find("missing field `type`"), std::string::npos) << r.error().full();
  };
  expect_missing_tag(from_json<TwoKinds>("[]"));
  expect_missing_tag(from_value<TwoKinds>(boost::json::array()));
  auto seq = from_json<TwoKinds>(R"(["alpha", 3])");
  ASSERT_TRUE(seq.ok()) << seq.error().full();
  EXPECT_EQ(std::get<KindA>(*seq).n, 3u);
}

// The written tag alone as a const; with the aliases the reader takes too,
// an enumeration beginning with the written tag.
TEST(FamilySchema, TypeIsTheWrittenTagThenItsAliases) {
  SchemaGen g;
  // Called for its effect on the generator: the family's schema is stored there as a definition,
  // with its alternatives in registration order.
  schema_value<Codec<TwoKinds>>(g);
  const auto& alts = g.definitions().at("TwoKinds").at("oneOf").as_array();
  ASSERT_EQ(alts.size(), 2u);
  EXPECT_EQ(boost::json::serialize(alts[0].at("properties").at("type")), R"({"type":"string","enum":["a","alpha"]})");
  EXPECT_EQ(boost::json::serialize(alts[0].at("required")), R"(["type"])");
  EXPECT_EQ(boost::json::serialize(alts[1].at("properties").at("type")), R"({"type":"string","const":"none"})");
}

// ---- schema details ----

struct DocumentedMap : IdentifierMap<TwoKinds> {
  static constexpr std::string_view serde_name = "DocumentedMap";
  // An optional hook: EmptyMap has no such function, and its schema then has no description.
  static std::string serde_doc() { return "map doc"; }
};

TEST(SchemaDetails, NarrowIntegersStateTheirMaximumAndMapsTheirDoc) {
  SchemaGen g;
  EXPECT_EQ(boost::json::serialize(schema_value<Codec<uint8_t>>(g)),
            R"({"type":"integer","format":"uint8","minimum":0E0,"maximum":2.55E2})");
  EXPECT_EQ(schema_value<Codec<uint16_t>>(g).at("maximum").as_double(), 65535.0);
  EXPECT_FALSE(schema_value<Codec<uint32_t>>(g).as_object().contains("maximum"));
  EXPECT_FALSE(schema_value<Codec<uint64_t>>(g).as_object().contains("maximum"));

  // Stores the map's definition in the generator. Its entries are described by one reference under
  // additionalProperties, as the identifiers are free.
  Codec<DocumentedMap>::schema(g);
  EXPECT_EQ(boost::json::serialize(g.definitions().at("DocumentedMap")),
            R"({"description":"map doc","type":"object","additionalProperties":{"$ref":"#/definitions/TwoKinds"}})");
  Codec<EmptyMap>::schema(g);
  EXPECT_FALSE(g.definitions().at("EmptyMap").as_object().contains("description"));
}

// ---- canonical JSON for hashing ----

struct FreeForm {
  // Both members hold JSON of no declared shape, whose keys keep the order of insertion when
  // written normally.
  boost::json::object extra;
  boost::json::value any;
  bool operator==(const FreeForm&) const = default;
  static const Record<FreeForm>& record() {
    static const auto r = Record<FreeForm>("FreeForm", "")
                              .field("extra", &FreeForm::extra, {.def = [] { return boost::json::object(); }})
                              .field("any", &FreeForm::any, {.def = [] { return boost::json::value(); }});
    return r;
  }
};

// The guard changes how to_json writes for as long as it is in scope. The same value is written
// before, during and after, and the first and last texts must be equal.
TEST(SortedJsonKeys, SortsFreeFormObjectsWhileItLives) {
  FreeForm f;
  f.extra = boost::json::parse(R"({"b":1,"a":{"y":[{"d":1,"c":2}],"x":0}})").as_object();
  f.any = boost::json::parse(R"({"z":1,"Z":2,"_":3})");
  const std::string as_inserted = R"({"extra":{"b":1,"a":{"y":[{"d":1,"c":2}],"x":0}},"any":{"z":1,"Z":2,"_":3}})";
  EXPECT_EQ(to_json(f), as_inserted);
  {
    SortedJsonKeys sorted;
    {
      // Guards can nest: the end of the inner one must not switch sorting off while the outer one
      // still lives.
      SortedJsonKeys nested;
    }
    EXPECT_TRUE(SortedJsonKeys::active());
    // Record keys keep their declared order; only the free-form maps are sorted.
    EXPECT_EQ(to_json(f), R"({"extra":{"a":{"x":0,"y":[{"c":2,"d":1}]},"b":1},"any":{"Z":2,"_":3,"z":1}})");
  }
  EXPECT_FALSE(SortedJsonKeys::active());
  EXPECT_EQ(to_json(f), as_inserted);
}

// ---- containers left out while empty; sequences inside tagged entries ----

struct Lists {
  std::vector<std::string> names;
  std::map<std::string, uint32_t> counts;
  bool operator==(const Lists&) const = default;
  static const Record<Lists>& record() {
    // The defaults are empty containers, so leaving an empty one out loses nothing: reading
    // restores the same value. With a non-empty default, an empty list would come back filled.
    static const auto r =
        Record<Lists>("Lists", "")
            .field("names", &Lists::names, {.def = [] { return std::vector<std::string>(); }, .skip_if_empty = true})
            .field("counts", &Lists::counts,
                   {.def = [] { return std::map<std::string, uint32_t>(); }, .skip_if_empty = true});
    return r;
  }
};

TEST(SkipIfEmpty, WrittenOnlyWithEntries) {
  EXPECT_EQ(to_json(Lists{}), "{}");
  // With both fields left out the YAML writer still has to produce a mapping, so it writes `{}`
  // and not an empty document.
  EXPECT_EQ(to_yaml(Lists{}), "{}\n");
  Lists l{{"a"}, {{"b", 2}}};
  EXPECT_EQ(to_json(l), R"({"names":["a"],"counts":{"b":2}})");
  // The absent names field reads as its empty default and is left out again on writing, so the
  // text is stable over a round trip.
  auto back = from_json<Lists>(R"({"counts": {"b": 2}})");
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(to_json(*back), R"({"counts":{"b":2}})");
}

// Combines a record of one field with one of two, so that both the singular and the plural wording
// of the length error can be reached.
struct Nest {
  Inner inner;
  Outer outer;
  bool operator==(const Nest&) const = default;
  static const Record<Nest>& record() {
    static const auto r = Record<Nest>("Nest", "")
                              .field("inner", &Nest::inner, {.def = [] { return Inner{}; }})
                              .field("outer", &Nest::outer, {.def = [] { return Outer{}; }});
    return r;
  }
};
// Wrapping Nest in a family makes its fields part of a tagged entry, and the sequences within are
// then read from buffered content.
struct NestKinds : std::variant<Nest> {
  using variant::variant;
  static const Family<NestKinds>& family() {
    static const auto f = Family<NestKinds>("NestKinds", "").kind<Nest>("nest");
    return f;
  }
};

// A sequence longer than the record's field count is refused with both numbers: `[{}, null, 3]`
// has three elements, while Outer has two fields. The JSON, YAML and value readers must all give
// the same wording here.
TEST(ContentSequence, SurplusElementsCountedAsInSequence) {
  const auto expect_error = [](const Result<NestKinds>& r, const std::string& message) {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full().find(message), std::string::npos) << r.error().full();
  };
  for (const char* doc : {R"({"type": "nest", "inner": [1, 2]})", "{type: nest, inner: [1, 2]}"}) {
    expect_error(from_yaml<NestKinds>(doc), "invalid length 2, expected 1 element in sequence");
  }
  expect_error(from_json<NestKinds>(R"({"type": "nest", "outer": [{}, null, 3]})"),
               "invalid length 3, expected 2 elements in sequence");
  expect_error(from_value<NestKinds>(boost::json::parse(R"({"type": "nest", "inner": [1, 2]})")),
               "invalid length 2, expected 1 element in sequence");
  // A sequence of the right length fills the fields in declared order, so `[7]` sets n to 7.
  auto ok = from_json<NestKinds>(R"({"type": "nest", "inner": [7]})");
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  EXPECT_EQ(std::get<Nest>(*ok).inner.n, 7u);
  // Outside a tagged entry the readers keep their own texts.
  expect_error(Result<NestKinds>(Error(from_value<Inner>(boost::json::parse("[1, 2]")).error())),
               "invalid length 2, expected fewer elements in array");
}


// ---- debug names, struct-like kinds, alias listing, flattened reading order ----

struct Limits {
  uint64_t size = 5;
  bool operator==(const Limits&) const = default;
  static const Record<Limits>& record() {
    // Sink flattens this record, so its size key sits among the keys of Sink in documents.
    static const auto r = Record<Limits>("Limits", "").field("size", &Limits::size, {.def = [] { return uint64_t{5}; }});
    return r;
  }
};

struct Sink {
  std::string url;
  Limits limits;
  std::optional<std::string> ca;
  bool operator==(const Sink&) const = default;
  static const Record<Sink>& record() {
    // flatten writes the nested record's fields at this level, giving size beside url, while debug
    // text still shows limits as a nested struct. The last field is written as capath, may also be
    // read as ca_cert_path, and shows under that longer name in debug text.
    static const auto r = Record<Sink>("Sink", "")
                              .field("url", &Sink::url, {.no_default = true})
                              .flatten("limits", &Sink::limits)
                              .field("capath", &Sink::ca, {.aliases = {"ca_cert_path"}, .debug_key = "ca_cert_path"});
    return r;
  }
};

struct Login {
  std::string user;
  std::string password;
  bool operator==(const Login&) const = default;
  static const Record<Login>& record() {
    // Both fields are required and the password is masked in debug text.
    static const auto r = Record<Login>("Login", "")
                              .field("user", &Login::user, {.no_default = true})
                              .field("password", &Login::password, {.no_default = true, .secret = true});
    return r;
  }
};

struct Anonymous {
  bool operator==(const Anonymous&) const = default;
};

// Anonymous comes first because a default-constructed variant holds its first alternative, and the
// tests use Kinds{} as the anonymous kind.
struct Kinds : std::variant<Anonymous, Login, Sink> {
  using variant::variant;
  static const Family<Kinds>& family() {
    // struct_kind and kind differ in debug text: the first prints the fields right after the name,
    // as in Login { ... }, the second wraps the record, as in Sink(Sink { ... }). The aliases of
    // the last kind are listed out of byte order, which the test of the error text needs.
    static const auto f = Family<Kinds>("Kinds", "")
                              .unit<Anonymous>("anonymous")
                              .struct_kind<Login>("login", {}, "Login")
                              .kind<Sink>("sink", {"forwarder_sink", "a_sink"});
    return f;
  }
};

enum class Shade { Light, Dark };
// The unnamed parameter serves to pick the overload for Shade; its value is not used.
const Enumeration<Shade>& serde_enumeration(Shade) {
  // Just the first value has a doc text, so the schema test sees one entry with a description and
  // one without. one_of_schema lists each value as its own constant, which gives such a text a
  // place.
  static const auto e = Enumeration<Shade>("Shade", "shades")
                            .value(Shade::Light, "light", {}, "", "bright")
                            .value(Shade::Dark, "dark")
                            .one_of_schema();
  return e;
}

TEST(RecordDebug, DebugKeysAndStructLikeKinds) {
  // The empty braces leave Limits at its initialiser, hence size 5.
  EXPECT_EQ(debug_text(Sink{"u", {}, "c"}), "Sink { url: \"u\", limits: Limits { size: 5 }, ca_cert_path: Some(\"c\") }");
  EXPECT_EQ(debug_text(Kinds{Login{"al", "pw"}}), "Login { user: \"al\", password: \"***\" }");
  EXPECT_EQ(debug_text(Kinds{Sink{"u", {}, {}}}), "Sink(Sink { url: \"u\", limits: Limits { size: 5 }, ca_cert_path: None })");
  EXPECT_EQ(debug_text(Kinds{}), "Anonymous");
  // The debug key is a name for people only: the written key stays.
  EXPECT_EQ(to_json(Sink{"u", {}, "c"}), R"({"url":"u","size":5,"capath":"c"})");
}

// Kinds stay in registration order and the names are sorted within each kind, so a_sink precedes
// sink although it is an alias. Tags are matched with regard to case: Sink is unknown while sink
// is accepted.
TEST(FamilyNames, AKindsNamesAreListedInByteOrder) {
  auto r = from_json<Kinds>(R"({"type": "Sink"})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().full().find("unknown variant `Sink`, expected one of `anonymous`, `login`, `a_sink`, "
                                  "`forwarder_sink`, `sink`"),
            std::string::npos)
      << r.error().full();
  for (const char* tag : {"sink", "forwarder_sink", "a_sink"}) {
    // The tag stands last in these objects, so a reader must find it without relying on its place.
    // All three names lead to the third alternative, index 2.
    auto ok = from_json<Kinds>(std::string(R"({"url": "u", "type": ")") + tag + "\"}");
    ASSERT_TRUE(ok.ok()) << tag << ": " << ok.error().full();
    EXPECT_EQ(ok->index(), 2u);
  }
}

// Both documents in the loop have two faults, no url and a bad size, and the missing key of the
// outer record must be the one reported. Once url is present, the error of the flattened field
// comes through.
TEST(RecordFlatten, OwnMissingKeysComeBeforeFlattenedErrors) {
  for (const auto& r : {from_json<Sink>(R"({"size": "x"})"), from_yaml<Sink>("size: [1]\n")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full().find("missing field `url`"), std::string::npos) << r.error().full();
  }
  auto bad = from_json<Sink>(R"({"url": "u", "size": "x"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().full().find("invalid type: string \"x\", expected u64"), std::string::npos)
      << bad.error().full();
}

TEST(EnumerationSchema, OneOfConstantsWithTheirDocs) {
  SchemaGen g;
  // Unlike a record, an enumeration used as the root still leaves its definition in the generator.
  schema_of<Shade>(g);
  EXPECT_EQ(boost::json::serialize(g.definitions().at("Shade")),
            R"({"description":"shades","oneOf":[{"description":"bright","type":"string","const":"light"},)"
            R"({"type":"string","const":"dark"}]})");
}

struct NumberedKinds : std::variant<Placeholder, KindA> {
  using variant::variant;
  static const Family<NumberedKinds>& family() {
    // The index counts registrations, so none is 0 and a is 1. The variant lists its alternatives
    // in the same order, which lets the tests compare the tag number with index().
    static const auto f =
        Family<NumberedKinds>("NumberedKinds", "").accept_index().unit<Placeholder>("none").kind<KindA>("a");
    return f;
  }
};

TEST(FamilyRead, AcceptIndexTakesAKindsPositionAsItsTag) {
  const auto kind_of = [](const Result<NumberedKinds>& r) -> int {
    // The streamed message is evaluated only when the check fails, so error() isn't called on a
    // good result. The -1 returned after a failure matches no index.
    EXPECT_TRUE(r.ok()) << r.error().full();
    return r.ok() ? static_cast<int>(r->index()) : -1;
  };
  EXPECT_EQ(kind_of(from_json<NumberedKinds>(R"({"type": 1, "n": 4})")), 1);
  EXPECT_EQ(std::get<KindA>(*from_json<NumberedKinds>(R"({"type": 1, "n": 4})")).n, 4u);
  EXPECT_EQ(kind_of(from_value<NumberedKinds>(boost::json::parse(R"({"type": 0})"))), 0);
  EXPECT_EQ(kind_of(from_yaml<NumberedKinds>("type: 1\n")), 1);  // a plain YAML number
  // The sequence form takes the number too: 1 selects the kind and 7 goes to its first field.
  EXPECT_EQ(kind_of(from_json<NumberedKinds>("[1, 7]")), 1);
  EXPECT_EQ(kind_of(from_json<NumberedKinds>(R"({"type": "a"})")), 1);
  const auto expect_error_text = [](const auto& r, const std::string& text) {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full().find(text), std::string::npos) << r.error().full();
  };
  expect_error_text(from_json<NumberedKinds>(R"({"type": 2})"),
                    "invalid value: integer `2`, expected variant index 0 <= i < 2");
  expect_error_text(from_yaml<NumberedKinds>("type: '1'\n"), "unknown variant `1`");  // quoted: a name
  // A negative number is refused as the wrong type, whereas 2 above is a valid sort of index that
  // is merely out of range for two kinds.
  expect_error_text(from_json<NumberedKinds>(R"({"type": -1})"), "invalid type: integer `-1`, expected variant identifier");
  // Without accept_index a number is no tag.
  expect_error_text(from_json<TwoKinds>(R"({"type": 0})"), "invalid type: integer `0`, expected variant identifier");
}

// Enumerations inside a tagged entry are read from buffered content.
TEST(EnumerationRead, BufferedContentTakesANameOrAOneNameMap) {
  // Parses the text and converts the tree with as_content before reading, which leads to the
  // reader for buffered values. The parse result isn't checked here, so each document in the table
  // must be well formed.
  const auto from_content = [](bool yaml, const std::string& doc) {
    Node n = yaml ? parse_yaml(doc).root : parse_json(doc).root;
    return from_node<Shade>(as_content(n));
  };
  struct Case {
    bool yaml;
    std::string doc;
    std::string error;  // empty: reads as Dark
  };
  // A name may stand alone or as the single key of a map whose value is null; in YAML a missing
  // value counts as null. A map with no key and one with two give the same error, and a value
  // other than null is refused. The plain scalar 1 is an integer and thus the wrong type, but the
  // quoted one is a text and is looked up as a name.
  const std::vector<Case> cases = {
      {false, R"("dark")", ""},
      {false, R"({"dark": null})", ""},
      {true, "dark", ""},
      {true, "{dark: ~}", ""},
      {true, "{dark: }", ""},
      {false, "1", "invalid type: integer `1`, expected string or map"},
      {true, "1", "invalid type: integer `1`, expected string or map"},
      {true, "true", "invalid type: boolean `true`, expected string or map"},
      {true, "'1'", "unknown variant `1`, expected `light` or `dark`"},  // quoted: a text
      {false, "null", "invalid type: null, expected string or map"},
      {false, "[]", "invalid type: sequence, expected string or map"},
      {false, "{}", "invalid value: map, expected map with a single key"},
      {false, R"({"dark": null, "light": null})", "invalid value: map, expected map with a single key"},
      {false, R"({"dark": 5})", "invalid type: integer `5`, expected unit"},
  };
  for (const auto& c : cases) {
    auto r = from_content(c.yaml, c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.doc << ": " << r.error().full();
      EXPECT_EQ(*r, Shade::Dark) << c.doc;
    } else {
      ASSERT_FALSE(r.ok()) << c.doc;
      EXPECT_NE(r.error().full().find(c.error), std::string::npos) << c.doc << ": " << r.error().full();
    }
  }
  // Read directly, the texts stay those of the enumeration.
  auto direct = from_json<Shade>("1");
  ASSERT_FALSE(direct.ok());
  EXPECT_NE(direct.error().full().find("expected enum Shade"), std::string::npos) << direct.error().full();
}

}  // namespace
}  // namespace qf::config::serde
