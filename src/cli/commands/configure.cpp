/*
 * Carries out the four `configure` actions. `sample` and `schema` are plain file work and run
 * whole through spawn_blocking; `pull` and `push` are coroutines that talk to the registry through
 * a supervisor built from the in-memory configuration, and hand only their file work to
 * spawn_blocking. A push reads and checks the layered file configuration first, then leaves
 * sending it and recording its hash to push_and_store_hash, which `auth` uses as well.
 */
#include "cli/commands/configure.hpp"

#include "cli/config_file.hpp"
#include "config/load.hpp"
#include "config/save.hpp"
#include "orchestrator/snmp_keys.hpp"
#include "orchestrator/update_pass.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"

#include <variant>

namespace qf::cli {

namespace fs = std::filesystem;

namespace {

log::Logger& log_target() {
  static log::Logger& l = log::get("cli::commands::configure_command");
  return l;
}

// Gives the path shown in log messages. The normalisation works on the text alone: with /etc as
// the working directory, "a/../b.yml" becomes "/etc/b.yml", and symbolic links are not followed.
Result<fs::path> absolute_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return Error(kind_of(ec), fmt::format("Failed to resolve {}: {}", p.string(), ec.message()));
  return abs.lexically_normal();
}

// A path that cannot be examined, for lack of permission for instance, counts as absent, since the
// error code is dropped.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

Result<void> sample(const ConfigureCommand& command, const fs::path& path) {
  // An existing file without --force is left untouched, and the command still reports success,
  // with warnings.
  if (file_exists(path) && !command.force) {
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
  // The loaded configuration is discarded; the call is there so that a file that does not load
  // stops the command before a schema is written.
  QF_TRY_VOID(config::load(path));
  QF_TRY(fs::path written, config::write_schema(path));
  QF_TRY(fs::path abs, absolute_path(written));
  log_target().info("Schema file created: {}", abs.string());
  return ok();
}

// Before anything is opened: a supervisor without a registry would make an
// empty store and then have nobody to talk to.
Result<void> require_registry(const config::Config& in_memory) {
  if (in_memory.registry) return ok();
  log_target().error("No registry configured. Please configure the registry in the config file.");
  return Error(ErrorKind::invalid_input, "no registry configured");
}

struct ToPush {
  config::Config config;
  std::optional<std::string> hash;  // of the files read; none without a file
};

// The layered configuration at `path` (what a start would run with) and the
// hash of exactly the bytes it was made from: a file edited while being
// read is an error rather than a hash of something never pushed.
Result<ToPush> read_to_push(const fs::path& path, const config::Config& in_memory) {
  if (!file_exists(path)) {
    log_target().warn("Config file {} not found, using in-memory config for push", path.string());
    // No hash goes with the in-memory configuration, because no file stands behind it;
    // push_and_store_hash then skips storing one.
    return ToPush{in_memory, std::nullopt};
  }
  QF_TRY(std::optional<std::string> before, local_config_hash(path));
  QF_TRY(config::Config read, config::load_layered(path));
  QF_TRY(std::optional<std::string> after, local_config_hash(path));
  // The optionals are compared whole, so a file that disappears during the load also counts as
  // changed: a hash before, none after.
  if (before != after)
    return Error::format(ErrorKind::unavailable, "Config file {} changed while it was read, push it again",
                         path.string());
  return ToPush{std::move(read), std::move(after)};
}

runtime::Task<Result<void>> push(const fs::path& path, const config::Config& in_memory,
                                 supervisor::SupervisorOptions options) {
  // The registry is looked up in the in-memory configuration, not in the file, because the
  // supervisor that sends the push is built from the former.
  QF_CO_TRY_VOID(require_registry(in_memory));
  auto read = [path, in_memory] { return read_to_push(path, in_memory); };
  QF_CO_TRY(ToPush to_push, co_await runtime::spawn_blocking(read));
  // What the agent could not start with is not sent for it to run.
  if (auto valid = orchestrator::validate_config(to_push.config); !valid.ok())
    co_return std::move(valid).error().context("Configuration validation failed");
  // The two configurations have different roles: the first says how to reach the registry, the
  // second is what gets sent.
  QF_CO_TRY_VOID(co_await push_and_store_hash(in_memory, to_push.config, path, std::move(to_push.hash),
                                              std::move(options)));
  log_target().info("Configuration file pushed to remote server");
  co_return ok();
}

// What the pulled file misses: the registry never holds SNMPv3 keys, and
// saved files never carry them.
void report_snmp_keys(const config::Config& local, config::Config& pulled, const fs::path& output) {
  // The lists that come back tell which sources have keys locally that the pulled configuration
  // lacked; each of those gets a warning naming the output file.
  orchestrator::SnmpKeyCarryOver keys = orchestrator::carry_snmp_keys(local, pulled);
  orchestrator::warn_keyless_snmp_sources(keys, "pulled");
  for (const auto& id : keys.carried)
    log_target().warn("SNMPv3 key material of source '{}' is not written to {}: add it there before using the file",
                      id, output.string());
}

runtime::Task<Result<void>> pull(const ConfigureCommand& command, const config::Config& in_memory,
                                 supervisor::SupervisorOptions options) {
  QF_CO_TRY_VOID(require_registry(in_memory));
  QF_CO_TRY(std::shared_ptr<supervisor::Supervisor> sup, co_await supervisor::Supervisor::create(in_memory, options));
  log_target().info("Pulling configuration from remote server");
  // Refused (and not stored) when its configuration fails the check a start
  // makes.
  QF_CO_TRY(types::RuntimeContext record, co_await sup->fetch_remote_config());
  // Without --output the fetch was the whole job, since it has already stored the record.
  if (!command.output) {
    log_target().info("Remote configuration pulled and persisted (no output file requested)");
    co_return ok();
  }
  config::Config pulled = record.effective_config();
  // Has to come before the lambda below, which moves `pulled` away.
  report_snmp_keys(in_memory, pulled, *command.output);
  auto write = [pulled = std::move(pulled), output = *command.output]() -> Result<fs::path> {
    QF_TRY_VOID(config::save(pulled, output));
    return absolute_path(output);
  };
  QF_CO_TRY(fs::path abs, co_await runtime::spawn_blocking(write));
  log_target().info("Configuration file pulled to: {}", abs.string());
  co_return ok();
}

}  // namespace

// Tells two cases apart: a missing file is a success with no hash, while a file that exists but
// cannot be hashed is an error.
Result<std::optional<std::string>> local_config_hash(const fs::path& path) {
  if (!file_exists(path)) return std::optional<std::string>();
  QF_TRY(std::string hash, hash_file(path));
  return std::optional<std::string>(std::move(hash));
}

runtime::Task<Result<void>> push_and_store_hash(const config::Config& config, const config::Config& pushed,
                                                const fs::path& path, std::optional<std::string> hash,
                                                supervisor::SupervisorOptions options) {
  QF_CO_TRY(std::shared_ptr<supervisor::Supervisor> sup, co_await supervisor::Supervisor::create(config, options));
  // push_remote_config takes its argument by move, and `pushed` belongs to the caller.
  config::Config copy = pushed;
  QF_CO_TRY_VOID(co_await sup->push_remote_config(std::move(copy)));
  // Looked at only after the push has succeeded, so a hash is never recorded for a configuration
  // the registry did not accept. A missing hash is not a failure.
  if (!hash) {
    log_target().warn("Config file {} not found, skipping pushed config hash persistence", path.string());
    co_return ok();
  }
  auto store = [h = std::move(*hash)] { return store_config_hash(h); };
  QF_CO_TRY_VOID(co_await runtime::spawn_blocking(store));
  log_target().debug("Persisted local config hash for {}", path.string());
  co_return ok();
}

runtime::Task<Result<void>> run_configure(const ConfigureCommand& command, const fs::path& config_path,
                                          const config::Config& config, supervisor::SupervisorOptions options) {
  switch (command.action) {
    case ConfigureAction::Sample: {
      // The lambdas capture copies, so the blocking work does not depend on the caller's
      // references.
      auto work = [command, config_path] { return sample(command, config_path); };
      co_return co_await runtime::spawn_blocking(work);
    }
    case ConfigureAction::Schema: {
      auto work = [config_path] { return schema(config_path); };
      co_return co_await runtime::spawn_blocking(work);
    }
    case ConfigureAction::Pull: co_return co_await pull(command, config, std::move(options));
    case ConfigureAction::Push: co_return co_await push(config_path, config, std::move(options));
  }
  // Reached only if `action` holds a value outside the enumerators.
  co_return ok();
}

}  // namespace qf::cli
