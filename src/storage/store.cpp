#include "storage/store.hpp"
#include "storage/store_env.hpp"

#include "runtime/log.hpp"
#include "runtime/os_error.hpp"
#include "runtime/unique_fd.hpp"

#include <lmdb.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>

namespace qf::storage {

namespace {

// The default tree is a named database too, so that no key of it can clash
// with the name of another tree (LMDB keeps those names in its main database).
constexpr const char* kDefaultTreeName = "@default";
constexpr unsigned kMaxTrees = 128;

log::Logger& logger() {
  static log::Logger& l = log::get("storage::get_db");
  return l;
}

// What a store failure means for its caller. A lock held elsewhere is a
// conflict (the open is retried); a file that is not a store, or a damaged
// one, is invalid input.
ErrorKind store_error_kind(int rc) {
  switch (rc) {
    case MDB_NOTFOUND: return ErrorKind::not_found;
    case MDB_KEYEXIST:
    case MDB_BAD_RSLOT:  // the reader lock table
      return ErrorKind::conflict;
    case MDB_INVALID:
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_VERSION_MISMATCH:
    case MDB_INCOMPATIBLE:
    case MDB_BAD_VALSIZE:
      return ErrorKind::invalid_input;
    case MDB_READERS_FULL: return ErrorKind::unavailable;
    default: break;
  }
  if (rc > 0) {
    // A lock on the files that someone else holds.
    if (rc == EAGAIN || rc == EWOULDBLOCK || rc == EDEADLK || rc == ENOLCK || rc == EBUSY)
      return ErrorKind::conflict;
    return kind_of(std::error_code(rc, std::generic_category()));
  }
  return ErrorKind::internal;
}

Error store_error(int rc) { return Error(store_error_kind(rc), mdb_strerror(rc)); }

// A failed system call on the store's directory, of the kind its errno reads as.
Error dir_error(std::string_view what, int err) { return os_error(what, err); }

// Store operations are refused inside a transaction body: LMDB allows one
// write transaction per thread, and a nested one would wait for itself.
thread_local bool t_in_transaction = false;

Error nested_error() { return Error(ErrorKind::internal, "store operation inside a transaction body; use its Txn"); }

MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view view(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// Owner-only, also for a store created by an older build.
void tighten(const std::filesystem::path& p, mode_t mode) {
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) ::chmod(p.c_str(), mode);
}

// The data file's own record of its size, read before LMDB maps it: a file
// cut short (a full disk, a copy that stopped) would otherwise be mapped
// past its end, and the first read there kills the process with SIGBUS.
//
// Layout of LMDB's two meta pages (pages 0 and 1, native byte order, 64-bit
// build): a 16-byte page header whose flags (offset 10) carry the meta bit,
// then the meta record: magic (16), format version (20), the page size in
// the free tree's pad field (40), the last page in use (136) and the
// transaction id (144). The newer valid page is the current one.
struct DataHeader {
  std::uint32_t page_size = 0;
  std::uint64_t last_page = 0;
  std::uint64_t txnid = 0;
};

constexpr std::size_t kMetaReadSize = 152;
constexpr std::uint16_t kMetaPageFlag = 0x08;
constexpr std::uint32_t kDataMagic = 0xBEEFC0DE;
constexpr std::uint32_t kDataVersion = 1;

template <typename T>
T field_at(const unsigned char* page, std::size_t offset) {
  T v{};
  std::memcpy(&v, page + offset, sizeof v);
  return v;
}

std::optional<DataHeader> meta_page(int fd, off_t at) {
  unsigned char page[kMetaReadSize];
  if (::pread(fd, page, sizeof page, at) != static_cast<ssize_t>(sizeof page)) return std::nullopt;
  if ((field_at<std::uint16_t>(page, 10) & kMetaPageFlag) == 0) return std::nullopt;
  if (field_at<std::uint32_t>(page, 16) != kDataMagic || field_at<std::uint32_t>(page, 20) != kDataVersion)
    return std::nullopt;
  DataHeader h{field_at<std::uint32_t>(page, 40), field_at<std::uint64_t>(page, 136), field_at<std::uint64_t>(page, 144)};
  // LMDB's page sizes are powers of two from 4 KiB (its minimum) to 64 KiB.
  if (h.page_size < 512 || h.page_size > 65536 || (h.page_size & (h.page_size - 1)) != 0) return std::nullopt;
  return h;
}

// Data files this process found missing, so LMDB created them: one of them
// may still be empty when an open is tried again.
std::mutex g_created_mutex;
std::set<std::string> g_created_here;

bool created_here(const std::filesystem::path& file) {
  std::lock_guard lock(g_created_mutex);
  return g_created_here.contains(file.string());
}

std::string move_away_advice(const std::filesystem::path& file) {
  return fmt::format("move it away (or the whole directory {}) to start with an empty store",
                     file.parent_path().string());
}

// Refuses a data file shorter than its newest valid meta page records, and
// an empty one this process did not create: LMDB would write a new store
// into it and the events it held would be gone without a word. A file
// without a readable header is left to LMDB, which refuses it without
// mapping it (see named_open_error).
Result<void> check_data_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {  // a new store
      std::lock_guard lock(g_created_mutex);
      g_created_here.insert(file.string());
      return ok();
    }
    return os_error(fmt::format("could not read the store file {}", file.string()), errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return os_error(fmt::format("could not read the store file {}", file.string()), errno);
  if (st.st_size == 0) {
    if (created_here(file)) return ok();  // LMDB writes the new store into it
    return Error(ErrorKind::invalid_input,
                 fmt::format("the store file {} is damaged: it is empty (0 bytes), so what it held is lost; {}",
                             file.string(), move_away_advice(file)));
  }
  auto first = meta_page(fd.get(), 0);
  if (!first) return ok();
  auto second = meta_page(fd.get(), static_cast<off_t>(first->page_size));
  const DataHeader& current = second && second->txnid > first->txnid ? *second : *first;
  // A page number past 2^48 cannot be a real file's: saturate, and refuse.
  const std::uint64_t pages = std::min(current.last_page, std::uint64_t{1} << 48) + 1;
  const std::uint64_t needed = pages * current.page_size;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size >= needed) return ok();
  return Error(ErrorKind::invalid_input,
               fmt::format("the store file {} is damaged: it holds {} bytes, but its header records {} pages of {} "
                           "bytes ({} bytes), so it was cut short; {}",
                           file.string(), size, pages, current.page_size, needed, move_away_advice(file)));
}

// LMDB's refusal of a data file, with the file's name and what to do.
Error named_open_error(int rc, const std::filesystem::path& file) {
  Error e = store_error(rc);
  if (rc != MDB_INVALID && rc != MDB_CORRUPTED && rc != MDB_VERSION_MISMATCH) return e;
  std::string size;
  std::error_code ec;
  if (const auto bytes = std::filesystem::file_size(file, ec); !ec) size = fmt::format(" ({} bytes)", bytes);
  return Error(e.kind(), fmt::format("the store file {}{} is damaged or not a store: {}; {}", file.string(), size,
                                     e.message(), move_away_advice(file)));
}

}  // namespace

