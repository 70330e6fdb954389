#include "transformers/dedupe/seen_cache.hpp"

#include <algorithm>
#include <chrono>

namespace qf::transformers::dedupe {

Clock::duration WindowParams::window_of(std::uint64_t window_ms) noexcept {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  constexpr auto kMaxMs = static_cast<std::uint64_t>(duration_cast<milliseconds>(Clock::duration::max()).count());
  return duration_cast<Clock::duration>(milliseconds(static_cast<milliseconds::rep>(std::min(window_ms, kMaxMs))));
}

namespace {

// A key's window has passed (its loss changes nothing). Instants never lie
// ahead of now on the steady clock; one that does counts as age 0.
struct Expired {
  Clock::time_point now;
  Clock::duration window;
  bool operator()(const Clock::time_point& opened) const noexcept {
    return now - std::min(opened, now) >= window;
  }
};

}  // namespace

SeenCache::SeenCache(std::size_t max_keys) : cache_(max_keys) {}

bool SeenCache::decide_locked(std::uint64_t key, Clock::time_point now, const WindowParams& params) {
  const Expired expired{now, params.window};
  auto slot = cache_.find_or_insert(key, [now] { return now; }, expired);
  if (slot.inserted) return true;
  // A repeat inside the window leaves the key's place in the age order as
  // it is, unless it restarts the window.
  if (!expired(*slot.value)) {
    if (params.refresh_on_drop) {
      *slot.value = now;
      cache_.renew(slot);
    }
    return false;
  }
  *slot.value = now;
  cache_.renew(slot);
  return true;
}

std::uint64_t SeenCache::decide(std::span<const std::uint64_t> keys, Clock::time_point now,
                                const WindowParams& params, std::vector<bool>& forward) {
  forward.assign(keys.size(), false);
  std::lock_guard lock(mu_);
  const std::uint64_t lost = cache_.evicted_live();
  for (std::size_t i = 0; i < keys.size(); ++i) forward[i] = decide_locked(keys[i], now, params);
  return cache_.evicted_live() - lost;
}

bool SeenCache::decide(std::uint64_t key, Clock::time_point now, const WindowParams& params) {
  std::lock_guard lock(mu_);
  return decide_locked(key, now, params);
}

std::size_t SeenCache::expire(Clock::time_point now, Clock::duration window, std::size_t slice) {
  std::lock_guard lock(mu_);
  return cache_.expire(Expired{now, window}, slice);
}

std::size_t SeenCache::size() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

std::uint64_t SeenCache::evicted_live() const {
  std::lock_guard lock(mu_);
  return cache_.evicted_live();
}

}  // namespace qf::transformers::dedupe
