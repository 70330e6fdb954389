/*
 * Gathers the function definitions of several groups into one table, built on first use and
 * constant afterwards, and finds an entry by name through a hash index that holds positions in
 * that list.
 */
#include "vrl/function.hpp"

#include <algorithm>
#include <unordered_map>

namespace qf::vrl {

namespace {
struct Table {
  std::vector<FunctionDef> defs;
  std::unordered_map<std::string_view, std::size_t> by_name;
  Table() {
    add_type_functions(defs);
    add_string_functions(defs);
    add_regex_functions(defs);
    add_parse_functions(defs);
    add_codec_functions(defs);
    add_collection_functions(defs);
    add_time_functions(defs);
    add_net_functions(defs);
    add_grok_function(defs);
    // emplace keeps the first entry when two definitions share a name.
    for (std::size_t i = 0; i < defs.size(); ++i) by_name.emplace(defs[i].name, i);
  }
};
const Table& table() {
  static const Table t;
  return t;
}
}  // namespace

const FunctionDef* find_function(std::string_view name) {
  const auto& t = table();
  auto it = t.by_name.find(name);
  return it == t.by_name.end() ? nullptr : &t.defs[it->second];
}

const std::vector<FunctionDef>& all_functions() { return table().defs; }

}  // namespace qf::vrl
