#pragma once
// How each value type is read, written, described in the schema and shown in
// debug text. Records, kind families and enumerations describe themselves
// (record.hpp, family.hpp, enumeration.hpp); this header holds the codecs of
// the plain value types and the containers.
//
// Every record's source includes this header, so it stays free of Boost.JSON:
// schemas are JSON values, but codecs only pass them on by reference and the
// values are built out of line (codec.cpp, record.cpp). Code that looks at a
// schema includes <boost/json/value.hpp> itself.

#include "config/serde/node.hpp"
#include "config/serde/read_error.hpp"
#include "runtime/secret_url.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace boost::json {
class array;
class object;
class value;
}  // namespace boost::json

namespace qf::config::serde {

// The one text that stands for a secret in debug output.
inline constexpr std::string_view kSecretMask = runtime::kSecretMask;

// What a read passed over without failing, for the caller to report: a key
// that no record of its place knows (skipped), or a key that a map holds
// twice (the later entry kept).
struct ReadNote {
  enum class Kind : uint8_t { unknown_key, repeated_key };
  Kind kind = Kind::unknown_key;
  std::vector<std::string> path;  // of the map that holds the key
  std::string key;
  Mark at;     // the key (for a repeated key, the entry kept)
  Mark first;  // a repeated key's earlier entry
};

// State of one read: the key path, for YAML error texts, and where notes go
// (none: nobody asked for them).
struct Ctx {
  std::vector<std::string> path;
  std::vector<ReadNote>* notes = nullptr;
  // Inside a flattened record: its parent has already noted what nobody
  // claims.
  int flattened = 0;

  void note(ReadNote::Kind kind, std::string key, Mark at, Mark first = {}) {
    if (notes) notes->push_back(ReadNote{kind, path, std::move(key), at, first});
  }
};

// Collects schema definitions while a schema is being built.
class SchemaGen {
 public:
  // Writes the definition of `name` into `out`.
  using Build = void (*)(SchemaGen& g, const void* arg, boost::json::value& out);

  SchemaGen();
  ~SchemaGen();
  SchemaGen(const SchemaGen&) = delete;
  SchemaGen& operator=(const SchemaGen&) = delete;

  // Registers a definition once (`build` runs only the first time) and sets
  // `out` to a reference to it.
  void ref(const std::string& name, boost::json::value& out, Build build, const void* arg);
  // The same with a builder that returns the definition (for callers that
  // include Boost.JSON).
  template <typename F, typename J = std::invoke_result_t<F&, SchemaGen&>>
  J ref(const std::string& name, F&& build) {
    J out;
    ref(
        name, out,
        [](SchemaGen& g, const void* arg, J& def) { def = (*static_cast<std::remove_reference_t<F>*>(const_cast<void*>(arg)))(g); },
        &build);
    return out;
  }
  static boost::json::value ref_value(const std::string& name);
  const boost::json::object& definitions() const;

