/*
 * Carries out the service actions against whichever service manager the host runs, and reports
 * through logs, results and, for a status query, one printed line. Each action calls open(), which
 * checks the name and then detects the manager, and keeps that manager until it returns.
 * install_service stages the new definition, clears away an old service if forced, installs, and
 * ends in start_service, which polls until the service runs or time is up. Clock, sleep, output
 * and executable path come from ServiceEnv, so the actions hold no state between calls.
 */
#include "cli/commands/service/actions.hpp"

#include "runtime/debug_text.hpp"
#include "runtime/log.hpp"
#include "runtime/os_error.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace qf::cli::service {

namespace fs = std::filesystem;

namespace {

log::Logger& install_log() {
  static log::Logger& l = log::get("cli::commands::service::install");
  return l;
}
log::Logger& manager_log() {
  static log::Logger& l = log::get("cli::commands::service::manager");
  return l;
}

// Adds a line of context to an error while keeping the cause; the error is moved, so the caller's
// copy is spent afterwards.
Error wrap(Error e, std::string line) { return std::move(e).context(std::move(line)); }

// Sole owner of the manager, which therefore lives as long as the action that opened it.
struct Opened {
  std::unique_ptr<ServiceManager> manager;
};

// The steps every action starts with: the label, then the manager.
Result<Opened> open(const std::string& name, const ServiceEnv& env) {
  // The name is checked first because it later becomes a file name and a word on the managers'
  // command lines.
  auto checked = check_service_name(name);
  if (!checked.ok()) return wrap(std::move(checked).error(), "Invalid service name");
  auto mgr = detect_manager(env.platform);
  if (!mgr.ok()) return wrap(std::move(mgr).error(), "Failed to detect management platform");
  return Opened{std::move(mgr).value()};
}

}  // namespace

