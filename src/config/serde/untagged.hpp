#pragma once
// Untagged alternatives: a value of one of several shapes told apart by the
// shape alone. Reading tries the alternatives in declaration order and keeps
// the first that reads; when none does, the error names the type only (the
// reasons of the failed attempts are not reported). The C++ type derives from
// std::variant; the order of `alternative` calls is the order of its
// alternatives.
//
//   struct OidEntry : std::variant<std::string, NamedOid> {
//     using variant::variant;
//     static const serde::Untagged<OidEntry>& untagged();
//   };
//
// A record alternative is written, shown and described as the record itself
// (its schema inlined, not referenced); any other alternative is shown as its
// debug name with the value in parentheses, e.g. String("1.3.6").

#include "config/serde/codec.hpp"
#include "config/serde/record.hpp"

#include <boost/json/value.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace qf::config::serde {

template <typename U>
class Untagged {
 public:
  Untagged(std::string name, std::string doc) : name_(std::move(name)), doc_(std::move(doc)) {}

  const std::string& name() const { return name_; }
  std::string expecting() const { return "untagged enum " + name_; }

  // `debug_name`: shown around the value in the debug text; leave it empty
  // for a record, which shows its own name. `doc`: the alternative's schema
  // description (a record's own description is used when empty).
  template <typename A, typename C = Codec<A>>
  Untagged&& alternative(std::string debug_name = {}, std::string doc = {}) && {
    if (variant_index<A>() != alts_.size()) throw std::logic_error("alternatives must be declared in variant order");
    Alt a;
    a.read = [](const Node& n, U& out, Ctx& ctx) {
      A v{};
      C::read(n, v, ctx);
      out.template emplace<A>(std::move(v));
    };
    a.write = [](const U& v) { return C::write(std::get<A>(v)); };
    a.debug = [name = debug_name](const U& v, std::string& out) {
      if (name.empty()) {
        C::debug(std::get<A>(v), out);
        return;
      }
      out += name;
      out += "(";
      C::debug(std::get<A>(v), out);
      out += ")";
    };
    a.schema = [doc = std::move(doc)](SchemaGen& g) {
      boost::json::value s;
      if constexpr (is_record<A>::value && std::is_same_v<C, Codec<A>>) s = A::record().definition(g);
      else s = schema_value<C>(g);
      if (doc.empty() || !s.is_object()) return s;
      boost::json::object o;
      o["description"] = doc;
      for (const auto& kv : s.as_object()) {
        if (kv.key() != "description") o[kv.key()] = kv.value();
      }
      return boost::json::value(std::move(o));
    };
    alts_.push_back(std::move(a));
    return std::move(*this);
  }

  void read(const Node& n, U& out, Ctx& ctx) const {
    // As for kind families: an explicit YAML tag names no alternative.
    if (!n.tag.empty()) fail(n, "untagged and internally tagged enums do not support enum input");
    const size_t depth = ctx.path.size();
    const size_t noted = ctx.notes ? ctx.notes->size() : 0;
    for (const auto& a : alts_) {
      try {
        a.read(n, out, ctx);
        return;
      } catch (const ReadError&) {
        ctx.path.resize(depth);
        // What a shape that did not fit passed over is no news.
        if (ctx.notes) ctx.notes->resize(noted);
      }
    }
    fail(n, "data did not match any variant of untagged enum " + name_);
  }
  Node write(const U& v) const { return alts_[v.index()].write(v); }
  void debug(const U& v, std::string& out) const { alts_[v.index()].debug(v, out); }
  // The definition: "anyOf" of the alternatives in order.
  boost::json::value definition(SchemaGen& g) const {
    boost::json::object def;
    if (!doc_.empty()) def["description"] = doc_;
    boost::json::array any;
    for (const auto& a : alts_) any.push_back(a.schema(g));
    def["anyOf"] = std::move(any);
    return def;
  }

 private:
  struct Alt {
    std::function<void(const Node&, U&, Ctx&)> read;
    std::function<Node(const U&)> write;
    std::function<void(const U&, std::string&)> debug;
    std::function<boost::json::value(SchemaGen&)> schema;
  };

  template <typename A, size_t I = 0>
  static constexpr size_t variant_index() {
    using V = typename U::variant;
    if constexpr (I >= std::variant_size_v<V>) {
      static_assert(I < std::variant_size_v<V>, "not an alternative of the type");
      return I;
    } else if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, A>) {
      return I;
    } else {
      return variant_index<A, I + 1>();
    }
  }

  std::string name_;
  std::string doc_;
  std::vector<Alt> alts_;
};

template <typename T, typename = void>
struct is_untagged : std::false_type {};
template <typename T>
struct is_untagged<T, std::void_t<decltype(T::untagged())>> : std::true_type {};

template <typename T>
struct Codec<T, std::enable_if_t<is_untagged<T>::value>> {
  static std::string expecting() { return T::untagged().expecting(); }
  static void read(const Node& n, T& out, Ctx& ctx) { T::untagged().read(n, out, ctx); }
  static Node write(const T& v) { return T::untagged().write(v); }
  static boost::json::value schema(SchemaGen& g) {
    const auto& u = T::untagged();
    return g.ref(u.name(), [&u](SchemaGen& gen) { return u.definition(gen); });
  }
  static void debug(const T& v, std::string& out) { T::untagged().debug(v, out); }
};

}  // namespace qf::config::serde
