#pragma once
// The throttle transformer's buckets: one GCRA limiter state per bucket key,
// shared by all its input tasks and kept across stop and start. The lock is
// held for one batch of look-ups and checks, never while programs run or
// events are sent.

#include "runtime/clock.hpp"
#include "transformers/common/bounded_cache.hpp"
#include "transformers/common/gcra.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qf::transformers::throttle {

using runtime::Clock;

class BucketTable {
 public:
  // Buckets kept at most; past it, refilled buckets go first (a new one
  // starts full, so nothing changes), then the least recently used.
  // `limiter` absent: nothing is limited.
  BucketTable(std::size_t max_buckets, std::optional<Gcra> limiter);

  // Forgets every bucket and takes the new limits: every key starts again
  // with a full allowance.
  void reset(std::optional<Gcra> limiter);

  // Whether one event of `key` may pass at `now`; using one event of its
  // allowance when it may.
  bool admit(const std::string& key, Clock::time_point now);
  // The same for keys[i] in order, into pass[i]; one lock hold for the lot.
  // Returns how many buckets still refilling were dropped for room.
  std::uint64_t admit(std::span<const std::string* const> keys, Clock::time_point now, std::vector<bool>& pass);

  // One slice of the sweep: removes up to `slice` buckets that have refilled
  // by `now` (forgetting them changes nothing), from the least recently
  // renewed on, stopping at the first one still refilling. Buckets are
  // renewed when they let an event through, and one dies at most
  // burst x interval after that, so the sweep is late by at most that much.
  // Returns how many went; fewer than `slice` means none is due.
  std::size_t expire(Clock::time_point now, std::size_t slice);

  std::size_t size() const;
  std::uint64_t evicted_live() const;

 private:
  bool admit_locked(const std::string& key, Clock::time_point now);

  mutable std::mutex mu_;
  std::optional<Gcra> limiter_;
  BoundedCache<std::uint64_t, Gcra::Bucket, PrehashedKey> buckets_;
};

}  // namespace qf::transformers::throttle
