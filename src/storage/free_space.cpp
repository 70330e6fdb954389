// Giving the disk space of free pages back to the file system.
//
// LMDB never shrinks its data file: pages a commit no longer needs go to its
// free tree (database 0) and are reused by later writers, so a queue that
// held gigabytes keeps them on disk after it drained. Here the free pages
// become holes in the file (fallocate PUNCH_HOLE, keeping the size), while
// the environment stays open for everyone else.
//
// The free tree holds one record per commit that freed pages: the key is
// that transaction's id, the value its page numbers as a count followed by
// that many numbers (a record may reserve room past the count; only the
// count is valid). A page of record K is in no snapshot from K on. A writer
// takes a record's pages only when K is below the latest commit and below
// every live reader's snapshot; this takes exactly those pages, holding the
// writer lock so that none is taken while its hole is made.
//
// Writers wait while the lock is held, and punching a hole can take
// milliseconds on some file systems (ext4 with online discard: ~3 ms a
// call). So the work goes in rounds through the file in page order: a round
// takes the lock, reads the free tree, punches from where the last round
// stopped until its time is up, and lets writers in before the next.

#include "storage/store.hpp"
#include "storage/store_env.hpp"

#include "runtime/log.hpp"
#include "runtime/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace qf::storage {

namespace {

using Clock = std::chrono::steady_clock;

constexpr MDB_dbi kFreeTree = 0;
// Keys are transaction ids and values page numbers, both size_t in LMDB.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "a 64-bit build");
constexpr std::uint64_t kMetaPages = 2;  // pages 0 and 1 name the two latest snapshots
// How long one round punches before it lets writers in, and how long they
// get before the next round.
constexpr auto kRoundTime = std::chrono::milliseconds(100);
constexpr auto kWritersTurn = std::chrono::milliseconds(5);
// Bytes one fallocate call punches at most, so that one huge run does not
// keep writers out for long.
constexpr std::uint64_t kMaxPunchBytes = std::uint64_t{64} << 20;
// Runs a round holds: bounds the memory of a huge, scattered free list (16
// bytes a run); pages past those wait for the next round.
constexpr std::size_t kMaxRuns = std::size_t{1} << 20;

log::Logger& logger() {
  static log::Logger& l = log::get("storage::get_db");
  return l;
}

Error damaged(std::string_view what) {
  return Error(ErrorKind::invalid_input, fmt::format("the store's free-page list is damaged: {}", what));
}

// The oldest snapshot any reader of the environment (of any process) still
// reads, from LMDB's reader table. Its lines are a header, then one line a
// slot: "pid thread(hex) txnid", or "-" in place of the txnid for a slot
// with no transaction. Anything else is refused: a reader missed here could
// see its pages punched.
struct ReaderScan {
  std::optional<std::uint64_t> oldest;
  bool unreadable = false;
};

int scan_reader_line(const char* msg, void* ctx) {
  auto& scan = *static_cast<ReaderScan*>(ctx);
  std::string_view line(msg);
  std::vector<std::string_view> fields;
  for (;;) {
    const auto start = line.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = std::min(line.find_first_of(" \n"), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  if (fields == std::vector<std::string_view>{"pid", "thread", "txnid"}) return 0;
  if (fields == std::vector<std::string_view>{"(no", "active", "readers)"}) return 0;
  // "(no reader locks)": the table is not kept, so nobody can tell.
  if (fields.size() != 3) {
    scan.unreadable = true;
    return -1;
  }
  if (fields[2] == "-") return 0;
  std::uint64_t txnid = 0;
  const auto [end, ec] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), txnid);
  if (ec != std::errc() || end != fields[2].data() + fields[2].size()) {
    scan.unreadable = true;
    return -1;
  }
  scan.oldest = scan.oldest ? std::min(*scan.oldest, txnid) : txnid;
  return 0;
}

struct Run {
  std::uint64_t first = 0;  // page number
  std::uint64_t count = 0;
  std::uint64_t end() const { return first + count; }
};

// The free pages in [from, limit) as runs of neighbouring pages, in page
// order. When they grow past kMaxRuns, the highest are dropped and `limit`
// comes down to them.
class RunSet {
 public:
  RunSet(std::uint64_t from, std::uint64_t limit) : from_(from), limit_(limit) {}

  void add(std::uint64_t page) {
    if (page < from_ || page >= limit_) return;
    if (cur_.count != 0 && page + 1 == cur_.first) {
      --cur_.first;
      ++cur_.count;
    } else if (cur_.count != 0 && page == cur_.end()) {
      ++cur_.count;
    } else {
      if (cur_.count != 0) runs_.push_back(cur_);
      cur_ = Run{page, 1};
      if (runs_.size() >= kMaxRuns) compact();
    }
  }

