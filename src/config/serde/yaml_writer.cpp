// Block-style YAML text of a document tree.
//
// Layout: "key: value" lines, nested mappings indented by two spaces,
// sequences under a key written at the key's own indentation, the first entry
// of a mapping inside a sequence on the "- " line, "{}" and "[]" for empty
// collections, and a final line break.
//
// Texts are written plain when that reads back as the same text, in single
// quotes when a plain form would be misread (as null, a boolean or a number,
// also in YAML 1.1; or because of indicator characters or edge spaces), as a
// literal block when they hold line breaks, and in double quotes with escapes
// when they hold other control characters. Ill-formed UTF-8 in a text is
// written as U+FFFD.

#include "config/serde/scalar_text.hpp"
#include "config/serde/text.hpp"
#include "runtime/double_text.hpp"
#include "runtime/utf8.hpp"

#include <cmath>
#include <cstring>
#include <deque>

namespace qf::config::serde {
namespace {

// A scalar key longer than this (as written) uses the explicit "? " form,
// since YAML limits an implicit key to 1024 characters.
constexpr size_t kMaxImplicitKey = 1000;

// Characters that YAML reads as themselves outside escapes; the others are
// written in double quotes as escapes. Tab and line feed are handled apart.
bool printable(uint32_t cp) {
  if (cp == 0x2028 || cp == 0x2029) return false;  // line breaks to a YAML 1.1 reader
  return (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

struct TextScan {
  bool has_break = false;       // '\n'
  bool has_tab = false;
  bool has_other = false;       // a character that needs an escape
  bool only_breaks = true;      // nothing but '\n'
};

TextScan scan(std::string_view s) {
  TextScan t;
  for (size_t i = 0; i < s.size();) {
    const utf8::Step step = utf8::decode(s, i);
    const uint32_t cp = step.code_point;
    i += step.length;
    if (cp == '\n') {
      t.has_break = true;
      continue;
    }
    t.only_breaks = false;
    if (cp == '\t') t.has_tab = true;
    else if (!printable(cp)) t.has_other = true;
  }
  return t;
}

bool ascii_lower_equals(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Texts that a YAML 1.1 reader takes for something else: its booleans and
// null, numbers with "_" or a leading zero, and sexagesimal numbers.
bool yaml11_special(std::string_view s) {
  for (std::string_view w : {"y", "n", "yes", "no", "on", "off", "true", "false", "null", "~"}) {
    if (ascii_lower_equals(s, w)) return true;
  }
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (body.empty() || !((body.front() >= '0' && body.front() <= '9') || body.front() == '.')) return false;
  // Digits with the separators of YAML 1.1 numbers: treat as a number.
  return body.find_first_not_of("0123456789_.:eE+-xXoObBabcdefABCDEF") == std::string_view::npos &&
         body.find_first_of("0123456789") != std::string_view::npos;
}

bool plain_safe(std::string_view s) {
  if (s.empty()) return false;
  const char first = s.front();
  if (std::strchr("-?:,[]{}#&*!|>'\"%@` ", first) != nullptr) return false;
  if (s.back() == ' ') return false;
  if (s == "<<" || s.substr(0, 3) == "...") return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) return false;
    if (s[i] == '#' && i > 0 && s[i - 1] == ' ') return false;
  }
  if (detail::resolve_plain(s).kind != Node::Kind::string) return false;
  return !yaml11_special(s);
}

std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string double_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    // Callers pass valid UTF-8; stay safe anyway.
    const utf8::Step step = utf8::decode(s, i);
    const uint32_t cp = step.code_point;
    const std::string_view bytes = step.valid ? s.substr(i, step.length) : utf8::kReplacement;
    i += step.length;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (printable(cp)) {
      out.append(bytes);
    } else if (cp <= 0xFF) {
      out += "\\x";
      out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 0xF]);
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

// Tags as YAML shorthands: the core schema's as "!!name", local ones as
// written, others verbatim. A tag with characters outside this set is left out.
std::string tag_text(const std::string& tag) {
  if (tag.empty()) return {};
  static constexpr std::string_view kCore = "tag:yaml.org,2002:";
  static constexpr std::string_view kSafe =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~/:@$&+=;?";
  std::string_view suffix = tag;
  std::string prefix;
  std::string suffix_end;
  if (tag.compare(0, kCore.size(), kCore) == 0) {
    prefix = "!!";
    suffix.remove_prefix(kCore.size());
  } else if (tag.front() == '!') {
    prefix = "!";
    suffix.remove_prefix(1);
  } else {
    prefix = "!<";
    suffix_end = ">";
  }
  if (suffix.find_first_not_of(kSafe) != std::string_view::npos) return {};
  if (prefix == "!" && suffix.find('!') != std::string_view::npos) return {};
  return prefix + std::string(suffix) + suffix_end;
}

class YamlWriter {
 public:
  std::string finish() { return std::move(out_); }

  void document(const Node& n) {
    const Node& r = resolved(n);
    const std::string tag = tag_text(r.tag);
    if (is_block_collection(r)) {
      if (!tag.empty()) out_ += tag + "\n";
      if (r.kind == Node::Kind::mapping) mapping_block(r, 0, false);
      else sequence_block(r, 0, false);
      return;
    }
    if (!tag.empty()) out_ += tag + " ";
    scalar_line(r, 0);
  }

 private:
  // yaml_scalar nodes are written as the value they resolve to.
  const Node& resolved(const Node& n) {
    if (n.kind != Node::Kind::yaml_scalar) return n;
    scratch_.push_back(resolve_scalar(n));
    return scratch_.back();
  }

  static bool is_block_collection(const Node& n) {
    return (n.kind == Node::Kind::mapping && !n.entries.empty()) ||
           (n.kind == Node::Kind::sequence && !n.items.empty());
  }

