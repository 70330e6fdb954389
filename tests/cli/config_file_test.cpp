// The stored hash of the pushed local configuration: what it covers, and
// the warning about edits that were never pushed.

#include "cli/config_file.hpp"

#include "config/hash.hpp"
#include "runtime/runtime_support.hpp"
#include "storage/context_store.hpp"
#include "storage/get_db.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace qf::cli {
namespace {

using qf::testing_support::TempDir;

// The process's store, opened in a temporary directory unless a test before
// opened it already.
void open_store(const TempDir& dir) {
  auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto s = storage::open_db_blocking(storage::kStoreName);
  std::filesystem::current_path(saved);
  ASSERT_TRUE(s.ok()) << s.error().full();
}

TEST(ConfigFileHash, CoversTheFragmentsAndTellsOfEditsNeverPushed) {
  TempDir store_dir("qf-hash-store");
  open_store(store_dir);
  TempDir dir("qf-hash");
  const auto main = dir.write("agent.yml", "sources: {}\n");

  auto alone = hash_file(main);
  ASSERT_TRUE(alone.ok()) << alone.error().full();
  EXPECT_EQ(*alone, *config::file_hash(main));  // without fragments: the file's own hash

  dir.write("extra.qln.yml", "sinks: {}\n");
  auto with_fragment = hash_file(main);
  ASSERT_TRUE(with_fragment.ok());
  EXPECT_NE(*with_fragment, *alone);
  dir.write("extra.qln.yml", "sinks: {}\n# edited\n");
  auto edited = hash_file(main);
  ASSERT_TRUE(edited.ok());
  EXPECT_NE(*edited, *with_fragment);

  runtime::testing::LogCapture logs;
  ASSERT_TRUE(persist_config_hash(main).ok());
  EXPECT_EQ(load_config_hash().value(), std::optional<std::string>(*edited));
  ASSERT_TRUE(warn_if_config_changed(main).ok());
  EXPECT_FALSE(logs.contains("has changed since last push"));

  dir.write("extra.qln.yml", "sinks: {}\n# edited again\n");
  ASSERT_TRUE(warn_if_config_changed(main).ok());
  EXPECT_TRUE(logs.contains("Local config file " + main.string() + " has changed since last push"));

  ASSERT_TRUE(persist_config_hash(dir / "missing.yml").ok());
  EXPECT_TRUE(logs.contains("not found, skipping pushed config hash persistence"));
  EXPECT_EQ(load_config_hash().value(), std::optional<std::string>(*edited));
}

}  // namespace
}  // namespace qf::cli