 private:
  std::unique_ptr<boost::json::object> definitions_;
};

// A codec's schema into `out`. Codecs write it through
// `static void schema(SchemaGen&, boost::json::value& out)`; a codec defined
// where Boost.JSON is included may return it instead.
template <typename C>
void schema_into(SchemaGen& g, boost::json::value& out) {
  if constexpr (requires { C::schema(g, out); }) C::schema(g, out);
  else out = C::schema(g);
}
using SchemaFn = void (*)(SchemaGen&, boost::json::value&);

// A codec's schema as a value (callers include Boost.JSON).
template <typename C, typename J = boost::json::value>
J schema_value(SchemaGen& g) {
  J out;
  schema_into<C>(g, out);
  return out;
}

// The key path's step for item `i` of a sequence: "[i]".
std::string index_key(size_t i);

// Schemas of the plain types and the containers (codec.cpp).
void schema_type(boost::json::value& out, std::string_view type);  // {"type": type}
// A text a YAML file may write as any scalar: a text, a number or a flag.
void schema_scalar_text(boost::json::value& out);
// An unsigned integer of `bits`; the narrow widths also state `maximum`.
void schema_unsigned(boost::json::value& out, unsigned bits, uint64_t maximum, bool state_maximum);
void schema_usize(boost::json::value& out);
void schema_signed(boost::json::value& out, unsigned bits);
void schema_f64(boost::json::value& out);
void schema_any(boost::json::value& out);      // any JSON value
void schema_any_map(boost::json::value& out);  // a map of any JSON values
void schema_optional(SchemaGen& g, boost::json::value& out, SchemaFn inner);
void schema_array(SchemaGen& g, boost::json::value& out, SchemaFn items);
void schema_map(SchemaGen& g, boost::json::value& out, SchemaFn values);

// ---- classification helpers (codec.cpp) ----

// YAML text read directly (not as set-aside content).
inline bool direct_yaml(const Node& n) { return n.origin == Origin::yaml; }
// An empty plain YAML scalar: the value of "key:" with nothing after it.
bool is_empty_plain(const Node& n);
// A value that an optional field reads as absent: JSON null, or a plain YAML
// scalar "", "~", "null", "Null", "NULL".
bool reads_as_none(const Node& n);
// Typed view of a scalar (YAML scalars resolved); containers unchanged.
Node typed(const Node& n);

bool read_bool(const Node& n);
uint64_t read_unsigned(const Node& n, uint64_t max, std::string_view name);
int64_t read_signed(const Node& n, int64_t min, int64_t max, std::string_view name);
double read_f64(const Node& n);
std::string read_string(const Node& n, std::string_view expected);
// The text of a mapping key; `expected` names what keys are.
std::string read_key(const Node& key, std::string_view expected);
// Any value, as a dynamic JSON value (YAML scalars resolved).
boost::json::value read_any(const Node& n);

// Debug text of scalars, Rust style.
void debug_string(std::string_view s, std::string& out);
void debug_f64(double v, std::string& out);
// Writes a float so that it stays a float.
Node write_f64(double v);

// ---- codec trait ----

template <typename T, typename Enable = void>
struct Codec;  // no codec for this type

template <typename T, typename = void>
struct has_codec : std::false_type {};
template <typename T>
struct has_codec<T, std::void_t<decltype(Codec<T>::expecting())>> : std::true_type {};

template <>
struct Codec<bool> {
  static std::string expecting() { return "a boolean"; }
  static void read(const Node& n, bool& out, Ctx&) { out = read_bool(n); }
  static Node write(bool v) { return Node::boolean(v); }
  static void schema(SchemaGen&, boost::json::value& out) { schema_type(out, "boolean"); }
  static void debug(bool v, std::string& out) { out += v ? "true" : "false"; }
};

// Unsigned integers of a given width; `Name` is the width's text in errors.
template <typename T>
struct UnsignedCodec {
  static std::string expecting() {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
  static void read(const Node& n, T& out, Ctx&) {
    out = static_cast<T>(read_unsigned(n, std::numeric_limits<T>::max(), expecting()));
  }
  static Node write(T v) { return Node::integer(static_cast<uint64_t>(v)); }
  static void schema(SchemaGen&, boost::json::value& out) {
    // The narrow widths also state their upper bound.
    schema_unsigned(out, sizeof(T) * 8, std::numeric_limits<T>::max(), sizeof(T) <= 2);
  }
  static void debug(T v, std::string& out) { out += std::to_string(v); }
};
template <> struct Codec<uint8_t> : UnsignedCodec<uint8_t> {};
template <> struct Codec<uint16_t> : UnsignedCodec<uint16_t> {};
template <> struct Codec<uint32_t> : UnsignedCodec<uint32_t> {};
template <> struct Codec<uint64_t> : UnsignedCodec<uint64_t> {};

// A 64-bit unsigned value that the record calls usize.
struct UsizeCodec : UnsignedCodec<uint64_t> {
  static std::string expecting() { return "usize"; }
  static void read(const Node& n, uint64_t& out, Ctx&) {
    out = read_unsigned(n, std::numeric_limits<uint64_t>::max(), "usize");
  }
  static void schema(SchemaGen&, boost::json::value& out) { schema_usize(out); }
};

template <typename T>
struct SignedCodec {
  static std::string expecting() { return sizeof(T) == 4 ? "i32" : "i64"; }
  static void read(const Node& n, T& out, Ctx&) {
    out = static_cast<T>(read_signed(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expecting()));
  }
  static Node write(T v) { return Node::integer(static_cast<int64_t>(v)); }
  static void schema(SchemaGen&, boost::json::value& out) { schema_signed(out, sizeof(T) * 8); }
  static void debug(T v, std::string& out) { out += std::to_string(v); }
};
template <> struct Codec<int32_t> : SignedCodec<int32_t> {};
template <> struct Codec<int64_t> : SignedCodec<int64_t> {};

template <>
struct Codec<double> {
  static std::string expecting() { return "f64"; }
  static void read(const Node& n, double& out, Ctx&) { out = read_f64(n); }
  static Node write(double v) { return write_f64(v); }
  static void schema(SchemaGen&, boost::json::value& out) { schema_f64(out); }
  static void debug(double v, std::string& out) { debug_f64(v, out); }
};

template <>
struct Codec<std::string> {
  static std::string expecting() { return "a string"; }
  static void read(const Node& n, std::string& out, Ctx&) { out = read_string(n, expecting()); }
  static Node write(const std::string& v) { return Node::string(v); }
  static void schema(SchemaGen&, boost::json::value& out) { schema_type(out, "string"); }
  static void debug(const std::string& v, std::string& out) { debug_string(v, out); }
};

// A text that names a file-system path.
struct PathCodec : Codec<std::string> {
  static std::string expecting() { return "path string"; }
  static void read(const Node& n, std::string& out, Ctx&) { out = read_string(n, "path string"); }
};

// A text that takes any YAML scalar as it stands: the empty value gives the
// empty text and a null word ("~", "null") that word. A JSON null is still
// no text.
struct ScalarTextCodec : Codec<std::string> {
  static void read(const Node& n, std::string& out, Ctx&) {
    if (n.kind == Node::Kind::string || n.kind == Node::Kind::yaml_scalar) out = n.text;
    else invalid_type(n, "a string");
  }
  // As a YAML editor sees the file: `15` there is the text "15".
  static void schema(SchemaGen&, boost::json::value& out) { schema_scalar_text(out); }
};

// A text that YAML must write as one: a plain scalar that YAML takes for a
// number, a flag or null is refused, as it is from JSON.
std::string read_strict_text(const Node& n, std::string_view expected);
struct StrictTextCodec : Codec<std::string> {
  static void read(const Node& n, std::string& out, Ctx&) { out = read_strict_text(n, expecting()); }
};
struct StrictPathCodec : PathCodec {
  static void read(const Node& n, std::string& out, Ctx&) { out = read_strict_text(n, expecting()); }
};

// While one of these lives on a thread, JSON values and objects are written
// with the keys of every object in ascending byte order: the canonical form
// that content hashes are taken over (insertion order is not content).
class SortedJsonKeys {
 public:
  SortedJsonKeys();
  ~SortedJsonKeys();
  SortedJsonKeys(const SortedJsonKeys&) = delete;
  SortedJsonKeys& operator=(const SortedJsonKeys&) = delete;
  static bool active();

