#pragma once
// A map with a fixed capacity whose entries age out, for state that outside
// input makes grow (seen keys, rate buckets, open groups).
//
// Entries are kept in two lists. The age list is ordered by the time each
// entry last had its time renewed: insertion, and renew() by the owner when
// it writes a new instant into the value. A mere hit (a repeat dropped, an
// alert suppressed, an event refused) does not renew. As the owner's
// `is_dead` test depends on that instant against one horizon for the whole
// cache (a key past its window), dead entries gather at the old end of the
// age list, and expiry looks only there (amortised O(1) per entry, never a
// sweep of the whole map). The use list is ordered by last use (every find,
// hit or insert). Room for a new entry is made by dropping, in this order: a
// dead entry at the old end of the age list, else the least recently used.
//
// Not thread-safe: the owner locks. Pointers to values stay valid until the
// next insert, erase, expiry or clear.

#include "transformers/common/keyed_hash.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace qf::transformers {

template <typename Key, typename Value, typename Hash = KeyedHash, typename KeyEqual = std::equal_to<>>
class BoundedCache {
 public:
  // How many entries from the old end of the age list a full cache looks at
  // for a dead one before it drops the least recently used. The owner's test
  // may not be exact in renewal order (a rate bucket dies when it refills),
  // so a few are looked at, not only the oldest.
  static constexpr std::size_t kEvictScan = 8;
  // Dead entries an insert removes from the old end on the way, so that
  // expiry keeps up without a sweeper.
  static constexpr std::size_t kExpireOnInsert = 2;
  static constexpr std::size_t kMaxCapacity = std::numeric_limits<std::uint32_t>::max() - 1;

  // A capacity of 0 counts as 1.
  explicit BoundedCache(std::size_t capacity) : capacity_(std::clamp<std::size_t>(capacity, 1, kMaxCapacity)) {}

  std::size_t size() const noexcept { return index_.size(); }
  bool empty() const noexcept { return index_.empty(); }
  std::size_t capacity() const noexcept { return capacity_; }
  // Live entries dropped to make room: each may have changed a decision (a
  // repeat let through, a bucket refilled early).
  std::uint64_t evicted_live() const noexcept { return evicted_live_; }

  // The entry of `key`, made the most recently used (not renewed); null
  // when absent.
  Value* find(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    touch(it->second, kUse);
    return &nodes_[it->second].value;
  }

  // The entry of `key` without changing either order; null when absent.
  const Value* peek(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &nodes_[it->second].value;
  }

  struct Slot {
    Value* value;
    bool inserted;
    std::uint32_t node;
  };

  // The entry of `key`, made the most recently used. When absent it is
  // inserted with `make()` as the most recently renewed; a full cache first
  // drops a dead entry at the old end, else its least recently used entry,
  // handing it to `on_drop(key, value)` (by rvalue) so that the owner can
  // still use it. A hit is not renewed: call renew() after writing a new
  // instant into the value.
  template <typename Make, typename IsDead, typename OnDrop>
  Slot find_or_insert(const Key& key, Make&& make, IsDead&& is_dead, OnDrop&& on_drop) {
    if (auto it = index_.find(key); it != index_.end()) {
      touch(it->second, kUse);
      return {&nodes_[it->second].value, false, it->second};
    }
    expire(is_dead, kExpireOnInsert, on_drop);
    if (index_.size() >= capacity_) make_room(is_dead, on_drop);
    const std::uint32_t n = allocate(key, make());
    index_.emplace(key, n);
    link_young(n, kAge);
    link_young(n, kUse);
    return {&nodes_[n].value, true, n};
  }

  template <typename Make, typename IsDead>
  Slot find_or_insert(const Key& key, Make&& make, IsDead&& is_dead) {
    return find_or_insert(key, std::forward<Make>(make), std::forward<IsDead>(is_dead), [](Key&&, Value&&) {});
  }

  // The slot's value now holds a new instant: it goes to the young end of
  // the age list. The slot must be from the last find_or_insert.
  void renew(const Slot& slot) { touch(slot.node, kAge); }

  // Removes dead entries from the old end of the age list, at most `limit`,
  // stopping at the first live one; each goes to `on_drop(key, value)`.
  // Returns how many were removed. Call it in slices so that no lock is held
  // for long.
  template <typename IsDead, typename OnDrop>
  std::size_t expire(IsDead&& is_dead, std::size_t limit, OnDrop&& on_drop) {
    std::size_t removed = 0;
    while (removed < limit && ends_[kAge].oldest != kNil &&
           is_dead(std::as_const(nodes_[ends_[kAge].oldest].value))) {
      drop(ends_[kAge].oldest, on_drop);
      ++removed;
    }
    return removed;
  }

  template <typename IsDead>
  std::size_t expire(IsDead&& is_dead, std::size_t limit) {
    return expire(std::forward<IsDead>(is_dead), limit, [](Key&&, Value&&) {});
  }

