#pragma once
// Records described by a field table. One table drives reading (map and
// sequence forms), writing, the schema definition and the debug text.
//
//   const serde::Record<HotReloadConfig>& HotReloadConfig::record() {
//     static const auto r = serde::Record<HotReloadConfig>("HotReloadConfig", "doc")
//         .field("enabled", &HotReloadConfig::enabled, {.doc = "..."});
//     return r;
//   }
//
// A missing key takes the member's value in a default-made record, so a
// default is written once, in the struct. The table says otherwise only
// where a missing key differs: `def` gives another value, `no_default` none.

#include "config/serde/codec.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qf::config::serde {

class RecordBase;

class FieldBase {
 public:
  virtual ~FieldBase() = default;

  std::string key;
  std::vector<std::string> aliases;
  std::string doc;
  bool optional = false;      // the value may be absent
  bool has_default = false;   // a missing key takes a default (or absence, for an optional field)
  bool skip_write = false;    // read, never written
  bool skip_if_none = false;  // not written while absent
  bool skip_if_empty = false;  // not written while empty (containers)
  bool skip_write_yaml = false;  // written to JSON forms only, never to YAML text
  bool secret = false;        // masked in the debug text and in reading errors
  bool flatten = false;       // its keys live in the parent's map
  bool schema_no_default = false;
  std::string debug_key;  // shown in the debug text instead of `key`, when set

  bool matches(std::string_view k) const;

  virtual void read(void* obj, const Node& n, Ctx& ctx) const = 0;
  virtual void set_missing(void* obj) const = 0;  // default or absent
  virtual Node write(const void* obj) const = 0;
  virtual bool is_absent(const void* obj) const = 0;
  virtual bool is_empty(const void*) const { return false; }
  virtual void debug(const void* obj, std::string& out) const = 0;
  virtual void schema(SchemaGen& g, boost::json::value& out) const = 0;
  virtual Node default_node() const = 0;  // only when has_default
  virtual const RecordBase* flattened() const { return nullptr; }
  virtual void* member(void* obj) const = 0;
  virtual const void* member(const void* obj) const = 0;
};

class RecordBase {
 public:
  RecordBase(std::string name, std::string doc);
  RecordBase(RecordBase&&) noexcept = default;
  RecordBase& operator=(RecordBase&&) noexcept = default;
  virtual ~RecordBase() = default;

  const std::string& name() const { return name_; }
  // "struct X", or what the record was given instead.
  const std::string& expecting() const { return expecting_; }
  const std::string& doc() const { return doc_; }
  const std::vector<std::unique_ptr<FieldBase>>& fields() const { return fields_; }
  // "struct X with N elements"
  std::string sequence_text() const;
  bool accepts_sequence() const { return accepts_sequence_ && !has_flatten_; }

  void read(void* obj, const Node& n, Ctx& ctx) const;
  // Whether `key` is one of its keys or aliases, or one of a flattened
  // record's.
  bool claims(std::string_view key) const;
  // Reads from the entries of a mapping only (used for flattened records).
  void read_entries(void* obj, const Node& mapping, Ctx& ctx) const;
  // Writes the fields into an existing mapping (flattening writes into the parent's).
  void write_into(const void* obj, Node& mapping) const;
  Node write(const void* obj) const;
  void debug(const void* obj, std::string& out) const;
  // The fields part of the debug text: " { a: 1, b: 2 }", or nothing.
  void debug_fields(const void* obj, std::string& out) const;
  // The definition of this record (an object schema).
  boost::json::value definition(SchemaGen& g) const;
  // Adds this record's properties (and required names) to an object schema.
  void add_properties(SchemaGen& g, boost::json::object& properties, boost::json::array& required) const;
  // A reference to the definition (registered on first use).
  boost::json::value schema(SchemaGen& g) const;
  void schema(SchemaGen& g, boost::json::value& out) const;

 protected:
  void add_field(std::unique_ptr<FieldBase> f);
  void set_expecting(std::string text) { expecting_ = std::move(text); }
  void set_accepts_sequence(bool v) { accepts_sequence_ = v; }
  void set_debug_name(std::string v) { debug_name_ = std::move(v); }

