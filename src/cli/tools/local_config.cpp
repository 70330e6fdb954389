// Writes the local starter configuration to the path given, unless a file
// is already there. Used by scripts/run.

#include "cli/local_starter.hpp"
#include "config/save.hpp"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG_PATH\n", argv[0]);
    return 2;
  }
  std::filesystem::path target = argv[1];
  std::error_code ec;
  if (std::filesystem::exists(target, ec) || ec) {
    std::fprintf(stderr, "%s exists; left as it is\n", target.c_str());
    return 0;
  }
  auto saved = qf::config::save(qf::cli::local_starter_config(), target);
  if (!saved.ok()) {
    std::fprintf(stderr, "%s\n", saved.error().report().c_str());
    return 1;
  }
  std::printf("Wrote the local starter configuration to %s\n", target.c_str());
  return 0;
}
