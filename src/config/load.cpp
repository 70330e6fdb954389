#include "config/load.hpp"

#include "config/file_io.hpp"
#include "config/serde/io.hpp"
#include "config/serde/text.hpp"
#include "config/sources/source_config.hpp"
#include "runtime/log.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <tuple>
#include <system_error>

namespace qf::config {

namespace fs = std::filesystem;
using serde::Node;

namespace {

constexpr std::string_view kNotAMapping = "QLN config file must contain a YAML mapping at the top level";

bool is_null_value(const Node& n) {
  if (n.kind == Node::Kind::null) return true;
  return n.kind == Node::Kind::yaml_scalar && serde::resolve_scalar(n).is_null();
}

// The text of a top-level key; keys that are not scalars are refused.
Result<std::string> top_level_key(const Node& key) {
  try {
    return serde::read_key(key, "a string key");
  } catch (serde::ReadError& e) {
    return Error(serde::describe(e, serde::Origin::yaml));
  }
}

// A file's text as a YAML document tree. Scalars stay unresolved, so that
// the base file's sections are read by the YAML rules.
Result<Node> parse_document(std::string_view text) {
  serde::YamlParse p = serde::parse_yaml(text);
  if (!p.ok) return Error(p.error.text());
  if (p.empty) {
    Node n;
    n.origin = serde::Origin::yaml;
    return n;
  }
  if (p.root.is_mapping()) {
    for (const auto& e : p.root.entries) {
      auto k = top_level_key(e.key);
      if (!k) return std::move(k).error();
    }
  }
  return std::move(p.root);
}

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// The JSON value model holds no YAML tags: only the core schema's ("!!str",
// "!!int", ...) and the non-specific "!" are taken, for what they resolve to.
void check_tag(const Node& n) {
  if (n.tag.empty() || n.tag == "!" || n.tag.starts_with(kCoreTagPrefix)) return;
  serde::fail(n, fmt::format("invalid type: tagged value `{}`, expected any valid JSON value", n.tag));
}

// Where the keys a fragment repeats are noted (none for the base file,
// whose YAML read notes them itself).
struct Repeats {
  std::vector<serde::ReadNote>* notes = nullptr;
  std::vector<std::string> path;
};

Node json_model_value(const Node& n, Repeats& repeats) {
  check_tag(n);
  Node out;
  switch (n.kind) {
    case Node::Kind::yaml_scalar: {
      out = serde::resolve_scalar(n);
      if (out.kind == Node::Kind::yaml_scalar) out = Node::string(n.text);
      // The model has no NaN or infinity.
      if (out.kind == Node::Kind::floating && !std::isfinite(out.f)) out = Node::null_value();
      out.style = serde::ScalarStyle::plain;
      out.tag.clear();
      break;
    }
    case Node::Kind::sequence:
      out = Node::sequence();
      out.items.reserve(n.items.size());
      for (const auto& item : n.items) {
        repeats.path.push_back(serde::index_key(out.items.size()));
        out.items.push_back(json_model_value(item, repeats));
        repeats.path.pop_back();
      }
      break;
    case Node::Kind::mapping: {
      out = Node::mapping();
      std::vector<serde::Mark> marks;  // of the keys in `out`, as written
      for (const auto& e : n.entries) {
        check_tag(e.key);
        // An object's keys are texts: a scalar key is its text as written.
        const std::string key = serde::read_key(e.key, "a string key");
        repeats.path.push_back(key);
        Node value = json_model_value(e.value, repeats);
        repeats.path.pop_back();
        // A repeated key keeps its first place and its last value.
        auto same = std::find_if(out.entries.begin(), out.entries.end(),
                                 [&key](const serde::MapEntry& m) { return m.key.text == key; });
        if (same != out.entries.end()) {
          if (repeats.notes) {
            serde::Mark& first = marks[static_cast<size_t>(same - out.entries.begin())];
            repeats.notes->push_back(
                serde::ReadNote{serde::ReadNote::Kind::repeated_key, repeats.path, key, e.key.mark, first});
            first = e.key.mark;
          }
          same->value = std::move(value);
        } else {
          marks.push_back(e.key.mark);
          Node k = Node::string(key);
          k.origin = serde::Origin::json_value;
          out.entries.push_back(serde::MapEntry{std::move(k), std::move(value)});
        }
      }
      break;
    }
    default:
      out = n;
      out.tag.clear();
      break;
  }
  // Like a value read from JSON: no positions, and the JSON reading rules.
  out.mark = {};
  out.origin = serde::Origin::json_value;
  return out;
}

// A parsed document as the JSON value model holds it: scalars resolved,
// keys as texts, a repeated key keeping its last value. What the model
// cannot hold is refused: a key that is a sequence or a mapping, an explicit
// tag of our own ("!name").
Result<Node> generic_value(const Node& document, std::vector<serde::ReadNote>* repeated = nullptr) {
  try {
    Repeats repeats{repeated, {}};
    return json_model_value(document, repeats);
  } catch (serde::ReadError& e) {
    return Error(serde::describe(e, serde::Origin::yaml));
  }
}

// Runs the source-key check and wraps its message.
Result<Config> validated(Config c) {
  if (auto msg = validate_source_keys(c.sources))
    return Error(fmt::format("Configuration validation failed: {}", *msg));
  return c;
}

// A fragment as it is merged, with its document as written (for the lines
// of what its read passes over) and the keys it repeats.
struct ReadFragment {
  ConfigFragment fragment;
  Node document;
  std::vector<serde::ReadNote> repeated;
};

Result<ReadFragment> read_fragment(const fs::path& path) {
  const std::string shown = display_path(path);
  auto text = read_file_text(path);
  if (!text) return std::move(text).error().context(fmt::format("Failed to read QLN config file: {}", shown));
  // A fragment's sections reach the records as JSON values, by the JSON
  // value reading rules, never by the YAML rules of the base file.
  ReadFragment out;
  auto written = parse_document(*text);
  Result<Node> doc = written ? generic_value(*written, &out.repeated) : Result<Node>(written.error());
  if (!doc) return std::move(doc).error().context(fmt::format("Failed to parse QLN config file: {}", shown));
  auto layer = yaml_top_level_map(*doc);
  if (!layer) return std::move(layer).error();
  out.fragment = ConfigFragment{path, std::move(*layer)};
  out.document = std::move(*written);
  return out;
}

// The position of `key` in the map at `path` of a document as written, or
// an unknown one. The later of repeated keys is the one a read keeps.
serde::Mark find_key(const Node& document, const std::vector<std::string>& path, const std::string& key) {
  const Node* at = &document;
  auto entry_of = [](const Node& map, const std::string& k) -> const serde::MapEntry* {
    const serde::MapEntry* found = nullptr;
    for (const auto& e : map.entries) {
      if ((e.key.kind == Node::Kind::yaml_scalar || e.key.kind == Node::Kind::string) && e.key.text == k) found = &e;
    }
    return found;
  };
  for (const auto& step : path) {
    if (at->is_sequence() && step.size() > 2 && step.front() == '[') {
      const size_t i = std::strtoul(step.c_str() + 1, nullptr, 10);
      if (i >= at->items.size()) return {};
      at = &at->items[i];
    } else if (at->is_mapping()) {
      const serde::MapEntry* e = entry_of(*at, step);
      if (!e) return {};
      at = &e->value;
    } else {
      return {};
    }
  }
  if (!at->is_mapping()) return {};
  const serde::MapEntry* e = entry_of(*at, key);
  return e ? e->key.mark : serde::Mark{};
}

bool is_identifier_map(const std::vector<std::string>& path) {
  return path.size() == 1 && (path[0] == "sources" || path[0] == "sinks" || path[0] == "transforms");
}

std::string note_text(const serde::ReadNote& n, const std::string& file) {
  const std::string where =
      n.path.empty() ? std::string("at the top level") : "in '" + serde::dotted_path(n.path) + "'";
  auto line = [](serde::Mark m) { return m.known() ? std::to_string(m.line) : std::string("?"); };
  if (n.kind == serde::ReadNote::Kind::unknown_key)
    return fmt::format("Unknown key '{}' {} is ignored ({}, line {})", n.key, where, file, line(n.at));
  return fmt::format("{} '{}' is given twice {} ({}, lines {} and {}): the later one is used",
                     is_identifier_map(n.path) ? "Identifier" : "Key", n.key, where, file, line(n.first), line(n.at));
}

// The warnings of one read, in the order of the files' lines.
std::vector<std::string> warnings_of(std::vector<serde::ReadNote> notes, const ConfigFiles& files,
                                     const Node& base_document, const std::vector<ReadFragment>& fragments) {
  struct Placed {
    std::string file;
    serde::ReadNote note;
  };
  std::vector<Placed> placed;
  for (auto& n : notes) {
    const std::string section = n.path.empty() ? n.key : n.path.front();
    const fs::path& file = files.of(section);
    if (!n.at.known()) {
      // Read from a fragment's JSON value: its lines are in its document.
      for (const auto& f : fragments) {
        if (f.fragment.path == file) n.at = find_key(f.document, n.path, n.key);
      }
      if (file == files.main) n.at = find_key(base_document, n.path, n.key);
    }
    placed.push_back(Placed{display_path(file), std::move(n)});
  }
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return std::tie(a.file, a.note.at.line) < std::tie(b.file, b.note.at.line);
  });
  std::vector<std::string> out;
  for (const auto& p : placed) out.push_back(note_text(p.note, p.file));
  return out;
}

}  // namespace

