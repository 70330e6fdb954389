/*
 * Tests the LMDB-backed store through its public handles: the store itself, its named trees and
 * the transaction object passed to a body. Each test opens a store in its own temporary directory,
 * and several close it by leaving a scope and open it again to see what reached the disk or
 * whether the lock was dropped. Failures are checked by error kind and text, and then by reading
 * the store to see that nothing was half written. The last tests use very small maps to force
 * growth and the map limit.
 */
#include "storage/store.hpp"

#include "storage/storage_support.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qf::storage {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Throws instead of using ASSERT, which can only return from void functions. The exception fails
// the test and stops it before a missing store is used.
Store open_ok(const fs::path& dir, StoreOptions options = {}) {
  auto s = Store::open(dir, options);
  if (!s.ok()) throw std::runtime_error("open failed: " + s.error().full());
  return std::move(s).value();
}

// A failed read also returns nullopt, like an absent key, but it records a test failure as well,
// so the two are not confused in the result.
std::optional<std::string> get(const Tree& t, std::string_view key) {
  auto r = t.get(key);
  EXPECT_TRUE(r.ok()) << r.error().full();
  return r.ok() ? *r : std::nullopt;
}

// Masks off the file type bits so that the result compares directly with modes such as 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Store, DataSurvivesReopenAndTreesAreSeparate) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "s.db";
  {
    // The scope ends the life of every handle to the store, trees included, so that the open below
    // really reads from disk instead of meeting the lock.
    Store s = open_ok(dir);
    ASSERT_TRUE(s.insert("k", "default").ok());
    auto a = s.open_tree("a");
    auto b = s.open_tree("b");
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a->insert("k", "in a").ok());
    // The length is given because the first byte is NUL; without it the string would be empty and
    // the test would not cover binary values.
    const std::string binary("\0\xff\x01", 3);
    // Writes to a named tree and to the default tree in one transaction, which both commit
    // together.
    auto both = s.transaction([&](Txn& t) -> Result<void> {
      QF_TRY_VOID(t.insert(*b, "k", binary));
      return t.insert(s.tree(), "other", "x");
    });
    ASSERT_TRUE(both.ok()) << both.error().full();
    ASSERT_TRUE(s.flush().ok());
  }
  Store s = open_ok(dir);
  EXPECT_EQ(get(s.tree(), "k"), "default");
  EXPECT_EQ(get(s.tree(), "other"), "x");
  EXPECT_EQ(get(*s.open_tree("a"), "k"), "in a");
  EXPECT_EQ(get(*s.open_tree("b"), "k"), std::string("\0\xff\x01", 3));
  // Tree names never show up as keys of the default tree.
  auto all = s.tree().scan_prefix("");
  ASSERT_TRUE(all.ok());
  // Only "k" and "other" were put in the default tree. LMDB itself records named databases as keys
  // of its main database, so "a" and "b" would be counted here if the default tree were that one.
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(get(s.tree(), "a"), std::nullopt);
}

