/*
 * Checks two lookups against real directories that gain entries step by step, so each expectation
 * depends on the files written before it. One searches a given directory and reports an error when
 * nothing is found; the other tries a given path, then falls back to the working directory, which
 * a scope guard switches for the test.
 */
#include "cli/driver.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace qf::cli;
using qf::testing_support::TempDir;
namespace fs = std::filesystem;

// Runs the body with the working directory set to `dir`.
class InDir {
 public:
  // The initializer saves the old directory before the body changes it.
  explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(FindConfigFile, PrefersYmlThenYamlAndNamesTheDirectoryWhenNeither) {
  TempDir d;
  auto missing = find_config_file(d.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "No config file (config.yml or config.yaml) found in directory: " + d.path().string());

  d.write("config.yaml", "");
  EXPECT_EQ(*find_config_file(d.path()), d.path() / "config.yaml");
  // Any kind of entry counts, and a link is followed.
  fs::create_directory(d.path() / "config.yml");
  EXPECT_EQ(*find_config_file(d.path()), d.path() / "config.yml");

  TempDir e;
  fs::create_symlink(d.path() / "config.yaml", e.path() / "config.yml");
  // The result is the link's own path, not its target config.yaml.
  EXPECT_EQ(*find_config_file(e.path()), e.path() / "config.yml");
  TempDir f;
  fs::create_symlink(f.path() / "nowhere", f.path() / "config.yml");
  EXPECT_FALSE(find_config_file(f.path()).ok()) << "a dangling link is no file";
}

TEST(ResolveConfigPath, GivenPathThenWorkingDirectoryFallbacks) {
  TempDir d;
  // Declared after d, so destroyed first: the working directory is restored before d's destructor
  // runs.
  InDir in(d.path());
  EXPECT_EQ(resolve_config_path("absent.yml"), std::nullopt);
  d.write("config.yaml", "");
  EXPECT_EQ(resolve_config_path("absent.yml"), fs::path("config.yaml"));
  d.write("config.yml", "");
  EXPECT_EQ(resolve_config_path("absent.yml"), fs::path("config.yml"));
  d.write("mine.yml", "");
  // Both fallbacks exist by now, yet the given path wins.
  EXPECT_EQ(resolve_config_path("mine.yml"), fs::path("mine.yml"));
  // The fallbacks are looked for in the working directory, not inside the path.
  d.write("sub/config.yml", "");
  EXPECT_EQ(resolve_config_path("sub/absent.yml"), fs::path("config.yml"));
}

}  // namespace