namespace detail {

struct Env {
  MDB_env* env = nullptr;
  UniqueFd dir_fd;  // holds the flock; closed after the environment
  std::filesystem::path path;
  std::size_t max_map_size = 0;
  // Transactions hold it shared; growing the map needs it alone, since LMDB
  // may only resize while no transaction of the process is open.
  std::shared_mutex resize;
  std::size_t map_size = 0;  // under `resize`
  std::mutex trees_mutex;
  std::map<std::string, MDB_dbi, std::less<>> trees;

  ~Env() {
    if (env) mdb_env_close(env);
  }

  // Doubles the map unless someone already grew it past `seen`.
  Result<void> grow(std::size_t seen) {
    std::unique_lock lock(resize);
    if (map_size > seen) return ok();
    std::size_t next = map_size * 2;
    if (next > max_map_size) return store_error(MDB_MAP_FULL);
    if (int rc = mdb_env_set_mapsize(env, next); rc != 0) return store_error(rc);
    map_size = next;
    logger().info("Store map of {} grown to {} bytes", path.string(), next);
    return ok();
  }

  template <typename F>
  auto read(F&& f) -> decltype(f(static_cast<MDB_txn*>(nullptr))) {
    if (t_in_transaction) return nested_error();
    std::shared_lock lock(resize);
    MDB_txn* txn = nullptr;
    if (int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn); rc != 0) return store_error(rc);
    struct Abort {
      MDB_txn* t;
      ~Abort() { mdb_txn_abort(t); }
    } abort{txn};
    return f(txn);
  }