TEST(Store, TransactionsCommitWholeOrNotAtAll) {
  TempDir tmp;
  Store s = open_ok(tmp.path() / "s.db");
  auto t2 = s.open_tree("t2");
  ASSERT_TRUE(t2.ok());

  // Both inserts succeed before the body returns an error, so the reads further down prove a
  // rollback across two trees, not merely a refused write.
  auto failed = s.transaction([&](Txn& t) -> Result<void> {
    QF_TRY_VOID(t.insert(s.tree(), "a", "1"));
    QF_TRY_VOID(t.insert(*t2, "b", "2"));
    return Error("changed my mind");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "changed my mind");
  // An exception leaves the body unchanged and reaches the caller, and the write made before it is
  // dropped as well.
  EXPECT_THROW((void)s.transaction([&](Txn& t) -> Result<void> {
    (void)t.insert(s.tree(), "a", "1");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(get(s.tree(), "a"), std::nullopt);
  EXPECT_EQ(get(*t2, "b"), std::nullopt);

  // Inside a body, only the Txn may be used.
  auto nested = s.transaction([&](Txn&) -> Result<void> {
    // Goes through the store instead of the transaction object. The refusal comes back as an
    // ordinary error, which the body hands on so its text can be checked outside.
    auto r = s.get("a");
    if (r.ok()) return Error("nested read was allowed");
    return std::move(r).error();
  });
  ASSERT_FALSE(nested.ok());
  EXPECT_NE(nested.error().message().find("inside a transaction body"), std::string::npos);

  // Reads inside a transaction see its own writes.
  auto own = s.transaction([&](Txn& t) -> Result<void> {
    QF_TRY_VOID(t.insert(*t2, "x", "1"));
    auto v = t.get(*t2, "x");
    if (!v.ok() || *v != std::optional<std::string>("1")) return Error("own write not visible");
    auto removed = t.remove(*t2, "x");
    if (!removed.ok() || !*removed) return Error("remove failed");
    return ok();
  });
  EXPECT_TRUE(own.ok()) << own.error().full();

  TempDir other_dir;
  Store other = open_ok(other_dir.path() / "o.db");
  // A tree handle carries its store with it: writing to another store's tree is refused instead of
  // landing in a tree of this one.
  auto foreign = s.transaction([&](Txn& t) { return t.insert(other.tree(), "k", "v"); });
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message(), "tree belongs to another store");
}

TEST(Store, CompareAndSwap) {
  TempDir tmp;
  Store s = open_ok(tmp.path() / "s.db");
  const Tree& t = s.tree();
  using Opt = std::optional<std::string_view>;
  // The steps share one key and run in order, each starting from the value the previous one left
  // in `after`. nullopt means "absent" in `expected` and "remove" in `desired`.
  struct Step {
    Opt expected;
    Opt desired;
    bool swapped;
    std::optional<std::string> after;
  };
  const std::vector<Step> steps = {
      {std::nullopt, "v1", true, "v1"},    // absent -> set
      {std::nullopt, "v2", false, "v1"},   // expected absent, but present
      {"other", "v2", false, "v1"},        // wrong expected value
      {"v1", "v2", true, "v2"},            // matching value -> replaced
      {"v2", std::nullopt, true, std::nullopt},  // matching value -> removed
      {"v2", "v3", false, std::nullopt},   // expected a value, but absent
      {std::nullopt, std::nullopt, true, std::nullopt},  // absent stays absent
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    auto r = t.compare_and_swap("key", steps[i].expected, steps[i].desired);
    // A mismatch is not an error: the call succeeds and returns false, leaving the value as it
    // was.
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(*r, steps[i].swapped);
    EXPECT_EQ(get(t, "key"), steps[i].after);
  }
}

TEST(Store, ScanPrefixCountAndRemove) {
  TempDir tmp;
  Store s = open_ok(tmp.path() / "s.db");
  auto t = s.open_tree("scan");
  ASSERT_TRUE(t.ok());
  // Inserted out of order to show that scans sort by key. "b" lacks the colon and must not match
  // the prefix "b:", while the key "b:" equals the prefix and must.
  for (const char* k : {"b:2", "a:1", "b:1", "c", "b:", "b"}) ASSERT_TRUE(t->insert(k, k).ok());
  auto b = t->scan_prefix("b:");
  ASSERT_TRUE(b.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *b) {
    keys.push_back(k);
    EXPECT_EQ(k, v);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"b:", "b:1", "b:2"}));
  // The second argument caps the number of results: three keys match, two are returned.
  EXPECT_EQ(t->scan_prefix("b:", 2)->size(), 2u);
  EXPECT_EQ(t->scan_prefix("zz")->size(), 0u);
  EXPECT_EQ(*t->count(), 6u);
  EXPECT_TRUE(*t->remove("c"));
  // Removing an absent key succeeds and returns false, and the count stays at 5.
  EXPECT_FALSE(*t->remove("c"));
  EXPECT_EQ(*t->count(), 5u);
}

TEST(Store, TreeNamesAndKeysOutsideTheLimitsAreErrors) {
  TempDir tmp;
  Store s = open_ok(tmp.path() / "s.db");
  EXPECT_FALSE(s.open_tree("").ok());
  EXPECT_FALSE(s.open_tree("@default").ok());
  // The explicit length keeps the NUL inside the name; as a plain literal it would be cut to the
  // valid name "a".
  EXPECT_FALSE(s.open_tree(std::string_view("a\0b", 3)).ok());
  EXPECT_FALSE(s.insert("", "v").ok());
  EXPECT_FALSE(s.insert(std::string(600, 'k'), "v").ok());
  // 511 bytes is LMDB's default limit for a key, so this is the longest one that fits.
  EXPECT_TRUE(s.insert(std::string(511, 'k'), "v").ok());
}

TEST(Store, DirectoryAndFilesAreOwnerOnly) {
  TempDir tmp;
  const fs::path fresh = tmp.path() / "fresh.db";
  { Store s = open_ok(fresh); }
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(fresh / "data.mdb"), 0600u);
  EXPECT_EQ(mode_of(fresh / "lock.mdb"), 0600u);

  // A store left readable by others is tightened when opened.
  ::chmod(fresh.c_str(), 0755);
  ::chmod((fresh / "data.mdb").c_str(), 0644);
  { Store s = open_ok(fresh); }
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(fresh / "data.mdb"), 0600u);
}

