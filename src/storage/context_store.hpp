#pragma once
// The current device's record in the store, so that its identifier, token
// and last configuration survive a restart. Three keys of the default tree:
// the record's JSON text and, plain, its identifier and its token.

#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "types/runtime_context.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qf::storage {

inline constexpr std::string_view kRuntimeContextKey = "runtime_context";
inline constexpr std::string_view kDeviceIdKey = "runtime_context_device_id";
inline constexpr std::string_view kDeviceTokenKey = "runtime_context_device_token";
inline constexpr std::string_view kConfigFileHashKey = "config_file_hash";

// The stored record; none when nothing is stored. Errors: the store's, or
// the UTF-8 check's or the JSON reader's for a value that is not a record.
runtime::Task<Result<std::optional<types::RuntimeContext>>> load_context();

// Merges the record (which must be the current device's) into the stored
// one and writes the result, its identifier and its token in one
// transaction, then flushes. A stored value that is not a readable record is
// logged and replaced.
runtime::Task<Result<void>> persist_context(types::RuntimeContext context);

// One of the plain keys, read through the process's store; none on any
// failure. Blocks the calling thread (a cache lookup once the store is open).
std::optional<std::string> read_context_key(std::string_view key);

// The record's token; for the current device's record without one, the
// stored token, which is then kept in the record.
std::optional<std::string> device_token(types::RuntimeContext& context);
// The record's identifier; for the current device's record without one, the
// stored identifier; else the empty text.
std::string device_id(const types::RuntimeContext& context);

// A stored record's text fit for a log line: the token and both
// configurations (which hold credentials) masked.
std::string masked_context_text(std::string_view stored);

}  // namespace qf::storage
