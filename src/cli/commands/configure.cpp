#include "cli/commands/configure.hpp"

#include "cli/commands/dispatch.hpp"
#include "config/load.hpp"
#include "config/save.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"

namespace qf::cli {

namespace fs = std::filesystem;

namespace {

log::Logger& log_target() {
  static log::Logger& l = log::get("cli::commands::configure_command");
  return l;
}

Result<fs::path> absolute_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return Error(kind_of(ec), fmt::format("Failed to resolve {}: {}", p.string(), ec.message()));
  return abs.lexically_normal();
}

Result<void> sample(const ConfigureCommand& command, const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec) && !command.force) {
    log_target().warn("Configuration file already exists: {}", path.string());
    log_target().warn("Use --force to overwrite existing file");
    return ok();
  }
  QF_TRY_VOID(config::write_default_config(path));
  QF_TRY(fs::path abs, absolute_path(path));
  log_target().info("Configuration file created: {}", abs.string());
  log_target().info("Please review and customize the configuration before running the agent");
  return ok();
}

Result<void> schema(const fs::path& path) {
  QF_TRY_VOID(config::load(path));
  QF_TRY(fs::path written, config::write_schema(path));
  QF_TRY(fs::path abs, absolute_path(written));
  log_target().info("Schema file created: {}", abs.string());
  return ok();
}

}  // namespace

runtime::Task<Result<void>> run_configure(const ConfigureCommand& command, const fs::path& config_path,
                                          const config::Config& config) {
  (void)config;
  switch (command.action) {
    case ConfigureAction::Sample: {
      auto work = [command, config_path] { return sample(command, config_path); };
      co_return co_await runtime::spawn_blocking(work);
    }
    case ConfigureAction::Schema: {
      auto work = [config_path] { return schema(config_path); };
      co_return co_await runtime::spawn_blocking(work);
    }
    case ConfigureAction::Pull: co_return not_built("configure pull (the registry client)");
    case ConfigureAction::Push: co_return not_built("configure push (the registry client)");
  }
  co_return ok();
}

}  // namespace qf::cli
