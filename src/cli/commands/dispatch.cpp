/*
 * Routes the parsed command line to the handler that fits it and hands that handler's result back
 * unchanged. run_command tests the command variant one alternative at a time: configure, auth and
 * start are coroutines awaited directly, while service actions go through run_service_action on a
 * blocking thread. An install also needs service_config_args, which turns the configuration
 * options into arguments that can be stored in a service definition.
 */
#include "cli/commands/dispatch.hpp"

#include "cli/ascii_banner.hpp"
#include "cli/commands/auth.hpp"
#include "cli/commands/configure.hpp"
#include "cli/commands/service/actions.hpp"
#include "cli/driver.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"

#include <filesystem>

namespace qf::cli {

namespace {

Result<void> run_service_action(const ServiceCommand& command, const Args& args) {
  const service::ServiceEnv env = service::ServiceEnv::host();
  switch (command.action) {
    case ServiceAction::Install: {
      auto extra = service_config_args(args);
      // The arguments are settled before the manager is touched, so a missing config file ends the
      // install with nothing written or stopped.
      if (!extra.ok()) return std::move(extra).error().context("Failed to install service");
      return service::install_service(command.service_name, command.force, *extra, env);
    }
    case ServiceAction::Uninstall: return service::uninstall_service(command.service_name, env);
    case ServiceAction::Start: return service::start_service(command.service_name, env);
    case ServiceAction::Stop: return service::stop_service(command.service_name, env);
    case ServiceAction::Status: return service::service_status(command.service_name, env);
  }
  return ok();
}

}  // namespace

Result<std::vector<std::string>> service_config_args(const Args& args) {
  std::error_code ec;
  auto absolute = [&ec](const std::filesystem::path& p) {
    auto abs = std::filesystem::absolute(p, ec);
    // If absolute() fails, the path is kept as given and just normalized. In /opt, "conf/../a.yml"
    // becomes "/opt/a.yml".
    return (ec ? p : abs).lexically_normal().string();
  };
  // A config directory wins over args.config, and its existence is not checked here.
  if (args.config_dir) return std::vector<std::string>{"--config-dir", absolute(*args.config_dir)};
  std::optional<std::filesystem::path> resolved = resolve_config_path(args.config);
  // The agent does not run without its file: a service installed without
  // one would only fail at every start.
  if (!resolved)
    return Error(ErrorKind::not_found, fmt::format("Config file not found: {}", absolute(args.config)));
  return std::vector<std::string>{"--config", absolute(*resolved)};
}

runtime::Task<Result<void>> run_command(const Args& args, const config::Config& config) {
  if (!args.command) {
    print_help_hint();
    co_return ok();
  }
  const CliCommand& command = *args.command;
  if (const auto* c = std::get_if<ConfigureCommand>(&command)) co_return co_await run_configure(*c, args.config, config);
  if (const auto* s = std::get_if<ServiceCommand>(&command)) {
    // The actions block (they poll the manager): keep them off the workers.
    auto action = [command = *s, args] { return run_service_action(command, args); };
    // The closure owns copies of the command and the arguments, so it borrows nothing from this
    // coroutine while it runs on another thread.
    co_return co_await runtime::spawn_blocking(action);
  }
  if (const auto* a = std::get_if<AuthCommand>(&command)) co_return co_await run_auth(*a, args.config, config);
  if (const auto* st = std::get_if<StartCommand>(&command)) co_return co_await run_start(args, config, st->service);
  co_return ok();
}

}  // namespace qf::cli
