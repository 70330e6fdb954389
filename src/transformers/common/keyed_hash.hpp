#pragma once
// Keyed 64-bit hashing of outside input.
//
// Keys such as dedupe keys and bucket names come from events, so whoever
// sends events chooses what is hashed. The hash is keyed with a random key
// drawn once per process: nobody outside can compute it, so nobody can make
// distinct inputs collide on purpose or flood one slot of a table. Hashes are
// compared only within one process and never stored.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qf::transformers {

// The keyed hash of one byte sequence.
std::uint64_t keyed_hash(std::string_view bytes) noexcept;
// The keyed hash of one number (its 8 bytes).
std::uint64_t keyed_hash(std::uint64_t value) noexcept;

// A keyed hash over a sequence of texts, fed one after the other without
// joining them first. Each text is framed by its length, so the split
// between consecutive texts counts: ("ab", "c") and ("a", "bc") differ, and
// no text can forge the frame of the next one, whatever bytes it holds.
class KeyedHasher {
 public:
  KeyedHasher() noexcept;
  KeyedHasher(const KeyedHasher&) = delete;
  KeyedHasher& operator=(const KeyedHasher&) = delete;

  void add(std::string_view text) noexcept;
  // A number, as the framed 8-byte text of its bytes.
  void add(std::uint64_t value) noexcept;
  // The hash of everything added so far; more may be added after.
  std::uint64_t digest() const noexcept;

 private:
  void update(const void* data, std::size_t size) noexcept;

  // The hash library's streaming state, kept out of this header.
  static constexpr std::size_t kStateSize = 576;
  alignas(64) unsigned char state_[kStateSize];
};

// Combines the hashes of the entries of a set (such as the key/value pairs
// of a map) so that the result does not depend on the order in which they
// are added. Feed each entry's keyed hash (for a pair, a KeyedHasher over
// key then value); add() the result to the outer hasher with add_to().
class UnorderedCombiner {
 public:
  void add(std::uint64_t entry_hash) noexcept {
    // A sum, not a xor: equal entry hashes do not cancel each other. The
    // entry hashes are keyed, so sums cannot be steered from outside.
    sum_ += entry_hash;
    ++count_;
  }
  std::uint64_t sum() const noexcept { return sum_; }
  std::uint64_t count() const noexcept { return count_; }
  // Adds the combined value (sum and count) to `out` as two framed items.
  void add_to(KeyedHasher& out) const noexcept {
    out.add(sum_);
    out.add(count_);
  }

 private:
  std::uint64_t sum_ = 0;
  std::uint64_t count_ = 0;
};

// The keyed hash as the hash function of a hashed container of texts or
// numbers. Its output is already well mixed, so containers that mix again
// are told not to.
struct KeyedHash {
  using is_transparent = void;
  using is_avalanching = void;
  std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(keyed_hash(s)); }
  std::size_t operator()(std::uint64_t v) const noexcept { return static_cast<std::size_t>(keyed_hash(v)); }
};

// For containers whose keys are keyed hashes already (such as dedupe keys):
// the key is its own hash.
struct PrehashedKey {
  using is_avalanching = void;
  std::size_t operator()(std::uint64_t v) const noexcept { return static_cast<std::size_t>(v); }
};

}  // namespace qf::transformers
