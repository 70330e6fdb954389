#pragma once
// Values of the event-processing language.
//
// A Value is small (24 bytes) and cheap to copy: texts are reference-counted
// immutable byte strings, arrays and objects are shared and copied only when
// a holder changes one that others still see (copy on write). So handing an
// event's value to several programs costs a few reference counts.
//
// Containers remember how deeply they nest, so every recursive walk over a
// value (rendering, JSON, equality, destruction) is bounded: no value may
// nest deeper than kMaxValueDepth.

#include "types/shared_text.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace re2 {
class RE2;
}

namespace qf::vrl {

using types::SharedText;

inline constexpr std::uint32_t kMaxValueDepth = 200;
// Containers also count what they hold, shared parts as often as they
// appear (a text counts 1 per 64 bytes), so that a program cannot build a
// value whose walk or JSON text grows without bound by nesting shared
// copies of itself.
inline constexpr std::uint64_t kMaxValueWeight = std::uint64_t{1} << 21;
// Longest text an operator or function builds.
inline constexpr std::size_t kMaxTextBytes = 64U << 20;

enum class Kind : std::uint8_t { null, boolean, integer, floating, bytes, timestamp, regex, array, object };

// Kind sets, for the compiler's type checks.
using KindSet = std::uint32_t;
constexpr KindSet bit(Kind k) { return KindSet{1} << static_cast<unsigned>(k); }
inline constexpr KindSet kAny = (KindSet{1} << 9) - 1;
inline constexpr KindSet kNumber = bit(Kind::integer) | bit(Kind::floating);

std::string_view kind_name(Kind k);
std::string kind_set_text(KindSet s);

// UTC instant with nanosecond resolution.
struct Timestamp {
  std::int64_t ns = 0;  // since the Unix epoch
  friend bool operator==(Timestamp, Timestamp) = default;
};

// A compiled regular expression and its source text.
struct Regex {
  std::shared_ptr<const re2::RE2> re;
  std::string pattern;
};
using RegexPtr = std::shared_ptr<const Regex>;

class Value;
class ArrayData;
class ObjectData;

class Value {
 public:
  using ArrayPtr = std::shared_ptr<ArrayData>;
  using ObjectPtr = std::shared_ptr<ObjectData>;

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  explicit Value(bool b) noexcept : v_(b) {}
  explicit Value(std::int64_t i) noexcept : v_(i) {}
  explicit Value(int i) noexcept : v_(static_cast<std::int64_t>(i)) {}
  explicit Value(double d) noexcept : v_(d) {}
  explicit Value(SharedText s) noexcept : v_(std::move(s)) {}
  explicit Value(std::string_view s) : v_(SharedText(s)) {}
  explicit Value(const char* s) : v_(SharedText(s)) {}
  explicit Value(const std::string& s) : v_(SharedText(s)) {}
  explicit Value(Timestamp t) noexcept : v_(t) {}
  explicit Value(RegexPtr r) noexcept : v_(std::move(r)) {}
  explicit Value(ArrayPtr a) noexcept : v_(std::move(a)) {}
  explicit Value(ObjectPtr o) noexcept : v_(std::move(o)) {}

  static Value array();
  static Value array(std::vector<Value> items);
  static Value object();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_int() const noexcept { return kind() == Kind::integer; }
  bool is_float() const noexcept { return kind() == Kind::floating; }
  bool is_number() const noexcept { return is_int() || is_float(); }
  bool is_bytes() const noexcept { return kind() == Kind::bytes; }
  bool is_timestamp() const noexcept { return kind() == Kind::timestamp; }
  bool is_regex() const noexcept { return kind() == Kind::regex; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }
  bool is_true() const noexcept { return is_bool() && std::get<bool>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  double as_number() const { return is_int() ? static_cast<double>(as_int()) : as_float(); }
  const SharedText& as_bytes() const { return std::get<SharedText>(v_); }
  std::string_view as_view() const { return std::get<SharedText>(v_).view(); }
  Timestamp as_timestamp() const { return std::get<Timestamp>(v_); }
  const Regex& as_regex() const { return *std::get<RegexPtr>(v_); }
  const RegexPtr& regex_ptr() const { return std::get<RegexPtr>(v_); }
  const ArrayData& as_array() const { return *std::get<ArrayPtr>(v_); }
  const ObjectData& as_object() const { return *std::get<ObjectPtr>(v_); }
  // Mutable access: first takes a private copy when the container is shared.
  ArrayData& mut_array();
  ObjectData& mut_object();

  // 0 for scalars; 1 + the deepest element for containers.
  std::uint32_t depth() const noexcept;
  // 1 for scalars (texts: 1 per 64 bytes more); 1 + the elements' weights
  // for containers.
  std::uint64_t weight() const noexcept;
  // Within both limits.
  bool bounded() const noexcept { return depth() <= kMaxValueDepth && weight() <= kMaxValueWeight; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, double, SharedText, Timestamp, RegexPtr, ArrayPtr, ObjectPtr> v_;
};

class ArrayData {
 public:
  ArrayData() = default;
  explicit ArrayData(std::vector<Value> items);

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const Value& operator[](std::size_t i) const { return items_[i]; }
  const std::vector<Value>& items() const noexcept { return items_; }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }

  void push(Value v);
  void set(std::size_t i, Value v);
  Value& at_mut(std::size_t i) { return items_[i]; }
  void resize(std::size_t n);
  void erase(std::size_t i);
  void reserve(std::size_t n) { items_.reserve(n); }
  std::uint32_t depth() const noexcept { return depth_; }
  std::uint64_t weight() const noexcept { return weight_; }
  // After a change through at_mut(): the element weighed `old_weight` before.
  void note_change(std::uint64_t old_weight, const Value& now) noexcept;

 private:
  void note_child(const Value& v) noexcept;

  std::vector<Value> items_;
  std::uint32_t depth_ = 1;
  std::uint64_t weight_ = 1;
};

// Insertion-ordered map from text to value. Small objects are searched in
// order; larger ones keep a hash index so hostile input cannot make
// look-ups quadratic.
class ObjectData {
 public:
  using Item = std::pair<SharedText, Value>;

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const std::vector<Item>& items() const noexcept { return items_; }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }

  const Value* find(std::string_view key) const noexcept;
  Value* find_mut(std::string_view key) noexcept;
  // Inserts or replaces (a replaced key keeps its position).
  void insert(SharedText key, Value v);
  // Appends without looking for an equal key; for builders that know the
  // keys are distinct.
  void append_unique(SharedText key, Value v);
  bool erase(std::string_view key);
  void reserve(std::size_t n) { items_.reserve(n); }
  std::uint32_t depth() const noexcept { return depth_; }
  std::uint64_t weight() const noexcept { return weight_; }
  // After a change through find_mut(): the entry weighed `old_weight` before.
  void note_change(std::uint64_t old_weight, const Value& now) noexcept;

 private:
  void note_child(const Value& v) noexcept;
  std::ptrdiff_t index_of(std::string_view key) const noexcept;
  void rebuild_index();
  void index_add(std::size_t pos);

  std::vector<Item> items_;
  std::vector<std::uint32_t> slots_;  // open addressing; 0 = empty, else position + 1
  std::uint32_t depth_ = 1;
  std::uint64_t weight_ = 1;
};

}  // namespace qf::vrl
