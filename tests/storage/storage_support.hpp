#pragma once
// Helpers shared by the store tests: temporary directories, a working
// directory that is put back, and a second process that holds a store.

#include "storage/store.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qf::storage::testing {

namespace fs = std::filesystem;

using qf::testing_support::TempDir;

// Changes the working directory for the scope.
class CwdGuard {
 public:
  explicit CwdGuard(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() {
    std::error_code ec;
    fs::current_path(saved_, ec);
  }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  fs::path saved_;
};

// A store name no other test uses: the handle cache lives as long as the
// test process.
inline std::string unique_name(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// A child process that opens the store in `dir` and keeps it open until
// released (or until this process ends: it sees its pipe close).
class LockHolder {
 public:
  explicit LockHolder(const fs::path& dir) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      char c = 'n';
      {
        auto store = Store::open(dir);
        c = store.ok() ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);  // returns at release or at EOF
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    pollfd p{ready[0], POLLIN, 0};
    char c = 'n';
    if (::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1) holding_ = c == 'y';
    ::close(ready[0]);
    if (!holding_) ADD_FAILURE() << "the child process could not open the store";
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool holding() const { return holding_; }

  // Lets the child end and waits for it: its lock is gone afterwards.
  void release() {
    if (release_fd_ >= 0) {
      ::close(release_fd_);
      release_fd_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool holding_ = false;
};

}  // namespace qf::storage::testing
