#include "cli/commands/dispatch.hpp"

#include "cli/ascii_banner.hpp"
#include "cli/commands/auth.hpp"
#include "cli/commands/configure.hpp"
#include "cli/commands/service/actions.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"

#include <filesystem>

namespace qf::cli {

namespace {

// The configuration options given at install time, made absolute, so the
// service runs with the configuration the installer named.
std::vector<std::string> carried_config_args(const Args& args) {
  std::vector<std::string> extra;
  std::error_code ec;
  if (args.config_dir) {
    auto abs = std::filesystem::absolute(*args.config_dir, ec);
    extra = {"--config-dir", (ec ? *args.config_dir : abs).lexically_normal().string()};
  } else if (args.config_given) {
    auto abs = std::filesystem::absolute(args.config, ec);
    extra = {"--config", (ec ? args.config : abs).lexically_normal().string()};
  }
  return extra;
}

Result<void> run_service_action(const ServiceCommand& command, const std::vector<std::string>& extra) {
  const service::ServiceEnv env = service::ServiceEnv::host();
  switch (command.action) {
    case ServiceAction::Install: return service::install_service(command.service_name, command.force, extra, env);
    case ServiceAction::Uninstall: return service::uninstall_service(command.service_name, env);
    case ServiceAction::Start: return service::start_service(command.service_name, env);
    case ServiceAction::Stop: return service::stop_service(command.service_name, env);
    case ServiceAction::Status: return service::service_status(command.service_name, env);
  }
  return ok();
}

}  // namespace

Error not_built(std::string_view what) {
  return Error(ErrorKind::internal,
               fmt::format("{} is not built yet: this build of quorlen-fwd has the commands configure ^sample, "
                           "configure schema and service",
                           what));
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
    auto action = [command = *s, extra = carried_config_args(args)] { return run_service_action(command, extra); };
    co_return co_await runtime::spawn_blocking(action);
  }
  if (const auto* a = std::get_if<AuthCommand>(&command)) co_return co_await run_auth(*a, args.config, config);
  if (const auto* st = std::get_if<StartCommand>(&command)) co_return co_await run_start(args, config, st->service);
  co_return ok();
}

}  // namespace qf::cli