  // Runs `body` in a write transaction, again after growing the map when it
  // ran out of room.
  Result<void> write(const std::function<Result<void>(MDB_txn*, bool& map_full)>& body) {
    if (t_in_transaction) return nested_error();
    for (;;) {
      bool map_full = false;
      std::size_t seen = 0;
      int rc = 0;
      {
        std::shared_lock lock(resize);
        seen = map_size;
        MDB_txn* txn = nullptr;
        rc = mdb_txn_begin(env, nullptr, 0, &txn);
        if (rc != 0) return store_error(rc);
        Result<void> r;
        t_in_transaction = true;
        try {
          r = body(txn, map_full);
        } catch (...) {
          t_in_transaction = false;
          mdb_txn_abort(txn);
          throw;
        }
        t_in_transaction = false;
        if (!r.ok() || map_full) {
          mdb_txn_abort(txn);
          if (!map_full) return r;
          rc = MDB_MAP_FULL;
        } else {
          rc = mdb_txn_commit(txn);  // frees the transaction either way
          if (rc == 0) return ok();
        }
      }
      if (rc != MDB_MAP_FULL) return store_error(rc);
      QF_TRY_VOID(grow(seen));
    }
  }

  Result<MDB_dbi> tree(std::string_view name) {
    std::lock_guard guard(trees_mutex);
    if (auto it = trees.find(name); it != trees.end()) return it->second;
    MDB_dbi dbi = 0;
    std::string owned(name);
    auto r = write([&](MDB_txn* txn, bool&) -> Result<void> {
      if (int rc = mdb_dbi_open(txn, owned.c_str(), MDB_CREATE, &dbi); rc != 0) return store_error(rc);
      return ok();
    });
    if (!r.ok()) return std::move(r).error();
    trees.emplace(std::move(owned), dbi);
    return dbi;
  }
};

Result<std::uint64_t> with_env(Env& env, const std::function<Result<std::uint64_t>(MDB_env*)>& fn) {
  if (t_in_transaction) return nested_error();
  std::shared_lock lock(env.resize);
  return fn(env.env);
}

Error lmdb_error(int rc) { return store_error(rc); }

}  // namespace detail

// ---- Txn ----

struct TxnAccess {
  static Txn make(detail::Env* env, MDB_txn* txn) { return Txn(env, txn); }
  static ReadTxn make_read(detail::Env* env, MDB_txn* txn) { return ReadTxn(env, txn); }
  static bool map_full(const Txn& t) { return t.map_full_; }
};

namespace {

Result<std::optional<std::string>> get_in(MDB_txn* txn, MDB_dbi dbi, std::string_view key) {
  MDB_val k = val(key);
  MDB_val v{};
  int rc = mdb_get(txn, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string>();
  if (rc != 0) return store_error(rc);
  return std::optional<std::string>(std::string(view(v)));
}

Result<std::vector<Entry>> scan_in(MDB_txn* txn, MDB_dbi dbi, std::string_view prefix, std::size_t limit) {
  std::vector<Entry> out;
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn, dbi, &cur); rc != 0) return store_error(rc);
  struct Close {
    MDB_cursor* c;
    ~Close() { mdb_cursor_close(c); }
  } close{cur};
  MDB_val k = val(prefix);
  MDB_val v{};
  int rc = mdb_cursor_get(cur, &k, &v, prefix.empty() ? MDB_FIRST : MDB_SET_RANGE);
  while (rc == 0 && out.size() < limit) {
    std::string_view key = view(k);
    if (key.substr(0, prefix.size()) != prefix) break;
    out.emplace_back(std::string(key), std::string(view(v)));
    rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return store_error(rc);
  return out;
}

}  // namespace

Error Txn::failed(int rc) {
  if (rc == MDB_MAP_FULL) map_full_ = true;
  return store_error(rc);
}

Result<void> Txn::check(const Tree& tree) const {
  if (tree.env_.get() != env_) return Error(ErrorKind::invalid_input, "tree belongs to another store");
  return ok();
}

Result<std::optional<std::string>> Txn::get(const Tree& tree, std::string_view key) {
  QF_TRY_VOID(check(tree));
  return get_in(static_cast<MDB_txn*>(txn_), tree.dbi_, key);
}

Result<void> Txn::insert(const Tree& tree, std::string_view key, std::string_view value) {
  QF_TRY_VOID(check(tree));
  MDB_val k = val(key);
  MDB_val v = val(value);
  if (int rc = mdb_put(static_cast<MDB_txn*>(txn_), tree.dbi_, &k, &v, 0); rc != 0) return failed(rc);
  return ok();
}

Result<bool> Txn::remove(const Tree& tree, std::string_view key) {
  QF_TRY_VOID(check(tree));
  MDB_val k = val(key);
  int rc = mdb_del(static_cast<MDB_txn*>(txn_), tree.dbi_, &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) return failed(rc);
  return true;
}

