#pragma once
// Kind families: records of several kinds, the kind named by the "type" key
// inside the record's own map. The C++ type derives from std::variant.
//
//   struct SinkType : std::variant<FileSinkConfig, MqttSinkConfig> {
//     using variant::variant;
//     static const serde::Family<SinkType>& family();
//   };
//
// A family whose records name their own kinds (kinds.hpp) is built from the
// variant alone: Family<SinkType>::of_kinds("SinkType", doc). Small families
// list their kinds with `kind`, `struct_kind` and `unit` calls, in the order
// of the variant's alternatives.

#include "config/serde/codec.hpp"
#include "config/serde/kinds.hpp"
#include "config/serde/record.hpp"

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qf::config::serde {

class FamilyBase {
 public:
  struct Kind {
    std::string name;
    std::vector<std::string> aliases;
    std::string debug_name;
    std::string doc;
    bool unit = false;
    const RecordBase* record = nullptr;  // null for kinds without fields
    // Debug text "Name { a: 1 }" (a variant with named fields) instead of
    // "Name(Record { a: 1 })" (a variant holding a record).
    bool struct_variant = false;
  };

  FamilyBase(std::string name, std::string doc);
  const std::string& name() const { return name_; }
  // "internally tagged enum X"
  const std::string& expecting() const { return expecting_; }
  const std::vector<Kind>& kinds() const { return kinds_; }
  // Every accepted name (with aliases) in kind order; the names of one kind
  // in byte order, as the error texts list them.
  std::vector<std::string> all_names() const;

  // Finds the kind and collects the other entries (as content). Throws ReadError.
  size_t split(const Node& n, Node& rest) const;
  // A kind's name node, read as a variant identifier.
  size_t kind_of(const Node& tag) const;
  Node write(size_t kind, const void* record) const;
  void debug(size_t kind, const void* record, std::string& out) const;
  // The definition of the family.
  void schema(SchemaGen& g, boost::json::value& out) const;

 protected:
  void add_kind(Kind k) { kinds_.push_back(std::move(k)); }
  void mark_struct_variant() { kinds_.back().struct_variant = true; }
  bool accept_index_ = false;

 private:
  std::string name_;
  std::string doc_;
  std::string expecting_;
  std::vector<Kind> kinds_;
};

template <typename F>
class Family : public FamilyBase {
 public:
  Family(std::string name, std::string doc) : FamilyBase(std::move(name), std::move(doc)) {}

  // Every alternative of the variant as a kind with fields, in the variant's
  // order: the tag, aliases and debug name its record names, the record's
  // own description as the kind's.
  static Family of_kinds(std::string name, std::string doc) {
    using V = typename F::variant;
    static_assert(check_kinds<V>());
    Family f(std::move(name), std::move(doc));
    [&f]<size_t... I>(std::index_sequence<I...>) {
      (f.template add_listed_kind<std::variant_alternative_t<I, V>>(), ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    return f;
  }

  // A kind holding a record. `debug_name` defaults to the name with a capital.
  template <typename A>
  Family&& kind(std::string name, std::vector<std::string> aliases = {}, std::string debug_name = {},
                std::string doc = {}) && {
    static_assert(is_record<A>::value, "a kind with fields holds a record");
    register_kind<A>(std::move(name), std::move(aliases), std::move(debug_name), std::move(doc), false,
                     &A::record());
    return std::move(*this);
  }

  // A kind whose record's fields are the kind's own: the debug text shows
  // them right after the kind's debug name.
  template <typename A>
  Family&& struct_kind(std::string name, std::vector<std::string> aliases = {}, std::string debug_name = {},
                       std::string doc = {}) && {
    static_assert(is_record<A>::value, "a kind with fields holds a record");
    register_kind<A>(std::move(name), std::move(aliases), std::move(debug_name), std::move(doc), false,
                     &A::record());
    mark_struct_variant();
    return std::move(*this);
  }

  // Also accept a kind's zero-based position as its tag.
  Family&& accept_index() && {
    accept_index_ = true;
    return std::move(*this);
  }

  // A kind without fields (further entries are ignored).
  template <typename A>
  Family&& unit(std::string name, std::string debug_name = {}, std::string doc = {}) && {
    register_kind<A>(std::move(name), {}, std::move(debug_name), std::move(doc), true, nullptr);
    return std::move(*this);
  }

  void read(const Node& n, F& out, Ctx& ctx) const {
    Node rest;
    size_t k = split(n, rest);
    readers_[k](rest, out, ctx);
  }
  Node write(const F& v) const { return FamilyBase::write(v.index(), record_ptr(v)); }
  void debug(const F& v, std::string& out) const { FamilyBase::debug(v.index(), record_ptr(v), out); }

 private:
  template <typename A>
  void add_listed_kind() {
    static_assert(is_record<A>::value, "a listed kind holds a record");
    std::vector<std::string> aliases;
    for (std::string_view a : kind_aliases_of<A>()) aliases.emplace_back(a);
    register_kind<A>(std::string(A::kind_tag), std::move(aliases), std::string(kind_debug_name_of<A>()),
                     A::record().doc(), false, &A::record());
  }

  template <typename A>
  void register_kind(std::string name, std::vector<std::string> aliases, std::string debug_name, std::string doc,
                     bool unit, const RecordBase* record) {
    constexpr size_t index = variant_index<A>();
    if (index != kinds().size()) throw std::logic_error("kinds must be declared in variant order");
    if (debug_name.empty()) {
      debug_name = name;
      if (!debug_name.empty() && debug_name[0] >= 'a' && debug_name[0] <= 'z') debug_name[0] = static_cast<char>(debug_name[0] - 32);
    }
    add_kind(Kind{std::move(name), std::move(aliases), std::move(debug_name), std::move(doc), unit, record});
    readers_.push_back([](const Node& rest, F& out, Ctx& ctx) {
      A a{};
      if constexpr (is_record<A>::value) A::record().read(&a, rest, ctx);
      out.template emplace<A>(std::move(a));
    });
    pointers_.push_back([](const F& v) -> const void* { return &std::get<A>(v); });
  }

  template <typename A, size_t I = 0>
  static constexpr size_t variant_index() {
    using V = typename F::variant;
    if constexpr (I >= std::variant_size_v<V>) {
      static_assert(I < std::variant_size_v<V>, "not an alternative of the family");
      return I;
    } else if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, A>) {
      return I;
    } else {
      return variant_index<A, I + 1>();
    }
  }

  const void* record_ptr(const F& v) const { return pointers_[v.index()](v); }

  std::vector<std::function<void(const Node&, F&, Ctx&)>> readers_;
  std::vector<const void* (*)(const F&)> pointers_;
};

template <typename T, typename = void>
struct is_family : std::false_type {};
template <typename T>
struct is_family<T, std::void_t<decltype(T::family())>> : std::true_type {};

template <typename T>
struct Codec<T, std::enable_if_t<is_family<T>::value>> {
  static std::string expecting() { return T::family().expecting(); }
  static void read(const Node& n, T& out, Ctx& ctx) { T::family().read(n, out, ctx); }
  static Node write(const T& v) { return T::family().write(v); }
  static void schema(SchemaGen& g, boost::json::value& out) {
    const FamilyBase& f = T::family();
    g.ref(
        f.name(), out,
        [](SchemaGen& gen, const void* family, boost::json::value& def) {
          static_cast<const FamilyBase*>(family)->schema(gen, def);
        },
        &f);
  }
  static void debug(const T& v, std::string& out) { T::family().debug(v, out); }
};

}  // namespace qf::config::serde
