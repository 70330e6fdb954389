#pragma once
// The command line of quorlen-fwd: global options, the subcommands
// `configure`, `service`, `auth` and `start`, and the record they parse into.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qf::cli {

inline constexpr const char* kProgramName = "quorlen-fwd";
inline constexpr const char* kVersion = "0.7.5";
inline constexpr const char* kDefaultServiceName = "quorlen-fwd";

enum class ConfigureAction { Sample, Pull, Push, Schema };
enum class ServiceAction { Install, Uninstall, Start, Stop, Status };

struct ConfigureCommand {
  ConfigureAction action = ConfigureAction::Sample;
  std::optional<std::filesystem::path> output;
  bool force = false;
  bool operator==(const ConfigureCommand&) const = default;
};

struct ServiceCommand {
  ServiceAction action = ServiceAction::Status;
  std::string service_name = kDefaultServiceName;
  bool force = false;
  bool operator==(const ServiceCommand&) const = default;
};

struct AuthCommand {
  std::string key;  // "-": read the key from standard input
  bool operator==(const AuthCommand&) const = default;
};

struct StartCommand {
  bool service = false;
  bool operator==(const StartCommand&) const = default;
};

using CliCommand = std::variant<ConfigureCommand, ServiceCommand, AuthCommand, StartCommand>;

// What the parser's answer is when it does not hand back Args: help or
// version text (status 0, on standard output) or a usage error (status 2, on
// standard error).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

struct Args {
  std::filesystem::path config = std::string(kProgramName) + ".yml";
  bool config_given = false;  // --config was written, not defaulted
  std::optional<std::filesystem::path> config_dir;
  bool verbose = false;
  bool service = false;
  std::optional<std::string> service_name;
  std::optional<CliCommand> command;

  bool operator==(const Args&) const = default;

  // Parses the process arguments; answers help, version and usage errors
  // itself (writes the text and ends the process with the parser's status).
  static Args parse(int argc, char** argv);
};

// The arguments after the program name, parsed without side effects.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& args);

}  // namespace qf::cli
