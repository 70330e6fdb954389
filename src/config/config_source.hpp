#pragma once
// Where the running configuration came from.

#include <fmt/format.h>

#include <string_view>

namespace qf::config {

enum class ConfigSource {
  Remote,     // the registry
  Local,      // the local files
  Persisted,  // the store, from an earlier run
};

// "remote", "local", "persisted".
constexpr std::string_view display_name(ConfigSource s) {
  switch (s) {
    case ConfigSource::Remote:
      return "remote";
    case ConfigSource::Local:
      return "local";
    case ConfigSource::Persisted:
      return "persisted";
  }
  return "unknown";
}

}  // namespace qf::config

template <>
struct fmt::formatter<qf::config::ConfigSource> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(qf::config::ConfigSource s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qf::config::display_name(s), ctx);
  }
};
