#include "runtime/open_files.hpp"

#include <sys/resource.h>

#include <limits>

namespace qf::runtime {

namespace {

std::size_t size_of(rlim_t v) {
  if (v == RLIM_INFINITY || v > std::numeric_limits<std::size_t>::max()) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

}  // namespace

OpenFilesLimit raise_open_files_limit() {
  OpenFilesLimit out;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return out;
  out.before = out.soft = size_of(rl.rlim_cur);
  out.hard = size_of(rl.rlim_max);
  if (rl.rlim_cur == rl.rlim_max) return out;
  rlimit want = rl;
  want.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &want) == 0) out.soft = out.hard;
  return out;
}

std::size_t open_files_soft_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return size_of(rl.rlim_cur);
}

}  // namespace qf::runtime
