// Compact JSON text of a document tree.

#include "config/serde/scalar_text.hpp"
#include "config/serde/text.hpp"
#include "runtime/double_text.hpp"
#include "runtime/utf8.hpp"

#include <cmath>

namespace qf::config::serde {
namespace {

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Text is written as UTF-8; ill-formed bytes become U+FFFD.
      const utf8::Step step = utf8::decode(s, i);
      if (step.valid) out.append(s.substr(i, step.length));
      else out.append(utf8::kReplacement);
      // Steps over the whole sequence; the continue then skips the ++i below, which would
      // otherwise swallow the byte after it.
      i += step.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Appends to the one shared buffer, so nested values need no strings of their own. Recursion goes
// as deep as the tree.
void write_node(std::string& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::null:
      out += "null";
      return;
    case Node::Kind::boolean:
      out += n.flag ? "true" : "false";
      return;
    // Written with all its digits, up to 18446744073709551615; a reader that keeps numbers as
    // doubles loses precision above 2^53.
    case Node::Kind::pos_int:
      out += std::to_string(n.u);
      return;
    case Node::Kind::neg_int:
      out += std::to_string(n.i);
      return;
    case Node::Kind::floating:
      // JSON has no NaN or infinity; common writers give null for them.
      out += std::isfinite(n.f) ? shortest_double_text(n.f) : "null";
      return;
    case Node::Kind::string:
      write_string(out, n.text);
      return;
    case Node::Kind::yaml_scalar: {
      const Node r = resolve_scalar(n);
      // Only a scalar that resolved to another kind recurses; one that stays a yaml_scalar is
      // quoted as text, matching to_json_value.
      if (r.kind == Node::Kind::yaml_scalar) write_string(out, r.text);
      else write_node(out, r);
      return;
    }
    case Node::Kind::sequence: {
      out.push_back('[');
      // The comma goes before each item but the first, so an empty sequence gives [] and none
      // trails.
      bool first = true;
      for (const auto& item : n.items) {
        if (!first) out.push_back(',');
        first = false;
        write_node(out, item);
      }
      out.push_back(']');
      return;
    }
    case Node::Kind::mapping: {
      out.push_back('{');
      bool first = true;
      // Repeated keys are all written, in order: a:1, a:3 gives {"a":1,"a":3}, where to_json_value
      // keeps just the last.
      for (const auto& e : n.entries) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, detail::key_text(e.key));
        out.push_back(':');
        write_node(out, e.value);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string write_json(const Node& n) {
  std::string out;
  write_node(out, n);
  return out;
}

}  // namespace qf::config::serde