Result<LayerMap> yaml_top_level_map(const Node& document) {
  if (!document.is_mapping()) return Error(std::string(kNotAMapping));
  // A repeated key keeps its last value, as a JSON object built from the file would.
  LayerMap all;
  for (const auto& e : document.entries) {
    auto k = top_level_key(e.key);
    if (!k) return std::move(k).error();
    all.insert_or_assign(std::move(*k), e.value);
  }
  std::erase_if(all, [](const auto& kv) { return is_null_value(kv.second); });
  return all;
}

Result<std::vector<fs::path>> fragment_files_of(const fs::path& config_path) {
  auto parent = config_parent(config_path);
  if (!parent) return Error(fmt::format("Config path has no parent directory: {}", display_path(config_path)));
  return find_fragment_files(*parent, config_path);
}

Result<void> detect_config_conflicts(const std::vector<ConfigFragment>& fragments,
                                     const std::vector<std::string>& base_keys) {
  std::map<std::string, std::vector<std::string>> layers_of;
  for (const auto& k : base_keys) layers_of[k].push_back("(base config)");
  for (const auto& f : fragments) {
    const std::string label = display_path(f.path);
    for (const auto& [k, v] : f.layer) layers_of[k].push_back(label);
  }
  std::string report;
  for (auto& [key, labels] : layers_of) {
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    if (labels.size() < 2) continue;
    report += fmt::format("  section '{}': defined in:\n", key);
    for (const auto& l : labels) report += fmt::format("    - {}\n", l);
  }
  if (report.empty()) return {};
  return Error("configuration conflict(s) detected:\n" + report);
}

