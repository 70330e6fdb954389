/*
 * Keeps recent registry answers by device address, bounded by entry count and bytes, under one
 * mutex. The list owns the entries, while the index holds views and iterators into it, so both
 * change together. Lookups and inserts drop expired entries first; an insert then evicts from the
 * front until the new entry fits.
 */
#include "supervisor/http_server/cache.hpp"

#include <utility>

namespace qf::forwarder {

ResponseCache::ResponseCache(std::size_t max_entries, std::size_t max_bytes, std::size_t max_body_bytes,
                             runtime::Clock::duration ttl, runtime::TimeSourcePtr clock)
    : max_entries_(max_entries),
      max_bytes_(max_bytes),
      max_body_(max_body_bytes),
      ttl_(ttl),
      clock_(clock ? std::move(clock) : runtime::real_time()) {}

void ResponseCache::erase_locked(List::iterator it) {
  // The index key is a view into the entry's own string, so the weight and key are used before the
  // list node goes.
  bytes_ -= weight(*it);
  index_.erase(std::string_view(it->ip));
  order_.erase(it);
}

void ResponseCache::expire_locked(runtime::Clock::time_point now) {
  while (!order_.empty() && order_.front().expires <= now) erase_locked(order_.begin());
}

std::optional<UpstreamResponse> ResponseCache::get(std::string_view ip) {
  std::lock_guard lock(mu_);
  expire_locked(clock_->now());
  auto it = index_.find(ip);
  if (it == index_.end()) return std::nullopt;
  return it->second->answer;
}

void ResponseCache::put(const std::string& ip, UpstreamResponse answer) {
  std::lock_guard lock(mu_);
  const auto now = clock_->now();
  expire_locked(now);
  if (auto it = index_.find(ip); it != index_.end()) erase_locked(it->second);
  if (answer.body.size() > max_body_) return;
  Entry e{ip, std::move(answer), runtime::saturating_add(now, ttl_)};
  const std::size_t w = weight(e);
  // Checked before evicting, so an entry that cannot fit does not empty the cache for nothing.
  if (w > max_bytes_ || max_entries_ == 0) return;
  while (!order_.empty() && (order_.size() >= max_entries_ || bytes_ + w > max_bytes_)) erase_locked(order_.begin());
  order_.push_back(std::move(e));
  // The key must view the string in the list node, since `e` is moved from.
  auto last = std::prev(order_.end());
  index_.emplace(std::string_view(last->ip), last);
  bytes_ += w;
}

void ResponseCache::remove(std::string_view ip) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(ip); it != index_.end()) erase_locked(it->second);
}

std::size_t ResponseCache::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

std::size_t ResponseCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace qf::forwarder
