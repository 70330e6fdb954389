/*
 * Turns a node into a position in a table of named values, a stored integer back into that
 * position, and the table into a schema. Reading runs in stages: buffered content has its shape
 * checked, the node holding the name is picked, a number may be taken as a position, and last the
 * text is compared with names and aliases. Positions follow the order in which values were added,
 * so reordering the table changes what a numeric input means.
 */
#include "config/serde/enumeration.hpp"

#include <boost/json/value.hpp>
#include <fmt/core.h>

namespace qf::config::serde {

std::vector<std::string> EnumerationBase::names() const {
  std::vector<std::string> out;
  for (const auto& v : values_) {
    out.push_back(v.name);
    for (const auto& a : v.aliases) out.push_back(a);
  }
  return out;
}

size_t EnumerationBase::read(const Node& n) const {
  if (n.origin == Origin::content) {
    // Inside a tagged entry the value was buffered: a name, or a map of one
    // name to nothing. A YAML scalar that is no text (a number, a boolean)
    // cannot be a name: refused by its type, as any other shape.
    if (n.kind == Node::Kind::mapping) {
      if (n.entries.size() != 1) invalid_value(n, "map with a single key");
      if (!reads_as_none(n.entries[0].value)) invalid_type(typed(n.entries[0].value), "unit");
    } else {
      Node t = typed(n);
      // A buffered number passes only when positions are accepted; otherwise a plain YAML 15 is
      // refused here, though read directly it would go on to the name comparison.
      if (t.kind != Node::Kind::string && !(accept_index_ && t.kind == Node::Kind::pos_int))
        invalid_type(t, "string or map");
    }
  }
  const Node* name = nullptr;
  if (n.kind == Node::Kind::string || n.kind == Node::Kind::yaml_scalar) {
    name = &n;
  } else if (n.kind == Node::Kind::mapping && n.origin != Origin::yaml && n.entries.size() == 1 &&
             reads_as_none(n.entries[0].value)) {
    name = &n.entries[0].key;  // {"name": null}
  } else if (accept_index_ && n.kind == Node::Kind::pos_int) {
    // With three values, 0 to 2 are positions and 3 is refused.
    if (n.u >= values_.size())
      invalid_value(n, fmt::format("variant index 0 <= i < {}", values_.size()));
    return static_cast<size_t>(n.u);
  }
  if (!name) invalid_type(n, expecting());
  // Only the plain style counts as a number, so a quoted "1" is still looked up as a name, while a
  // plain 1 is tried as a position before the names.
  if (accept_index_ && name->kind == Node::Kind::yaml_scalar && name->style == ScalarStyle::plain) {
    // A plain YAML number is a position as well.
    Node t = typed(*name);
    if (t.kind == Node::Kind::pos_int) {
      if (t.u >= values_.size()) invalid_value(*name, fmt::format("variant index 0 <= i < {}", values_.size()));
      return static_cast<size_t>(t.u);
    }
  }
  for (size_t i = 0; i < values_.size(); ++i) {
    if (values_[i].name == name->text) return i;
    for (const auto& a : values_[i].aliases) {
      if (a == name->text) return i;
    }
  }
  unknown_variant(*name, name->text, names());
}

size_t EnumerationBase::index_of(int64_t value) const {
  for (size_t i = 0; i < values_.size(); ++i) {
    if (values_[i].value == value) return i;
  }
  // A logic_error rather than a ReadError: the value comes from the program, not from input, so an
  // enumerator in use needs a table entry.
  throw std::logic_error("value missing from its enumeration table: " + name_);
}

void EnumerationBase::schema(SchemaGen&, boost::json::value& out) const {
  boost::json::object def;
  if (!doc_.empty()) def["description"] = doc_;
  if (one_of_schema_) {
    boost::json::array alternatives;
    for (const auto& v : values_) {
      boost::json::object alt;
      if (!v.doc.empty()) alt["description"] = v.doc;
      alt["type"] = "string";
      alt["const"] = v.name;
      alternatives.push_back(std::move(alt));
    }
    def["oneOf"] = std::move(alternatives);
    out = std::move(def);
    return;
  }
  def["type"] = "string";
  boost::json::array names;
  for (const auto& v : values_) names.push_back(boost::json::string(v.name));
  def["enum"] = std::move(names);
  out = std::move(def);
}

}  // namespace qf::config::serde