Result<Config> merge_config_layers(const Node& base_document, const std::vector<ConfigFragment>& fragments,
                                   const std::vector<std::string>& base_keys, std::vector<serde::ReadNote>* notes) {
  if (auto c = detect_config_conflicts(fragments, base_keys); !c) return std::move(c).error();
  Node merged = base_document;
  if (!merged.is_mapping()) return Error(std::string(kNotAMapping));
  for (const auto& f : fragments) {
    for (const auto& [key, value] : f.layer) {
      // The section replaces the base's entry whole (a base entry with the
      // key can only be a null one: anything else is a conflict). The merged
      // tree is mixed: the base's sections keep their YAML nodes, the
      // fragments' are JSON values, and each is read by its own rules.
      auto same_key = [&key](const serde::MapEntry& e) {
        return (e.key.kind == Node::Kind::yaml_scalar || e.key.kind == Node::Kind::string) && e.key.text == key;
      };
      auto it = std::find_if(merged.entries.begin(), merged.entries.end(), same_key);
      if (it != merged.entries.end()) {
        it->value = value;
        merged.entries.erase(std::remove_if(std::next(it), merged.entries.end(), same_key), merged.entries.end());
      } else {
        Node k = Node::string(key);
        k.origin = serde::Origin::yaml;
        merged.entries.push_back(serde::MapEntry{std::move(k), value});
      }
    }
  }
  if (!notes) return serde::from_node<Config>(merged).context("failed to deserialise merged config");
  // The base file's own read is replaced by this one, notes included.
  notes->clear();
  return serde::from_node<Config>(merged, *notes).context("failed to deserialise merged config");
}

