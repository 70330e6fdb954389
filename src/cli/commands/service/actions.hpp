#pragma once
// The `service` actions: install, uninstall, start, stop, status. They
// block their thread (status polls, the managers' tools): run them on the
// blocking pool.

#include "cli/commands/service/manager.hpp"
#include "runtime/error.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::cli::service {

// What the actions touch beyond the manager, so tests can stand in for it.
struct ServiceEnv {
  Platform platform;
  std::function<Result<std::filesystem::path>()> current_exe;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::string_view)> print;  // the status line

  static ServiceEnv host();
};

// The path of the running executable (/proc/self/exe).
Result<std::filesystem::path> current_executable();

// The arguments the installed service runs with: "--service", then
// "--service-name" and the name, then `extra` (the configuration options
// given at install time).
std::vector<std::string> service_arguments(const std::string& name, const std::vector<std::string>& extra);

Result<void> install_service(const std::string& name, bool force, const std::vector<std::string>& extra_args,
                             const ServiceEnv& env);
Result<void> uninstall_service(const std::string& name, const ServiceEnv& env);
Result<void> start_service(const std::string& name, const ServiceEnv& env);
Result<void> stop_service(const std::string& name, const ServiceEnv& env);
// Prints one line; fails only when no manager or label can be had, or when
// the status query itself failed.
Result<void> service_status(const std::string& name, const ServiceEnv& env);

}  // namespace qf::cli::service
