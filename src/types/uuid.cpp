#include "types/uuid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace qf::types {

namespace {

// Bumped in a forked child so that its threads reseed instead of repeating
// the parent's sequence of ids.
std::atomic<std::uint64_t> g_fork_epoch{0};

void on_fork_child() { g_fork_epoch.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// xoshiro256++: fast, 256 bits of state, seeded from the OS per thread.
class Xoshiro {
 public:
  Xoshiro() { seed(); }

  std::uint64_t next() noexcept {
    const std::uint64_t epoch = g_fork_epoch.load(std::memory_order_relaxed);
    if (epoch != epoch_) {
      seed();
      epoch_ = epoch;
    }
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

  void seed() {
    static const bool registered = [] {
      ::pthread_atfork(nullptr, nullptr, &on_fork_child);
      return true;
    }();
    (void)registered;
    epoch_ = g_fork_epoch.load(std::memory_order_relaxed);
    std::uint64_t raw[4] = {};
    std::size_t got = 0;
    while (got < sizeof raw) {
      ssize_t n = ::getrandom(reinterpret_cast<char*>(raw) + got, sizeof raw - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof raw) {
      // No getrandom: mix what else is unpredictable enough.
      std::uint64_t x = 0;
      try {
        std::random_device rd;
        x = (std::uint64_t{rd()} << 32) ^ rd();
      } catch (...) {
      }
      x ^= static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
      x ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
      for (auto& w : raw) w ^= splitmix64(x);
    }
    // Spread the bits; xoshiro must not start from all zeros.
    std::uint64_t mix = raw[0] ^ raw[1] ^ raw[2] ^ raw[3];
    for (int i = 0; i < 4; ++i) s_[i] = raw[i] ^ splitmix64(mix);
  }

  std::uint64_t s_[4];
  std::uint64_t epoch_ = 0;
};

}  // namespace

Uuid Uuid::random_v4() noexcept {
  thread_local Xoshiro rng;
  const std::uint64_t hi = rng.next();
  const std::uint64_t lo = rng.next();
  Bytes b;
  for (int i = 0; i < 8; ++i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    b[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

namespace {

// Two hex digits per byte value: one lookup and one 2-byte copy per byte.
constexpr std::array<char, 512> make_hex_pairs() {
  constexpr char hex[] = "0123456789abcdef";
  std::array<char, 512> t{};
  for (std::size_t i = 0; i < 256; ++i) {
    t[2 * i] = hex[i >> 4];
    t[2 * i + 1] = hex[i & 0x0F];
  }
  return t;
}
constexpr auto kHexPairs = make_hex_pairs();

}  // namespace

void Uuid::write_text(char* out) const noexcept {
  // Offsets of each byte's two digits in the 8-4-4-4-12 text.
  static constexpr std::uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 16; ++i) std::memcpy(out + kAt[i], &kHexPairs[2 * std::size_t{bytes_[i]}], 2);
  out[8] = out[13] = out[18] = out[23] = '-';
}

std::string Uuid::to_string() const {
  std::string s(kTextLength, '\0');
  write_text(s.data());
  return s;
}

}  // namespace qf::types
