#include "config/transforms/graph.hpp"

#include "runtime/debug_text.hpp"

#include <deque>
#include <map>
#include <vector>

namespace qf::config {

namespace {

// {"a", "b"}: each identifier quoted and escaped, in the set's order.
std::string list_ids(const std::set<std::string>& ids) {
  std::string out = "{";
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out += ", ";
    first = false;
    out += debug_quoted(id);
  }
  out += "}";
  return out;
}

}  // namespace

Result<void> validate_transforms_graph(const TransformConfig& transforms, const std::set<std::string>& source_ids) {
  std::set<std::string> known = source_ids;
  for (const auto& [key, entry] : transforms) {
    known.insert(key);
    if (const auto* route = std::get_if<RouteTransformConfig>(&entry)) {
      for (const auto& [name, condition] : route->routes) known.insert(name);
    }
  }

  for (const auto& [key, entry] : transforms) {
    const auto& inputs = entry.common().inputs;
    if (!inputs) continue;
    for (const auto& input : *inputs) {
      if (!known.contains(input))
        return Error::format("Transform '{}' inputs unknown id '{}'. Valid: {}", key, input, list_ids(known));
    }
  }

  // Nodes: transform keys and route names (a route name equal to a key is
  // that key's node). Sources are outside the graph.
  std::map<std::string, size_t> index;
  auto node = [&index](const std::string& name) {
    return index.try_emplace(name, index.size()).first->second;
  };
  for (const auto& [key, entry] : transforms) {
    node(key);
    if (const auto* route = std::get_if<RouteTransformConfig>(&entry)) {
      for (const auto& [name, condition] : route->routes) node(name);
    }
  }
  std::vector<std::vector<size_t>> out(index.size());
  std::vector<size_t> in_degree(index.size(), 0);
  auto edge = [&](size_t from, size_t to) {
    out[from].push_back(to);
    ++in_degree[to];
  };
  for (const auto& [key, entry] : transforms) {
    const size_t to = index.at(key);
    if (const auto& inputs = entry.common().inputs) {
      // Every input that names a transform or a route name; once per
      // occurrence, so repeated inputs stay consistent in the counts.
      for (const auto& input : *inputs) {
        if (auto it = index.find(input); it != index.end()) edge(it->second, to);
      }
    }
    if (const auto* route = std::get_if<RouteTransformConfig>(&entry)) {
      for (const auto& [name, condition] : route->routes) edge(to, index.at(name));
    }
  }

  std::deque<size_t> queue;
  for (size_t n = 0; n < in_degree.size(); ++n) {
    if (in_degree[n] == 0) queue.push_back(n);
  }
  size_t visited = 0;
  while (!queue.empty()) {
    const size_t n = queue.front();
    queue.pop_front();
    ++visited;
    for (size_t target : out[n]) {
      if (--in_degree[target] == 0) queue.push_back(target);
    }
  }
  if (visited != index.size()) return Error("Cycle detected in transforms graph!");
  return {};
}

}  // namespace qf::config
