// What the target links but never reaches: the configuration files on disk
// (the broker's settings read only the configuration's types). Traps if
// reached.

#include "config/load.hpp"

#include <cstdlib>

namespace qf::config {

Result<std::vector<std::filesystem::path>> fragment_files_of(const std::filesystem::path&) { std::abort(); }

}  // namespace qf::config
