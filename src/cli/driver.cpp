#include "cli/driver.hpp"

#include "cli/args.hpp"
#include "cli/commands/dispatch.hpp"
#include "cli/logging_init.hpp"
#include "config/load.hpp"
#include "supervisor/pipeline_check.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qf::cli {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void write_all(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

bool is_sample(const Args& args) {
  if (!args.command) return false;
  const auto* c = std::get_if<ConfigureCommand>(&*args.command);
  return c && c->action == ConfigureAction::Sample;
}

bool is_start(const Args& args) {
  return args.service || (args.command && std::holds_alternative<StartCommand>(*args.command));
}

// A --config that names no file must not pass unnoticed: the loader falls
// back to another file or the defaults, and says so only in a log that does
// not exist yet. The agent itself refuses to run on a fallback; the one-shot
// commands go on and say on stderr what they use instead.
Result<void> check_named_config(const Args& args) {
  if (args.config_dir || !args.config_given || is_sample(args) || entry_exists(args.config)) return ok();
  const std::string named = args.config.string();
  if (is_start(args)) return Error(ErrorKind::not_found, fmt::format("Config file not found: {}", named));
  std::optional<fs::path> fallback = resolve_config_path(args.config);
  std::string instead = fallback ? fmt::format("{} from the working directory", fallback->string())
                                 : std::string("the default configuration");
  write_all(stderr, fmt::format("Config file not found: {}; using {} instead\n", named, instead));
  return ok();
}

// The file a start runs: the one named, or, when the default name is not
// there, "config.yml" or "config.yaml" in the working directory (`note`
// says so). The watcher, the hashes and the snapshot follow that file, so a
// start never runs one file and watches another.
Result<fs::path> start_file(const Args& args, std::optional<std::string>& note) {
  if (args.config_dir || args.config_given) return args.config;
  const std::string named = args.config.string();
  std::optional<fs::path> found = resolve_config_path(args.config);
  if (!found)
    return Error(ErrorKind::not_found,
                 fmt::format("No config file found: looked for {}, then config.yml and config.yaml in the working "
                             "directory",
                             named));
  if (*found != args.config)
    note = fmt::format("Config file not found: {}; using {} from the working directory instead", named,
                       found->string());
  return *found;
}

// A start reads its files, then checks the whole configuration as a reload
// of those files would, before it binds, creates or writes anything (the
// log directory included): a refusal leaves no trace but its report.
Result<config::LoadedConfig> read_start_config(const fs::path& path) {
  QF_TRY(config::LoadedConfig loaded, config::read_config(path));
  if (auto checked = supervisor::check_local_config(loaded.config, loaded.files); !checked.ok()) {
    // What was ignored may be why: said along with the refusal.
    for (const auto& w : loaded.warnings) write_all(stderr, "Warning: " + w + "\n");
    return std::move(checked).error();
  }
  return loaded;
}

}  // namespace

Result<fs::path> find_config_file(const fs::path& dir) {
  for (const char* name : {"config.yml", "config.yaml"}) {
    fs::path candidate = dir / name;
    if (entry_exists(candidate)) return candidate;
  }
  return Error(ErrorKind::not_found,
               fmt::format("No config file (config.yml or config.yaml) found in directory: {}", dir.string()));
}

std::optional<fs::path> resolve_config_path(const fs::path& path) {
  if (entry_exists(path)) return path;
  for (const char* name : {"config.yml", "config.yaml"})
    if (entry_exists(name)) return fs::path(name);
  return std::nullopt;
}

runtime::Task<Result<int>> run_cli(std::vector<std::string> argv) {
  auto parsed = parse_args(argv);
  if (auto* exit_with = std::get_if<ParseExit>(&parsed)) {
    write_all(stdout, exit_with->out);
    write_all(stderr, exit_with->err);
    co_return exit_with->status;
  }
  Args args = std::get<Args>(std::move(parsed));

  if (args.config_dir) {
    auto find = [dir = *args.config_dir] { return find_config_file(dir); };
    Result<fs::path> found = co_await runtime::spawn_blocking(find);
    if (!found.ok()) co_return std::move(found).error();
    args.config = *found;
  }

  auto check = [&args] { return check_named_config(args); };
  QF_CO_TRY_VOID(co_await runtime::spawn_blocking(check));

  config::Config config;
  std::optional<std::string> fallback;
  std::vector<std::string> warnings;
  if (is_start(args)) {
    auto find = [&args, &fallback] { return start_file(args, fallback); };
    QF_CO_TRY(args.config, co_await runtime::spawn_blocking(find));
    auto read = [path = args.config] { return read_start_config(path); };
    QF_CO_TRY(config::LoadedConfig loaded, co_await runtime::spawn_blocking(read));
    config = std::move(loaded.config);
    warnings = std::move(loaded.warnings);
  } else {
    auto load = [path = args.config] { return config::load(path); };
    Result<config::Config> loaded = co_await runtime::spawn_blocking(load);
    if (loaded.ok()) {
      config = std::move(loaded).value();
    } else if (is_sample(args)) {
      config = config::Config::defaults();  // the sample replaces the broken file anyway
    } else {
      log::get("cli").error("Failed to load config: {}", loaded.error().full());
      co_return std::move(loaded).error();
    }
  }

  if (args.verbose) config.logging.level = "debug";
  QF_CO_TRY_VOID(init_logging(config.logging, args.service));
  if (fallback) log::get("cli").warn("{}", *fallback);
  for (const auto& w : warnings) log::get("config").warn("{}", w);

  if (args.service) {
    log::get("cli::commands::service").info("Starting MEVO agent as service...");
    QF_CO_TRY_VOID(co_await run_start(args, config, true));
    co_return 0;
  }
  QF_CO_TRY_VOID(co_await run_command(args, config));
  co_return 0;
}

int main_entry(int argc, char** argv) {
  // A write past a file-size limit fails with an error the writers report
  // and retry, instead of killing the agent with what it holds.
  std::signal(SIGXFSZ, SIG_IGN);

  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>();
  } catch (...) {
    write_all(stderr, "Error: " + error_from(std::current_exception()).report() + "\n");
    return 1;
  }

  // Nothing is logged before logging is set up from the configuration:
  // what the loader reports would otherwise reach the terminal unformatted.
  (void)log::set_filter("off");

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Result<int> result = 0;
  try {
    result = rt->block_on(run_cli(std::move(args)));
  } catch (...) {
    result = error_from(std::current_exception());
  }

  if (!result.ok()) {
    // Queued log lines first: they tell what led to the error.
    shutdown_logging();
    std::fflush(stdout);
    write_all(stderr, result.error().report() + "\n");
    // Tasks still on the runtime are not waited for: one stuck in a
    // blocking call would hold the exit up.
    std::_Exit(1);
  }
  rt.reset();
  shutdown_logging();
  std::fflush(stdout);
  return *result;
}

}  // namespace qf::cli
