#pragma once
// The device tokens the registry issued to downstream devices joined through
// this agent, one record per device address under "device_token:{address}"
// in the default tree (the address exactly as the device sent it).
//
// Beside the records a table of the tokens themselves is kept in memory, so
// that a server can ask "has this agent issued that token, and for which
// address?" on every call without touching the disk. The table is filled
// from the store when the index is opened and follows every write made
// through it. The address of a record is the one the device joined with,
// which the forwarder has checked against the connection's peer.

#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "storage/store.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qf::storage {

inline constexpr std::string_view kDeviceTokenPrefix = "device_token:";

struct StoredDeviceToken {
  std::string ip_address;
  std::string token;  // a credential: never in a log line
  std::optional<std::string> name;
  std::string updated_at;  // RFC 3339, UTC

  // {"ip_address","token","name","updated_at"} in this order.
  std::string to_json() const;
  // "ip_address", "token" and "updated_at" (an RFC 3339 date-time) are
  // required; "name" may be null or missing; other members are ignored.
  static Result<StoredDeviceToken> from_json(std::string_view text);

  bool operator==(const StoredDeviceToken&) const = default;
};

// "device_token:" + address.
std::string device_token_key(std::string_view address);

// Whether `text` is an RFC 3339 date-time ("2024-05-01T10:00:00Z",
// "2024-05-01T10:00:00.123+02:00").
bool is_rfc3339(std::string_view text);

// The records of one store and the in-memory token set. Every call but
// is_issued blocks for the disk: call it from the blocking pool.
class DeviceTokenIndex {
 public:
  // Reads every record of the store into the token set. Records that cannot
  // be read are left out of the set (and stay in the store, where a load
  // reports them).
  static Result<std::shared_ptr<DeviceTokenIndex>> open(Store store);

  // Writes the record of `address` with updated_at now, replacing any
  // earlier one, and flushes.
  Result<void> store(std::string_view address, std::optional<std::string> name, std::string token);
  // The record of `address`; none when absent; an error when the store fails
  // or the stored text is not a record.
  Result<std::optional<StoredDeviceToken>> load(std::string_view address) const;

  // Whether a stored record holds this token. Never blocks on the disk.
  bool is_issued(std::string_view token) const;
  // The addresses whose records hold this token (as the records name
  // them); empty when none does. Never blocks on the disk.
  std::vector<std::string> issued_addresses(std::string_view token) const;
  std::size_t issued_count() const;

  const Store& backing_store() const { return store_; }

 private:
  explicit DeviceTokenIndex(Store store) : store_(std::move(store)) {}
  void forget_locked(const std::string& address);

  Store store_;
  mutable std::shared_mutex mu_;
  // address -> token it holds; token -> the addresses that hold it
  std::unordered_map<std::string, std::string> by_address_;
  std::unordered_map<std::string, std::vector<std::string>> tokens_;
};

// The index over the process's store (get_db), opened once and shared;
// the blocking work runs on the blocking pool.
runtime::Task<Result<std::shared_ptr<DeviceTokenIndex>>> device_tokens();

}  // namespace qf::storage
