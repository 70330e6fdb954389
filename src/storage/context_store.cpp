/*
 * Loads, merges and saves the runtime context record, and answers for the identifier and token
 * kept beside it. The two coroutines obtain the store first and then run the blocking reads and
 * writes through spawn_blocking. Both paths read the stored value through decode, but a broken
 * value is an error for a load and is replaced by a persist. The synchronous lookups at the end
 * read the plain keys instead, and do so only for a context that may be persisted.
 */
#include "storage/context_store.hpp"

#include "config/serde/codec.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "storage/get_db.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace qf::storage {

using types::RuntimeContext;

namespace {

log::Logger& context_log() {
  static log::Logger& l = log::get("types::context");
  return l;
}

// The error of a value that is not UTF-8, or none.
std::optional<Error> utf8_error(std::string_view s) {
  // Reports the first bad sequence with its length and byte offset, which gives the caller a
  // precise message without quoting the value itself.
  const auto bad = utf8::first_invalid(s);
  if (!bad) return std::nullopt;
  return Error(fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad->length, bad->offset));
}

struct Stored {
  std::optional<RuntimeContext> record;
  std::optional<Error> unreadable;  // the value is there but is not a record
  std::string text;
};

// Reads a stored value as a record; a value that is not one is reported in
// `unreadable`.
Stored decode(std::optional<std::string> value) {
  // Three outcomes are possible: nothing stored leaves all members empty, a broken value sets
  // `text` and `unreadable`, and a good one sets `text` and `record`. `text` is kept so that
  // persist_blocking can describe what it replaces.
  Stored out;
  if (!value) return out;
  out.text = std::move(*value);
  // This check comes before the debug line and the JSON reader, so neither is given bytes that are
  // not UTF-8.
  if (auto bad = utf8_error(out.text)) {
    out.unreadable = std::move(*bad);
    return out;
  }
  context_log().debug("loading runtime context: {}", masked_context_text(out.text));
  auto record = RuntimeContext::from_json(out.text);
  if (!record.ok()) out.unreadable = std::move(record).error();
  else out.record = std::move(record).value();
  return out;
}

Result<std::optional<RuntimeContext>> load_blocking(const Store& store) {
  auto value = store.get(kRuntimeContextKey);
  if (!value.ok()) return std::move(value).error();
  Stored stored = decode(std::move(*value));
  if (stored.unreadable) return std::move(*stored.unreadable);
  return std::move(stored.record);
}

// Reading, merging and writing happen in one transaction, so that two
// persists at once cannot lose each other's values, and the record and its
// two plain keys never disagree.
Result<void> persist_blocking(const Store& store, const RuntimeContext& context) {
  auto write = [&](Txn& txn) -> Result<void> {
    const Tree& tree = store.tree();
    auto value = txn.get(tree, kRuntimeContextKey);
    if (!value.ok()) return std::move(value).error();
    Stored stored = decode(std::move(*value));
    // The merge changes its first argument, and the caller's context is const, so it works on a
    // copy.
    RuntimeContext copy = context;
    if (stored.unreadable) {
      // Refusing to write would keep a broken value forever: every later
      // persist would fail on it.
      context_log().warn("Replacing unreadable stored runtime context ({}): {}", stored.unreadable->message(),
                         utf8_error(stored.text) ? fmt::format("<{} bytes, not UTF-8>", stored.text.size())
                                                 : masked_context_text(stored.text));
    } else if (stored.record) {
      types::merge_contexts(copy, *stored.record);
    }
    QF_TRY_VOID(txn.insert(tree, kRuntimeContextKey, copy.to_json()));
    // The plain keys are written from the merged copy, so they match the record just inserted. A
    // value the copy lacks leaves its plain key as it was; nothing is erased here.
    if (copy.device_id) QF_TRY_VOID(txn.insert(tree, kDeviceIdKey, *copy.device_id));
    if (copy.device_token) QF_TRY_VOID(txn.insert(tree, kDeviceTokenKey, *copy.device_token));
    return ok();
  };
  QF_TRY_VOID(store.transaction(write));
  // Reached only when the transaction succeeded; a flush error is returned to the caller like any
  // other.
  return store.flush();
}

void mask(boost::json::value* v) {
  // An absent or null member stays as it is, so the log still shows that no value was there.
  if (v && !v->is_null()) *v = config::serde::kSecretMask;
}

}  // namespace

std::string masked_context_text(std::string_view stored) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(stored, ec);
  // Text that cannot be parsed is described by its size alone, since the secrets in it could not
  // be located and masked.
  if (ec) return fmt::format("<{} bytes, not JSON>", stored.size());
  if (v.is_object()) {
    auto& o = v.as_object();
    mask(o.if_contains("token"));
    mask(o.if_contains("baseConfig"));
    mask(o.if_contains("config"));
  } else if (v.is_array()) {
    auto& a = v.as_array();
    // In the array form the masked values are found by position. The bounds test lets shorter
    // arrays through: with four elements, 0 and 3 are masked and 4 is skipped.
    for (std::size_t i : {0, 3, 4})
      if (i < a.size()) mask(&a[i]);
  } else {
    return fmt::format("<{} bytes, not a record>", stored.size());
  }
  return boost::json::serialize(v);
}

runtime::Task<Result<std::optional<RuntimeContext>>> load_context() {
  auto store = co_await get_db();
  if (!store.ok()) co_return std::move(store).error();
  auto work = [store = std::move(store).value()] { return load_blocking(store); };
  co_return co_await runtime::spawn_blocking(work);
}

runtime::Task<Result<void>> persist_context(RuntimeContext context) {
  // Tested before the store is opened, so a refused context touches nothing on disk.
  if (!context.can_persist)
    co_return Error("runtime context persistence is only allowed for current-device context");
  auto store = co_await get_db();
  if (!store.ok()) co_return std::move(store).error();
  auto work = [store = std::move(store).value(), context = std::move(context)] {
    return persist_blocking(store, context);
  };
  co_return co_await runtime::spawn_blocking(work);
}

std::optional<std::string> read_context_key(std::string_view key) {
  auto store = open_db_blocking(kStoreName);
  if (!store.ok()) return std::nullopt;
  auto value = store->get(key);
  if (!value.ok() || !value->has_value()) return std::nullopt;
  // A value that is not UTF-8 is treated like a missing key, so callers get either valid text or
  // none.
  if (utf8_error(**value)) return std::nullopt;
  return std::move(**value);
}

std::optional<std::string> device_token(RuntimeContext& context) {
  if (context.device_token) return context.device_token;
  // The stored token belongs to the current device, so another device's context must not pick it
  // up.
  if (!context.can_persist) return std::nullopt;
  // When no token can be read the field stays empty, and the next call tries the store again.
  context.device_token = read_context_key(kDeviceTokenKey);
  return context.device_token;
}

std::string device_id(const RuntimeContext& context) {
  if (context.device_id) return *context.device_id;
  // The same rule as for the token. The context is const here, so a stored identifier is not
  // remembered and each such call reads the store.
  if (!context.can_persist) return {};
  return read_context_key(kDeviceIdKey).value_or(std::string());
}

}  // namespace qf::storage
