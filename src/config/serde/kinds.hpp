#pragma once
// The kinds of a kind family, listed once: the alternatives of the family's
// variant, each record naming its own kind.
//
//   struct MqttSinkConfig {
//     static constexpr std::string_view kind_tag = "mqtt";                 // written under "type"
//     static constexpr std::string_view kind_aliases[] = {"forwarder_mqtt"};  // also read; optional
//     static constexpr std::string_view kind_debug_name = "Mqtt";          // optional
//     ...
//   };
//
// Without `kind_debug_name` a kind shows as its tag in CamelCase
// ("ingestion_rule" as IngestionRule). The variant's order is the kinds'
// order everywhere: error texts, the schema, positions.
//
// Light on purpose: the map headers check their lists with it at compile
// time; family.hpp builds the reader, writer and schema from the same list.

#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

namespace qf::config::serde {

template <typename R>
concept KindRecord = requires {
  { R::kind_tag } -> std::convertible_to<std::string_view>;
};

template <KindRecord R>
constexpr std::span<const std::string_view> kind_aliases_of() {
  if constexpr (requires { R::kind_aliases; }) {
    return R::kind_aliases;
  } else {
    return {};
  }
}

namespace detail {

template <size_t N>
struct KindText {
  char text[N + 1]{};
  size_t size = 0;
  constexpr std::string_view view() const { return {text, size}; }
};

template <size_t N>
constexpr KindText<N> camel_case(std::string_view tag) {
  KindText<N> out;
  bool word_start = true;
  for (char c : tag) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    out.text[out.size++] = word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    word_start = false;
  }
  return out;
}

template <KindRecord R>
inline constexpr auto camel_tag = camel_case<std::string_view(R::kind_tag).size()>(R::kind_tag);

template <typename R>
constexpr std::string_view tag_or_empty() {
  if constexpr (KindRecord<R>) {
    return R::kind_tag;
  } else {
    return {};
  }
}

template <typename R>
constexpr size_t name_count() {
  if constexpr (KindRecord<R>) {
    return 1 + kind_aliases_of<R>().size();
  } else {
    return 0;
  }
}

}  // namespace detail

template <KindRecord R>
constexpr std::string_view kind_debug_name_of() {
  if constexpr (requires { R::kind_debug_name; }) {
    return R::kind_debug_name;
  } else {
    return detail::camel_tag<R>.view();
  }
}

// What a family's variant says about its kinds. Holds for any variant; the
// predicates tell whether the list is sound (check_kinds insists on it).
template <typename V>
struct KindList;

template <typename... Rs>
struct KindList<std::variant<Rs...>> {
  static constexpr size_t size = sizeof...(Rs);
  static constexpr bool all_tagged = (KindRecord<Rs> && ...);
  // Tags in variant order (empty for an alternative without one).
  static constexpr std::array<std::string_view, size> tags{detail::tag_or_empty<Rs>()...};

  // No tag is empty and no name (tag or alias) belongs to two kinds or
  // stands twice in one.
  static constexpr bool names_distinct() {
    constexpr size_t total = (detail::name_count<Rs>() + ... + 0);
    std::array<std::string_view, total> names{};
    size_t n = 0;
    auto collect = [&]<typename R>(R*) {
      if constexpr (KindRecord<R>) {
        names[n++] = R::kind_tag;
        for (std::string_view a : kind_aliases_of<R>()) names[n++] = a;
      }
    };
    (collect(static_cast<Rs*>(nullptr)), ...);
    for (size_t i = 0; i < total; ++i) {
      if (names[i].empty()) return false;
      for (size_t j = i + 1; j < total; ++j) {
        if (names[i] == names[j]) return false;
      }
    }
    return true;
  }

  static constexpr bool sound = all_tagged && names_distinct();

  // Position of the kind whose record is R.
  template <typename R>
  static constexpr size_t index_of() {
    constexpr std::array<bool, size> same{std::is_same_v<R, Rs>...};
    for (size_t i = 0; i < size; ++i) {
      if (same[i]) return i;
    }
    return size;
  }
};

// Compile-time check of a family's list; use as static_assert(check_kinds<V>()).
template <typename V>
consteval bool check_kinds() {
  static_assert(KindList<V>::all_tagged,
                "every kind's record names its tag: static constexpr std::string_view kind_tag = \"...\";");
  static_assert(KindList<V>::names_distinct(), "a kind tag or alias is empty or belongs to two kinds");
  return true;
}

// The tag of the kind an entry holds, as written under "type".
template <typename F>
constexpr std::string_view tag_of(const F& entry) {
  return KindList<typename F::variant>::tags[entry.index()];
}

}  // namespace qf::config::serde
