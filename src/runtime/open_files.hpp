#pragma once
// The process's limit on open descriptors (RLIMIT_NOFILE).

#include <cstddef>

namespace qf::runtime {

struct OpenFilesLimit {
  std::size_t before = 0;  // soft limit found
  std::size_t soft = 0;    // soft limit now
  std::size_t hard = 0;
  bool raised() const { return soft > before; }
};

// Raises the soft limit to the hard one: the usual soft limit (1024) is far
// below what a collector with many connections needs.
OpenFilesLimit raise_open_files_limit();

// The soft limit now; 0 when unlimited or unknown.
std::size_t open_files_soft_limit();

}  // namespace qf::runtime
