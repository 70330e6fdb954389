// The agent started on a store whose data file was cut short (a full disk,
// an interrupted copy): it refuses the store with an error that names the
// file and what to do, and exits with status 1, never with a signal.

#include "storage/get_db.hpp"
#include "storage/store.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using qf::cli::testing::ChildRun;
using qf::cli::testing::run_child;
using qf::testing_support::TempDir;

TEST(StoreDamage, AgentOnAStoreCutShortExitsWithTheErrorAndNoSignal) {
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
  fs::resize_file(data, fs::file_size(data) / 2);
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
  EXPECT_NE(r.err.find("cut short"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("move it away"), std::string::npos) << r.err;
}

}  // namespace
