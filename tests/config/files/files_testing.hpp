#pragma once
// Temporary directory trees for the configuration file tests.

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace qf::config::testing {

namespace fs = std::filesystem;

using qf::testing_support::TempDir;

inline std::string read_all(const fs::path& p) { return qf::testing_support::read_file(p); }

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs the test body from another working directory.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path saved_;
};

// Waits (bounded) until `cond` holds, checking every few milliseconds.
template <typename Cond>
bool wait_until(Cond cond, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A regular file that even root cannot read: reading a process's own memory
// at offset 0 fails with EIO. A fragment linked to it is found (it is a
// regular file) but cannot be read.
inline constexpr const char* kUnreadableFile = "/proc/self/mem";

}  // namespace qf::config::testing
