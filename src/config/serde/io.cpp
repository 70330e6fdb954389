/*
 * Turns read errors into one-line texts and adjusts YAML trees on their way in and out. describe
 * leans on dotted_path for the key path, while for_people prunes a tree by recursion before it is
 * written.
 */
#include "config/serde/io.hpp"

#include <fmt/core.h>

namespace qf::config::serde {

std::string describe(const ReadError& e, Origin origin) {
  std::string out;
  if (origin == Origin::yaml && !e.path.empty()) out = dotted_path(e.path) + ": ";
  out += e.message();
  if (e.mark().known()) out += fmt::format(" at line {} column {}", e.mark().line, e.mark().column);
  return out;
}

std::string dotted_path(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    // An index part takes no dot, so "a", "[0]", "b" gives "a[0].b"; a key that is just "[" still
    // gets one.
    if (!out.empty() && !(p.size() > 1 && p.front() == '[')) out += ".";
    out += p;
  }
  return out;
}

Node for_people(Node n) {
  if (n.kind == Node::Kind::mapping) {
    // Erased before the recursion, so dropped subtrees are not walked. Marked sequence items stay.
    std::erase_if(n.entries, [](const MapEntry& e) { return e.value.machine_only; });
    for (auto& e : n.entries) e.value = for_people(std::move(e.value));
  } else if (n.kind == Node::Kind::sequence) {
    for (auto& i : n.items) i = for_people(std::move(i));
  }
  return n;
}

namespace detail {
Node empty_yaml_document() {
  Node n;
  n.kind = Node::Kind::yaml_scalar;
  n.origin = Origin::yaml;
  n.style = ScalarStyle::plain;
  n.mark = Mark{1, 1};
  return n;
}
}  // namespace detail

}  // namespace qf::config::serde
