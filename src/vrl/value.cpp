/*
 * Implements the copy-on-write values and the two containers behind them. Each container keeps a
 * running depth and weight, adjusted from the stored totals of its children as they come and go,
 * so asking for either does not walk the tree. Code that changes an element in place through
 * at_mut() or find_mut() has to report it with note_change(), or the totals go stale. Objects also
 * build a hash index over their item list once it reaches 32 entries.
 */
#include "vrl/value.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace qf::vrl {

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::integer: return "integer";
    case Kind::floating: return "float";
    case Kind::bytes: return "string";
    case Kind::timestamp: return "timestamp";
    case Kind::regex: return "regex";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "unknown";
}

// Walks bits 0 to 8 in the order of Kind, so kNumber, which has bits 2 and 3 set, gives "integer
// or float".
std::string kind_set_text(KindSet s) {
  // The mask makes bits above the nine kinds irrelevant here.
  if ((s & kAny) == kAny) return "any";
  std::string out;
  for (unsigned i = 0; i < 9; ++i) {
    if (s & (KindSet{1} << i)) {
      if (!out.empty()) out += " or ";
      out += kind_name(static_cast<Kind>(i));
    }
  }
  return out.empty() ? "never" : out;
}

Value Value::array() { return Value(std::make_shared<ArrayData>()); }
Value Value::array(std::vector<Value> items) { return Value(std::make_shared<ArrayData>(std::move(items))); }
Value Value::object() { return Value(std::make_shared<ObjectData>()); }

// std::get throws when the value is not an array. The private copy is shallow: containers nested
// in it stay shared until they are detached by a mutable access of their own. A reference taken
// from the shared storage before the copy does not see later changes.
ArrayData& Value::mut_array() {
  auto& p = std::get<ArrayPtr>(v_);
  if (p.use_count() > 1) p = std::make_shared<ArrayData>(*p);
  return *p;
}

ObjectData& Value::mut_object() {
  auto& p = std::get<ObjectPtr>(v_);
  if (p.use_count() > 1) p = std::make_shared<ObjectData>(*p);
  return *p;
}

std::uint32_t Value::depth() const noexcept {
  if (is_array()) return std::get<ArrayPtr>(v_)->depth();
  if (is_object()) return std::get<ObjectPtr>(v_)->depth();
  return 0;
}

std::uint64_t Value::weight() const noexcept {
  switch (kind()) {
    case Kind::array: return std::get<ArrayPtr>(v_)->weight();
    case Kind::object: return std::get<ObjectPtr>(v_)->weight();
    // A text of 200 bytes weighs 1 + 200 / 64 = 4, one of up to 63 bytes weighs 1.
    case Kind::bytes: return 1 + std::get<SharedText>(v_).size() / 64;
    default: return 1;
  }
}

namespace {
// Unsigned addition wraps, so a sum below an operand means overflow. Sticking at the maximum keeps
// such a total above kMaxValueWeight instead of letting it turn into a small one.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t r = a + b;
  return r < a ? UINT64_MAX : r;
}
}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) {
    // Integer 1 equals float 1.0. Two integers do not come this way, so they compare exactly,
    // without rounding to double.
    if (a.is_number() && b.is_number()) return a.as_number() == b.as_number();
    return false;
  }
  switch (a.kind()) {
    case Kind::null: return true;
    case Kind::boolean: return a.as_bool() == b.as_bool();
    case Kind::integer: return a.as_int() == b.as_int();
    case Kind::floating: return a.as_float() == b.as_float();
    case Kind::bytes: return a.as_view() == b.as_view();
    case Kind::timestamp: return a.as_timestamp() == b.as_timestamp();
    case Kind::regex: return a.as_regex().pattern == b.as_regex().pattern;
    case Kind::array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      // Copies that still share their storage are equal without a walk.
      if (&x == &y) return true;
      return x.items() == y.items();
    }
    case Kind::object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (&x == &y) return true;
      // Entry order does not matter: with equal sizes and distinct keys, finding every entry of x
      // in y leaves no room for extra keys in y.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const Value* o = y.find(k.view());
        if (o == nullptr || !(*o == v)) return false;
      }
      return true;
    }
  }
  return false;
}

ArrayData::ArrayData(std::vector<Value> items) : items_(std::move(items)) {
  for (const auto& v : items_) note_child(v);
}

void ArrayData::note_child(const Value& v) noexcept {
  depth_ = std::max(depth_, v.depth() + 1);
  weight_ = add_sat(weight_, v.weight());
}

// Trades the old weight for the new: total 6, old 3, new 5 gives 8. Taking off at most weight_ - 1
// keeps the container's own 1 and stops the unsigned value from wrapping. Depth only rises, so
// once a deep element is gone it is an upper bound.
void ArrayData::note_change(std::uint64_t old_weight, const Value& now) noexcept {
  depth_ = std::max(depth_, now.depth() + 1);
  weight_ = add_sat(weight_ - std::min(weight_ - 1, old_weight), now.weight());
}

