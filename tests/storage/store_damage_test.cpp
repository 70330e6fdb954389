// A data file cut short is refused before it is mapped: reading a page past
// the end of a mapped file is SIGBUS, so the store checks the size its
// header records. LMDB itself tells the page size and the last page in use,
// read here with its own API after the store was closed.

#include "storage/store.hpp"

#include "storage/storage_support.hpp"

#include <lmdb.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qf::storage {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

struct Extent {
  std::uint64_t page_size = 0;
  std::uint64_t last_page = 0;
  std::uint64_t bytes() const { return (last_page + 1) * page_size; }
};

// What LMDB's newest meta page records for the closed store in `dir`.
Extent extent_of(const fs::path& dir) {
  Extent e;
  MDB_env* env = nullptr;
  EXPECT_EQ(mdb_env_create(&env), 0);
  EXPECT_EQ(mdb_env_set_maxdbs(env, 16), 0);
  EXPECT_EQ(mdb_env_open(env, dir.c_str(), MDB_RDONLY, 0600), 0);
  MDB_envinfo info{};
  MDB_stat st{};
  mdb_env_info(env, &info);
  mdb_env_stat(env, &st);
  e.page_size = st.ms_psize;
  e.last_page = info.me_last_pgno;
  mdb_env_close(env);
  return e;
}

void fill(const fs::path& dir, const std::string& prefix, int n) {
  auto s = Store::open(dir);
  ASSERT_TRUE(s.ok()) << s.error().full();
  auto t = s->open_tree("t");
  ASSERT_TRUE(t.ok());
  const std::string value(2000, 'v');
  // One transaction: the previous meta page keeps the extent before it.
  auto r = s->transaction([&](Txn& txn) -> Result<void> {
    for (int i = 0; i < n; ++i) QF_TRY_VOID(txn.insert(*t, prefix + std::to_string(i), value));
    return ok();
  });
  ASSERT_TRUE(r.ok()) << r.error().full();
}

TEST(StoreDamage, AFileCutShortIsRefusedNamingItAndWhatToDo) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "s.db";
  fill(dir, "a", 200);
  const Extent before = extent_of(dir);
  fill(dir, "b", 200);
  const Extent after = extent_of(dir);
  ASSERT_GT(after.last_page, before.last_page);
  const fs::path data = dir / "data.mdb";
  const auto full = fs::file_size(data);
  ASSERT_GE(full, after.bytes());

  struct Case {
    const char* what;
    std::uint64_t size;
  };
  const Case cases[] = {
      // Enough for the older meta page, not for the newer one.
      {"between the two extents", before.bytes()},
      {"half", after.bytes() / 2},
      // The second meta page unreadable: the first one tells the extent.
      {"one page and a bit", after.page_size + 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir copy_dir;
    const fs::path cut = copy_dir.path() / "s.db";
    fs::create_directory(cut);
    fs::copy_file(data, cut / "data.mdb");
    fs::resize_file(cut / "data.mdb", c.size);
    auto s = Store::open(cut);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::invalid_input);
    const std::string text = s.error().full();
    EXPECT_NE(text.find((cut / "data.mdb").string()), std::string::npos) << text;
    EXPECT_NE(text.find("cut short"), std::string::npos) << text;
    EXPECT_NE(text.find("move it away"), std::string::npos) << text;
    EXPECT_EQ(fs::file_size(cut / "data.mdb"), c.size) << "the damaged file is left as it was";
  }

  // A header too short to read is LMDB's to refuse, still without a crash
  // and naming the file; an empty file (cut to nothing) is damage too. The
  // whole file opens with everything in it.
  for (const std::uint64_t size : {std::uint64_t{100}, after.page_size - 1, std::uint64_t{0}}) {
    SCOPED_TRACE(size);
    TempDir copy_dir;
    const fs::path cut = copy_dir.path() / "s.db";
    fs::create_directory(cut);
    fs::copy_file(data, cut / "data.mdb");
    fs::resize_file(cut / "data.mdb", size);
    auto refused = Store::open(cut);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_input);
    const std::string text = refused.error().full();
    EXPECT_NE(text.find((cut / "data.mdb").string()), std::string::npos) << text;
    EXPECT_NE(text.find("move it away"), std::string::npos) << text;
    EXPECT_EQ(fs::file_size(cut / "data.mdb"), size) << "the damaged file is left as it was";
  }
  auto s = Store::open(dir);
  ASSERT_TRUE(s.ok()) << s.error().full();
  auto t = s->open_tree("t");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t->count(), 400u);
}

// A store this process creates opens, and opens again, whatever the data
// file looked like between the two: LMDB makes it and fills it.
TEST(StoreDamage, ANewStoreOpensAndReopens) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "fresh.db";
  fs::create_directory(dir);
  {
    auto s = Store::open(dir);
    ASSERT_TRUE(s.ok()) << s.error().full();
  }
  EXPECT_GT(fs::file_size(dir / "data.mdb"), 0u);
  auto again = Store::open(dir);
  EXPECT_TRUE(again.ok()) << again.error().full();
}

}  // namespace
}  // namespace qf::storage
