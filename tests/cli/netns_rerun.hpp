#pragma once
// Binary tests that need a network namespace of their own (addresses to add
// and remove, targets off loopback) run again as a child of the test binary
// under `unshare -rn`, told so by an environment variable; the outer test
// passes or skips as that run did.

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qf::cli::testing {

inline bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Runs the test `filter` of this binary again under `unshare -rn` with
// `env`=1 set, its output kept in a temporary directory named after
// `dir_name`. Skips where `unshare -rn` is not to be had or the inner run
// skipped; fails unless that run passed its one test.
inline void rerun_in_netns(const char* env, const std::string& filter, const std::string& dir_name) {
  if (!sh("unshare -rn true >/dev/null 2>&1")) GTEST_SKIP() << "`unshare -rn` is not available here";
  qf::testing_support::TempDir dir(dir_name);
  const std::string out = (dir / "run.out").string();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const int status = std::system(
      (std::string(env) + "=1 unshare -rn '" + self + "' --gtest_filter=" + filter + " > '" + out + "' 2>&1").c_str());
  const std::string text = qf::testing_support::read_file(out);
  if (text.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

}  // namespace qf::cli::testing