void ArrayData::push(Value v) {
  // Has to come before the move, which may leave v empty.
  note_child(v);
  items_.push_back(std::move(v));
}

void ArrayData::set(std::size_t i, Value v) {
  const std::uint64_t old = items_[i].weight();
  note_change(old, v);
  items_[i] = std::move(v);
}

// Must read the dropped elements before the vector shrinks. Growth adds nulls of weight 1 each, so
// going from 2 to 5 elements adds 3; their depth of 0 cannot raise depth_, which starts at 1.
void ArrayData::resize(std::size_t n) {
  for (std::size_t i = n; i < items_.size(); ++i) weight_ -= std::min(weight_ - 1, items_[i].weight());
  if (n > items_.size()) weight_ = add_sat(weight_, n - items_.size());
  items_.resize(n);
}

void ArrayData::erase(std::size_t i) {
  weight_ -= std::min(weight_ - 1, items_[i].weight());
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
}

namespace {
constexpr std::size_t kIndexFrom = 32;
inline std::size_t hash_key(std::string_view k) noexcept { return std::hash<std::string_view>{}(k); }
}  // namespace

void ObjectData::note_child(const Value& v) noexcept {
  depth_ = std::max(depth_, v.depth() + 1);
  weight_ = add_sat(weight_, v.weight());
}

void ObjectData::note_change(std::uint64_t old_weight, const Value& now) noexcept {
  depth_ = std::max(depth_, now.depth() + 1);
  weight_ = add_sat(weight_ - std::min(weight_ - 1, old_weight), now.weight());
}

std::ptrdiff_t ObjectData::index_of(std::string_view key) const noexcept {
  if (slots_.empty()) {
    const std::size_t n = key.size();
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const std::string_view k = items_[i].first.view();
      // Equal lengths make the n-byte memcmp valid for both keys, and n == 0 matches before k[0]
      // is read from an empty key.
      if (k.size() == n && (n == 0 || (k[0] == key[0] && std::memcmp(k.data(), key.data(), n) == 0))) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return -1;
  }
  const std::size_t mask = slots_.size() - 1;
  // Probing stops at the first empty slot. One exists because the index is kept at most half full.
  for (std::size_t s = hash_key(key) & mask;; s = (s + 1) & mask) {
    const std::uint32_t slot = slots_[s];
    if (slot == 0) return -1;
    if (items_[slot - 1].first.view() == key) return static_cast<std::ptrdiff_t>(slot - 1);
  }
}

// The item must already be in items_, and slots_ must be non-empty with a free slot. The mask
// works because the table size is a power of two.
void ObjectData::index_add(std::size_t pos) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = hash_key(items_[pos].first.view()) & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = static_cast<std::uint32_t>(pos + 1);
}

void ObjectData::rebuild_index() {
  // An empty slots_ is what sends index_of() to the linear search, so an object that shrinks below
  // the threshold goes back to it.
  slots_.clear();
  if (items_.size() < kIndexFrom) return;
  std::size_t cap = 32;
  while (cap < items_.size() * 2) cap *= 2;
  slots_.assign(cap, 0);
  for (std::size_t i = 0; i < items_.size(); ++i) index_add(i);
}

const Value* ObjectData::find(std::string_view key) const noexcept {
  const auto i = index_of(key);
  return i < 0 ? nullptr : &items_[static_cast<std::size_t>(i)].second;
}

Value* ObjectData::find_mut(std::string_view key) noexcept {
  const auto i = index_of(key);
  return i < 0 ? nullptr : &items_[static_cast<std::size_t>(i)].second;
}

void ObjectData::insert(SharedText key, Value v) {
  if (Value* old = find_mut(key.view())) {
    // Both weights are read before the assignment below overwrites the old value and empties v.
    note_change(old->weight(), v);
    *old = std::move(v);
    return;
  }
  append_unique(std::move(key), std::move(v));
}

void ObjectData::append_unique(SharedText key, Value v) {
  note_child(v);
  items_.emplace_back(std::move(key), std::move(v));
  // Adds to the index while it stays at most half full. The 32nd item builds 64 slots; the 33rd
  // needs 66, so the index is rebuilt with 128.
  if (!slots_.empty() && items_.size() * 2 <= slots_.size()) {
    index_add(items_.size() - 1);
  } else if (items_.size() >= kIndexFrom) {
    rebuild_index();
  }
}

bool ObjectData::erase(std::string_view key) {
  const auto i = index_of(key);
  if (i < 0) return false;
  weight_ -= std::min(weight_ - 1, items_[static_cast<std::size_t>(i)].second.weight());
  items_.erase(items_.begin() + i);
  // Later items moved down by one, so the positions stored in the slots no longer match.
  rebuild_index();
  return true;
}

}  // namespace qf::vrl
