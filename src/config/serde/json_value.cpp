// Conversions between the document tree and Boost.JSON's dynamic value.

#include "config/serde/scalar_text.hpp"
#include "config/serde/text.hpp"

#include <boost/json/value.hpp>

#include <cmath>
#include <limits>

namespace qf::config::serde {

// Builds the tree by recursion, one call per nested value. The null case relies on a
// default-constructed Node being null. No mark is set, since a dynamic value has no text position.
Node from_json_value(const boost::json::value& v) {
  Node n;
  switch (v.kind()) {
    case boost::json::kind::null:
      break;
    case boost::json::kind::bool_:
      n = Node::boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      n = Node::integer(v.get_int64());
      break;
    case boost::json::kind::uint64:
      n = Node::integer(v.get_uint64());
      break;
    case boost::json::kind::double_:
      n = Node::number(v.get_double());
      break;
    case boost::json::kind::string:
      n = Node::string(std::string(v.get_string()));
      break;
    case boost::json::kind::array: {
      n = Node::sequence();
      const auto& a = v.get_array();
      n.items.reserve(a.size());
      for (const auto& item : a) n.items.push_back(from_json_value(item));
      break;
    }
    case boost::json::kind::object: {
      n = Node::mapping();
      const auto& o = v.get_object();
      n.entries.reserve(o.size());
      for (const auto& kv : o) {
        Node key = Node::string(std::string(kv.key()));
        // The key never passes through from_json_value, so the assignment at the end of this
        // function does not reach it.
        key.origin = Origin::json_value;
        n.entries.push_back(MapEntry{std::move(key), from_json_value(kv.value())});
      }
      break;
    }
  }
  // Set after the switch because each case replaces the whole of n, which would wipe an origin
  // given earlier.
  n.origin = Origin::json_value;
  return n;
}

boost::json::value to_json_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null:
      return nullptr;
    case Node::Kind::boolean:
      return n.flag;
    // 9223372036854775807 becomes an int64, 9223372036854775808 stays a uint64.
    case Node::Kind::pos_int:
      // Like Boost.JSON's own parser: int64 where it fits, uint64 above.
      if (n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(n.u);
      return n.u;
    case Node::Kind::neg_int:
      return n.i;
    case Node::Kind::floating:
      // JSON has no NaN or infinity; common writers give null for them.
      if (!std::isfinite(n.f)) return nullptr;
      return n.f;
    case Node::Kind::string:
      // The bytes go over unchecked; unlike write_json, nothing here replaces ill-formed UTF-8.
      return boost::json::string(n.text);
    case Node::Kind::yaml_scalar: {
      // A scalar that is still a yaml_scalar after resolving is plain text. It has to be returned
      // here: handing it back to to_json_value would resolve it again and could recurse without
      // end.
      const Node r = resolve_scalar(n);
      if (r.kind == Node::Kind::yaml_scalar) return boost::json::string(r.text);
      return to_json_value(r);
    }
    case Node::Kind::sequence: {
      boost::json::array a;
      a.reserve(n.items.size());
      for (const auto& item : n.items) a.push_back(to_json_value(item));
      return a;
    }
    case Node::Kind::mapping: {
      boost::json::object o;
      // An upper bound, as repeated keys collapse: a:1, b:2, a:3 ends as a:3, b:2.
      o.reserve(n.entries.size());
      // A repeated key keeps its first place and takes the last value.
      for (const auto& e : n.entries) o[detail::key_text(e.key)] = to_json_value(e.value);
      return o;
    }
  }
  // Each case above returns, so this only serves a kind value that has no case.
  return nullptr;
}

}  // namespace qf::config::serde
