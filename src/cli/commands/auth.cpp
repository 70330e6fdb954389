#include "cli/commands/auth.hpp"

#include "cli/commands/dispatch.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"

namespace qf::cli {

namespace {

log::Logger& log_target() {
  static log::Logger& l = log::get("cli::commands::auth");
  return l;
}

}  // namespace

Result<std::string> read_api_key(const std::string& given, std::FILE* in) {
  std::string key;
  if (given != "-") {
    key = given;
  } else {
    // One line, bounded: a key is short, and a pipe that never ends must not
    // grow without limit.
    constexpr std::size_t kMaxKey = 64 * 1024;
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
      if (key.size() >= kMaxKey) return Error(ErrorKind::invalid_input, "The API key on standard input is too long");
      key += static_cast<char>(c);
    }
    if (!key.empty() && key.back() == '\r') key.pop_back();
  }
  if (key.empty()) return Error(ErrorKind::invalid_input, "The API key is empty");
  return key;
}

runtime::Task<Result<void>> run_auth(const AuthCommand& command, const config::Config& config) {
  if (command.key != "-")
    log_target().warn(
        "The API key was given on the command line, where the process list and the shell history keep it; "
        "use --key - to read it from standard input");
  auto read = [given = command.key] { return read_api_key(given, stdin); };
  Result<std::string> key = co_await runtime::spawn_blocking(read);
  if (!key.ok()) co_return std::move(key).error();

  log_target().info("Authenticating with MEVO backend...");
  if (!config.registry) {
    log_target().error("No registry configured. Please configure the registry in the config file.");
    co_return Error(ErrorKind::invalid_input, "No registry configured");
  }
  log_target().info("Using registry URL backend_url={}", config.registry->api_url);
  co_return not_built("auth (joining the registry)");
}

}  // namespace qf::cli
