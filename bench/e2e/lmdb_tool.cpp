// LMDB figures for the delivery-queue benchmark (bench/e2e/queue.sh).
//
//   qf-bench-lmdb count DIR [TREE]   entries of TREE (default "messages"),
//                                    read beside a running writer; 0 while
//                                    the store does not exist yet
//   qf-bench-lmdb stat DIR [TREE]    key=value lines: page size, pages in use
//                                    (every named tree and the main one),
//                                    free pages (and the free list's own),
//                                    the map's high-water page, the
//                                    file's apparent and allocated bytes,
//                                    TREE's entries and the mean size of its
//                                    values
//   qf-bench-lmdb fill DIR N         the floor: N values of the load tool's
//                                    200-byte lines under 8-byte big-endian
//                                    keys, appended in transactions of
//                                    10,000; prints the seconds it took
//   qf-bench-lmdb drain DIR          deletes every entry of "messages" from
//                                    the first on, 10,000 a transaction (as
//                                    confirmed deliveries would); prints the
//                                    seconds it took
//
// Readers open the environment read-only, so the agent's writer is never
// held up; a reader's snapshot is as of its transaction's start.

#include <lmdb.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The same 200 bytes as qf-syslog-blast sends, numbered the same way.
constexpr char kTemplate[] =
    "<134>1 2024-05-14T10:22:31.123Z fw-edge-01 kernel 2231 - - [UFW BLOCK] IN=eth0 OUT= "
    "SRC=203.0.113.45 DST=192.0.2.10 LEN=60 TOS=0x00 PREC=0x00 TTL=52 PROTO=TCP SPT=51514 DPT=443 "
    "WIN=642 seq=0000000000\n";
constexpr std::size_t kLine = sizeof kTemplate - 1;
static_assert(kLine == 200);
constexpr std::size_t kSeqAt = kLine - 11;

[[noreturn]] void die(const char* what, int rc) {
  std::fprintf(stderr, "qf-bench-lmdb: %s: %s\n", what, mdb_strerror(rc));
  std::exit(1);
}

struct Env {
  MDB_env* env = nullptr;
  Env(const char* dir, bool write) {
    if (int rc = mdb_env_create(&env); rc != 0) die("mdb_env_create", rc);
    mdb_env_set_maxdbs(env, 64);
    if (write) mdb_env_set_mapsize(env, std::size_t{1} << 40);
    if (int rc = mdb_env_open(env, dir, write ? 0u : MDB_RDONLY, 0600); rc != 0) die(dir, rc);
  }
  ~Env() { mdb_env_close(env); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
};

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::size_t pages(const MDB_stat& s) { return s.ms_branch_pages + s.ms_leaf_pages + s.ms_overflow_pages; }

int count(const char* dir, const char* tree) {
  if (!exists(std::string(dir) + "/data.mdb")) {
    std::puts("0");
    return 0;
  }
  Env e(dir, false);
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(e.env, nullptr, MDB_RDONLY, &txn); rc != 0) die("mdb_txn_begin", rc);
  MDB_dbi dbi = 0;
  MDB_stat st{};
  std::size_t n = 0;
  if (mdb_dbi_open(txn, tree, 0, &dbi) == 0 && mdb_stat(txn, dbi, &st) == 0) n = st.ms_entries;
  mdb_txn_abort(txn);
  std::printf("%zu\n", n);
  return 0;
}