  static bool use_literal(const Node& n) {
    if (n.kind != Node::Kind::string) return false;
    const TextScan t = scan(n.text);
    return t.has_break && !t.only_breaks && !t.has_other;
  }

  // A scalar (or empty collection) on one line.
  static std::string inline_scalar(const Node& n) {
    switch (n.kind) {
      case Node::Kind::null:
        return "null";
      case Node::Kind::boolean:
        return n.flag ? "true" : "false";
      case Node::Kind::pos_int:
        return std::to_string(n.u);
      case Node::Kind::neg_int:
        return std::to_string(n.i);
      case Node::Kind::floating:
        if (std::isnan(n.f)) return ".nan";
        if (std::isinf(n.f)) return n.f > 0 ? ".inf" : "-.inf";
        return shortest_double_text(n.f);
      case Node::Kind::string:
      case Node::Kind::yaml_scalar: {
        const std::string s = utf8::to_valid(n.text);
        const TextScan t = scan(s);
        if (t.has_break || t.has_tab || t.has_other) return double_quoted(s);
        if (plain_safe(s)) return s;
        return single_quoted(s);
      }
      case Node::Kind::sequence:
        return "[]";
      case Node::Kind::mapping:
        return "{}";
    }
    return "null";
  }

  // Writes a scalar after its key, dash or at the top, through the line end.
  // `parent` is the column of that key or dash; block content goes two further.
  void scalar_line(const Node& n, int parent) {
    if (use_literal(n)) {
      literal(utf8::to_valid(n.text), parent + 2);
      return;
    }
    out_ += inline_scalar(n);
    out_.push_back('\n');
  }

  void literal(const std::string& s, int indent) {
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    const std::string_view body = std::string_view(s).substr(0, s.size() - trailing);
    // The indentation is found from the first non-empty line unless given; a
    // line starting with a space or tab needs it given.
    const size_t first = body.find_first_not_of('\n');
    const bool indicator = body[first] == ' ' || body[first] == '\t';
    out_.push_back('|');
    if (indicator) out_.push_back('2');
    if (trailing == 0) out_.push_back('-');
    else if (trailing > 1) out_.push_back('+');
    out_.push_back('\n');
    size_t start = 0;
    while (true) {
      const size_t end = body.find('\n', start);
      const std::string_view line = body.substr(start, end == std::string_view::npos ? body.npos : end - start);
      if (!line.empty()) {
        out_.append(static_cast<size_t>(indent), ' ');
        out_.append(line);
      }
      out_.push_back('\n');
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    for (size_t k = 1; k < trailing; ++k) out_.push_back('\n');
  }

  void mapping_block(const Node& m, int indent, bool first_inline) {
    bool first = true;
    for (const auto& e : m.entries) {
      if (!(first && first_inline)) out_.append(static_cast<size_t>(indent), ' ');
      first = false;
      const bool explicit_key = key(e.key, indent);
      value_after_key(resolved(e.value), indent, explicit_key);
    }
  }

  // Writes the key through its ":"; true when the explicit "? " form was used.
  bool key(const Node& k0, int indent) {
    const Node& k = resolved(k0);
    const std::string tag = tag_text(k.tag);
    if (!is_block_collection(k)) {
      std::string text = (tag.empty() ? std::string() : tag + " ") + inline_scalar(k);
      if (text.size() <= kMaxImplicitKey) {
        out_ += text;
        out_.push_back(':');
        return false;
      }
    }
    out_.push_back('?');
    item_after_indicator(k, indent, true);
    out_.append(static_cast<size_t>(indent), ' ');
    out_.push_back(':');
    return true;
  }

  void value_after_key(const Node& v, int indent, bool explicit_key) {
    const std::string tag = tag_text(v.tag);
    if (!is_block_collection(v)) {
      out_.push_back(' ');
      if (!tag.empty()) out_ += tag + " ";
      scalar_line(v, indent);
      return;
    }
    if (!tag.empty()) out_ += " " + tag;
    out_.push_back('\n');
    if (v.kind == Node::Kind::mapping) {
      mapping_block(v, indent + 2, false);
    } else {
      // Under an implicit key the sequence keeps the key's indentation.
      sequence_block(v, explicit_key ? indent + 2 : indent, false);
    }
  }

  void sequence_block(const Node& s, int indent, bool first_inline) {
    bool first = true;
    for (const auto& item : s.items) {
      if (!(first && first_inline)) out_.append(static_cast<size_t>(indent), ' ');
      first = false;
      out_.push_back('-');
      item_after_indicator(resolved(item), indent, false);
    }
  }

  // After a "-" (or "?") at column `indent`.
  void item_after_indicator(const Node& v0, int indent, bool as_key) {
    const Node& v = resolved(v0);
    const std::string tag = tag_text(v.tag);
    if (!is_block_collection(v)) {
      out_.push_back(' ');
      if (!tag.empty()) out_ += tag + " ";
      if (as_key) {
        out_ += inline_scalar(v);
        out_.push_back('\n');
      } else {
        scalar_line(v, indent);
      }
      return;
    }
    const bool inline_first = tag.empty();
    if (!tag.empty()) out_ += " " + tag + "\n";
    else out_.push_back(' ');
    if (v.kind == Node::Kind::mapping) mapping_block(v, indent + 2, inline_first);
    else sequence_block(v, indent + 2, inline_first);
  }

  std::string out_;
  std::deque<Node> scratch_;  // references into it stay valid
};

}  // namespace

std::string write_yaml(const Node& n) {
  YamlWriter w;
  w.document(n);
  return w.finish();
}

}  // namespace qf::config::serde