  // The least recently renewed entry (the next to expire); null when empty.
  const Key* oldest_key() const noexcept {
    return ends_[kAge].oldest == kNil ? nullptr : &nodes_[ends_[kAge].oldest].key;
  }
  Value* oldest_value() noexcept { return ends_[kAge].oldest == kNil ? nullptr : &nodes_[ends_[kAge].oldest].value; }

  // Removes the least recently renewed entry, handing it to `on_drop`.
  template <typename OnDrop>
  bool pop_oldest(OnDrop&& on_drop) {
    if (ends_[kAge].oldest == kNil) return false;
    drop(ends_[kAge].oldest, on_drop);
    return true;
  }

  bool erase(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    auto ignore = [](Key&&, Value&&) {};
    drop(it->second, ignore);
    return true;
  }

  void clear() {
    index_.clear();
    nodes_.clear();
    free_ = kNil;
    ends_[kAge] = ends_[kUse] = Ends{};
  }

  // Visits every entry from the least to the most recently renewed.
  template <typename F>
  void for_each_oldest_first(F&& f) const {
    for (std::uint32_t n = ends_[kAge].oldest; n != kNil; n = nodes_[n].links[kAge].younger)
      f(nodes_[n].key, nodes_[n].value);
  }
  // Visits every entry from the least to the most recently used.
  template <typename F>
  void for_each_least_used_first(F&& f) const {
    for (std::uint32_t n = ends_[kUse].oldest; n != kNil; n = nodes_[n].links[kUse].younger)
      f(nodes_[n].key, nodes_[n].value);
  }

 private:
  static constexpr std::uint32_t kNil = std::numeric_limits<std::uint32_t>::max();

  // Two intrusive lists over the nodes: by renewal and by use.
  struct Links {
    std::uint32_t older = kNil;
    std::uint32_t younger = kNil;
  };
  enum ListId : std::size_t { kAge = 0, kUse = 1 };
  struct Ends {
    std::uint32_t oldest = kNil;
    std::uint32_t youngest = kNil;
  };

  struct Node {
    Key key;
    Value value;
    Links links[2];  // links[kAge].younger is also the free list's link
  };

  std::uint32_t allocate(const Key& key, Value&& value) {
    if (free_ != kNil) {
      const std::uint32_t n = free_;
      free_ = nodes_[n].links[kAge].younger;
      nodes_[n].key = key;
      nodes_[n].value = std::move(value);
      nodes_[n].links[kAge] = nodes_[n].links[kUse] = Links{};
      return n;
    }
    nodes_.push_back(Node{key, std::move(value), {}});
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  template <typename OnDrop>
  void drop(std::uint32_t n, OnDrop& on_drop) {
    unlink(n, kAge);
    unlink(n, kUse);
    Node& node = nodes_[n];
    index_.erase(node.key);
    Key key = std::move(node.key);
    Value value = std::move(node.value);
    // Free what the moved-from entry may still hold.
    node.key = Key{};
    node.value = Value{};
    node.links[kAge].younger = free_;
    free_ = n;
    on_drop(std::move(key), std::move(value));
  }

  template <typename IsDead, typename OnDrop>
  void make_room(IsDead& is_dead, OnDrop& on_drop) {
    std::uint32_t n = ends_[kAge].oldest;
    for (std::size_t i = 0; i < kEvictScan && n != kNil; ++i, n = nodes_[n].links[kAge].younger) {
      if (is_dead(std::as_const(nodes_[n].value))) {
        drop(n, on_drop);
        return;
      }
    }
    ++evicted_live_;
    drop(ends_[kUse].oldest, on_drop);
  }

  void unlink(std::uint32_t n, ListId l) {
    Links& link = nodes_[n].links[l];
    Ends& ends = ends_[l];
    if (link.older != kNil) nodes_[link.older].links[l].younger = link.younger;
    else ends.oldest = link.younger;
    if (link.younger != kNil) nodes_[link.younger].links[l].older = link.older;
    else ends.youngest = link.older;
    link = Links{};
  }

  void link_young(std::uint32_t n, ListId l) {
    Links& link = nodes_[n].links[l];
    Ends& ends = ends_[l];
    link.older = ends.youngest;
    link.younger = kNil;
    if (ends.youngest != kNil) nodes_[ends.youngest].links[l].younger = n;
    else ends.oldest = n;
    ends.youngest = n;
  }

  void touch(std::uint32_t n, ListId l) {
    if (n == ends_[l].youngest) return;
    unlink(n, l);
    link_young(n, l);
  }

  std::size_t capacity_;
  boost::unordered_flat_map<Key, std::uint32_t, Hash, KeyEqual> index_;
  std::vector<Node> nodes_;
  std::uint32_t free_ = kNil;
  Ends ends_[2];
  std::uint64_t evicted_live_ = 0;
};

}  // namespace qf::transformers
