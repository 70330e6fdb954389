// YAML text reader on libyaml's event API.
//
// The events of the one document are collected first; the tree is then built
// from them, an alias being built again from the events of its anchored node.
// Safety limits, both reported as syntax errors at the offending node:
// - nesting: at most kMaxDepth sequences and mappings inside one another,
//   aliases included ("recursion limit exceeded"; an alias to a node that
//   contains it is reported the same way);
// - repetition: aliases may add at most kMaxAliasNodes nodes and
//   kMaxAliasBytes bytes of scalar text to the tree, so that a small text
//   cannot expand into an exponentially large tree ("repetition limit
//   exceeded").

#include "config/serde/text.hpp"

#include <yaml.h>

#include <unordered_map>
#include <vector>

namespace qf::config::serde {
namespace {

constexpr int kMaxDepth = 128;
constexpr size_t kMaxAliasNodes = 1'000'000;
constexpr size_t kMaxAliasBytes = 64u << 20;

struct Failure {
  std::string message;
  Mark mark;
};

struct Event {
  enum class Type : uint8_t { scalar, alias, sequence_start, sequence_end, mapping_start, mapping_end };
  Type type = Type::scalar;
  ScalarStyle style = ScalarStyle::plain;
  Mark mark;
  std::string text;
  std::string tag;
  size_t target = 0;  // alias: index of the anchored node's first event
};

Mark to_mark(const yaml_mark_t& m) {
  return Mark{static_cast<uint32_t>(m.line + 1), static_cast<uint32_t>(m.column + 1)};
}

// Line and column of a byte offset (for reader errors, which libyaml reports
// by offset only).
Mark mark_of_offset(std::string_view text, size_t offset) {
  Mark m{1, 1};
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++m.line;
      m.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

ScalarStyle to_style(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::single_quoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::double_quoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::folded;
    default: return ScalarStyle::plain;
  }
}

std::string c_text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

class EventReader {
 public:
  explicit EventReader(std::string_view text) : text_(text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~EventReader() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event; the previous one is released.
  const yaml_event_t& next() {
    if (has_event_) {
      yaml_event_delete(&event_);
      has_event_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) throw syntax_failure();
    has_event_ = true;
    return event_;
  }

 private:
  Failure syntax_failure() const {
    if (parser_.error == YAML_MEMORY_ERROR) return Failure{"out of memory while reading YAML", Mark{}};
    std::string message = parser_.problem ? parser_.problem : "invalid YAML";
    Mark mark;
    if (parser_.error == YAML_READER_ERROR) {
      mark = mark_of_offset(text_, parser_.problem_offset);
    } else {
      mark = to_mark(parser_.problem_mark);
    }
    if (parser_.context) {
      message += " (";
      message += parser_.context;
      const Mark context_mark = to_mark(parser_.context_mark);
      if (parser_.error != YAML_READER_ERROR && !(context_mark == mark)) {
        message += " at line " + std::to_string(context_mark.line) + " column " + std::to_string(context_mark.column);
      }
      message += ")";
    }
    return Failure{std::move(message), mark};
  }

  std::string_view text_;
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool has_event_ = false;
};

class YamlReader {
 public:
  explicit YamlReader(std::string_view text) : reader_(text) {}

  YamlParse run() {
    YamlParse result;
    try {
      read_events(result);
      if (result.empty) {
        result.root.origin = Origin::yaml;
      } else {
        size_t i = 0;
        active_.assign(events_.size(), false);
        result.root = build(i, 0, false);
      }
      result.ok = true;
    } catch (const Failure& f) {
      result.ok = false;
      result.root = Node{};
      result.root.origin = Origin::yaml;
      result.error = SyntaxError{f.message, f.mark};
    }
    return result;
  }

 private:
  void read_events(YamlParse& result) {
    reader_.next();  // stream start
    const yaml_event_t* e = &reader_.next();
    if (e->type == YAML_STREAM_END_EVENT) {
      result.empty = true;
      return;
    }
    // A document start. Read its events up to the document end.
    int depth = 0;
    while (true) {
      e = &reader_.next();
      if (e->type == YAML_DOCUMENT_END_EVENT) break;
      add_event(*e, depth);
    }
    e = &reader_.next();
    if (e->type == YAML_DOCUMENT_START_EVENT) {
      throw Failure{"deserializing from YAML containing more than one document is not supported", to_mark(e->start_mark)};
    }
  }

