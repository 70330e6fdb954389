// The kind lists of the sources, sinks and transforms maps: one variant
// each, every record naming its own kind; the family, the written tags, the
// queries and the shipper kinds all come from that list.

#include "config/serde/enumeration.hpp"
#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"
#include "config/serde/io.hpp"
#include "config/serde/kinds.hpp"
#include "config/shipper_type.hpp"
#include "config/sinks/sink_config.hpp"
#include "config/sources/source_config.hpp"
#include "config/transforms/transform_config.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qf::config {
namespace {

using serde::KindList;
using serde::KindRecord;

// ---- faulty lists are refused at compile time ----

namespace faulty {
struct A {
  static constexpr std::string_view kind_tag = "a";
};
struct B {
  static constexpr std::string_view kind_tag = "b";
  static constexpr std::string_view kind_aliases[] = {"bee"};
};
struct NoTag {};
struct AlsoA {
  static constexpr std::string_view kind_tag = "a";
};
struct AliasOfA {
  static constexpr std::string_view kind_tag = "c";
  static constexpr std::string_view kind_aliases[] = {"a"};
};
struct AliasOfItself {
  static constexpr std::string_view kind_tag = "d";
  static constexpr std::string_view kind_aliases[] = {"d"};
};
struct EmptyTag {
  static constexpr std::string_view kind_tag = "";
};
struct EmptyAlias {
  static constexpr std::string_view kind_tag = "e";
  static constexpr std::string_view kind_aliases[] = {""};
};

static_assert(KindList<std::variant<A, B>>::sound);
static_assert(!KindRecord<NoTag>);
static_assert(!KindList<std::variant<A, NoTag>>::sound);
static_assert(!KindList<std::variant<A, AlsoA>>::sound);          // one tag, two kinds
static_assert(!KindList<std::variant<B, AliasOfA, A>>::sound);    // an alias that is another kind's tag
static_assert(!KindList<std::variant<AliasOfItself>>::sound);     // a name twice in one kind
static_assert(!KindList<std::variant<A, EmptyTag>>::sound);
static_assert(!KindList<std::variant<EmptyAlias>>::sound);
static_assert(KindList<std::variant<A, B>>::index_of<B>() == 1);

// A sink record of the given shipper kind, tagged with its text value
// unless told otherwise.
template <ShipperType T>
struct Sink {
  static constexpr std::string_view kind_tag = text_value(T);
  static constexpr ShipperType shipper_type = T;
};
struct FileTaggedFiles {
  static constexpr std::string_view kind_tag = "files";
  static constexpr ShipperType shipper_type = ShipperType::File;
};
using S = ShipperType;
static_assert(follows_shipper_types<std::variant<Sink<S::File>, Sink<S::Mqtt>, Sink<S::Kafka>, Sink<S::Grpc>,
                                                 Sink<S::QuorLen>, Sink<S::Alert>>>());
static_assert(!follows_shipper_types<std::variant<Sink<S::Mqtt>, Sink<S::File>, Sink<S::Kafka>, Sink<S::Grpc>,
                                                  Sink<S::QuorLen>, Sink<S::Alert>>>());  // order swapped
static_assert(!follows_shipper_types<std::variant<Sink<S::File>, Sink<S::Mqtt>, Sink<S::Kafka>, Sink<S::Grpc>,
                                                  Sink<S::QuorLen>>>());  // a kind missing
static_assert(!follows_shipper_types<std::variant<FileTaggedFiles, Sink<S::Mqtt>, Sink<S::Kafka>, Sink<S::Grpc>,
                                                  Sink<S::QuorLen>, Sink<S::Alert>>>());  // tag differs from text
}  // namespace faulty

// Debug names: the record's own when it names one, else the tag in CamelCase.
static_assert(serde::kind_debug_name_of<IngestionRuleTransformConfig>() == "IngestionRule");
static_assert(serde::kind_debug_name_of<OpenSearchSinkConfig>() == "OpenSearch");
static_assert(serde::kind_debug_name_of<RsyslogSourceConfig>() == "Rsyslog");

// ---- every kind, through one visit ----

// Calls f(std::type_identity<R>{}) for every alternative R of V, in order.
template <typename V, typename Fn>
void for_each_kind(Fn&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(std::type_identity<std::variant_alternative_t<I, V>>{}), ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

struct KindNames {
  std::string tag;
  std::string debug_name;
};

// For every kind of family F: one std::visit over the entry gives the tag;
// the family's kind at that position carries it with the debug name; the
// written form starts with it and reads back as the same kind, as does the
// form with each alias in its place.
template <typename F>
void expect_kinds(const std::vector<KindNames>& expected) {
  using V = typename F::variant;
  const auto& kinds = F::family().kinds();
  ASSERT_EQ(kinds.size(), expected.size());
  ASSERT_EQ(std::variant_size_v<V>, expected.size());
  size_t visited = 0;
  for_each_kind<V>([&]<typename R>(std::type_identity<R>) {
    const F entry{R{}};
    const size_t i = entry.index();
    EXPECT_EQ(i, visited++);
    const std::string_view tag =
        std::visit([](const auto& record) { return std::decay_t<decltype(record)>::kind_tag; }, entry);
    EXPECT_EQ(tag, expected[i].tag);
    EXPECT_EQ(serde::tag_of(entry), tag);
    EXPECT_EQ(kinds[i].name, tag);
    EXPECT_EQ(kinds[i].debug_name, expected[i].debug_name);
    EXPECT_EQ(kinds[i].doc, R::record().doc());
    EXPECT_EQ(serde::debug_text(entry).rfind(expected[i].debug_name + "(", 0), 0u) << serde::debug_text(entry);

    boost::json::value written = serde::to_value(entry);
    ASSERT_TRUE(written.is_object());
    const auto& first = *written.as_object().begin();
    EXPECT_EQ(first.key(), "type");
    EXPECT_EQ(first.value(), boost::json::value(tag));
    std::vector<std::string_view> names{tag};
    for (std::string_view a : serde::kind_aliases_of<R>()) names.push_back(a);
    for (std::string_view name : names) {
      written.as_object()["type"] = name;
      auto back = serde::from_value<F>(written);
      ASSERT_TRUE(back.ok()) << name << ": " << back.error().full();
      EXPECT_EQ(back->index(), i) << name;
      EXPECT_EQ(serde::to_value(*back), serde::to_value(entry)) << name;  // written with the tag, not the alias
    }
  });
  EXPECT_EQ(visited, expected.size());
}

TEST(KindLists, SinkKindsFromTheirRecords) {
  expect_kinds<SinkType>({{"file", "File"},
                          {"mqtt", "Mqtt"},
                          {"kafka", "Kafka"},
                          {"grpc", "Grpc"},
                          {"quorlen", "OpenSearch"},
                          {"alert", "Alert"}});
}

TEST(KindLists, SourceKindsFromTheirRecords) {
  expect_kinds<SourceType>(
      {{"rsyslog", "Rsyslog"}, {"grpc", "Grpc"}, {"mqtt", "Mqtt"}, {"kafka", "Kafka"}, {"snmp", "Snmp"}});
}

TEST(KindLists, TransformKindsFromTheirRecords) {
  expect_kinds<TransformType>({{"filter", "Filter"},
                               {"route", "Route"},
                               {"throttle", "Throttle"},
                               {"reduce", "Reduce"},
                               {"dedupe", "Dedupe"},
                               {"remap", "Remap"},
                               {"ingestion_rule", "IngestionRule"}});
  for_each_kind<TransformType::variant>([]<typename R>(std::type_identity<R>) {
    const TransformType entry{R{}};
    EXPECT_EQ(entry.type_tag(), R::kind_tag);
  });
}

TEST(KindLists, EachSinkEntryIsItsRecordsShipperKind) {
  for_each_kind<SinkType::variant>([]<typename R>(std::type_identity<R>) {
    const SinkType entry{R{}};
    EXPECT_EQ(entry.shipper_type(), R::shipper_type);
    EXPECT_EQ(kAllShipperTypes[entry.index()], R::shipper_type);
    EXPECT_EQ(text_value(entry.shipper_type()), R::kind_tag);
    // The enumeration's own reader and writer agree with the sink tag.
    EXPECT_EQ(serde::to_json(R::shipper_type), "\"" + std::string(R::kind_tag) + "\"");
  });
}

// ---- the generic queries behind the named ones ----

// A map with one default entry of every kind under "k<position>", and a
// second entry of the first kind; each kind's query finds exactly its own.
template <typename M>
void expect_queries() {
  using V = typename decltype(M{}.entries)::mapped_type::variant;
  using First = std::variant_alternative_t<0, V>;
  M map;
  EXPECT_FALSE(map.template has<First>());
  for_each_kind<V>([&]<typename R>(std::type_identity<R>) {
    map.entries.emplace("k" + std::to_string(KindList<V>::template index_of<R>()), R{});
  });
  map.entries.emplace("z", First{});
  for_each_kind<V>([&]<typename R>(std::type_identity<R>) {
    constexpr size_t i = KindList<V>::template index_of<R>();
    EXPECT_TRUE(map.template has<R>()) << R::kind_tag;
    const std::vector<R> found = map.template of<R>();
    ASSERT_EQ(found.size(), i == 0 ? 2u : 1u) << R::kind_tag;
    if constexpr (requires { found[0].identifier; }) {
      EXPECT_EQ(found[0].identifier, "k" + std::to_string(i));
      if constexpr (i == 0) {
        EXPECT_EQ(found[1].identifier, "z");
      }
    }
  });
}

TEST(KindLists, GenericQueriesServeEveryKind) {
  expect_queries<SinkConfig>();
  expect_queries<SourceConfig>();
  expect_queries<TransformConfig>();
}

}  // namespace
}  // namespace qf::config

