#include "transformers/throttle/bucket_table.hpp"

namespace qf::transformers::throttle {

BucketTable::BucketTable(std::size_t max_buckets, std::optional<Gcra> limiter)
    : limiter_(limiter), buckets_(max_buckets) {}

void BucketTable::reset(std::optional<Gcra> limiter) {
  std::lock_guard lock(mu_);
  limiter_ = limiter;
  buckets_.clear();
}

bool BucketTable::admit_locked(const std::string& key, Clock::time_point now) {
  if (!limiter_) return true;
  const Gcra& g = *limiter_;
  auto full = [&g, now](const Gcra::Bucket& b) { return g.is_full(b, now); };
  auto slot = buckets_.find_or_insert(key, [] { return Gcra::Bucket{}; }, full);
  return g.try_take(*slot.value, now);
}

bool BucketTable::admit(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  return admit_locked(key, now);
}

std::uint64_t BucketTable::admit(std::span<const std::string* const> keys, Clock::time_point now,
                                 std::vector<bool>& pass) {
  pass.assign(keys.size(), false);
  std::lock_guard lock(mu_);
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