  void add_event(const yaml_event_t& e, int& depth) {
    Event ev;
    ev.mark = to_mark(e.start_mark);
    const yaml_char_t* anchor = nullptr;
    switch (e.type) {
      case YAML_SCALAR_EVENT:
        ev.type = Event::Type::scalar;
        ev.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        ev.tag = c_text(e.data.scalar.tag);
        ev.style = to_style(e.data.scalar.style);
        anchor = e.data.scalar.anchor;
        break;
      case YAML_ALIAS_EVENT: {
        ev.type = Event::Type::alias;
        const auto it = anchors_.find(c_text(e.data.alias.anchor));
        if (it == anchors_.end()) throw Failure{"unknown anchor", ev.mark};
        ev.target = it->second;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        if (++depth > kMaxDepth) throw Failure{"recursion limit exceeded", ev.mark};
        ev.type = seq ? Event::Type::sequence_start : Event::Type::mapping_start;
        ev.tag = c_text(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth;
        ev.type = e.type == YAML_SEQUENCE_END_EVENT ? Event::Type::sequence_end : Event::Type::mapping_end;
        break;
      default:
        return;
    }
    // A later anchor of the same name replaces the earlier one from here on.
    if (anchor) anchors_[c_text(anchor)] = events_.size();
    events_.push_back(std::move(ev));
  }

  void charge(const Node& n, bool in_alias) {
    if (!in_alias) return;
    ++alias_nodes_;
    alias_bytes_ += n.text.size() + n.tag.size();
    if (alias_nodes_ > kMaxAliasNodes || alias_bytes_ > kMaxAliasBytes) {
      throw Failure{"repetition limit exceeded", alias_mark_};
    }
  }

  // Builds the node whose first event is at `i`; leaves `i` after its last.
  Node build(size_t& i, int depth, bool in_alias) {
    const Event& ev = events_[i];
    Node n;
    n.origin = Origin::yaml;
    n.mark = ev.mark;
    n.tag = ev.tag;
    switch (ev.type) {
      case Event::Type::scalar:
        n.kind = Node::Kind::yaml_scalar;
        n.style = ev.style;
        n.text = ev.text;
        ++i;
        break;
      case Event::Type::alias: {
        size_t j = ev.target;
        if (active_[j]) throw Failure{"recursion limit exceeded", ev.mark};
        if (!in_alias) alias_mark_ = ev.mark;
        ++i;
        return build(j, depth, true);
      }
      case Event::Type::sequence_start:
      case Event::Type::mapping_start: {
        if (depth >= kMaxDepth) throw Failure{"recursion limit exceeded", in_alias ? alias_mark_ : ev.mark};
        const size_t start = i;
        const bool seq = ev.type == Event::Type::sequence_start;
        n.kind = seq ? Node::Kind::sequence : Node::Kind::mapping;
        active_[start] = true;
        ++i;
        const Event::Type end = seq ? Event::Type::sequence_end : Event::Type::mapping_end;
        while (events_[i].type != end) {
          if (seq) {
            n.items.push_back(build(i, depth + 1, in_alias));
          } else {
            Node key = build(i, depth + 1, in_alias);
            Node value = build(i, depth + 1, in_alias);
            n.entries.push_back(MapEntry{std::move(key), std::move(value)});
          }
        }
        active_[start] = false;
        ++i;
        break;
      }
      default:
        throw Failure{"unexpected YAML event", ev.mark};
    }
    charge(n, in_alias);
    return n;
  }

  EventReader reader_;
  std::vector<Event> events_;
  std::unordered_map<std::string, size_t> anchors_;
  std::vector<bool> active_;
  size_t alias_nodes_ = 0;
  size_t alias_bytes_ = 0;
  Mark alias_mark_;
};

}  // namespace

YamlParse parse_yaml(std::string_view text) { return YamlReader(text).run(); }

}  // namespace qf::config::serde
