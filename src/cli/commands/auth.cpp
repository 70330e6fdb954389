/*
 * Carries out `auth`. run_auth reads the key, then checks the configuration and hashes its files
 * before anything is sent; only then does join_registry trade the key for a device record and
 * store it. The push comes last and goes through push_and_store_hash, shared with the `configure`
 * command. A failed step ends the command, and what earlier steps stored stays.
 */
#include "cli/commands/auth.hpp"

#include "cli/commands/configure.hpp"
#include "http/client.hpp"
#include "orchestrator/update_pass.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "storage/context_store.hpp"
#include "supervisor/supervisor.hpp"

namespace qf::cli {

namespace {

log::Logger& log_target() {
  static log::Logger& l = log::get("cli::commands::auth");
  return l;
}

// Joins with the key and stores the returned record with the configuration.
runtime::Task<Result<types::RuntimeContext>> join_registry(const std::string& key, const config::Config& config,
                                                           const supervisor::SupervisorServices& services) {
  // The caller must have made sure that `config.registry` is set, as run_auth does before it
  // awaits this.
  QF_CO_TRY(supervisor::RegistryApiPtr registry, services.make_registry(*config.registry));
  gateway::JoinRequest request;
  request.name = services.host.hostname();
  QF_CO_TRY(request.ip_address, services.host.local_ip());
  request.version = services.host.os_version();
  request.type = gateway::DeviceType::Forwarder;
  request.platform = types::Platform::Linux;
  std::string api_key = key;
  QF_CO_TRY(types::RuntimeContext record, co_await registry->join(std::move(api_key), std::move(request)));
  // A token no request could carry would cut the agent off: nothing is stored.
  if (record.device_token && !supervisor::usable_device_token(*record.device_token))
    co_return Error(ErrorKind::invalid_input,
                    "The registry answered the join with a device token that is not a valid header value; nothing "
                    "was stored");
  record.config = config;
  record.can_persist = true;
  // Copied after `config` and `can_persist` are set, so the stored record and the returned one
  // agree. The copy is needed because persisting consumes its argument.
  types::RuntimeContext stored = record;
  QF_CO_TRY_VOID(co_await storage::persist_context(std::move(stored)));
  co_return record;
}

}  // namespace

Result<std::string> read_api_key(const std::string& given, std::FILE* in) {
  std::string key;
  // A key given directly is taken as it is, with nothing trimmed.
  if (given != "-") {
    key = given;
  } else {
    // One line, bounded: a key is short, and a pipe that never ends must not
    // grow without limit.
    constexpr std::size_t kMaxKey = 64 * 1024;
    // An int, because EOF has to stay distinct from every byte value.
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
      // Checked before the byte is added: a key of exactly 65536 bytes passes, and one more byte
      // fails.
      if (key.size() >= kMaxKey) return Error(ErrorKind::invalid_input, "The API key on standard input is too long");
      key += static_cast<char>(c);
    }
    // Handles input with CRLF line ends: "abc\r\n" gives "abc". One carriage return is dropped,
    // not several.
    if (!key.empty() && key.back() == '\r') key.pop_back();
  }
  if (key.empty()) return Error(ErrorKind::invalid_input, "The API key is empty");
  return key;
}

runtime::Task<Result<void>> run_auth(const AuthCommand& command, const std::filesystem::path& config_path,
                                     const config::Config& config, supervisor::SupervisorOptions options) {
  if (command.key != "-")
    log_target().warn(
        "The API key was given on the command line, where the process list and the shell history keep it; "
        "use --key - to read it from standard input");
  // Reading may wait for a terminal or a pipe, so it runs through spawn_blocking. The lambda holds
  // its own copy of the key text.
  auto read = [given = command.key] { return read_api_key(given, stdin); };
  Result<std::string> key = co_await runtime::spawn_blocking(read);
  if (!key.ok()) co_return std::move(key).error();

  log_target().info("Authenticating with MEVO backend...");
  if (!config.registry) {
    log_target().error("No registry configured. Please configure the registry in the config file.");
    co_return Error(ErrorKind::invalid_input, "No registry configured");
  }
  // The address may carry user information; the log file keeps none of it.
  log_target().info("Using registry URL backend_url={}", http::shown_url(config.registry->api_url));
  log_target().info("API key provided api_key=***");
  // The record stored and the configuration pushed must both be usable.
  if (auto valid = orchestrator::validate_config(config); !valid.ok())
    co_return std::move(valid).error().context("Configuration validation failed");
  // The hash stands for the files the configuration was read from.
  auto hash_files = [config_path] { return local_config_hash(config_path); };
  // Taken before the network steps. Without a file the hash is empty, and push_and_store_hash then
  // stores none.
  QF_CO_TRY(std::optional<std::string> hash, co_await runtime::spawn_blocking(hash_files));

  // Completed once and kept in `options`, so the join and the push below work with the same
  // services.
  options.services = options.services.completed();
  QF_CO_TRY(types::RuntimeContext record, co_await join_registry(*key, config, options.services));
  log_target().info("Authentication successful!");
  log_target().info("Device ID: {}", record.device_id.value_or(std::string()));

  log_target().info("Pushing configuration to remote server");
  // The configuration is passed twice: once to build the supervisor, once as the content to send.
  // If this fails, the device record from the join is already stored.
  QF_CO_TRY_VOID(co_await push_and_store_hash(config, config, config_path, hash, options));
  log_target().info("Configuration pushed to remote server successfully");
  // An inactive device is only a warning; the command still succeeds.
  if (record.device_status != types::DeviceStatus::Active) log_target().warn("Device is not active");
  co_return ok();
}

}  // namespace qf::cli
