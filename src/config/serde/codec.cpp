/*
 * Turns document nodes into C++ values and back, and builds JSON Schema pieces and debug text for
 * them. A YAML scalar is held as text and resolved to a typed node when a number or flag is
 * wanted; nodes that already have a type are used as they are, so the same readers serve both
 * kinds. The code after invalid_type and invalid_value relies on their not returning. Schema
 * functions overwrite their output, while debug functions append to theirs.
 */
#include "config/serde/codec.hpp"

#include "config/serde/text.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qf::config::serde {

SchemaGen::SchemaGen() : definitions_(std::make_unique<boost::json::object>()) {}
SchemaGen::~SchemaGen() = default;

const boost::json::object& SchemaGen::definitions() const { return *definitions_; }

// Builds a named definition on first use and afterwards only points to it. Since the name is
// entered before build runs, a type that contains itself finds the entry and gets a reference.
// Names must be unique per type: a second type under a used name would get the first one's
// definition.
void SchemaGen::ref(const std::string& name, boost::json::value& out, Build build, const void* arg) {
  if (!definitions_->contains(name)) {
    (*definitions_)[name] = nullptr;  // placeholder against recursion
    // Built in a local value because nested calls may add definitions and move the stored ones;
    // the entry is looked up again once build is done.
    boost::json::value def;
    build(*this, arg, def);
    (*definitions_)[name] = std::move(def);
  }
  out = ref_value(name);
}

boost::json::value SchemaGen::ref_value(const std::string& name) {
  return {{"$ref", "#/definitions/" + name}};
}

std::string index_key(size_t i) {
  // Appended rather than joined with +, which trips a false -Wstringop-overflow in g++ 12.
  std::string step = "[";
  step += std::to_string(i);
  step += "]";
  return step;
}

void schema_type(boost::json::value& out, std::string_view type) { out = {{"type", type}}; }

void schema_scalar_text(boost::json::value& out) {
  out = {{"type", boost::json::array{"string", "number", "boolean"}}};
}

void schema_unsigned(boost::json::value& out, unsigned bits, uint64_t maximum, bool state_maximum) {
  out = {{"type", "integer"}, {"format", "uint" + std::to_string(bits)}, {"minimum", 0.0}};
  // The limit is written as a double, which is exact only up to 2^53.
  if (state_maximum) out.as_object()["maximum"] = static_cast<double>(maximum);
}

void schema_usize(boost::json::value& out) { out = {{"type", "integer"}, {"format", "uint"}, {"minimum", 0.0}}; }

void schema_signed(boost::json::value& out, unsigned bits) {
  out = {{"type", "integer"}, {"format", "int" + std::to_string(bits)}};
}

void schema_f64(boost::json::value& out) { out = {{"type", "number"}, {"format", "double"}}; }

void schema_any(boost::json::value& out) { out = boost::json::object(); }

void schema_any_map(boost::json::value& out) { out = {{"type", "object"}, {"additionalProperties", true}}; }

void schema_optional(SchemaGen& g, boost::json::value& out, SchemaFn inner_schema) {
  boost::json::value inner;
  inner_schema(g, inner);
  if (inner.is_object()) {
    auto& o = inner.as_object();
    // A single type name can simply be widened: "integer" becomes ["integer", "null"]. With an
    // enum that would not help, as the enum would still rule out null, so that case, references
    // and schemas with several types go into anyOf.
    if (auto* t = o.if_contains("type"); t && t->is_string() && !o.contains("enum")) {
      boost::json::array types{*t, "null"};
      o["type"] = types;
      out = std::move(inner);
      return;
    }
  }
  out = {{"anyOf", boost::json::array{inner, {{"type", "null"}}}}};
}

void schema_array(SchemaGen& g, boost::json::value& out, SchemaFn items) {
  boost::json::value s;
  items(g, s);
  out = {{"type", "array"}, {"items", std::move(s)}};
}

