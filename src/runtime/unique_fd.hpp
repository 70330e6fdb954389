#pragma once
// UniqueFd: sole owner of a file descriptor, closed when the owner goes.

#include "runtime/error.hpp"

#include <utility>

namespace qf {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes ownership of `fd`; a negative value owns nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (errors are ignored) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes the owned descriptor and reports what close says: for a file
  // written to, a failed close can be the only sign of a lost write.
  Result<void> close();

 private:
  int fd_ = -1;
};

}  // namespace qf
