#pragma once
// Topic filters to their subscribers, as a tree of topic levels: a message
// visits only the branches its topic's levels name (and the "+" and "#"
// branches beside them), so what it costs depends on the subscriptions that
// could match it, not on how many clients are connected. Not thread-safe:
// the router guards it.

#include "mqtt/packet.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qf::servers::mqtt {

template <typename Key>
class FilterIndex {
 public:
  struct Match {
    Key key;
    qf::mqtt::Qos qos;
  };

  // Adds or replaces `key`'s subscription to `filter` (a valid filter).
  void insert(std::string_view filter, const Key& key, qf::mqtt::Qos qos) {
    Node* n = &root_;
    bool hash = false;
    for_levels(filter, [&](std::string_view level, bool last) {
      if (last && level == "#") {
        hash = true;
        return;
      }
      n = level == "+" ? child(n->plus) : child(n->children[std::string(level)]);
    });
    auto& list = hash ? n->hash : n->here;
    for (auto& e : list)
      if (e.key == key) {
        e.qos = qos;
        return;
      }
    list.push_back(Match{key, qos});
    ++size_;
  }

  // Removes `key`'s subscription to `filter`, and the branches left empty.
  void erase(std::string_view filter, const Key& key) {
    std::vector<std::pair<Node*, std::string_view>> path;  // parent, level taken
    Node* n = &root_;
    bool hash = false;
    bool found = true;
    for_levels(filter, [&](std::string_view level, bool last) {
      if (!found) return;
      if (last && level == "#") {
        hash = true;
        return;
      }
      Node* next = nullptr;
      if (level == "+") {
        next = n->plus.get();
      } else if (auto it = n->children.find(level); it != n->children.end()) {
        next = it->second.get();
      }
      if (!next) {
        found = false;
        return;
      }
      path.emplace_back(n, level);
      n = next;
    });
    if (!found) return;
    auto& list = hash ? n->hash : n->here;
    const auto it = std::find_if(list.begin(), list.end(), [&](const Match& m) { return m.key == key; });
    if (it == list.end()) return;
    *it = std::move(list.back());
    list.pop_back();
    if (list.empty()) list.shrink_to_fit();
    --size_;
    // Prune from the leaf up while nodes hold nothing.
    while (!path.empty() && n->empty()) {
      auto [parent, level] = path.back();
      path.pop_back();
      if (level == "+") parent->plus.reset();
      else parent->children.erase(parent->children.find(level));
      n = parent;
    }
  }

  // Appends the subscriptions matching `topic` (a valid topic name): one
  // entry per subscription, so a key with overlapping filters comes more
  // than once. Returns whether it may have (more than one list matched).
  bool match(std::string_view topic, std::vector<Match>& out) const {
    // Matches run side by side under a shared lock: each thread cuts its
    // topic into a list of its own.
    thread_local std::vector<std::string_view> levels;
    levels.clear();
    for_levels(topic, [&](std::string_view level, bool) { levels.push_back(level); });
    int lists = 0;
    // Wildcards at the first level do not match topics starting with "$".
    const bool dollar = !topic.empty() && topic.front() == '$';
    walk(root_, levels, 0, dollar, out, lists);
    return lists > 1;
  }

  std::size_t size() const { return size_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>, Hash, std::equal_to<>> children;
    std::unique_ptr<Node> plus;
    std::vector<Match> here;  // filters ending at this level
    std::vector<Match> hash;  // filters ending with "#" below this level
    bool empty() const { return children.empty() && !plus && here.empty() && hash.empty(); }
  };

  static Node* child(std::unique_ptr<Node>& slot) {
    if (!slot) slot = std::make_unique<Node>();
    return slot.get();
  }

  template <typename F>
  static void for_levels(std::string_view text, F&& f) {
    for (;;) {
      const auto slash = text.find('/');
      if (slash == std::string_view::npos) {
        f(text, true);
        return;
      }
      f(text.substr(0, slash), false);
      text.remove_prefix(slash + 1);
    }
  }

  static void add(const std::vector<Match>& list, std::vector<Match>& out, int& lists) {
    if (list.empty()) return;
    ++lists;
    out.insert(out.end(), list.begin(), list.end());
  }

  static void walk(const Node& n, const std::vector<std::string_view>& levels, std::size_t at, bool dollar,
                   std::vector<Match>& out, int& lists) {
    const bool first_wild = at == 0 && dollar;
    // "a/#" matches "a" itself and everything below it.
    if (!first_wild) add(n.hash, out, lists);
    if (at == levels.size()) {
      add(n.here, out, lists);
      return;
    }
    if (!n.children.empty())
      if (auto it = n.children.find(levels[at]); it != n.children.end())
        walk(*it->second, levels, at + 1, dollar, out, lists);
    if (n.plus && !first_wild) walk(*n.plus, levels, at + 1, dollar, out, lists);
  }

  Node root_;
  std::size_t size_ = 0;
};

}  // namespace qf::servers::mqtt