int stat_of(const char* dir, const char* tree) {
  const std::string file = std::string(dir) + "/data.mdb";
  struct stat fs{};
  if (::stat(file.c_str(), &fs) != 0) {
    std::fprintf(stderr, "qf-bench-lmdb: no %s\n", file.c_str());
    return 1;
  }
  Env e(dir, false);
  MDB_envinfo info{};
  mdb_env_info(e.env, &info);
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(e.env, nullptr, MDB_RDONLY, &txn); rc != 0) die("mdb_txn_begin", rc);

  MDB_dbi main_dbi = 0;
  if (int rc = mdb_dbi_open(txn, nullptr, 0, &main_dbi); rc != 0) die("main tree", rc);
  MDB_stat main{};
  mdb_stat(txn, main_dbi, &main);
  std::size_t in_use = pages(main);
  // The free list is tree 0 (as the mdb_stat tool reads it): each record is
  // a list of page numbers led by its length.
  std::size_t free_pages = 0, free_list_pages = 0;
  {
    MDB_stat fst{};
    if (mdb_stat(txn, 0, &fst) == 0) free_list_pages = pages(fst);
    MDB_cursor* c = nullptr;
    if (mdb_cursor_open(txn, 0, &c) == 0) {
      MDB_val k, v;
      for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
        std::size_t n = 0;
        if (v.mv_size >= sizeof n) std::memcpy(&n, v.mv_data, sizeof n);
        free_pages += n;
      }
      mdb_cursor_close(c);
    }
  }
  std::size_t entries = 0, value_bytes = 0;
  MDB_cursor* cur = nullptr;
  if (mdb_cursor_open(txn, main_dbi, &cur) == 0) {
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      const std::string name(static_cast<const char*>(k.mv_data), k.mv_size);
      MDB_dbi dbi = 0;
      if (mdb_dbi_open(txn, name.c_str(), 0, &dbi) != 0) continue;
      MDB_stat s{};
      mdb_stat(txn, dbi, &s);
      in_use += pages(s);
      std::printf("tree.%s.entries=%zu\ntree.%s.pages=%zu\n", name.c_str(), static_cast<std::size_t>(s.ms_entries),
                  name.c_str(), pages(s));
      if (name == tree) {
        entries = s.ms_entries;
        MDB_cursor* vc = nullptr;
        if (mdb_cursor_open(txn, dbi, &vc) == 0) {
          MDB_val vk, vv;
          for (int r = mdb_cursor_get(vc, &vk, &vv, MDB_FIRST); r == 0; r = mdb_cursor_get(vc, &vk, &vv, MDB_NEXT))
            value_bytes += vv.mv_size;
          mdb_cursor_close(vc);
        }
      }
    }
    mdb_cursor_close(cur);
  }
  mdb_txn_abort(txn);
  const std::size_t psize = main.ms_psize;
  const std::size_t high = info.me_last_pgno + 1;
  std::printf("page_size=%zu\npages_in_use=%zu\nbytes_in_use=%zu\nhigh_water_pages=%zu\nhigh_water_bytes=%zu\n"
              "free_pages=%zu\nfree_list_pages=%zu\nmap_size=%zu\nfile_bytes=%lld\nallocated_bytes=%lld\n"
              "entries=%zu\nmean_value_bytes=%.1f\n",
              psize, in_use, in_use * psize, high, high * psize, free_pages, free_list_pages,
              static_cast<std::size_t>(info.me_mapsize),
              static_cast<long long>(fs.st_size), static_cast<long long>(fs.st_blocks) * 512, entries,
              entries ? static_cast<double>(value_bytes) / static_cast<double>(entries) : 0.0);
  return 0;
}

int fill(const char* dir, std::uint64_t n) {
  Env e(dir, true);
  const auto t0 = std::chrono::steady_clock::now();
  char line[kLine];
  std::memcpy(line, kTemplate, kLine);
  MDB_dbi dbi = 0;
  constexpr std::uint64_t kPerTxn = 10'000;
  for (std::uint64_t i = 0; i < n;) {
    MDB_txn* txn = nullptr;
    if (int rc = mdb_txn_begin(e.env, nullptr, 0, &txn); rc != 0) die("mdb_txn_begin", rc);
    if (int rc = mdb_dbi_open(txn, "messages", MDB_CREATE, &dbi); rc != 0) die("mdb_dbi_open", rc);
    for (std::uint64_t k = 0; k < kPerTxn && i < n; ++k, ++i) {
      std::uint64_t seq = i;
      for (std::size_t d = 10; d-- > 0;) {
        line[kSeqAt + d] = static_cast<char>('0' + seq % 10);
        seq /= 10;
      }
      unsigned char key[8];
      for (int b = 0; b < 8; ++b) key[b] = static_cast<unsigned char>(i >> (56 - 8 * b));
      MDB_val kv{sizeof key, key}, vv{kLine, line};
      if (int rc = mdb_put(txn, dbi, &kv, &vv, MDB_APPEND); rc != 0) die("mdb_put", rc);
    }
    if (int rc = mdb_txn_commit(txn); rc != 0) die("mdb_txn_commit", rc);
  }
  std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}

int drain(const char* dir) {
  Env e(dir, true);
  const auto t0 = std::chrono::steady_clock::now();
  constexpr std::size_t kPerTxn = 10'000;
  for (bool more = true; more;) {
    MDB_txn* txn = nullptr;
    if (int rc = mdb_txn_begin(e.env, nullptr, 0, &txn); rc != 0) die("mdb_txn_begin", rc);
    MDB_dbi dbi = 0;
    if (int rc = mdb_dbi_open(txn, "messages", 0, &dbi); rc != 0) die("mdb_dbi_open", rc);
    MDB_cursor* c = nullptr;
    if (int rc = mdb_cursor_open(txn, dbi, &c); rc != 0) die("mdb_cursor_open", rc);
    MDB_val k, v;
    std::size_t n = 0;
    for (; n < kPerTxn && mdb_cursor_get(c, &k, &v, MDB_FIRST) == 0; ++n)
      if (int rc = mdb_cursor_del(c, 0); rc != 0) die("mdb_cursor_del", rc);
    mdb_cursor_close(c);
    if (int rc = mdb_txn_commit(txn); rc != 0) die("mdb_txn_commit", rc);
    more = n == kPerTxn;
  }
  std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "count") == 0) return count(argv[2], argc > 3 ? argv[3] : "messages");
  if (argc >= 3 && std::strcmp(argv[1], "stat") == 0) return stat_of(argv[2], argc > 3 ? argv[3] : "messages");
  if (argc == 4 && std::strcmp(argv[1], "fill") == 0) return fill(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (argc == 3 && std::strcmp(argv[1], "drain") == 0) return drain(argv[2]);
  std::fprintf(stderr, "usage: %s count|stat DIR [TREE] | fill DIR N | drain DIR\n", argv[0]);
  return 2;
}