  // The runs, sorted and joined.
  const std::vector<Run>& finish() {
    compact();
    return runs_;
  }
  std::uint64_t limit() const { return limit_; }

 private:
  void compact() {
    if (cur_.count != 0) runs_.push_back(cur_);
    cur_ = Run{};
    std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    std::size_t out = 0;
    for (const Run& r : runs_) {
      if (out != 0 && r.first <= runs_[out - 1].end()) {
        Run& last = runs_[out - 1];
        last.count = std::max(last.end(), r.end()) - last.first;
      } else {
        runs_[out++] = r;
      }
    }
    runs_.resize(out);
    if (runs_.size() > kMaxRuns / 2) {
      limit_ = runs_[kMaxRuns / 2].first;
      runs_.resize(kMaxRuns / 2);
    }
  }

  std::uint64_t from_;
  std::uint64_t limit_;
  Run cur_;
  std::vector<Run> runs_;
};

Result<std::uint64_t> allocated_bytes(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_error("could not read the store file's size", errno);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units
}

struct Round {
  std::uint64_t given = 0;              // bytes, from the file's allocation
  std::uint64_t pages = 0;              // pages punched (some may have been holes already)
  std::optional<std::uint64_t> resume;  // the page the next round starts at; none: done
  bool unsupported = false;             // the file system punches no holes
};

// One round: the free pages from page `from` on, punched in page order until
// the round's time is up.
Result<void> give_back_round(MDB_env* env, std::uint64_t from, Round& round) {
  using detail::lmdb_error;

  // The reader slot is claimed before the writer lock is taken and the
  // snapshot read after (as LMDB's own copy does): claiming a slot takes
  // the reader table's lock, which writers should not wait behind.
  MDB_txn* rtxn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &rtxn); rc != 0) return lmdb_error(rc);
  struct EndRead {
    MDB_txn* t;
    ~EndRead() { mdb_txn_abort(t); }
  } end_read{rtxn};
  mdb_txn_reset(rtxn);

  // The writer lock: an empty write transaction, aborted at the end. No
  // commit and no page allocation can happen until then, in this process
  // or another.
  MDB_txn* wtxn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, 0, &wtxn); rc != 0) return lmdb_error(rc);
  struct EndWrite {
    MDB_txn* t;
    ~EndWrite() { mdb_txn_abort(t); }
  } end_write{wtxn};
  const auto locked = Clock::now();
  if (int rc = mdb_txn_renew(rtxn); rc != 0) return lmdb_error(rc);

  // `latest` is the last commit; the write transaction would be the next.
  const std::uint64_t latest = mdb_txn_id(rtxn);
  if (mdb_txn_id(wtxn) != latest + 1)
    return Error(ErrorKind::internal, "the store's snapshot moved while its writer lock was held");

  // The reader table includes our own snapshot (`latest`). A reader that
  // starts from now on reads `latest` too: nothing commits meanwhile.
  ReaderScan readers;
  mdb_reader_list(env, &scan_reader_line, &readers);
  if (readers.unreadable) return Error(ErrorKind::internal, "could not read the store's reader table");
  const std::uint64_t oldest = std::min(latest, readers.oldest.value_or(latest));

  mdb_filehandle_t fd = -1;
  if (int rc = mdb_env_get_fd(env, &fd); rc != 0) return lmdb_error(rc);
  MDB_stat env_stat{};
  if (int rc = mdb_env_stat(env, &env_stat); rc != 0) return lmdb_error(rc);
  MDB_envinfo info{};
  if (int rc = mdb_env_info(env, &info); rc != 0) return lmdb_error(rc);
  const std::uint64_t page_size = env_stat.ms_psize;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_error("could not read the store file's size", errno);
  // Every listed page lies below both; one that does not is not punched.
  const std::uint64_t page_end =
      std::min<std::uint64_t>(info.me_last_pgno + 1, static_cast<std::uint64_t>(st.st_size) / page_size);
  QF_TRY(const std::uint64_t before, allocated_bytes(fd));

  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(rtxn, kFreeTree, &cur); rc != 0) return lmdb_error(rc);
  struct Close {
    MDB_cursor* c;
    ~Close() { mdb_cursor_close(c); }
  } close{cur};

  RunSet runs(std::max(from, kMetaPages), page_end);
  MDB_val key{};
  MDB_val data{};
  int rc = mdb_cursor_get(cur, &key, &data, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(cur, &key, &data, MDB_NEXT)) {
    if (key.mv_size != sizeof(std::uint64_t)) return damaged("a key is not a transaction id");
    std::uint64_t freed_by = 0;
    std::memcpy(&freed_by, key.mv_data, sizeof freed_by);
    // Why no one uses a page of a record freed by a transaction older than
    // `oldest`:
    // - readers: the page is in no snapshot from `freed_by` on; every live
    //   reader reads a snapshot at or after `oldest`, and one that starts
    //   now reads `latest`;
    // - the two meta pages name snapshots `latest` and `latest - 1`, both
    //   at or after `oldest > freed_by`: an open after a crash finds either
    //   tree whole;
    // - writers: none runs while the writer lock is held. The next one that
    //   takes the page from this list builds it in memory and writes it
    //   whole before a commit makes it reachable (it never reads a free
    //   page), which fills the hole again. A writer's in-memory list of
    //   reclaimed pages lives only within its own transaction (what it
    //   leaves goes back to this tree at commit), so between transactions
    //   every free page is here;
    // - the free tree's own pages (branches, leaves, overflow pages of long
    //   lists) are live pages of `latest`, never listed in it; an overflow
    //   value is freed page by page, each of its pages listed.
    // These are the very pages LMDB's next writer may overwrite itself.
    if (freed_by >= oldest) continue;
    const std::size_t slots = data.mv_size / sizeof(std::uint64_t);
    if (slots == 0) return damaged("an empty record");
    const auto* ids = static_cast<const unsigned char*>(data.mv_data);
    std::uint64_t count = 0;
    std::memcpy(&count, ids, sizeof count);
    if (count > slots - 1) return damaged("a record lists more pages than it holds");
    for (std::uint64_t i = 1; i <= count; ++i) {
      std::uint64_t page = 0;
      std::memcpy(&page, ids + i * sizeof(std::uint64_t), sizeof page);
      runs.add(page);
    }
  }
  if (rc != 0 && rc != MDB_NOTFOUND) return lmdb_error(rc);

  const std::uint64_t max_punch = std::max<std::uint64_t>(1, kMaxPunchBytes / page_size);
  bool punched_any = false;
  for (const Run& r : runs.finish()) {
    for (std::uint64_t first = r.first; first < r.end();) {
      // At least one punch a round, so that every round gets on.
      if (punched_any && Clock::now() - locked >= kRoundTime) {
        round.resume = first;
        break;
      }
      const std::uint64_t count = std::min(max_punch, r.end() - first);
      const auto offset = static_cast<off_t>(first * page_size);
      const auto length = static_cast<off_t>(count * page_size);
      if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EOPNOTSUPP || err == ENOSYS) {
          round.unsupported = true;
          return ok();
        }
        return os_error("could not give free store pages back to the file system", err);
      }
      punched_any = true;
      round.pages += count;
      first += count;
    }
    if (round.resume) break;
  }
  if (!round.resume && runs.limit() < page_end) round.resume = runs.limit();

  QF_TRY(const std::uint64_t after, allocated_bytes(fd));
  round.given = before > after ? before - after : 0;
  return ok();
}

}  // namespace