Result<Config> load_file(const fs::path& path) {
  const std::string shown = display_path(path);
  auto text = read_file_text(path);
  if (!text) return std::move(text).error().context(fmt::format("Failed to read config file: {}", shown));
  auto c = Config::from_yaml(*text);
  if (!c) return std::move(c).error().context(fmt::format("Failed to parse config file: {}", shown));
  return validated(std::move(*c));
}

const fs::path& ConfigFiles::of(const std::string& section) const {
  auto it = sections.find(section);
  return it == sections.end() ? main : it->second;
}

Result<LoadedConfig> read_config(const fs::path& path) {
  const std::string shown = display_path(path);
  auto text = read_file_text(path);
  if (!text) return std::move(text).error().context(fmt::format("Failed to read config file: {}", shown));
  std::vector<serde::ReadNote> notes;
  auto base = serde::from_yaml<Config>(*text, notes);
  if (!base) return std::move(base).error().context(fmt::format("Failed to parse config file: {}", shown));
  // The base file must also hold as a generic value; its sections are still
  // read from its own document by the YAML rules.
  auto doc = parse_document(*text);
  Result<Node> generic = doc ? generic_value(*doc) : Result<Node>(doc.error());
  if (!generic)
    return std::move(generic).error().context(fmt::format("Failed to parse config file as YAML: {}", shown));
  auto base_layer = yaml_top_level_map(*generic);
  if (!base_layer) return std::move(base_layer).error();
  std::vector<std::string> base_keys;
  for (const auto& [k, v] : *base_layer) base_keys.push_back(k);

  auto paths = fragment_files_of(path);
  if (!paths) return std::move(paths).error();
  std::vector<ReadFragment> read;
  for (const auto& p : *paths) {
    auto f = read_fragment(p);
    if (!f) return std::move(f).error();
    read.push_back(std::move(*f));
  }
  LoadedConfig out;
  out.files.main = path;
  if (read.empty()) {
    QF_TRY(out.config, validated(std::move(*base)));
  } else {
    std::vector<ConfigFragment> fragments;
    for (const auto& f : read) fragments.push_back(f.fragment);
    auto merged = merge_config_layers(*doc, fragments, base_keys, &notes);
    if (!merged) return std::move(merged).error();
    QF_TRY(out.config, validated(std::move(*merged)));
    for (const auto& f : read) {
      for (const auto& [section, value] : f.fragment.layer) out.files.sections[section] = f.fragment.path;
      notes.insert(notes.end(), f.repeated.begin(), f.repeated.end());
    }
  }
  out.warnings = warnings_of(std::move(notes), out.files, *doc, read);
  return out;
}

Result<Config> load_layered(const fs::path& path) {
  QF_TRY(LoadedConfig loaded, read_config(path));
  auto& log = log::get("config");
  for (const auto& w : loaded.warnings) log.warn("{}", w);
  return std::move(loaded.config);
}

Result<Config> load(const fs::path& path) {
  auto& log = log::get("config");
  std::error_code ec;
  if (fs::exists(path, ec)) return load_layered(path);
  // Falling back quietly would run another file (or the defaults) while the
  // user believes theirs is in use.
  log.warn("Config file not found: {}; looking for config.yml or config.yaml in the working directory",
           display_path(path));
  for (const char* name : {"config.yml", "config.yaml"}) {
    if (fs::exists(name, ec)) {
      log.info("Loading config from: {}", name);
      return load_layered(name);
    }
  }
  log.info("No config file found, using defaults");
  return Config::defaults();
}

}  // namespace qf::config