 private:
  bool saved_;
};

// Any JSON value.
template <>
struct Codec<boost::json::value> {
  static std::string expecting() { return "any valid JSON value"; }
  static void read(const Node& n, boost::json::value& out, Ctx&);
  static Node write(const boost::json::value& v);
  static void schema(SchemaGen&, boost::json::value& out) { schema_any(out); }
  static void debug(const boost::json::value& v, std::string& out);
};

// A map from text to any JSON value, kept in insertion order.
template <>
struct Codec<boost::json::object> {
  static std::string expecting() { return "a map"; }
  static void read(const Node& n, boost::json::object& out, Ctx& ctx);
  static Node write(const boost::json::object& v);
  static void schema(SchemaGen&, boost::json::value& out) { schema_any_map(out); }
  static void debug(const boost::json::object& v, std::string& out);
};

template <typename T, typename C = Codec<T>>
struct OptionalCodec {
  static std::string expecting() { return "option"; }
  static void read(const Node& n, std::optional<T>& out, Ctx& ctx) {
    if (reads_as_none(n)) {
      out.reset();
      return;
    }
    T v{};
    C::read(n, v, ctx);
    out = std::move(v);
  }
  static Node write(const std::optional<T>& v) { return v ? C::write(*v) : Node::null_value(); }
  static void schema(SchemaGen& g, boost::json::value& out) { schema_optional(g, out, &schema_into<C>); }
  static void debug(const std::optional<T>& v, std::string& out) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    C::debug(*v, out);
    out += ")";
  }
};
template <typename T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

template <typename T, typename C = Codec<T>>
struct VectorCodec {
  static std::string expecting() { return "a sequence"; }
  static void read(const Node& n, std::vector<T>& out, Ctx& ctx) {
    out.clear();
    if (n.kind == Node::Kind::sequence) {
      out.reserve(n.items.size());
      for (size_t i = 0; i < n.items.size(); ++i) {
        ctx.path.push_back(index_key(i));
        T v{};
        C::read(n.items[i], v, ctx);
        out.push_back(std::move(v));
        ctx.path.pop_back();
      }
      return;
    }
    if (direct_yaml(n) && is_empty_plain(n)) return;  // "key:" reads as an empty list
    invalid_type(n, expecting());
  }
  static Node write(const std::vector<T>& v) {
    Node n = Node::sequence();
    n.items.reserve(v.size());
    for (const auto& x : v) n.items.push_back(C::write(x));
    return n;
  }
  static void schema(SchemaGen& g, boost::json::value& out) { schema_array(g, out, &schema_into<C>); }
  static void debug(const std::vector<T>& v, std::string& out) {
    out += "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      C::debug(v[i], out);
    }
    out += "]";
  }
};
template <typename T>
struct Codec<std::vector<T>> : VectorCodec<T> {};