Result<void> Txn::append(const Tree& tree, std::string_view key, std::string_view value) {
  QF_TRY_VOID(check(tree));
  MDB_val k = val(key);
  MDB_val v = val(value);
  int rc = mdb_put(static_cast<MDB_txn*>(txn_), tree.dbi_, &k, &v, MDB_APPEND);
  if (rc == MDB_KEYEXIST) {  // not past the last key: an ordinary insert
    k = val(key);
    v = val(value);
    rc = mdb_put(static_cast<MDB_txn*>(txn_), tree.dbi_, &k, &v, 0);
  }
  if (rc != 0) return failed(rc);
  return ok();
}

Result<std::optional<std::string_view>> ReadTxn::view(const Tree& tree, std::string_view key) {
  if (tree.env_.get() != env_) return Error(ErrorKind::invalid_input, "tree belongs to another store");
  MDB_val k = val(key);
  MDB_val v{};
  int rc = mdb_get(static_cast<MDB_txn*>(txn_), tree.dbi_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
  if (rc != 0) return store_error(rc);
  return std::optional<std::string_view>(std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
}

Result<std::vector<Entry>> Txn::scan_prefix(const Tree& tree, std::string_view prefix, std::size_t limit) {
  QF_TRY_VOID(check(tree));
  return scan_in(static_cast<MDB_txn*>(txn_), tree.dbi_, prefix, limit);
}

// ---- Tree ----

Result<std::optional<std::string>> Tree::get(std::string_view key) const {
  return env_->read([&](MDB_txn* txn) { return get_in(txn, dbi_, key); });
}

Result<void> Tree::insert(std::string_view key, std::string_view value) const {
  return env_->write([&](MDB_txn* txn, bool& map_full) -> Result<void> {
    MDB_val k = val(key);
    MDB_val v = val(value);
    if (int rc = mdb_put(txn, dbi_, &k, &v, 0); rc != 0) {
      map_full = rc == MDB_MAP_FULL;
      return store_error(rc);
    }
    return ok();
  });
}

Result<bool> Tree::remove(std::string_view key) const {
  bool found = false;
  auto r = env_->write([&](MDB_txn* txn, bool&) -> Result<void> {
    MDB_val k = val(key);
    int rc = mdb_del(txn, dbi_, &k, nullptr);
    found = rc == 0;
    if (rc != 0 && rc != MDB_NOTFOUND) return store_error(rc);
    return ok();
  });
  if (!r.ok()) return std::move(r).error();
  return found;
}

Result<bool> Tree::compare_and_swap(std::string_view key, std::optional<std::string_view> expected,
                                    std::optional<std::string_view> desired) const {
  bool swapped = false;
  auto r = env_->write([&](MDB_txn* txn, bool& map_full) -> Result<void> {
    swapped = false;
    auto current = get_in(txn, dbi_, key);
    if (!current.ok()) return std::move(current).error();
    const bool matches = current->has_value() == expected.has_value() && (!expected || **current == *expected);
    if (!matches) return ok();  // nothing changed; the commit is empty
    MDB_val k = val(key);
    int rc = 0;
    if (desired) {
      MDB_val v = val(*desired);
      rc = mdb_put(txn, dbi_, &k, &v, 0);
    } else if (expected) {
      rc = mdb_del(txn, dbi_, &k, nullptr);
    }
    if (rc != 0) {
      map_full = rc == MDB_MAP_FULL;
      return store_error(rc);
    }
    swapped = true;
    return ok();
  });
  if (!r.ok()) return std::move(r).error();
  return swapped;
}

Result<std::vector<Entry>> Tree::scan_prefix(std::string_view prefix, std::size_t limit) const {
  return env_->read([&](MDB_txn* txn) { return scan_in(txn, dbi_, prefix, limit); });
}

Result<std::size_t> Tree::visit(std::string_view prefix, std::string_view from, std::size_t limit,
                                const std::function<bool(std::string_view, std::string_view)>& fn) const {
  return env_->read([&](MDB_txn* txn) -> Result<std::size_t> {
    MDB_cursor* cur = nullptr;
    if (int rc = mdb_cursor_open(txn, dbi_, &cur); rc != 0) return store_error(rc);
    struct Close {
      MDB_cursor* c;
      ~Close() { mdb_cursor_close(c); }
    } close{cur};
    const std::string_view start = from < prefix ? prefix : from;
    MDB_val k = val(start);
    MDB_val v{};
    int rc = mdb_cursor_get(cur, &k, &v, start.empty() ? MDB_FIRST : MDB_SET_RANGE);
    std::size_t n = 0;
    while (rc == 0 && n < limit) {
      const std::string_view key = view(k);
      if (key.substr(0, prefix.size()) != prefix) break;
      ++n;
      if (!fn(key, view(v))) break;
      rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
    }
    if (rc != 0 && rc != MDB_NOTFOUND) return store_error(rc);
    return n;
  });
}

Result<std::size_t> Tree::count() const {
  return env_->read([&](MDB_txn* txn) -> Result<std::size_t> {
    MDB_stat st{};
    if (int rc = mdb_stat(txn, dbi_, &st); rc != 0) return store_error(rc);
    return static_cast<std::size_t>(st.ms_entries);
  });
}

// ---- Store ----

Result<Store> Store::open(const std::filesystem::path& dir, StoreOptions options) {
  if (t_in_transaction) return nested_error();
  auto env = std::make_shared<detail::Env>();
  env->path = dir;
  env->max_map_size = std::max(options.max_map_size, options.map_size);

  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return dir_error("could not create the store directory", errno);
  }
  env->dir_fd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!env->dir_fd) return dir_error("could not open the store directory", errno);
  if (::flock(env->dir_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK)
      return Error(ErrorKind::conflict, fmt::format("could not acquire lock on {}: {}", dir.string(), os_error_text(err)));
    return os_error("could not lock the store directory", err).with_kind(ErrorKind::conflict);
  }
  tighten(dir, 0700);
  // Under the lock, so that no other holder is writing the file meanwhile.
  QF_TRY_VOID(check_data_file(dir / "data.mdb"));

  if (int rc = mdb_env_create(&env->env); rc != 0) {
    env->env = nullptr;
    return store_error(rc);
  }
  if (int rc = mdb_env_set_maxdbs(env->env, kMaxTrees); rc != 0) return store_error(rc);
  if (int rc = mdb_env_set_mapsize(env->env, options.map_size); rc != 0) return store_error(rc);
  // NOTLS: read transactions are not tied to a thread, since callers run on
  // pools and runtime workers.
  if (int rc = mdb_env_open(env->env, dir.c_str(), MDB_NOTLS, 0600); rc != 0)
    return named_open_error(rc, dir / "data.mdb");
  tighten(dir / "data.mdb", 0600);
  tighten(dir / "lock.mdb", 0600);
  // With the directory locked, any reader slot left in the lock file belongs
  // to a process that died.
  int stale = 0;
  mdb_reader_check(env->env, &stale);

  MDB_envinfo info{};
  mdb_env_info(env->env, &info);
  env->map_size = info.me_mapsize;  // at least the size of the data already there

  auto dbi = env->tree(kDefaultTreeName);
  if (!dbi.ok()) return std::move(dbi).error();
  Tree def(env, *dbi, "");
  return Store(std::move(env), std::move(def));
}

