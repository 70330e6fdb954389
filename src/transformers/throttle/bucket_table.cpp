/*
 * Decides per key whether an event may pass, keeping limiter states in a bounded cache. Apart from
 * the constructor, the public methods take mu_ themselves, and both admit() forms share
 * admit_locked(). A bucket is renewed when it lets an event through, which gives the cache the
 * order that expire() depends on.
 */
#include "transformers/throttle/bucket_table.hpp"

#include "transformers/common/keyed_hash.hpp"

#include <algorithm>

namespace qf::transformers::throttle {

BucketTable::BucketTable(std::size_t max_buckets, std::optional<Gcra> limiter)
    : limiter_(limiter), buckets_(max_buckets) {}

void BucketTable::reset(std::optional<Gcra> limiter) {
  std::lock_guard lock(mu_);
  limiter_ = limiter;
  buckets_.clear();
}

// The caller holds mu_, which is not recursive. Without a limiter, the key is admitted and no
// bucket is created.
bool BucketTable::admit_locked(const std::string& key, Clock::time_point now) {
  if (!limiter_) return true;
  const Gcra& g = *limiter_;
  auto full = [&g, now](const Gcra::Bucket& b) { return g.is_full(b, now); };
  // Keyed by the key's keyed hash: the key text (sender-chosen, of any
  // length) is never stored.
  auto slot = buckets_.find_or_insert(keyed_hash(key), [] { return Gcra::Bucket{}; }, full);
  if (!g.try_take(*slot.value, now)) return false;  // refused: the bucket's state stands
  buckets_.renew(slot);
  return true;
}

std::size_t BucketTable::expire(Clock::time_point now, std::size_t slice) {
  std::lock_guard lock(mu_);
  if (!limiter_) {
    const std::size_t n = std::min(slice, buckets_.size());
    for (std::size_t i = 0; i < n; ++i) buckets_.pop_oldest([](std::uint64_t&&, Gcra::Bucket&&) {});
    return n;
  }
  const Gcra& g = *limiter_;
  return buckets_.expire([&g, now](const Gcra::Bucket& b) { return g.is_full(b, now); }, slice);
}

bool BucketTable::admit(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  return admit_locked(key, now);
}

std::uint64_t BucketTable::admit(std::span<const std::string* const> keys, Clock::time_point now,
                                 std::vector<bool>& pass) {
  pass.assign(keys.size(), false);
  std::lock_guard lock(mu_);
  // Taken under the same lock as the checks, so the difference counts this batch's evictions
  // alone: 10 before and 13 after returns 3.
  const std::uint64_t lost = buckets_.evicted_live();
  for (std::size_t i = 0; i < keys.size(); ++i) pass[i] = admit_locked(*keys[i], now);
  return buckets_.evicted_live() - lost;
}

std::size_t BucketTable::size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

std::uint64_t BucketTable::evicted_live() const {
  std::lock_guard lock(mu_);
  return buckets_.evicted_live();
}

}  // namespace qf::transformers::throttle
