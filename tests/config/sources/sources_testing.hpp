#pragma once
// Reading one source entry through the sources map, the only way source
// records are read.

#include "config/serde/enumeration.hpp"
#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"
#include "config/serde/untagged.hpp"
#include "config/sources/source_config.hpp"

#include "config/read_forms.hpp"

#include <string>
#include <variant>

namespace qf::config::testing {

// The document holding `entry` as the value of the source "d". YAML entries
// may be block mappings: they are nested by indentation.
inline std::string map_with_entry(Form form, const std::string& entry) {
  if (form != Form::yaml) return R"({"d": )" + entry + "}";
  std::string doc = "d:\n";
  size_t start = 0;
  while (start < entry.size()) {
    size_t end = entry.find('\n', start);
    if (end == std::string::npos) end = entry.size();
    doc += "  ";
    doc.append(entry, start, end - start);
    doc += "\n";
    start = end + 1;
  }
  return doc;
}

// Reads `entry` as the value of the source "d" and returns its record.
template <typename K>
K entry_of(Form form, const std::string& entry) {
  SourceConfig map = read_ok<SourceConfig>(form, map_with_entry(form, entry));
  const SourceType* e = map.find("d");
  EXPECT_TRUE(e && std::holds_alternative<K>(*e)) << form_name(form) << ": " << entry;
  return e && std::holds_alternative<K>(*e) ? std::get<K>(*e) : K{};
}

// Expects reading `entry` as the value of the source "d" to fail with `message`.
inline void expect_entry_error(Form form, const std::string& entry, std::string_view message) {
  expect_error<SourceConfig>(form, map_with_entry(form, entry), message);
}

}  // namespace qf::config::testing
