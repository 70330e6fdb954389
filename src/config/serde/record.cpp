/*
 * Walks a record's field table to read, write, print and describe an object it knows only through
 * a void pointer. Reading starts in read, which picks the mapping or the sequence form by node
 * kind; matched fields then read their own members, and fields not given are defaulted or
 * reported. Flattened records share the parent's keys: on reading they get the entries the parent
 * did not take, and on writing they add straight to the parent's mapping. Table order matters too,
 * being the order of the sequence form.
 */
#include "config/serde/record.hpp"

#include "config/serde/content.hpp"
#include "config/serde/text.hpp"

#include <boost/json/value.hpp>
#include <fmt/core.h>

#include <utility>

namespace qf::config::serde {

bool FieldBase::matches(std::string_view k) const {
  if (k == key) return true;
  for (const auto& a : aliases) {
    if (k == a) return true;
  }
  return false;
}

RecordBase::RecordBase(std::string name, std::string doc)
    : name_(std::move(name)), doc_(std::move(doc)), expecting_("struct " + name_), debug_name_(name_) {}

void RecordBase::add_field(std::unique_ptr<FieldBase> f) {
  // The flatten mark has to be set on the field before it is added, since has_flatten_ is derived
  // only here. It also turns off the sequence form.
  if (f->flatten) has_flatten_ = true;
  fields_.push_back(std::move(f));
}

std::string RecordBase::sequence_text() const {
  return fmt::format("{} with {} element{}", expecting_, fields_.size(), fields_.size() == 1 ? "" : "s");
}

void RecordBase::read(void* obj, const Node& n, Ctx& ctx) const {
  switch (n.kind) {
    case Node::Kind::mapping:
      read_map(obj, n, ctx);
      return;
    case Node::Kind::sequence:
      if (n.origin == Origin::yaml || !accepts_sequence()) invalid_type(n, expecting_);
      read_sequence(obj, n, ctx);
      return;
    default:
      if (direct_yaml(n) && is_empty_plain(n)) {
        // "key:" with nothing after it reads as a mapping without keys.
        Node empty = Node::mapping();
        empty.origin = n.origin;
        empty.mark = n.mark;
        read_map(obj, empty, ctx);
        return;
      }
      invalid_type(n, expecting_);
  }
}

void RecordBase::read_entries(void* obj, const Node& mapping, Ctx& ctx) const { read_map(obj, mapping, ctx); }

void RecordBase::read_map(void* obj, const Node& n, Ctx& ctx) const {
  std::vector<bool> seen(fields_.size(), false);
  Node rest;
  if (has_flatten_) {
    rest = Node::mapping();
    rest.origin = Origin::content;
    rest.mark = n.mark;
  }
  for (const auto& e : n.entries) {
    std::string key = read_key(e.key, "field identifier");
    size_t idx = fields_.size();
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!fields_[i]->flatten && fields_[i]->matches(key)) {
        idx = i;
        break;
      }
    }
    if (idx == fields_.size()) {
      // Not ours: skipped, or left for the flattened records. A key that
      // none of them takes either is noted here, once.
      if (ctx.notes && !ctx.flattened && !claims(key)) ctx.note(ReadNote::Kind::unknown_key, key, e.key.mark);
      // Each flattened record later gets the whole of rest, so it also meets keys meant for its
      // siblings. That is why unknown keys are noted at this level and not while ctx.flattened is
      // set.
      if (has_flatten_) rest.entries.push_back(MapEntry{e.key, as_content(e.value)});
      continue;
    }
    // An alias counts as the same field: with key "a" and alias "b", a mapping that holds both
    // fails at the second entry, and the error names "a".
    if (seen[idx]) duplicate_field(e.key, fields_[idx]->key);
    seen[idx] = true;
    // The path takes the key as written, alias included. A throw from the field's read skips the
    // pop below, so ctx.path still leads to the failing value.
    ctx.path.push_back(key);
    // A record below a field has keys of its own again.
    const int flattened = std::exchange(ctx.flattened, 0);
    fields_[idx]->read(obj, e.value, ctx);
    ctx.flattened = flattened;
    ctx.path.pop_back();
  }
  // The record's own missing keys are reported before the flattened
  // records read what was set aside.
  for (size_t i = 0; i < fields_.size(); ++i) {
    // Marked as seen so that finish passes over flattened fields, which have no default and would
    // otherwise be reported as missing keys.
    if (fields_[i]->flatten) seen[i] = true;
  }
  finish(obj, seen, n);
  for (const auto& f : fields_) {
    if (!f->flatten) continue;
    ++ctx.flattened;
    f->read(obj, rest, ctx);
    --ctx.flattened;
  }
}

bool RecordBase::claims(std::string_view key) const {
  for (const auto& f : fields_) {
    if (f->flatten ? f->flattened()->claims(key) : f->matches(key)) return true;
  }
  return false;
}

