#pragma once
// Entries set aside while a record's "type" tag is sought (or left to a
// flattened record) are read again later under the rules of buffered content.

#include "config/serde/node.hpp"

namespace qf::config::serde {

// A copy of the tree with every node's origin set to `content`.
Node as_content(const Node& n);

}  // namespace qf::config::serde
