#include "config/transforms/graph.hpp"

#include "runtime/debug_text.hpp"

#include <deque>
#include <map>
#include <vector>

namespace qf::config {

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

std::set<std::string> graph_ids(const TransformConfig& transforms, const std::set<std::string>& source_ids) {
  std::set<std::string> known = source_ids;
  for (const auto& [key, entry] : transforms) {
    known.insert(key);
    if (const auto* route = std::get_if<RouteTransformConfig>(&entry)) {
      for (const auto& [name, condition] : route->routes) known.insert(name);
    }
  }
  return known;
}

namespace {

// Nodes: transform keys and route names (a route name equal to a key is
// that key's node). Sources are outside the graph. An input that names a
// transform or a route name is an edge from it, once per occurrence, so
// repeated inputs stay consistent in the counts; a route entry has an edge
// to each of its routes.
struct Graph {
  std::map<std::string, size_t> index;
  std::vector<std::vector<size_t>> out;

  explicit Graph(const TransformConfig& transforms) {
    auto node = [this](const std::string& name) { return index.try_emplace(name, index.size()).first->second; };
    for (const auto& [key, entry] : transforms) {
      node(key);
      if (const auto* route = std::get_if<RouteTransformConfig>(&entry)) {
        for (const auto& [name, condition] : route->routes) node(name);
      }
    }
    out.resize(index.size());
    for (const auto& [key, entry] : transforms) {
      const size_t to = index.at(key);
      if (const auto& inputs = entry.common().inputs) {
        for (const auto& input : *inputs) {
          if (auto it = index.find(input); it != index.end()) out[it->second].push_back(to);
        }
      }
      if (const auto* route = std::get_if<RouteTransformConfig>(&entry)) {
        for (const auto& [name, condition] : route->routes) out[to].push_back(index.at(name));
      }
    }
  }
};

}  // namespace

Result<void> validate_transforms_graph(const TransformConfig& transforms, const std::set<std::string>& source_ids) {
  const std::set<std::string> known = graph_ids(transforms, source_ids);
  for (const auto& [key, entry] : transforms) {
    const auto& inputs = entry.common().inputs;
    if (!inputs) continue;
    for (const auto& input : *inputs) {
      if (!known.contains(input))
        return Error::format("Transform '{}' inputs unknown id '{}'. Valid: {}", key, input, list_ids(known));
    }
  }

  const Graph g(transforms);
  std::vector<size_t> in_degree(g.index.size(), 0);
  for (const auto& targets : g.out) {
    for (size_t target : targets) ++in_degree[target];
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
    for (size_t target : g.out[n]) {
      if (--in_degree[target] == 0) queue.push_back(target);
    }
  }
  if (visited != g.index.size()) return Error(std::string(kTransformCycleMessage));
  return {};
}

std::set<std::string> transforms_on_cycles(const TransformConfig& transforms) {
  const Graph g(transforms);
  std::set<std::string> cyclic;
  for (const auto& [name, start] : g.index) {
    std::vector<bool> seen(g.index.size(), false);
    std::vector<size_t> todo(g.out[start].begin(), g.out[start].end());
    while (!todo.empty()) {
      const size_t n = todo.back();
      todo.pop_back();
      if (n == start) {
        cyclic.insert(name);
        break;
      }
      if (seen[n]) continue;
      seen[n] = true;
      todo.insert(todo.end(), g.out[n].begin(), g.out[n].end());
    }
  }
  return cyclic;
}

}  // namespace qf::config
