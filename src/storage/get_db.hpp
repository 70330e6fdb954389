#pragma once
// The process's store: opened once per name and shared through a
// process-wide cache, in "{name}.db" under the working directory of the
// first open (so quorlen-fwd.db for the agent's store).

#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "storage/store.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qf::storage {

inline constexpr std::string_view kStoreName = "quorlen-fwd";
inline constexpr std::chrono::seconds kOpenLimit{10};
inline constexpr int kOpenAttempts = 5;

// Opens (or reuses) the store `quorlen-fwd` on the runtime's blocking pool,
// waiting at most 10 seconds: "Database access timeout for: {}" (timed out)
// when that passes first (the open still finishes and caches its handle),
// "Database access error: {}" (internal) when the blocking work fails
// without a result.
runtime::Task<Result<Store>> get_db();

// Opens or reuses the store of `name`, blocking the calling thread. A lock
// conflict is retried up to five attempts with waits of 100, 200, 400 and
// 800 ms; any other failure is returned at once.
Result<Store> open_db_blocking(std::string_view name);

// Whether an open error is a lock conflict: the store gives that kind to a
// lock on its directory or files that someone else holds (the failures whose
// text tells of a lock, "WouldBlock" or "Resource temporarily unavailable").
bool is_lock_conflict(const Error& error);

// The wait before the attempt after `attempt` (1-based).
std::chrono::milliseconds retry_delay(int attempt);

namespace detail {

// What opening does, replaceable in tests.
struct OpenHooks {
  std::function<Result<Store>(const std::filesystem::path&)> open;  // default: Store::open
  std::function<void(std::chrono::milliseconds)> sleep;             // default: a thread sleep
};

Result<Store> open_db_blocking(std::string_view name, const OpenHooks& hooks);
runtime::Task<Result<Store>> get_db(std::string name, runtime::Clock::duration limit);
// The cached handle of `name`, without opening anything.
std::optional<Store> cached(std::string_view name);

}  // namespace detail

}  // namespace qf::storage