void schema_map(SchemaGen& g, boost::json::value& out, SchemaFn values) {
  boost::json::value s;
  values(g, s);
  out = {{"type", "object"}, {"additionalProperties", std::move(s)}};
}

bool is_empty_plain(const Node& n) {
  return n.kind == Node::Kind::yaml_scalar && n.style == ScalarStyle::plain && n.text.empty() && n.tag.empty();
}

// Only an unquoted, untagged scalar can mean none: a quoted "null" stays text. The spellings are
// matched exactly, so "nULL" is text too.
bool reads_as_none(const Node& n) {
  if (n.kind == Node::Kind::null) return true;
  if (n.kind != Node::Kind::yaml_scalar || n.style != ScalarStyle::plain || !n.tag.empty()) return false;
  const std::string& t = n.text;
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

Node typed(const Node& n) { return n.kind == Node::Kind::yaml_scalar ? resolve_scalar(n) : n; }

namespace {
// A typed view of a scalar without copying typed nodes.
struct Scalar {
  // The member order matters: v may refer to resolved, which must be initialized before it. A copy
  // of this struct would keep referring to the first object's node, so use it only as a local.
  explicit Scalar(const Node& n) : resolved(n.kind == Node::Kind::yaml_scalar ? resolve_scalar(n) : Node{}),
                                   v(n.kind == Node::Kind::yaml_scalar ? resolved : n) {}
  Node resolved;
  const Node& v;
};
}  // namespace

bool read_bool(const Node& n) {
  Scalar s(n);
  if (s.v.kind == Node::Kind::boolean) return s.v.flag;
  invalid_type(n, "a boolean");
}

uint64_t read_unsigned(const Node& n, uint64_t max, std::string_view name) {
  Scalar s(n);
  if (s.v.kind == Node::Kind::pos_int) {
    // Out of range and wrong kind are told apart: with a maximum of 65535, 70000 and -1 are
    // invalid values, while a fraction or a text is an invalid type.
    if (s.v.u > max) invalid_value(n, name);
    return s.v.u;
  }
  if (s.v.kind == Node::Kind::neg_int) invalid_value(n, name);
  invalid_type(n, name);
}

int64_t read_signed(const Node& n, int64_t min, int64_t max, std::string_view name) {
  Scalar s(n);
  if (s.v.kind == Node::Kind::pos_int) {
    // The comparison is unsigned, so max must not be negative, or the cast would turn it into a
    // huge limit. Past this check the value fits int64_t.
    if (s.v.u > static_cast<uint64_t>(max)) invalid_value(n, name);
    return static_cast<int64_t>(s.v.u);
  }
  if (s.v.kind == Node::Kind::neg_int) {
    if (s.v.i < min) invalid_value(n, name);
    return s.v.i;
  }
  invalid_type(n, name);
}

double read_f64(const Node& n) {
  Scalar s(n);
  switch (s.v.kind) {
    case Node::Kind::floating: return s.v.f;
    // Whole numbers are accepted, so 80 reads as 80.0; beyond 2^53 they may be rounded.
    case Node::Kind::pos_int: return static_cast<double>(s.v.u);
    case Node::Kind::neg_int: return static_cast<double>(s.v.i);
    default: invalid_type(n, "f64");
  }
}

std::string read_string(const Node& n, std::string_view expected) {
  // Any YAML scalar reads as its text, also inside set-aside entries: an
  // index written as 2024 is the text "2024".
  if (n.kind == Node::Kind::string || n.kind == Node::Kind::yaml_scalar) return n.text;
  invalid_type(n, expected);
}

std::string read_strict_text(const Node& n, std::string_view expected) {
  // An unquoted 2024 resolves to a number and is refused here, whereas read_string would take it
  // as text.
  if (n.kind == Node::Kind::yaml_scalar && resolve_scalar(n).kind != Node::Kind::string) invalid_type(n, expected);
  return read_string(n, expected);
}

// Integer keys become their decimal text, so 1 is the key "1". A YAML key is taken as written,
// whatever type it would resolve to; other typed keys, such as a boolean, are refused.
std::string read_key(const Node& key, std::string_view expected) {
  switch (key.kind) {
    case Node::Kind::string:
    case Node::Kind::yaml_scalar: return key.text;
    case Node::Kind::pos_int: return std::to_string(key.u);
    case Node::Kind::neg_int: return std::to_string(key.i);
    default: invalid_type(key, expected);
  }
}

boost::json::value read_any(const Node& n) { return to_json_value(n); }

void debug_string(std::string_view s, std::string& out) { out += quoted(s); }

void debug_f64(double v, std::string& out) {
  // NaN and infinity are handled first, since their text has no '.' or 'e' and would get ".0"
  // added below.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // The shortest text of 80.0 is "80"; the suffix keeps it recognizable as a float. Exponent forms
  // such as 1e+30 stay as they are.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  out += s;
}

Node write_f64(double v) { return Node::number(v); }

namespace {
// One flag per thread, so sorting switched on for one writer does not affect writers on other
// threads.
thread_local bool sorted_json_keys = false;

// Rebuilds the value with object keys in byte order at every depth, so "B" comes before "a".
// Arrays keep their order, since there it is part of the value.
boost::json::value with_sorted_keys(const boost::json::value& v) {
  if (const auto* o = v.if_object()) {
    std::vector<const boost::json::key_value_pair*> kvs;
    for (const auto& kv : *o) kvs.push_back(&kv);
    std::sort(kvs.begin(), kvs.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->key().data(), a->key().size()) < std::string_view(b->key().data(), b->key().size());
    });
    boost::json::object out;
    for (const auto* kv : kvs) out[kv->key()] = with_sorted_keys(kv->value());
    return out;
  }
  if (const auto* a = v.if_array()) {
    boost::json::array out;
    for (const auto& x : *a) out.push_back(with_sorted_keys(x));
    return out;
  }
  return v;
}
}  // namespace

