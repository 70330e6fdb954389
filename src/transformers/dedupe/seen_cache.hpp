#pragma once
// The keys a dedupe transformer has let through, with the instant at which
// each last opened (or refreshed) its window. Shared by the input tasks of
// one start and its cleanup task; the lock is held only to decide keys,
// never while hashing or sending.

#include "runtime/clock.hpp"
#include "transformers/common/bounded_cache.hpp"
#include "transformers/common/keyed_hash.hpp"

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace qf::transformers::dedupe {

using runtime::Clock;

struct WindowParams {
  // A key blocks repeats while less than `window` has passed since its
  // instant; a zero window never blocks.
  Clock::duration window{0};
  bool refresh_on_drop = false;

  // A window in milliseconds, saturating where the clock cannot hold it.
  static Clock::duration window_of(std::uint64_t window_ms) noexcept;
};

class SeenCache {
 public:
  // Keys kept at most; past it, expired keys go first, then the least
  // recently seen.
  explicit SeenCache(std::size_t max_keys);

  // Decides the keys in order, as one after the other: forward[i] is true
  // when keys[i] is let through (its window opens at `now`), false for a
  // repeat inside its window (which restarts the window when
  // refresh_on_drop is set). One lock hold for the lot. Returns how many
  // live keys were dropped for room meanwhile.
  std::uint64_t decide(std::span<const std::uint64_t> keys, Clock::time_point now, const WindowParams& params,
              std::vector<bool>& forward);
  bool decide(std::uint64_t key, Clock::time_point now, const WindowParams& params);

  // One slice of expiry: removes up to `slice` keys whose window has passed
  // at `now`, oldest first, under one lock hold. Returns how many went;
  // fewer than `slice` means none is left.
  std::size_t expire(Clock::time_point now, Clock::duration window, std::size_t slice);

  std::size_t size() const;
  // Live keys dropped for room (each may let one repeat through).
  std::uint64_t evicted_live() const;

 private:
  bool decide_locked(std::uint64_t key, Clock::time_point now, const WindowParams& params);

  mutable std::mutex mu_;
  BoundedCache<std::uint64_t, Clock::time_point, PrehashedKey> cache_;
};

}  // namespace qf::transformers::dedupe
