/*
 * Finds a store handle by name in a process-wide cache, or opens the store's directory and caches
 * the handle for later callers. The blocking path does the lookup, the open and the retries on
 * lock conflicts in the calling thread. The coroutine path posts that same work to the runtime's
 * blocking pool and awaits the result through a oneshot channel under a time limit. Both therefore
 * share one cache, and only a successful open adds to it.
 */
#include "storage/get_db.hpp"

#include "runtime/log.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

namespace qf::storage {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("storage::get_db");
  return l;
}

// Handles by store name (the name given, not the directory), kept for the
// life of the process and never destroyed, so that no user outlives it.
struct Cache {
  // Lookups take it shared and the insert takes it alone; it is not held during an open or a retry
  // wait, so a slow open does not hold up lookups of other names.
  std::shared_mutex mutex;
  std::map<std::string, Store, std::less<>> stores;
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

bool is_lock_conflict(const Error& error) { return error.kind() == ErrorKind::conflict; }

std::chrono::milliseconds retry_delay(int attempt) {
  // Attempt 1 gives shift 0 and 100 ms, attempt 4 gives 800 ms, and attempt 7 would give 6400 ms
  // but is capped at 5000. The clamp keeps the shift valid for zero, negative or very large
  // attempts.
  const int shift = std::clamp(attempt - 1, 0, 16);
  return std::chrono::milliseconds(std::min<long long>(100LL << shift, 5000));
}

Result<Store> open_db_blocking(std::string_view name) { return detail::open_db_blocking(name, {}); }

runtime::Task<Result<Store>> get_db() { return detail::get_db(std::string(kStoreName), kOpenLimit); }

namespace detail {

std::optional<Store> cached(std::string_view name) {
  std::shared_lock lock(cache().mutex);
  if (auto it = cache().stores.find(name); it != cache().stores.end()) return it->second;
  return std::nullopt;
}

Result<Store> open_db_blocking(std::string_view name, const OpenHooks& hooks) {
  auto& log = logger();
  if (auto hit = cached(name)) {
    log.debug("Reusing existing database connection for: {}", name);
    return std::move(*hit);
  }
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Error(kind_of(ec), ec.message());
  const std::filesystem::path dir = cwd / fmt::format("{}.db", name);

  for (int attempt = 1;; ++attempt) {
    Result<Store> r = hooks.open ? hooks.open(dir) : Store::open(dir);
    if (r.ok()) {
      log.debug("Successfully opened database connection for: {} (attempt {})", name, attempt);
      std::unique_lock lock(cache().mutex);
      cache().stores.insert_or_assign(std::string(name), *r);
      return r;
    }
    const std::string text = r.error().full();
    if (!is_lock_conflict(r.error())) {
      log.error("Database error for {}: {}", name, text);
      return r;
    }
    log.warn("Database lock conflict for {} (attempt {}/{}): {}", name, attempt, kOpenAttempts, text);
    // Checked before the wait, so the fifth conflict returns at once; the waits add up to at most
    // 1500 ms.
    if (attempt >= kOpenAttempts) {
      log.error("Failed to acquire database lock for {} after {} attempts", name, kOpenAttempts);
      return r;
    }
    const auto delay = retry_delay(attempt);
    log.debug("Waiting {}ms before retry for database: {}", delay.count(), name);
    if (hooks.sleep) hooks.sleep(delay);
    else std::this_thread::sleep_for(delay);
  }
}

runtime::Task<Result<Store>> get_db(std::string name, runtime::Clock::duration limit) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) co_return Error(ErrorKind::internal, "Database access error: no runtime is running");

  // The open runs detached on the pool, so that the limit really bounds the
  // wait: a blocking call cannot be cancelled, and when it ends late it still
  // puts its handle into the cache.
  auto [tx, rx] = runtime::oneshot<Result<Store>>();
  // The job owns its copy of the name, since it may still be running after the coroutine has timed
  // out and gone.
  auto job = [name, tx = std::move(tx)]() mutable {
    try {
      tx.send(open_db_blocking(name, {}));
    } catch (const std::exception& e) {
      tx.send(Error::format(ErrorKind::internal, "Database access error: {}", e.what()));
    }
  };
  boost::asio::post(rt->blocking_pool(), std::move(job));

  auto wait = rx.recv();
  // The outer optional is empty when the limit passed, the inner one when the sender went away
  // without sending.
  std::optional<std::optional<Result<Store>>> got = co_await runtime::timeout(limit, std::move(wait));
  if (!got) co_return Error::format(ErrorKind::timed_out, "Database access timeout for: {}", name);
  if (!*got) co_return Error(ErrorKind::internal, "Database access error: the blocking task ended without a result");
  co_return std::move(**got);
}

}  // namespace detail

}  // namespace qf::storage