void RecordBase::read_sequence(void* obj, const Node& n, Ctx& ctx) const {
  const size_t count = n.items.size();
  for (size_t i = 0; i < fields_.size(); ++i) {
    const auto& f = *fields_[i];
    if (i < count) {
      ctx.path.push_back(f.key);
      f.read(obj, n.items[i], ctx);
      ctx.path.pop_back();
    } else if (f.has_default) {
      f.set_missing(obj);
    } else {
      // Unlike in a mapping, an optional field without a default may not be left out here. If the
      // third of three fields has no default, two items give "invalid length 2".
      invalid_length(n, i, sequence_text());
    }
  }
  if (count > fields_.size()) {
    if (n.origin == Origin::json_text) fail(n.items[fields_.size()], "trailing characters");
    // Entries set aside under a "type" tag are counted like buffered content.
    if (n.origin == Origin::content)
      invalid_length(n, count, fmt::format("{} element{} in sequence", fields_.size(), fields_.size() == 1 ? "" : "s"));
    invalid_length(n, count, "fewer elements in array");
  }
}

void RecordBase::finish(void* obj, const std::vector<bool>& seen, const Node& at) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (seen[i]) continue;
    const auto& f = *fields_[i];
    if (f.has_default || f.optional) f.set_missing(obj);
    else missing_field(at, f.key);
  }
}

void RecordBase::write_into(const void* obj, Node& mapping) const {
  for (const auto& f : fields_) {
    if (f->skip_write) continue;
    if (f->flatten) {
      f->flattened()->write_into(f->member(obj), mapping);
      continue;
    }
    if (f->skip_if_none && f->is_absent(obj)) continue;
    if (f->skip_if_empty && f->is_empty(obj)) continue;
    // The reference returned by add points into the entry vector and is good only until the next
    // entry is added, so the mark is set at once.
    Node& v = mapping.add(f->key, f->write(obj));
    if (f->skip_write_yaml) v.machine_only = true;
  }
}

Node RecordBase::write(const void* obj) const {
  Node n = Node::mapping();
  n.entries.reserve(fields_.size());
  write_into(obj, n);
  return n;
}

void RecordBase::debug(const void* obj, std::string& out) const {
  out += debug_name_;
  debug_fields(obj, out);
}

// Unlike the written form, this covers the whole table: fields skipped when writing appear too,
// and a flattened record is shown nested under its own name.
void RecordBase::debug_fields(const void* obj, std::string& out) const {
  if (fields_.empty()) return;
  out += " { ";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += fields_[i]->debug_key.empty() ? fields_[i]->key : fields_[i]->debug_key;
    out += ": ";
    fields_[i]->debug(obj, out);
  }
  out += " }";
}

void RecordBase::add_properties(SchemaGen& g, boost::json::object& properties, boost::json::array& required) const {
  for (const auto& f : fields_) {
    if (f->flatten) {
      f->flattened()->add_properties(g, properties, required);
      continue;
    }
    boost::json::object p;
    if (!f->doc.empty()) p["description"] = f->doc;
    boost::json::value s;
    f->schema(g, s);
    // Many JSON Schema readers ignore keywords placed beside a $ref, so the reference is wrapped
    // in allOf to keep the description and default effective.
    if (s.is_object() && s.as_object().contains("$ref")) {
      p["allOf"] = boost::json::array{s};
    } else if (s.is_object()) {
      for (const auto& kv : s.as_object()) p[kv.key()] = kv.value();
    }
    if (f->skip_write || f->skip_write_yaml) {
      p["writeOnly"] = true;
    } else if (f->has_default && !f->schema_no_default) {
      p["default"] = to_json_value(f->default_node());
    }
    properties[f->key] = std::move(p);
    // The same condition as in finish: the names listed are those whose absence from a mapping is
    // an error.
    if (!f->has_default && !f->optional) required.push_back(boost::json::string(f->key));
  }
}

boost::json::value RecordBase::definition(SchemaGen& g) const {
  boost::json::object def;
  if (!doc_.empty()) def["description"] = doc_;
  def["type"] = "object";
  boost::json::object properties;
  boost::json::array required;
  add_properties(g, properties, required);
  if (!required.empty()) def["required"] = std::move(required);
  def["properties"] = std::move(properties);
  return def;
}

boost::json::value RecordBase::schema(SchemaGen& g) const {
  boost::json::value out;
  schema(g, out);
  return out;
}

void RecordBase::schema(SchemaGen& g, boost::json::value& out) const {
  // The callback captures nothing, so the record travels as the untyped self argument. It has to
  // be passed as a RecordBase pointer for the cast back to be valid.
  g.ref(
      name_, out,
      [](SchemaGen& gen, const void* self, boost::json::value& def) {
        def = static_cast<const RecordBase*>(self)->definition(gen);
      },
      this);
}

void field_schema(const std::function<boost::json::value(SchemaGen&)>& schema, SchemaGen& g,
                  boost::json::value& out) {
  out = schema(g);
}

}  // namespace qf::config::serde
