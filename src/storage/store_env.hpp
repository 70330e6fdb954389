#pragma once
// Inside the storage module only: the store's LMDB environment for work
// beside its trees (free_space.cpp), with the store's own error wording.

#include "runtime/error.hpp"

#include <lmdb.h>

#include <cstdint>
#include <functional>

namespace qf::storage::detail {

struct Env;

// Runs `fn` on the open environment while no transaction of this process
// can resize the map; refused inside a transaction body (the body's thread
// holds the writer lock already). `fn` opens and ends its own transactions.
Result<std::uint64_t> with_env(Env& env, const std::function<Result<std::uint64_t>(MDB_env*)>& fn);

// An LMDB return code as the store reports it everywhere.
Error lmdb_error(int rc);

}  // namespace qf::storage::detail
