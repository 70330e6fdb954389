#pragma once
// The agent's embedded key-value store: one LMDB environment in a directory,
// with named trees and transactions over several of them.
//
// One process per store: opening takes an exclusive flock on the store
// directory, so a second process (or a second open in the same process)
// fails with a lock conflict instead of sharing the environment.
//
// The directory is created owner-only (0700) and its files 0600: the store
// holds the device token and configurations with credentials.
//
// Handles (Store, Tree) are cheap copies of one open environment and may be
// used from any thread; the environment closes with the last copy. Every call
// blocks its thread for the disk: call from the blocking pool, not from a
// runtime worker, except where a blocking call is the documented contract.
//
// Commits are durable (LMDB syncs on commit); `flush` forces a sync anyway.
// The memory map starts at `StoreOptions::map_size` and doubles whenever a
// write finds it full (up to `StoreOptions::max_map_size`); the map is
// address space, not memory, and the file grows only with its data.

#include "runtime/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::storage {

namespace detail {
struct Env;
}

struct StoreOptions {
  std::size_t map_size = std::size_t{1} << 30;      // 1 GiB to start with
  std::size_t max_map_size = std::size_t{1} << 40;  // growth stops here (MDB_MAP_FULL)
};

using Entry = std::pair<std::string, std::string>;

class Txn;
class ReadTxn;

// One named tree. Keys are 1 to 511 bytes (LMDB's limit); values any bytes.
class Tree {
 public:
  const std::string& name() const { return name_; }

  Result<std::optional<std::string>> get(std::string_view key) const;
  Result<void> insert(std::string_view key, std::string_view value) const;
  // True when the key was there.
  Result<bool> remove(std::string_view key) const;
  // Sets the key to `desired` (none: removes it) only while it holds
  // `expected` (none: absent). True when it did.
  Result<bool> compare_and_swap(std::string_view key, std::optional<std::string_view> expected,
                                std::optional<std::string_view> desired) const;
  // Entries whose key starts with `prefix`, in key order, at most `limit`.
  Result<std::vector<Entry>> scan_prefix(std::string_view prefix, std::size_t limit = SIZE_MAX) const;
  Result<std::size_t> count() const;

  // Calls `fn` with the entries from the first key at or after `from` (at
  // least `prefix`) whose key starts with `prefix`, in key order, at most
  // `limit` of them, until it returns false. The views point into the map
  // and are valid only during the call: nothing is copied. The number of
  // entries visited.
  Result<std::size_t> visit(std::string_view prefix, std::string_view from, std::size_t limit,
                            const std::function<bool(std::string_view key, std::string_view value)>& fn) const;

 private:
  friend class Store;
  friend class Txn;
  friend class ReadTxn;
  Tree(std::shared_ptr<detail::Env> env, unsigned dbi, std::string name)
      : env_(std::move(env)), dbi_(dbi), name_(std::move(name)) {}

  std::shared_ptr<detail::Env> env_;
  unsigned dbi_ = 0;
  std::string name_;
};

// The operations of one write transaction; valid only inside the body given
// to Store::transaction. Trees must belong to the same store.
class Txn {
 public:
  Result<std::optional<std::string>> get(const Tree& tree, std::string_view key);
  Result<void> insert(const Tree& tree, std::string_view key, std::string_view value);
  Result<bool> remove(const Tree& tree, std::string_view key);
  Result<std::vector<Entry>> scan_prefix(const Tree& tree, std::string_view prefix, std::size_t limit = SIZE_MAX);
  // Inserts a key larger than every key of the tree, filling its pages
  // (an ordinary insert splits them in half); any other key is inserted as
  // by insert.
  Result<void> append(const Tree& tree, std::string_view key, std::string_view value);

 private:
  friend struct TxnAccess;
  Txn(detail::Env* env, void* txn) : env_(env), txn_(txn) {}
  Result<void> check(const Tree& tree) const;
  Error failed(int rc);

  detail::Env* env_;
  void* txn_;
  bool map_full_ = false;  // an operation found the map full: grow and run again
};

// One read-only snapshot over several trees; valid only inside the body
// given to Store::read. Views point into the map and stay valid until the
// body returns.
class ReadTxn {
 public:
  Result<std::optional<std::string_view>> view(const Tree& tree, std::string_view key);

 private:
  friend struct TxnAccess;
  ReadTxn(detail::Env* env, void* txn) : env_(env), txn_(txn) {}

  detail::Env* env_;
  void* txn_;
};

class Store {
 public:
  // Opens the store in `dir`, creating the directory (not its parents).
  // Fails with a message holding "lock" when another holder has it.
  static Result<Store> open(const std::filesystem::path& dir, StoreOptions options = {});

  const std::filesystem::path& path() const;
  // True when both handles refer to one open environment.
  bool same_database(const Store& other) const { return env_ == other.env_; }

  // The default tree.
  const Tree& tree() const { return default_; }
  // A named tree, created when absent. Names starting with '@' are reserved.
  Result<Tree> open_tree(std::string_view name) const;

  // The default tree's operations.
  Result<std::optional<std::string>> get(std::string_view key) const { return tree().get(key); }
  Result<void> insert(std::string_view key, std::string_view value) const { return tree().insert(key, value); }
  Result<bool> remove(std::string_view key) const { return tree().remove(key); }

  // Runs `body` in one write transaction: all its changes commit when it
  // returns success, none when it fails or throws. The body may run again
  // (after the map has grown), so it must do nothing but store operations on
  // its Txn; calling other store operations inside it is refused.
  Result<void> transaction(const std::function<Result<void>(Txn&)>& body) const;

  // Runs `body` on one read-only snapshot of the store.
  Result<void> read(const std::function<Result<void>(ReadTxn&)>& body) const;

  // Waits until everything committed is on disk.
  Result<void> flush() const;

  // The current size of the memory map, in bytes.
  std::size_t map_size() const;

  // Gives the disk space of free pages back to the file system while the
  // store stays open (LMDB never shrinks its file; it only reuses pages).
  // Punches holes in the data file where pages are free to every reader
  // and to the next writer; the file keeps its size and the store reads
  // and writes as before. Works in rounds of about 100 ms, during which
  // writers wait, with writers let in between. Pages freed by the latest
  // commit, or by commits newer than a live snapshot, stay until a later
  // call. The bytes given back (0 where the file system cannot punch
  // holes). Blocks: call from the blocking pool, not inside the body of a
  // transaction or of a read.
  Result<std::uint64_t> give_back_free_space() const;

  // Bytes still free for the store on its directory's file system (what an
  // unprivileged writer may use).
  Result<std::uint64_t> free_disk_bytes() const;

 private:
  Store(std::shared_ptr<detail::Env> env, Tree default_tree)
      : env_(std::move(env)), default_(std::move(default_tree)) {}
  std::shared_ptr<detail::Env> env_;
  Tree default_;
};

}  // namespace qf::storage
