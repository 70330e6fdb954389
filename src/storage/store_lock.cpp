/*
 * Takes and gives up a lease kept as one 24-byte record. Both operations work optimistically: they
 * read the record, decide from its owner and expiry, then swap against exactly the bytes they
 * read. A change by another handle in between makes the swap fail, and the decision is made afresh
 * from the new record.
 */
#include "storage/store_lock.hpp"

#include <cstring>
#include <optional>

namespace qf::storage {

namespace {

// Starts at the highest byte, so bytes 01 02 followed by six zeros give 0x0201, or 513. The
// unsigned cast keeps bytes from 0x80 up from being sign-extended over the others.
uint64_t read_le64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The length test comes first, so memcmp cannot read past the end of a short value.
bool owned_by(std::string_view value, const types::Uuid& owner) {
  return value.size() == kLockValueLength && std::memcmp(value.data(), owner.bytes().data(), 16) == 0;
}

// Concurrent changes make a compare-and-swap lose; the state is then read
// again. Past this many lost rounds the lock counts as busy.
constexpr int kMaxRounds = 8;

}  // namespace

std::string encode_lock_value(const types::Uuid& owner, uint64_t expiry_ms) {
  std::string v(kLockValueLength, '\0');
  std::memcpy(v.data(), owner.bytes().data(), 16);
  for (int i = 0; i < 8; ++i) v[16 + i] = static_cast<char>((expiry_ms >> (8 * i)) & 0xFF);
  return v;
}

Result<StoreLock> StoreLock::create(Store store, std::string key, std::chrono::milliseconds lease,
                                    runtime::TimeSourcePtr clock) {
  auto tree = store.open_tree(kLocksTree);
  if (!tree.ok()) return std::move(tree).error();
  return StoreLock(std::move(key), lease, std::move(tree).value(), clock ? std::move(clock) : runtime::real_time());
}

Result<uint64_t> StoreLock::now_ms() const {
  const auto since = clock_->system_now().time_since_epoch();
  // A negative time cast to unsigned would become a huge number and give a lease that practically
  // never expires.
  if (since.count() < 0)
    return Error(ErrorKind::internal, fmt::format("System time error: clock is {} ms before the Unix epoch",
                             -std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Result<StoreLock::Outcome> StoreLock::try_acquire() const {
  for (int round = 0; round < kMaxRounds; ++round) {
    auto now = now_ms();
    if (!now.ok()) return std::move(now).error();
    // A zero or negative lease counts as 0: the record then expires at the moment it is written.
    const uint64_t lease_ms = lease_.count() > 0 ? static_cast<uint64_t>(lease_.count()) : 0;
    const std::string mine = encode_lock_value(owner_id_, *now + lease_ms);

    auto current = tree_.get(key_);
    if (!current.ok()) return std::move(current).error();
    Outcome outcome = Outcome::acquired;
    if (current->has_value()) {
      const std::string& value = **current;
      if (value.size() != kLockValueLength)
        return Error(ErrorKind::invalid_input, fmt::format("Invalid lock value length: {}", value.size()));
      const uint64_t expiry = read_le64(value.data() + 16);
      // An owner's own live lease is reported without a write, so calling again does not extend
      // it.
      if (expiry > *now) return owned_by(value, owner_id_) ? Outcome::held_already : Outcome::busy;
      outcome = Outcome::taken_over;
    }
    std::optional<std::string_view> expected;
    // Left empty for a missing key, so the swap then creates the record only if it is still
    // absent.
    if (current->has_value()) expected = std::string_view(**current);
    auto swapped = tree_.compare_and_swap(key_, expected, std::string_view(mine));
    if (!swapped.ok()) return std::move(swapped).error();
    if (*swapped) return outcome;
  }
  return Outcome::busy;
}

Result<void> StoreLock::release() const {
  for (int round = 0; round < kMaxRounds; ++round) {
    auto current = tree_.get(key_);
    if (!current.ok()) return std::move(current).error();
    if (!current->has_value() || !owned_by(**current, owner_id_)) return ok();
    // A plain remove could delete the lease of an owner that took over since the read.
    auto swapped = tree_.compare_and_swap(key_, std::string_view(**current), std::nullopt);
    if (!swapped.ok()) return std::move(swapped).error();
    if (*swapped) return ok();
  }
  return ok();
}

}  // namespace qf::storage
