/*
 * Computes 64-bit XXH3 hashes keyed with a secret that is drawn on first use and shared by the
 * whole process. The two keyed_hash functions hash one value in a single call, while KeyedHasher
 * keeps a streaming state in its own buffer, which the constructor must set up before add and
 * digest read it. Both routes take the key from secret().
 */
#include "transformers/common/keyed_hash.hpp"

// Compiled into this file; without the forced-inline hints, which builds
// below -O2 (tests, sanitizers) cannot honour.
#define XXH_INLINE_ALL
#define XXH_NO_INLINE_HINTS 1
#include <xxhash.h>

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <random>

namespace qf::transformers {

namespace {

// The header reserves the buffer without seeing the library's type, so a library whose state
// outgrows it must fail the build here instead of overrunning state_.
static_assert(sizeof(XXH3_state_t) <= 576, "KeyedHasher::kStateSize is too small");
static_assert(alignof(XXH3_state_t) <= 64, "KeyedHasher state alignment is too small");

// The process's key: a random secret as long as the hash's default one.
struct Secret {
  alignas(64) unsigned char bytes[XXH3_SECRET_DEFAULT_SIZE];

  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what it has; another failure leaves the rest to the fallback.
  Secret() noexcept {
    std::size_t got = 0;
    while (got < sizeof bytes) {
      const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (got < sizeof bytes) fill_without_getrandom(got);
  }

  void fill_without_getrandom(std::size_t from) noexcept {
    std::uint64_t x = static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    try {
      std::random_device rd;
      x ^= (std::uint64_t{rd()} << 32) ^ rd();
    } catch (...) {
    }
    // Bytes before `from` are kept. Each round advances x and yields one byte, the low 8 bits of
    // the mixed value.
    for (std::size_t i = from; i < sizeof bytes; ++i) {
      // splitmix64 steps
      x += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      bytes[i] = static_cast<unsigned char>(z ^ (z >> 31));
    }
  }
};

const Secret& secret() noexcept {
  // A function-local static: concurrent first callers wait for one initialisation and then see the
  // same key.
  static const Secret s;
  return s;
}

XXH3_state_t* as_state(unsigned char* p) noexcept { return std::launder(reinterpret_cast<XXH3_state_t*>(p)); }
const XXH3_state_t* as_state(const unsigned char* p) noexcept {
  return std::launder(reinterpret_cast<const XXH3_state_t*>(p));
}

}  // namespace

std::uint64_t keyed_hash(std::string_view bytes) noexcept {
  const Secret& k = secret();
  return XXH3_64bits_withSecret(bytes.data(), bytes.size(), k.bytes, sizeof k.bytes);
}

std::uint64_t keyed_hash(std::uint64_t value) noexcept {
  const Secret& k = secret();
  return XXH3_64bits_withSecret(&value, sizeof value, k.bytes, sizeof k.bytes);
}

KeyedHasher::KeyedHasher() noexcept {
  auto* st = ::new (static_cast<void*>(state_)) XXH3_state_t;
  const Secret& k = secret();
  // The state refers to the secret without copying it, which works because the static outlives the
  // hashers' use of it.
  XXH3_64bits_reset_withSecret(st, k.bytes, sizeof k.bytes);
}

void KeyedHasher::update(const void* data, std::size_t size) noexcept {
  XXH3_64bits_update(as_state(state_), data, size);
}

// An empty text still feeds its 8-byte length, so adding "" changes the hash. Adding "ab" feeds 10
// bytes: the length 2, then the text.
void KeyedHasher::add(std::string_view text) noexcept {
  const std::uint64_t len = text.size();
  update(&len, sizeof len);
  update(text.data(), text.size());
}

void KeyedHasher::add(std::uint64_t value) noexcept {
  // Hashed as the 8-byte text of its bytes.
  const std::uint64_t len = sizeof value;
  update(&len, sizeof len);
  update(&value, sizeof value);
}

std::uint64_t KeyedHasher::digest() const noexcept { return XXH3_64bits_digest(as_state(state_)); }

}  // namespace qf::transformers
