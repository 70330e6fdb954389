#pragma once
// The host's service manager as the `service` actions see it: systemd or
// OpenRC, found once, driven through their own command-line tools.
//
// launchd (macOS) and the Windows service wrapper are not supported: the
// agent runs on Linux hosts only.

#include "runtime/error.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::cli::service {

struct ServiceStatus {
  enum class State { NotInstalled, Running, Stopped };
  State state = State::NotInstalled;
  std::optional<std::string> reason;  // why it is stopped, when the manager says

  // "NotInstalled", "Running", "Stopped(None)" or "Stopped(Some(\"...\"))".
  std::string debug_text() const;
  bool operator==(const ServiceStatus&) const = default;
};

struct InstallRequest {
  std::string label;
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_directory;
  bool autostart = true;
};

// Where the managers live. `host()` is this machine; tests point every
// entry at their own directories.
struct Platform {
  std::string search_path;                                  // a PATH value
  std::filesystem::path systemd_marker = "/run/systemd/system";  // exists when systemd is running
  std::filesystem::path systemd_unit_dir = "/etc/systemd/system";
  std::filesystem::path openrc_marker = "/run/openrc";  // exists when OpenRC has booted the host
  std::filesystem::path openrc_init_dir = "/etc/init.d";
  std::chrono::milliseconds command_timeout{60000};

  static Platform host();
};

// A service definition written to a temporary file beside its final place,
// not yet in effect; removed unless committed.
class StagedDefinition {
 public:
  StagedDefinition(std::filesystem::path temp, std::filesystem::path target)
      : temp_(std::move(temp)), target_(std::move(target)) {}
  ~StagedDefinition();
  StagedDefinition(const StagedDefinition&) = delete;
  StagedDefinition& operator=(const StagedDefinition&) = delete;

  const std::filesystem::path& target() const { return target_; }
  // Moves the file into place.
  Result<void> commit();

 private:
  std::filesystem::path temp_;
  std::filesystem::path target_;
  bool committed_ = false;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual std::string_view name() const = 0;
  // The file that defines the service `label`.
  virtual std::filesystem::path definition_path(const std::string& label) const = 0;
  virtual Result<ServiceStatus> status(const std::string& label) = 0;
  // Writes the definition for `request` beside its place.
  virtual Result<std::unique_ptr<StagedDefinition>> stage(const InstallRequest& request) = 0;
  // Puts a staged definition in place and registers it (autostart).
  virtual Result<void> install(StagedDefinition& staged, const InstallRequest& request) = 0;
  virtual Result<void> uninstall(const std::string& label) = 0;
  virtual Result<void> start(const std::string& label) = 0;
  virtual Result<void> stop(const std::string& label) = 0;
};

// systemd when it runs the host and systemctl is on the search path, else
// OpenRC when it booted the host and rc-service and rc-update are there.
Result<std::unique_ptr<ServiceManager>> detect_manager(const Platform& platform);

// Accepts names of [A-Za-z0-9:_.@-], not empty, not starting with '-', not
// made of dots only, short enough for a file name with its suffix.
Result<void> check_service_name(std::string_view name);

// The text forms of paths and arguments inside service definitions; each
// fails on characters the format cannot carry safely.
Result<std::string> systemd_exec_word(std::string_view arg);
Result<std::string> systemd_path_value(std::string_view path);
std::string shell_single_quoted(std::string_view text);
Result<std::string> openrc_eval_safe_path(std::string_view path);

// The definitions themselves.
Result<std::string> systemd_unit_text(const InstallRequest& request);
Result<std::string> openrc_script_text(const InstallRequest& request);

}  // namespace qf::cli::service