Result<std::uint64_t> Store::give_back_free_space() const {
  const auto started = Clock::now();
  std::uint64_t given = 0;
  std::uint64_t pages = 0;
  std::uint64_t from = 0;
  int rounds = 0;
  for (;;) {
    Round round;
    // A round at a time under the map's lock, so that the map may grow
    // between rounds.
    auto r = detail::with_env(*env_, [&](MDB_env* env) -> Result<std::uint64_t> {
      QF_TRY_VOID(give_back_round(env, from, round));
      return round.given;
    });
    if (!r.ok()) return std::move(r).error();
    ++rounds;
    if (round.unsupported) {
      logger().debug("The file system of {} cannot punch holes; free store pages stay allocated", path().string());
      return given;
    }
    given += round.given;
    pages += round.pages;
    if (!round.resume) break;
    from = *round.resume;
    std::this_thread::sleep_for(kWritersTurn);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  logger().debug("Gave back {} bytes of free store pages of {} ({} pages punched in {} rounds, {} ms)", given,
                 path().string(), pages, rounds, ms);
  return given;
}

Result<std::uint64_t> Store::free_disk_bytes() const {
  struct statvfs st {};
  if (::statvfs(path().c_str(), &st) != 0) return os_error("statvfs " + path().string(), errno);
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace qf::storage