const std::filesystem::path& Store::path() const { return env_->path; }

Result<Tree> Store::open_tree(std::string_view name) const {
  if (name.empty()) return Error(ErrorKind::invalid_input, "a tree name must not be empty");
  if (name.front() == '@') return Error::format(ErrorKind::invalid_input, "tree name `{}` is reserved", name);
  if (name.find('\0') != std::string_view::npos)
    return Error(ErrorKind::invalid_input, "a tree name must not hold a NUL byte");
  auto dbi = env_->tree(name);
  if (!dbi.ok()) return std::move(dbi).error();
  return Tree(env_, *dbi, std::string(name));
}

Result<void> Store::transaction(const std::function<Result<void>(Txn&)>& body) const {
  return env_->write([&](MDB_txn* txn, bool& map_full) -> Result<void> {
    Txn t = TxnAccess::make(env_.get(), txn);
    auto r = body(t);
    map_full = TxnAccess::map_full(t);
    return r;
  });
}

Result<void> Store::read(const std::function<Result<void>(ReadTxn&)>& body) const {
  return env_->read([&](MDB_txn* txn) -> Result<void> {
    ReadTxn t = TxnAccess::make_read(env_.get(), txn);
    return body(t);
  });
}

Result<void> Store::flush() const {
  if (int rc = mdb_env_sync(env_->env, 1); rc != 0) return store_error(rc);
  return ok();
}

std::size_t Store::map_size() const {
  std::shared_lock lock(env_->resize);
  return env_->map_size;
}

}  // namespace qf::storage
