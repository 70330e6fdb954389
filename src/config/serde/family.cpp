/*
 * Resolves the kind of a tagged record and hands the remaining entries on, and does the reverse
 * for writing, debug text and schema. split finds the tag, asks kind_of for its position and fills
 * rest with content copies of everything else, which the caller passes to the record reader of
 * that position. write and debug take the same position with an untyped pointer, which must
 * address the record type registered there. Kind order therefore matters to reading, writing and
 * numeric tags alike.
 */
#include "config/serde/family.hpp"

#include "config/serde/content.hpp"

#include <boost/json/value.hpp>
#include <fmt/core.h>

#include <algorithm>

namespace qf::config::serde {

// expecting_ is built from the member name_, not from the moved-from parameter, so name_ has to
// stay declared before it in the class.
FamilyBase::FamilyBase(std::string name, std::string doc)
    : name_(std::move(name)), doc_(std::move(doc)), expecting_("internally tagged enum " + name_) {}

std::vector<std::string> FamilyBase::all_names() const {
  std::vector<std::string> names;
  for (const auto& k : kinds_) {
    std::vector<std::string> own{k.name};
    own.insert(own.end(), k.aliases.begin(), k.aliases.end());
    std::sort(own.begin(), own.end());
    names.insert(names.end(), own.begin(), own.end());
  }
  return names;
}

size_t FamilyBase::kind_of(const Node& tag) const {
  if (accept_index_) {
    // A number (in YAML a plain one) is the kind's position.
    const Node t = tag.kind == Node::Kind::yaml_scalar && tag.style == ScalarStyle::plain ? typed(tag) : tag;
    if (t.kind == Node::Kind::pos_int) {
      if (t.u >= kinds_.size()) invalid_value(tag, fmt::format("variant index 0 <= i < {}", kinds_.size()));
      return static_cast<size_t>(t.u);
    }
  }
  // When positions are not accepted, a plain YAML 1 still gets past this check and is compared by
  // its text.
  if (tag.kind != Node::Kind::string && tag.kind != Node::Kind::yaml_scalar) invalid_type(tag, "variant identifier");
  for (size_t i = 0; i < kinds_.size(); ++i) {
    if (kinds_[i].name == tag.text) return i;
    for (const auto& a : kinds_[i].aliases) {
      if (a == tag.text) return i;
    }
  }
  unknown_variant(tag, tag.text, all_names());
}

size_t FamilyBase::split(const Node& n, Node& rest) const {
  if (n.origin == Origin::yaml && !n.tag.empty())
    fail(n, "untagged and internally tagged enums do not support enum input");
  if (n.kind == Node::Kind::mapping) {
    rest = Node::mapping();
    rest.origin = Origin::content;
    rest.mark = n.mark;
    const Node* tag = nullptr;
    for (const auto& e : n.entries) {
      bool is_tag = (e.key.kind == Node::Kind::string || e.key.kind == Node::Kind::yaml_scalar) && e.key.text == "type";
      if (is_tag) {
        if (tag) duplicate_field(e.key, "type");
        // Kept as a pointer until the loop ends, so the tag may stand after other keys and a
        // second one is still caught.
        tag = &e.value;
      } else {
        rest.entries.push_back(MapEntry{as_content(e.key), as_content(e.value)});
      }
    }
    if (!tag) missing_field(n, "type");
    return kind_of(*tag);
  }
  // Positional form, not taken from direct YAML: ["file", 1, 2] gives the kind of "file" and
  // leaves [1, 2] in rest.
  if (n.kind == Node::Kind::sequence && n.origin != Origin::yaml) {
    if (n.items.empty()) missing_field(n, "type");  // the tag comes first
    size_t k = kind_of(n.items[0]);
    rest = Node::sequence();
    rest.origin = Origin::content;
    rest.mark = n.mark;
    for (size_t i = 1; i < n.items.size(); ++i) rest.items.push_back(as_content(n.items[i]));
    return k;
  }
  invalid_type(n, expecting_);
}

Node FamilyBase::write(size_t kind, const void* record) const {
  const Kind& k = kinds_[kind];
  Node n = Node::mapping();
  n.add("type", Node::string(k.name));
  // A kind without a record is written as its tag alone; otherwise the fields join the same map
  // after the tag.
  if (k.record) k.record->write_into(record, n);
  return n;
}

void FamilyBase::debug(size_t kind, const void* record, std::string& out) const {
  const Kind& k = kinds_[kind];
  out += k.debug_name;
  if (k.record && k.struct_variant) {
    k.record->debug_fields(record, out);
  } else if (k.record) {
    out += "(";
    k.record->debug(record, out);
    out += ")";
  }
}

void FamilyBase::schema(SchemaGen& g, boost::json::value& out) const {
  boost::json::array variants;
  for (const auto& k : kinds_) {
    boost::json::object v;
    if (!k.doc.empty()) v["description"] = k.doc;
    v["type"] = "object";
    // The tag as written first, then the aliases the reader takes too: a
    // file the agent reads is one the schema passes.
    boost::json::object properties;
    if (k.aliases.empty()) {
      properties["type"] = {{"type", "string"}, {"const", k.name}};
    } else {
      boost::json::array names{boost::json::string(k.name)};
      for (const auto& a : k.aliases) names.emplace_back(boost::json::string(a));
      properties["type"] = {{"type", "string"}, {"enum", std::move(names)}};
    }
    boost::json::array required{"type"};
    // The record adds to both collections in place, so the tag and the record's own fields end up
    // in one flat object schema.
    if (k.record) k.record->add_properties(g, properties, required);
    v["required"] = std::move(required);
    v["properties"] = std::move(properties);
    variants.push_back(std::move(v));
  }
  boost::json::object def;
  if (!doc_.empty()) def["description"] = doc_;
  // A family with no kinds yet accepts nothing; an empty "oneOf" would not
  // be a valid schema.
  if (variants.empty()) def["not"] = boost::json::object();
  else def["oneOf"] = std::move(variants);
  out = std::move(def);
}

}  // namespace qf::config::serde