// Maps from text keys. Reading keeps the later value of a repeated key (and
// notes it).
template <typename T, typename C = Codec<T>>
struct MapCodec {
  static std::string expecting() { return "a map"; }
  static void read(const Node& n, std::map<std::string, T>& out, Ctx& ctx) {
    out.clear();
    if (n.kind == Node::Kind::mapping) {
      std::map<std::string, Mark> first;
      for (const auto& e : n.entries) {
        std::string key = read_key(e.key, "a string");
        if (ctx.notes) {
          auto [at, fresh] = first.try_emplace(key, e.key.mark);
          if (!fresh) ctx.note(ReadNote::Kind::repeated_key, key, e.key.mark, at->second);
        }
        ctx.path.push_back(key);
        T v{};
        C::read(e.value, v, ctx);
        out.insert_or_assign(std::move(key), std::move(v));
        ctx.path.pop_back();
      }
      return;
    }
    if (direct_yaml(n) && is_empty_plain(n)) return;  // "key:" reads as an empty map
    invalid_type(n, expecting());
  }
  static Node write(const std::map<std::string, T>& v) {
    Node n = Node::mapping();
    n.entries.reserve(v.size());
    for (const auto& [k, x] : v) n.add(k, C::write(x));
    return n;
  }
  static void schema(SchemaGen& g, boost::json::value& out) { schema_map(g, out, &schema_into<C>); }
  static void debug(const std::map<std::string, T>& v, std::string& out) {
    out += "{";
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out += ", ";
      first = false;
      debug_string(k, out);
      out += ": ";
      C::debug(x, out);
    }
    out += "}";
  }
};
template <typename T>
struct Codec<std::map<std::string, T>> : MapCodec<T> {};

}  // namespace qf::config::serde
