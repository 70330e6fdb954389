#pragma once
// A map with a fixed capacity whose entries age out, for state that outside
// input makes grow (seen keys, rate buckets, open groups).
//
// Entries are kept in one list in the order of their last use: every find
// and insert moves the entry to the young end. That order is the LRU order,
// and it is also a time-ordered queue: the caller's `is_dead` test says
// whether an entry's loss can still change anything (a key past its window,
// a bucket that has refilled), and since each entry dies at the latest a
// fixed time after its last use, dead entries gather at the old end. So
// expiry looks only at the old end and stops at the first live entry
// (amortised O(1) per entry, never a sweep of the whole map), and room for a
// new entry is made by dropping, in this order: a dead entry at or near the
// old end, else the least recently used one.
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
  // How many entries from the old end a full cache looks at for a dead one
  // before it drops the least recently used.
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

  // The entry of `key`, made the most recently used; null when absent.
  Value* find(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    touch(it->second);
    return &nodes_[it->second].value;
  }

  // The entry of `key` without changing the order; null when absent.
  const Value* peek(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &nodes_[it->second].value;
  }

  struct Slot {
    Value* value;
    bool inserted;
  };

  // The entry of `key`, made the most recently used. When absent it is
  // inserted with `make()`; a full cache first drops a dead entry near the
  // old end, else its least recently used entry, handing it to
  // `on_drop(key, value)` (by rvalue) so that the owner can still use it.
  template <typename Make, typename IsDead, typename OnDrop>
  Slot find_or_insert(const Key& key, Make&& make, IsDead&& is_dead, OnDrop&& on_drop) {
    if (auto it = index_.find(key); it != index_.end()) {
      touch(it->second);
      return {&nodes_[it->second].value, false};
    }
    expire(is_dead, kExpireOnInsert, on_drop);
    if (index_.size() >= capacity_) make_room(is_dead, on_drop);
    const std::uint32_t n = allocate(key, make());
    index_.emplace(key, n);
    link_young(n);
    return {&nodes_[n].value, true};
  }

  template <typename Make, typename IsDead>
  Slot find_or_insert(const Key& key, Make&& make, IsDead&& is_dead) {
    return find_or_insert(key, std::forward<Make>(make), std::forward<IsDead>(is_dead), [](Key&&, Value&&) {});
  }

  // Removes dead entries from the old end, at most `limit`, stopping at the
  // first live one; each goes to `on_drop(key, value)`. Returns how many
  // were removed. Call it in slices so that no lock is held for long.
  template <typename IsDead, typename OnDrop>
  std::size_t expire(IsDead&& is_dead, std::size_t limit, OnDrop&& on_drop) {
    std::size_t removed = 0;
    while (removed < limit && oldest_ != kNil && is_dead(std::as_const(nodes_[oldest_].value))) {
      drop(oldest_, on_drop);
      ++removed;
    }
    return removed;
  }

  template <typename IsDead>
  std::size_t expire(IsDead&& is_dead, std::size_t limit) {
    return expire(std::forward<IsDead>(is_dead), limit, [](Key&&, Value&&) {});
  }

  // The least recently used entry (the next to expire); null when empty.
  const Key* oldest_key() const noexcept { return oldest_ == kNil ? nullptr : &nodes_[oldest_].key; }
  Value* oldest_value() noexcept { return oldest_ == kNil ? nullptr : &nodes_[oldest_].value; }

  // Removes the least recently used entry, handing it to `on_drop`.
  template <typename OnDrop>
  bool pop_oldest(OnDrop&& on_drop) {
    if (oldest_ == kNil) return false;
    drop(oldest_, on_drop);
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
    free_ = oldest_ = youngest_ = kNil;
  }

  // Visits every entry from the oldest to the youngest: f(key, value).
  template <typename F>
  void for_each_oldest_first(F&& f) const {
    for (std::uint32_t n = oldest_; n != kNil; n = nodes_[n].younger) f(nodes_[n].key, nodes_[n].value);
  }

 private:
  static constexpr std::uint32_t kNil = std::numeric_limits<std::uint32_t>::max();

  struct Node {
    Key key;
    Value value;
    std::uint32_t older = kNil;
    std::uint32_t younger = kNil;  // also the free list's link
  };

  std::uint32_t allocate(const Key& key, Value&& value) {
    if (free_ != kNil) {
      const std::uint32_t n = free_;
      free_ = nodes_[n].younger;
      nodes_[n].key = key;
      nodes_[n].value = std::move(value);
      return n;
    }
    nodes_.push_back(Node{key, std::move(value)});
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  template <typename OnDrop>
  void drop(std::uint32_t n, OnDrop& on_drop) {
    unlink(n);
    Node& node = nodes_[n];
    index_.erase(node.key);
    Key key = std::move(node.key);
    Value value = std::move(node.value);
    // Free what the moved-from entry may still hold.
    node.key = Key{};
    node.value = Value{};
    node.younger = free_;
    node.older = kNil;
    free_ = n;
    on_drop(std::move(key), std::move(value));
  }

  template <typename IsDead, typename OnDrop>
  void make_room(IsDead& is_dead, OnDrop& on_drop) {
    std::uint32_t n = oldest_;
    for (std::size_t i = 0; i < kEvictScan && n != kNil; ++i, n = nodes_[n].younger) {
      if (is_dead(std::as_const(nodes_[n].value))) {
        drop(n, on_drop);
        return;
      }
    }
    ++evicted_live_;
    drop(oldest_, on_drop);
  }

  void unlink(std::uint32_t n) {
    Node& node = nodes_[n];
    if (node.older != kNil) nodes_[node.older].younger = node.younger;
    else oldest_ = node.younger;
    if (node.younger != kNil) nodes_[node.younger].older = node.older;
    else youngest_ = node.older;
    node.older = node.younger = kNil;
  }

  void link_young(std::uint32_t n) {
    Node& node = nodes_[n];
    node.older = youngest_;
    node.younger = kNil;
    if (youngest_ != kNil) nodes_[youngest_].younger = n;
    else oldest_ = n;
    youngest_ = n;
  }

  void touch(std::uint32_t n) {
    if (n == youngest_) return;
    unlink(n);
    link_young(n);
  }

  std::size_t capacity_;
  boost::unordered_flat_map<Key, std::uint32_t, Hash, KeyEqual> index_;
  std::vector<Node> nodes_;
  std::uint32_t free_ = kNil;
  std::uint32_t oldest_ = kNil;
  std::uint32_t youngest_ = kNil;
  std::uint64_t evicted_live_ = 0;
};

}  // namespace qf::transformers
