#pragma once
// What the binary tests of the SNMP trap listener send and read back: the
// trap fields after net-snmp's options, the drop reports the agent logs,
// and what its file sink wrote.

#include "support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace qf::cli::testing {

// An enterprise-specific v2c/v3 trap carrying `text` as its one varbind.
inline std::vector<std::string> trap_fields(const std::string& text) {
  return {"", "1.3.6.1.4.1.8072.2.3.0.1", "1.3.6.1.4.1.8072.2.3.2.1", "s", text};
}

// Each drop reason summed over the drop reports logged so far.
inline std::map<std::string, uint64_t> snmp_dropped(const std::string& log) {
  static const std::regex line_re(R"(SNMP dropped \d+ since the last report: ([a-z_0-9 ,]+))");
  static const std::regex part_re(R"(([a-z_0-9]+) (\d+))");
  std::map<std::string, uint64_t> out;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line_re); it != std::sregex_iterator(); ++it) {
    const std::string parts = (*it)[1];
    for (auto p = std::sregex_iterator(parts.begin(), parts.end(), part_re); p != std::sregex_iterator(); ++p)
      out[(*p)[1]] += std::stoull((*p)[2]);
  }
  return out;
}

// Everything the files of a file sink's directory hold.
inline std::string sink_text(const std::filesystem::path& dir) {
  std::string all;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) all += qf::testing_support::read_file(e.path());
  return all;
}

}  // namespace qf::cli::testing