Result<fs::path> current_executable() {
  // readlink neither terminates its result nor reports a cut one. The spare byte lets a result
  // that fills the whole buffer be treated as too long.
  std::string buf(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return os_error("readlink /proc/self/exe", errno);
  if (static_cast<std::size_t>(n) >= buf.size()) return Error(ErrorKind::invalid_input, "executable path too long");
  buf.resize(static_cast<std::size_t>(n));
  // Linux adds this suffix to the link target once the file is unlinked. A definition written with
  // such a path would name a program that is not there.
  if (buf.ends_with(" (deleted)")) return Error(ErrorKind::not_found, "the running executable was deleted: " + buf);
  return fs::path(buf);
}

ServiceEnv ServiceEnv::host() {
  ServiceEnv env;
  env.platform = Platform::host();
  env.current_exe = current_executable;
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // Writes the text as given, so callers supply the newline; the flush makes it appear at once
  // even when stdout is a pipe.
  env.print = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  return env;
}

std::vector<std::string> service_arguments(const std::string& name, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"--service"};
  // An empty name drops both words. For "qf" and {"--config", "/etc/a.yml"} the result is
  // --service --service-name qf --config /etc/a.yml.
  if (!name.empty()) {
    args.emplace_back("--service-name");
    args.push_back(name);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

Result<void> install_service(const std::string& name, bool force, const std::vector<std::string>& extra_args,
                             const ServiceEnv& env) {
  install_log().info("Installing service: {}", name);
  QF_TRY(Opened o, open(name, env));
  ServiceManager& mgr = *o.manager;

  // A failed query says nothing either way; the definition file on disk
  // still tells an installed service apart.
  auto status = mgr.status(name);
  std::error_code ec;
  // An error while looking counts as "exists": when in doubt, the install asks for --force rather
  // than overwriting something.
  const bool file_exists = fs::exists(mgr.definition_path(name), ec) || ec;
  const bool exists = (status.ok() && status->state != ServiceStatus::State::NotInstalled) || file_exists;
  if (exists && !force) return Error(ErrorKind::conflict, "Service already exists. Use --force to overwrite.");

  auto exe = env.current_exe();
  if (!exe.ok()) return wrap(std::move(exe).error(), "Failed to get current executable path");
  // The service runs in the executable's own directory: /opt/qf/agent gives /opt/qf.
  fs::path working_dir = exe->has_parent_path() ? exe->parent_path() : fs::path(".");
  install_log().info("working_dir: {}", working_dir.string());

  InstallRequest request;
  request.label = name;
  request.program = *exe;
  request.args = service_arguments(name, extra_args);
  request.working_directory = working_dir;
  request.autostart = true;

  // The new definition is written before the old service goes, so a
  // definition that cannot be written leaves the old one running.
  auto staged = mgr.stage(request);
  if (!staged.ok()) return wrap(std::move(staged).error(), "Failed to install service");
  if (exists) {
    (void)mgr.stop(name);
    // The staged text sits under a temporary name, so removing the old definition leaves it in
    // place for install(). From here on a failure leaves the host without the old service.
    auto removed = mgr.uninstall(name);
    if (!removed.ok()) return wrap(std::move(removed).error(), "Failed to uninstall existing service");
  }
  auto installed = mgr.install(**staged, request);
  if (!installed.ok()) return wrap(std::move(installed).error(), "Failed to install service");
  install_log().info("Service installed successfully");
  // start_service opens the manager anew and waits for the service, so an install whose service
  // does not come up reports failure although the definition stays installed.
  return start_service(name, env);
}

Result<void> start_service(const std::string& name, const ServiceEnv& env) {
  using namespace std::chrono_literals;
  manager_log().info("Starting service: {}", name);
  QF_TRY(Opened o, open(name, env));
  ServiceManager& mgr = *o.manager;
  auto started = mgr.start(name);
  if (!started.ok()) return wrap(std::move(started).error(), "Failed to start service");

  // The manager accepting the start does not prove that the agent stays up, so the state is
  // polled. The 10 s window opens after this first pause. With exact sleeps and instant queries,
  // the query at 10 s is still in time and the one at 12 s is late.
  env.sleep(2000ms);
  const auto t = env.now();
  while (true) {
    auto status = mgr.status(name);
    // Measured after the query returns, so a slow query uses up the window too. A Running answer
    // is accepted even when late; errors and other states are retried until then.
    const bool late = env.now() - t > 10s;
    if (!status.ok()) {
      if (late)
        return Error(status.error().kind(),
                     fmt::format("Timed out waiting for service to start. Last error: {}", status.error().full()));
      manager_log().info("Error checking service status: {}", status.error().full());
    } else if (status->state == ServiceStatus::State::Running) {
      manager_log().info("Service is running");
      break;
    } else if (late) {
      return Error(ErrorKind::timed_out,
                   fmt::format("Timed out waiting for service to start. Last status: {}", status->debug_text()));
    }
    env.sleep(2000ms);
  }

  // Asks once more, to catch a service that was seen running but has gone down since.
  auto final_status = mgr.status(name);
  if (!final_status.ok())
    return Error(final_status.error().kind(),
                 fmt::format("Failed to get final service status: {}", final_status.error().full()));
  if (final_status->state != ServiceStatus::State::Running)
    return Error(ErrorKind::internal,
                 fmt::format("Service did not reach running state. Final status: {}", final_status->debug_text()));
  manager_log().info("Service started successfully and is running");
  manager_log().info("Service started successfully");
  return ok();
}

Result<void> stop_service(const std::string& name, const ServiceEnv& env) {
  manager_log().info("Stopping service: {}", name);
  QF_TRY(Opened o, open(name, env));
  auto stopped = o.manager->stop(name);
  // Here a failed stop is the outcome of the action and is reported, unlike the stops before an
  // uninstall, whose results are dropped.
  if (!stopped.ok()) return wrap(std::move(stopped).error(), "Failed to stop service");
  manager_log().info("Service stopped successfully");
  return ok();
}

Result<void> uninstall_service(const std::string& name, const ServiceEnv& env) {
  manager_log().info("Uninstalling service: {}", name);
  QF_TRY(Opened o, open(name, env));
  (void)o.manager->stop(name);  // a service that is not running is no obstacle
  auto removed = o.manager->uninstall(name);
  if (!removed.ok()) return wrap(std::move(removed).error(), "Failed to uninstall service");
  manager_log().info("Service uninstalled successfully");
  return ok();
}

Result<void> service_status(const std::string& name, const ServiceEnv& env) {
  manager_log().info("Checking service status: {}", name);
  QF_TRY(Opened o, open(name, env));
  auto status = o.manager->status(name);
  if (!status.ok()) {
    // The user gets the printed line and the caller still gets a failure.
    env.print(fmt::format("❌ Service not found or error: {}\n", status.error().full()));
    return wrap(std::move(status).error(), "Failed to query the service status");
  }
  switch (status->state) {
    case ServiceStatus::State::NotInstalled: env.print("❌ Service is not installed\n"); break;
    case ServiceStatus::State::Running: env.print("✅ Service is running\n"); break;
    case ServiceStatus::State::Stopped: {
      // A stop without a recorded reason prints None. A systemd unit that failed with result
      // exit-code has the reason text "failed, result exit-code".
      std::string reason = status->reason ? "Some(" + debug_quoted(*status->reason) + ")" : "None";
      env.print(fmt::format("⏹️  Service is stopped because: {}\n", reason));
      break;
    }
  }
  return ok();
}

}  // namespace qf::cli::service
