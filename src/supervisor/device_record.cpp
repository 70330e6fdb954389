/*
 * Reads the shared device record under its lock and merges it into the store on the blocking pool.
 * Both store functions end in one read-merge-write transaction: one lets the record's
 * configurations win, the other keeps the stored ones and changes only who the device is. Callers
 * work on copies, so the lock is not held while the store is read.
 */
#include "supervisor/device_record.hpp"

#include "config/config.hpp"
#include "runtime/blocking.hpp"
#include "storage/context_store.hpp"
#include "storage/get_db.hpp"

#include <utility>

namespace qf::supervisor {

using runtime::Task;
using types::RuntimeContext;

// base_config has no absent state, so equality with the defaults stands for absence; a set config
// counts even if its content equals the defaults.
bool carries_configuration(const RuntimeContext& record) {
  return record.config.has_value() || !(record.base_config == config::Config::defaults());
}

// The coroutine keeps only a reference to the pointer: the caller's must stay alive until the task
// ends.
Task<RuntimeContext> copy_of(const SharedContext& context) {
  auto guard = co_await context->read();
  co_return *guard;
}

Task<std::optional<std::string>> device_token_of(const SharedContext& context) {
  RuntimeContext copy = co_await copy_of(context);
  if (copy.device_token) co_return copy.device_token;
  auto work = [copy = std::move(copy)]() mutable { return storage::device_token(copy); };
  co_return co_await runtime::spawn_blocking(work);
}

namespace {

enum class Keep { record_configs, stored_configs };

Result<void> write_blocking(const storage::Store& store, const RuntimeContext& record, Keep keep,
                            const RuntimeContext* identity) {
  auto write = [&](storage::Txn& txn) -> Result<void> {
    const storage::Tree& tree = store.tree();
    QF_TRY(auto value, txn.get(tree, storage::kRuntimeContextKey));
    std::optional<RuntimeContext> stored;
    if (value) {
      auto r = RuntimeContext::from_json(*value);
      if (r.ok()) stored = std::move(r).value();  // an unreadable one is replaced
    }
    RuntimeContext out = record;
    // Here the stored record replaces the fallback entirely. An unreadable stored value leaves
    // `stored` empty and takes the branch below, as if nothing were stored.
    if (keep == Keep::stored_configs && stored) {
      out = *stored;
    } else if (keep == Keep::stored_configs) {
      // With nothing stored the fallback's configuration is the local file's:
      // stored here it would come back at the next start as the registry's,
      // and the local file's later edits would never run.
      out.base_config = config::Config::defaults();
      out.config.reset();
    }
    if (stored) types::merge_contexts(out, *stored);
    // Must follow the merge, which may have brought back stored configurations that the record no
    // longer has.
    if (keep == Keep::record_configs) {
      out.base_config = record.base_config;
      out.config = record.config;
    }
    // Applied last so that it wins over merged values. A missing token or identifier keeps the one
    // in `out`, but the status is overwritten regardless.
    if (identity) {
      if (identity->device_token) out.device_token = identity->device_token;
      if (identity->device_id) out.device_id = identity->device_id;
      out.device_status = identity->device_status;
    }
    out.can_persist = true;
    QF_TRY_VOID(txn.insert(tree, storage::kRuntimeContextKey, out.to_json()));
    // Without an identifier or token, the separate key keeps its earlier value; it is not removed.
    if (out.device_id) QF_TRY_VOID(txn.insert(tree, storage::kDeviceIdKey, *out.device_id));
    if (out.device_token) QF_TRY_VOID(txn.insert(tree, storage::kDeviceTokenKey, *out.device_token));
    return ok();
  };
  QF_TRY_VOID(store.transaction(write));
  return store.flush();
}

}  // namespace

Task<Result<void>> store_device_record(RuntimeContext record) {
  if (!record.can_persist)
    co_return Error("runtime context persistence is only allowed for current-device context");
  QF_CO_TRY(storage::Store store, co_await storage::get_db());
  auto work = [store = std::move(store), record = std::move(record)] {
    return write_blocking(store, record, Keep::record_configs, nullptr);
  };
  co_return co_await runtime::spawn_blocking(work);
}

Task<Result<void>> store_device_identity(RuntimeContext from, RuntimeContext fallback) {
  QF_CO_TRY(storage::Store store, co_await storage::get_db());
  fallback.can_persist = true;
  auto work = [store = std::move(store), from = std::move(from), fallback = std::move(fallback)] {
    return write_blocking(store, fallback, Keep::stored_configs, &from);
  };
  co_return co_await runtime::spawn_blocking(work);
}

}  // namespace qf::supervisor
