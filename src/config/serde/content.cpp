/*
 * Copies the tree before relabelling it recursively, mapping keys as well as values, so the
 * caller's nodes keep their origin.
 */
#include "config/serde/content.hpp"

namespace qf::config::serde {

namespace {
void mark_content(Node& n) {
  n.origin = Origin::content;
  for (auto& i : n.items) mark_content(i);
  for (auto& e : n.entries) {
    mark_content(e.key);
    mark_content(e.value);
  }
}
}  // namespace

Node as_content(const Node& n) {
  Node c = n;
  mark_content(c);
  return c;
}

}  // namespace qf::config::serde