TEST(Store, SecondOpenOfALockedStoreIsALockConflict) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "s.db";
  {
    Store first = open_ok(dir);
    // The lock also holds within one process: a second independent open is refused while `first`
    // lives, so sharing a store means copying or caching its handle.
    auto second = Store::open(dir);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), ErrorKind::conflict) << second.error().message();
    EXPECT_NE(second.error().message().find("Resource temporarily unavailable"), std::string::npos);
  }
  // Gone with the last handle.
  EXPECT_TRUE(Store::open(dir).ok());
}

TEST(Store, OtherOpenFailuresAreNotLockConflicts) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "bad.db";
  fs::create_directory(dir);
  // The file is large enough to hold a header but contains none, so the failure is about content,
  // not length or locking.
  std::ofstream(dir / "data.mdb") << std::string(64 * 1024, 'x');
  auto corrupt = Store::open(dir);
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().kind(), ErrorKind::invalid_input) << corrupt.error().message();

  // Only the last directory of the path is created by an open; with "no" missing, the call fails
  // instead of making the whole path.
  auto missing_parent = Store::open(tmp.path() / "no" / "such.db");
  ASSERT_FALSE(missing_parent.ok());
  EXPECT_EQ(missing_parent.error().kind(), ErrorKind::not_found);
  EXPECT_NE(missing_parent.error().message().find("No such file or directory"), std::string::npos);

  // Misuse of the handle is the caller's input.
  Store s = open_ok(tmp.path() / "ok.db");
  for (const char* name : {"", "@default"}) {
    auto tree = s.open_tree(name);
    ASSERT_FALSE(tree.ok()) << name;
    EXPECT_EQ(tree.error().kind(), ErrorKind::invalid_input) << name;
  }
}

TEST(Store, MapGrowsWhenFull) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "s.db";
  const std::string value(64 * 1024, 'v');
  {
    // 40 values of 64 KiB are 2.5 MiB, about ten times the starting map, so the single inserts
    // already force growth well below the 64 MiB ceiling.
    Store s = open_ok(dir, {.map_size = 256 * 1024, .max_map_size = 64 << 20});
    const size_t initial = s.map_size();
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(s.insert("single" + std::to_string(i), value).ok()) << i;
    // Another 2.5 MiB in one transaction. LMDB can change its map size only while no transaction
    // is active, so growth in the middle of a batch is a harder case than between single inserts.
    auto batch = s.transaction([&](Txn& t) -> Result<void> {
      for (int i = 0; i < 40; ++i) QF_TRY_VOID(t.insert(s.tree(), "batch" + std::to_string(i), value));
      return ok();
    });
    ASSERT_TRUE(batch.ok()) << batch.error().full();
    EXPECT_GT(s.map_size(), initial);
  }
  Store s = open_ok(dir);
  // 40 single and 40 batch keys: none is lost or doubled by the growth, and the larger file opens
  // with default options.
  EXPECT_EQ(*s.tree().count(), 80u);
  EXPECT_EQ(get(s.tree(), "batch39"), value);
}

TEST(Store, MapFullAtTheCeilingFailsWithoutPartialWrites) {
  TempDir tmp;
  // The map may double once, to 512 KiB, which holds fewer than 8 values of 64 KiB; the batch of
  // 40 cannot fit.
  Store s = open_ok(tmp.path() / "s.db", {.map_size = 256 * 1024, .max_map_size = 512 * 1024});
  const std::string value(64 * 1024, 'v');
  auto batch = s.transaction([&](Txn& t) -> Result<void> {
    for (int i = 0; i < 40; ++i) QF_TRY_VOID(t.insert(s.tree(), "batch" + std::to_string(i), value));
    return ok();
  });
  ASSERT_FALSE(batch.ok());
  EXPECT_NE(batch.error().message().find("MDB_MAP_FULL"), std::string::npos) << batch.error().message();
  // Trying again would meet the same ceiling, so the error must not invite a retry.
  EXPECT_FALSE(batch.error().is_retryable());
  EXPECT_EQ(*s.tree().count(), 0u);
  // The aborted batch gave its pages back, so the store stays usable for a write that fits.
  EXPECT_TRUE(s.insert("small", "fits").ok());
}

}  // namespace
}  // namespace qf::storage