 private:
  void read_map(void* obj, const Node& n, Ctx& ctx) const;
  void read_sequence(void* obj, const Node& n, Ctx& ctx) const;
  void finish(void* obj, const std::vector<bool>& seen, const Node& at) const;

  std::string name_;
  std::string doc_;
  std::string expecting_;
  std::string debug_name_;
  bool accepts_sequence_ = true;
  bool has_flatten_ = false;
  std::vector<std::unique_ptr<FieldBase>> fields_;
};

template <typename M>
struct FieldOpts {
  std::vector<std::string> aliases{};
  // The value a missing key takes, where it is not the member's value in a
  // default-made record (which it takes otherwise).
  std::function<M()> def{};
  // The key has no default: a missing key is an error, or for an optional
  // field absent. Either way a sequence must hold the field, and the schema
  // shows no default.
  bool no_default = false;
  std::string doc{};
  bool skip_write = false;    // read, never written
  bool skip_if_none = false;  // optional fields: not written while absent
  bool skip_if_empty = false;  // containers: not written while empty
  // Kept in the machine forms (JSON text, JSON values) so that the value
  // survives merging, hashing and persisting, but left out of the YAML text
  // written for people (saved files). Shown like `skip_write` in the schema.
  bool skip_write_yaml = false;
  // Shown as the mask in the debug text (unless `debug` says otherwise),
  // and never quoted by a reading error.
  bool secret = false;
  // Replaces the debug text of the value.
  std::function<void(const M&, std::string&)> debug{};
  // Replaces the schema of the value.
  std::function<boost::json::value(SchemaGen&)> schema{};
  bool schema_no_default = false;
  // The name shown in the debug text, when it is not the key.
  std::string debug_key{};
};

// Runs a field's own schema function into `out` (record.cpp).
void field_schema(const std::function<boost::json::value(SchemaGen&)>& schema, SchemaGen& g,
                  boost::json::value& out);

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// The record as value-initialisation makes it: the source of the defaults
// that the field table does not override. Made once, on first use.
template <typename R>
const R& default_made() {
  static const R r{};
  return r;
}

template <typename R, typename M, typename C>
class FieldImpl final : public FieldBase {
 public:
  FieldImpl(M R::*member, FieldOpts<M> opts) : member_(member), opts_(std::move(opts)) {}

  void read(void* obj, const Node& n, Ctx& ctx) const override {
    if (!secret) return C::read(n, ref(obj), ctx);
    SecretRead quiet;
    C::read(n, ref(obj), ctx);
  }
  void set_missing(void* obj) const override {
    if (opts_.def) ref(obj) = opts_.def();
    else if (!opts_.no_default) ref(obj) = own_default();
    else if constexpr (is_optional<M>::value) ref(obj).reset();
  }
  Node write(const void* obj) const override { return C::write(cref(obj)); }
  bool is_absent(const void* obj) const override {
    if constexpr (is_optional<M>::value) return !cref(obj).has_value();
    else return false;
  }
  bool is_empty(const void* obj) const override {
    if constexpr (requires(const M& m) { m.empty(); }) return cref(obj).empty();
    else return false;
  }
  void debug(const void* obj, std::string& out) const override {
    const M& v = cref(obj);
    if (opts_.debug) {
      opts_.debug(v, out);
    } else if (secret) {
      if constexpr (is_optional<M>::value) {
        out += v ? "Some(\"" + std::string(kSecretMask) + "\")" : std::string("None");
      } else {
        out += "\"";
        out += kSecretMask;
        out += "\"";
      }
    } else {
      C::debug(v, out);
    }
  }
  void schema(SchemaGen& g, boost::json::value& out) const override {
    if (opts_.schema) field_schema(opts_.schema, g, out);
    else schema_into<C>(g, out);
  }
  Node default_node() const override {
    if (opts_.def) return C::write(opts_.def());
    if (!opts_.no_default) return C::write(own_default());
    return Node::null_value();
  }
  void* member(void* obj) const override { return &ref(obj); }
  const void* member(const void* obj) const override { return &cref(obj); }

