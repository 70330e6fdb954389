#pragma once
// A named lease lock across processes, kept in the store's tree "locks".
//
// The value of a held lock is 24 bytes: the holder's 16-byte owner id, then
// the expiry as unsigned 64-bit milliseconds since the Unix epoch,
// little-endian. A lock whose expiry has passed may be taken over by anyone.
// Both operations block for the store: run them on the blocking pool.

#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "storage/store.hpp"
#include "types/uuid.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qf::storage {

inline constexpr std::string_view kLocksTree = "locks";
inline constexpr std::size_t kLockValueLength = 24;

class StoreLock {
 public:
  enum class Outcome {
    acquired,      // the key was free
    held_already,  // this owner holds it and it has not expired
    taken_over,    // its holder's lease had expired
    busy,          // another owner holds a live lease
  };

  // Opens the tree "locks" (its failure is the result) and makes a handle
  // with a new random owner id. The store handle is consumed. Leases are
  // dated by `clock`'s wall time, since other processes read them.
  static Result<StoreLock> create(Store store, std::string key, std::chrono::milliseconds lease,
                                  runtime::TimeSourcePtr clock = runtime::real_time());

  // Takes the lock for one lease from now, atomically against every other
  // handle of the store. A lease is live while its expiry is after now, to
  // the millisecond: one that expires at this very millisecond is taken over. "Invalid lock value length: {}" when the stored value
  // is not 24 bytes; "System time error: {}" when the clock is before 1970.
  Result<Outcome> try_acquire() const;
  // Removes the entry while it is still this owner's; otherwise leaves it.
  Result<void> release() const;

  const std::string& key() const { return key_; }
  std::chrono::milliseconds lease() const { return lease_; }
  const types::Uuid& owner_id() const { return owner_id_; }
  const Tree& tree() const { return tree_; }

 private:
  StoreLock(std::string key, std::chrono::milliseconds lease, Tree tree, runtime::TimeSourcePtr clock)
      : key_(std::move(key)),
        lease_(lease),
        tree_(std::move(tree)),
        owner_id_(types::Uuid::random_v4()),
        clock_(std::move(clock)) {}

  Result<uint64_t> now_ms() const;

  std::string key_;
  std::chrono::milliseconds lease_;
  Tree tree_;  // keeps the store open
  types::Uuid owner_id_;
  runtime::TimeSourcePtr clock_;
};

// The stored form of a lease.
std::string encode_lock_value(const types::Uuid& owner, uint64_t expiry_ms);

}  // namespace qf::storage
