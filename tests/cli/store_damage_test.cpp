// The agent started on a store whose data file was cut short (a full disk,
// an interrupted copy), even to nothing: it refuses the store with an error that names the
// file and what to do, and exits with status 1, never with a signal.

#include "storage/get_db.hpp"
#include "storage/store.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using qf::cli::testing::ChildRun;
using qf::cli::testing::run_child;
using qf::testing_support::TempDir;

// Cut to half, below one page, and to nothing: each is refused naming the
// file and what to do, and the file is left as it was.
TEST(StoreDamage, AgentOnAStoreCutShortExitsWithTheErrorAndNoSignal) {
  struct Case {
    const char* what;
    std::uintmax_t size;  // 0: empty; SIZE_MAX: half of the written file
    const char* says;
  };
  const Case cases[] = {
      {"half", UINTMAX_MAX, "cut short"},
      {"below one page", 100, "damaged"},
      {"empty", 0, "is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("qf-cli-store");
    const fs::path store_dir = dir.path() / (std::string(qf::storage::kStoreName) + ".db");
    {
      auto store = qf::storage::Store::open(store_dir);
      ASSERT_TRUE(store.ok()) << store.error().full();
      const std::string value(2000, 'v');
      auto r = store->transaction([&](qf::storage::Txn& txn) -> qf::Result<void> {
        for (int i = 0; i < 200; ++i) QF_TRY_VOID(txn.insert(store->tree(), "k" + std::to_string(i), value));
        return qf::ok();
      });
      ASSERT_TRUE(r.ok()) << r.error().full();
    }
    const fs::path data = store_dir / "data.mdb";
    const std::uintmax_t size = c.size == UINTMAX_MAX ? fs::file_size(data) / 2 : c.size;
    fs::resize_file(data, size);
    dir.write("config.yml", R"(logging:
  level: info
  dir: ./logs
resources_threshold:
  cpu: {threshold_percentage: 101}
  memory: {threshold_percentage: 101}
)");
    ChildRun r = run_child(QF_CLI_BINARY, {"--config", "config.yml", "start"}, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(data.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("move it away"), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(data), size);
  }
}

}  // namespace
