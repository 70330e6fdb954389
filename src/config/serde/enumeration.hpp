#pragma once
// Plain enumerations, written as the bare name of their value. An enum type
// describes itself through a function found by argument-dependent lookup:
//
//   const serde::Enumeration<ShipperType>& serde_enumeration(ShipperType);

#include "config/serde/codec.hpp"

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace qf::config::serde {

class EnumerationBase {
 public:
  struct Value {
    int64_t value;
    std::string name;
    std::vector<std::string> aliases;
    std::string debug_name;
    std::string doc;
  };

  EnumerationBase(std::string name, std::string doc) : name_(std::move(name)), doc_(std::move(doc)) {}
  const std::string& name() const { return name_; }
  std::string expecting() const { return "enum " + name_; }
  const std::vector<Value>& values() const { return values_; }
  std::vector<std::string> names() const;

  // Index into values(); throws ReadError.
  size_t read(const Node& n) const;
  size_t index_of(int64_t value) const;
  // The definition of the enumeration.
  void schema(SchemaGen& g, boost::json::value& out) const;

 protected:
  void add(Value v) { values_.push_back(std::move(v)); }
  bool accept_index_ = false;
  bool one_of_schema_ = false;

 private:
  std::string name_;
  std::string doc_;
  std::vector<Value> values_;
};

template <typename E>
class Enumeration : public EnumerationBase {
 public:
  Enumeration(std::string name, std::string doc) : EnumerationBase(std::move(name), std::move(doc)) {}

  Enumeration&& value(E v, std::string name, std::vector<std::string> aliases = {}, std::string debug_name = {},
                      std::string doc = {}) && {
    if (debug_name.empty()) {
      debug_name = name;
      if (!debug_name.empty() && debug_name[0] >= 'a' && debug_name[0] <= 'z') debug_name[0] = static_cast<char>(debug_name[0] - 32);
    }
    add(Value{static_cast<int64_t>(v), std::move(name), std::move(aliases), std::move(debug_name), std::move(doc)});
    return std::move(*this);
  }
  // Also accept the zero-based position of a value as an integer.
  Enumeration&& accept_index() && {
    accept_index_ = true;
    return std::move(*this);
  }

  // Schema as a "oneOf" of string constants, each with its value's doc,
  // instead of one "enum" list.
  Enumeration&& one_of_schema() && {
    one_of_schema_ = true;
    return std::move(*this);
  }

  E read_value(const Node& n) const { return static_cast<E>(values()[read(n)].value); }
  const Value& describe(E v) const { return values()[index_of(static_cast<int64_t>(v))]; }
};

template <typename T, typename = void>
struct is_enumeration : std::false_type {};
template <typename T>
struct is_enumeration<T, std::void_t<decltype(serde_enumeration(std::declval<T>()))>> : std::is_enum<T> {};

template <typename E>
struct Codec<E, std::enable_if_t<is_enumeration<E>::value>> {
  static const auto& table() { return serde_enumeration(E{}); }
  static std::string expecting() { return table().expecting(); }
  static void read(const Node& n, E& out, Ctx&) { out = table().read_value(n); }
  static Node write(E v) { return Node::string(table().describe(v).name); }
  static void schema(SchemaGen& g, boost::json::value& out) {
    const EnumerationBase& t = table();
    g.ref(
        t.name(), out,
        [](SchemaGen& gen, const void* table, boost::json::value& def) {
          static_cast<const EnumerationBase*>(table)->schema(gen, def);
        },
        &t);
  }
  static void debug(E v, std::string& out) { out += table().describe(v).debug_name; }
};

}  // namespace qf::config::serde