// The earlier state is saved and put back, so guards can be nested: the end of an inner one leaves
// sorting on for the outer. A guard must end on the thread that created it.
SortedJsonKeys::SortedJsonKeys() : saved_(sorted_json_keys) { sorted_json_keys = true; }
SortedJsonKeys::~SortedJsonKeys() { sorted_json_keys = saved_; }
bool SortedJsonKeys::active() { return sorted_json_keys; }

void Codec<boost::json::value>::read(const Node& n, boost::json::value& out, Ctx&) { out = read_any(n); }

Node Codec<boost::json::value>::write(const boost::json::value& v) {
  return from_json_value(sorted_json_keys ? with_sorted_keys(v) : v);
}

void Codec<boost::json::value>::debug(const boost::json::value& v, std::string& out) {
  out += boost::json::serialize(v);
}

void Codec<boost::json::object>::read(const Node& n, boost::json::object& out, Ctx&) {
  out.clear();
  if (n.kind == Node::Kind::mapping) {
    // Assignment through the key means that a repeated key keeps its last value.
    for (const auto& e : n.entries) out[read_key(e.key, "a string")] = read_any(e.value);
    return;
  }
  // A key with nothing after it reads as an empty object, but only in a node for which direct_yaml
  // holds. A written null or ~ is not empty text and is refused.
  if (direct_yaml(n) && is_empty_plain(n)) return;
  invalid_type(n, expecting());
}

Node Codec<boost::json::object>::write(const boost::json::object& v) {
  return Codec<boost::json::value>::write(boost::json::value(v));
}

// Only the outer level is spaced by hand; nested values are serialized compactly, as in {"a":
// {"b":1}}. Keys appear in stored order, whatever the sorting flag says.
void Codec<boost::json::object>::debug(const boost::json::object& v, std::string& out) {
  out += "{";
  bool first = true;
  for (const auto& kv : v) {
    if (!first) out += ", ";
    first = false;
    debug_string(std::string_view(kv.key().data(), kv.key().size()), out);
    out += ": ";
    out += boost::json::serialize(kv.value());
  }
  out += "}";
}

}  // namespace qf::config::serde
