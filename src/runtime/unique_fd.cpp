#include "runtime/unique_fd.hpp"

#include "runtime/os_error.hpp"

#include <cerrno>

#include <unistd.h>

namespace qf {

void UniqueFd::reset(int fd) noexcept {
  // No retry on EINTR: Linux releases the descriptor whatever close returns.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::close() {
  if (fd_ < 0) return {};
  // EINTR still released the descriptor, and what we write is synced
  // before it is closed, so only other failures count.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

}  // namespace qf
