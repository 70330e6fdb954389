// Framework behaviour that the configuration records rely on.

#include "config/serde/identifier_map_base.hpp"  // first: must stand on its own

#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"
#include "config/serde/io.hpp"
#include "config/serde/record.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <variant>

namespace qf::config::serde {
namespace {

struct Inner {
  uint32_t n = 1;
  bool operator==(const Inner&) const = default;
  static const Record<Inner>& record() {
    static const auto r = Record<Inner>("Inner", "inner doc").field("n", &Inner::n, {.def = [] { return 1u; }});
    return r;
  }
};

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

struct Placeholder {
  bool operator==(const Placeholder&) const = default;
};
struct EmptyFamily : std::variant<Placeholder> {
  using variant::variant;
  static const Family<EmptyFamily>& family() {
    static const auto f = Family<EmptyFamily>("EmptyFamily", "");
    return f;
  }
};
struct EmptyMap : IdentifierMap<EmptyFamily> {
  static constexpr std::string_view serde_name = "EmptyMap";
};

TEST(RecordNames, ExpectedTextsThroughTheCodec) {
  EXPECT_EQ(Codec<Outer>::expecting(), "struct Outer");
  EXPECT_EQ(Codec<EmptyMap>::expecting(), "tuple struct EmptyMap");
  EXPECT_EQ(Codec<EmptyFamily>::expecting(), "internally tagged enum EmptyFamily");
}

TEST(RecordSchema, SchemaOfARecordInlinesItsDefinition) {
  SchemaGen g;
  boost::json::object root = schema_of<Outer>(g);
  EXPECT_EQ(root.at("description").as_string(), "outer doc");
  EXPECT_TRUE(root.at("properties").as_object().contains("inner"));
  EXPECT_FALSE(g.definitions().contains("Outer"));  // the root is not also a definition
  EXPECT_TRUE(g.definitions().contains("Inner"));
  EXPECT_EQ(boost::json::serialize(root.at("properties").at("inner").at("allOf")), R"([{"$ref":"#/definitions/Inner"}])");
}

TEST(FamilySchema, AFamilyWithoutKindsAcceptsNothing) {
  SchemaGen g;
  boost::json::object root = schema_of<EmptyMap>(g);
  ASSERT_TRUE(g.definitions().contains("EmptyFamily"));
  const auto& def = g.definitions().at("EmptyFamily").as_object();
  EXPECT_FALSE(def.contains("oneOf"));  // an empty oneOf is not a valid schema
  EXPECT_EQ(boost::json::serialize(def.at("not")), "{}");
  // Reading an entry names the lack of kinds.
  auto r = from_json<EmptyMap>(R"({"a": {"type": "x"}})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().full().find("unknown variant `x`, expected there are no variants"), std::string::npos)
      << r.error().full();
  auto empty = from_yaml<EmptyMap>("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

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
  EXPECT_EQ(from_yaml<AnyScalar>("text:\n")->text, "");
  for (const char* word : {"null", "~", "Null", "NULL", "2024", "true"}) {
    auto r = from_yaml<AnyScalar>(std::string("text: ") + word + "\n");
    ASSERT_TRUE(r.ok()) << word << ": " << r.error().full();
    EXPECT_EQ(r->text, word);
  }
  EXPECT_EQ(from_yaml<AnyScalar>("{}")->text, "d");
  auto json_null = from_json<AnyScalar>(R"({"text":null})");
  ASSERT_FALSE(json_null.ok());
  EXPECT_NE(json_null.error().full().find("invalid type: null, expected a string"), std::string::npos);
  EXPECT_FALSE(from_json<AnyScalar>(R"({"text":1})").ok());
  EXPECT_FALSE(from_yaml<AnyScalar>("text: [a]\n").ok());
}

}  // namespace
}  // namespace qf::config::serde