 private:
  M& ref(void* obj) const { return static_cast<R*>(obj)->*member_; }
  const M& cref(const void* obj) const { return static_cast<const R*>(obj)->*member_; }
  const M& own_default() const { return default_made<R>().*member_; }

  M R::*member_;
  FieldOpts<M> opts_;
};

// A field whose record's keys are read from, and written into, the parent's map.
template <typename R, typename M>
class FlattenField final : public FieldBase {
 public:
  explicit FlattenField(M R::*member) : member_(member) {}

  void read(void* obj, const Node& n, Ctx& ctx) const override { M::record().read_entries(&ref(obj), n, ctx); }
  void set_missing(void*) const override {}
  Node write(const void* obj) const override { return M::record().write(&cref(obj)); }
  bool is_absent(const void*) const override { return false; }
  void debug(const void* obj, std::string& out) const override { M::record().debug(&cref(obj), out); }
  void schema(SchemaGen& g, boost::json::value& out) const override { M::record().schema(g, out); }
  Node default_node() const override { return Node::null_value(); }
  const RecordBase* flattened() const override { return &M::record(); }
  void* member(void* obj) const override { return &ref(obj); }
  const void* member(const void* obj) const override { return &cref(obj); }

 private:
  M& ref(void* obj) const { return static_cast<R*>(obj)->*member_; }
  const M& cref(const void* obj) const { return static_cast<const R*>(obj)->*member_; }
  M R::*member_;
};

template <typename R>
class Record : public RecordBase {
 public:
  Record(std::string name, std::string doc) : RecordBase(std::move(name), std::move(doc)) {}
  using RecordBase::expecting;  // the setter below would hide the getter

  template <typename C = void, typename M>
  Record&& field(std::string key, M R::*member, FieldOpts<M> opts = {}) && {
    using Cd = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    auto f = std::make_unique<FieldImpl<R, M, Cd>>(member, opts);
    f->key = std::move(key);
    f->aliases = opts.aliases;
    f->doc = opts.doc;
    f->optional = is_optional<M>::value;
    f->has_default = opts.def || !opts.no_default;
    f->skip_write = opts.skip_write;
    f->skip_if_none = opts.skip_if_none;
    f->skip_if_empty = opts.skip_if_empty;
    f->skip_write_yaml = opts.skip_write_yaml;
    f->secret = opts.secret;
    f->schema_no_default = opts.schema_no_default;
    f->debug_key = opts.debug_key;
    add_field(std::move(f));
    return std::move(*this);
  }

  // The record behind `member` shares this record's map.
  template <typename M>
  Record&& flatten(std::string name, M R::*member) && {
    auto f = std::make_unique<FlattenField<R, M>>(member);
    f->key = std::move(name);  // shown in the debug text only
    f->flatten = true;
    add_field(std::move(f));
    return std::move(*this);
  }

  // The expected-type text, when it is not "struct {name}".
  Record&& expecting(std::string text) && {
    set_expecting(std::move(text));
    return std::move(*this);
  }
  // Refuse the sequence form.
  Record&& map_only() && {
    set_accepts_sequence(false);
    return std::move(*this);
  }
  // The name shown in the debug text, when it is not the record's name.
  Record&& debug_name(std::string name) && {
    set_debug_name(std::move(name));
    return std::move(*this);
  }
};

template <typename T, typename = void>
struct is_record : std::false_type {};
template <typename T>
struct is_record<T, std::void_t<decltype(T::record())>> : std::true_type {};

template <typename T>
struct Codec<T, std::enable_if_t<is_record<T>::value>> {
  static std::string expecting() { return T::record().expecting(); }
  static void read(const Node& n, T& out, Ctx& ctx) {
    T v{};
    T::record().read(&v, n, ctx);
    out = std::move(v);
  }
  static Node write(const T& v) { return T::record().write(&v); }
  static void schema(SchemaGen& g, boost::json::value& out) { T::record().schema(g, out); }
  static void debug(const T& v, std::string& out) { T::record().debug(&v, out); }
};

}  // namespace qf::config::serde
