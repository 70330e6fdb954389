#include "config/serde/enumeration.hpp"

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
  const Node* name = nullptr;
  if (n.kind == Node::Kind::string || n.kind == Node::Kind::yaml_scalar) {
    name = &n;
  } else if (n.kind == Node::Kind::mapping && n.origin != Origin::yaml && n.entries.size() == 1 &&
             n.entries[0].value.is_null()) {
    name = &n.entries[0].key;  // {"name": null}
  } else if (accept_index_ && n.kind == Node::Kind::pos_int) {
    if (n.u >= values_.size())
      invalid_value(n, fmt::format("variant index 0 <= i < {}", values_.size()));
    return static_cast<size_t>(n.u);
  }
  if (!name) invalid_type(n, expecting());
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
  throw std::logic_error("value missing from its enumeration table: " + name_);
}

boost::json::value EnumerationBase::schema(SchemaGen&) const {
  boost::json::object def;
  if (!doc_.empty()) def["description"] = doc_;
  def["type"] = "string";
  boost::json::array names;
  for (const auto& v : values_) names.push_back(boost::json::string(v.name));
  def["enum"] = std::move(names);
  return def;
}

}  // namespace qf::config::serde
