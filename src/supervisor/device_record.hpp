#pragma once
// The device record shared by the supervisor, its poller and every caller,
// and how the supervisor keeps it in the store.

#include "runtime/error.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/task.hpp"
#include "types/runtime_context.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qf::supervisor {

// One record behind an asynchronous lock: held only to copy, read or replace
// it, never across a registry call or store access.
using ContextLock = runtime::RwLock<types::RuntimeContext>;
using SharedContext = std::shared_ptr<ContextLock>;

// The device token of the current record, for readers that must never
// wait (a shipper building a call's metadata): whoever applies a record
// sets it, readers copy it.
class DeviceTokenCell {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  // A record without a token leaves the one known (the registry may leave
  // it out of a record that changes something else).
  void set_from(const types::RuntimeContext& record) {
    if (!record.device_token) return;
    std::lock_guard lock(mu_);
    token_ = record.device_token;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> token_;
};

// Whether a record carries a configuration at all: a registry record whose
// configurations are both missing (read as the defaults) has none to offer.
bool carries_configuration(const types::RuntimeContext& record);

// A copy of the shared record.
runtime::Task<types::RuntimeContext> copy_of(const SharedContext& context);

// The shared record's device token, else the stored one (read on the
// blocking pool); none when neither exists.
runtime::Task<std::optional<std::string>> device_token_of(const SharedContext& context);

// Writes this device's record (it must carry the current-device mark):
// identifier, token and the other fields it lacks come from the stored
// record, but its configurations replace the stored ones whole, so that a
// source or sink removed from the configuration is removed from the store
// too. One transaction on the blocking pool, then a flush.
runtime::Task<Result<void>> store_device_record(types::RuntimeContext record);

// The token, identifier and status of `from` written into the stored record
// (or into `fallback` when nothing is stored), the stored configurations
// untouched; with nothing stored, none is written (the fallback's
// configuration never becomes a persisted one).
runtime::Task<Result<void>> store_device_identity(types::RuntimeContext from, types::RuntimeContext fallback);

}  // namespace qf::supervisor
