/*
 * Writes service definitions and drives the systemd or OpenRC tools that act on them.
 * detect_manager picks the implementation; its stage() renders the request to text and writes it
 * to a temporary file beside the target, and install() renames that file into place and registers
 * it, so stage() must come first. The text builders quote or refuse each path and argument by the
 * rules of the format it lands in. Labels are not checked by the managers, so callers must pass
 * them through check_service_name beforehand. The managers hold just tool paths, directories and a
 * timeout, and read the service state afresh on each query.
 */
#include "cli/commands/service/manager.hpp"

#include "cli/commands/service/process.hpp"
#include "collectors/rsyslog/limits.hpp"
#include "runtime/debug_text.hpp"
#include "runtime/os_error.hpp"
#include "runtime/utf8.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qf::cli::service {

namespace fs = std::filesystem;

namespace {

// The suffix takes 8 bytes, so with a NAME_MAX of 255 a label may have 247. OpenRC uses the bare
// label as its file name, which then fits as well.
constexpr std::string_view kUnitSuffix = ".service";
// NAME_MAX less the longest suffix a definition file gets.
constexpr std::size_t kMaxNameLength = NAME_MAX - kUnitSuffix.size();

// Every syslog connection holds a descriptor, beside listeners, sinks, the
// store and the log files; the managers' default (often 1024) would refuse
// connections long before the collector's own cap.
constexpr std::size_t kOpenFileLimit = 65536;
// Breaks the build if the connection cap grows too near the limit: with 8192 descriptors kept for
// other uses, at most 57344 connections fit.
static_assert(collectors::rsyslog::RsyslogLimits{}.max_connections + 8192 <= kOpenFileLimit);

bool has_control(std::string_view s) {
  // The bytes are read as unsigned because a signed char would make UTF-8 bytes negative and so
  // count them as controls.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Both definition formats are line based, so a newline in a path would end its line and start
// another directive. Validity is checked before the C1 scan, so there a 0xC2 byte can just be the
// start of a two-byte character: C2 85 is refused, C2 A9 passes.
Result<void> check_path_text(std::string_view path) {
  if (has_control(path)) return Error(ErrorKind::invalid_input, fmt::format("path {} holds control characters", debug_quoted(path)));
  if (!utf8::is_valid(path)) return Error(ErrorKind::invalid_input, fmt::format("path {} is not valid UTF-8", debug_quoted(path)));
  // C1 controls, as UTF-8 code points U+0080..U+009F.
  for (std::size_t i = 0; i + 1 < path.size(); ++i)
    if (static_cast<unsigned char>(path[i]) == 0xC2 && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(path[i + 1]) <= 0x9F)
      return Error(ErrorKind::invalid_input, fmt::format("path {} holds control characters", debug_quoted(path)));
  return ok();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  std::size_t start = s.find_first_not_of(" \n");
  return start == std::string::npos ? std::string() : s.substr(start);
}

Error command_failed(const fs::path& tool, const std::vector<std::string>& args, const ProcessOutput& out) {
  std::string words = tool.filename().string();
  for (const auto& a : args) words += " " + a;
  // Standard error is preferred; standard output stands in when the tool wrote no errors.
  std::string detail = trimmed(out.err.empty() ? out.out : out.err);
  // The cut counts bytes and may split a character, which is why the detail passes through
  // to_valid below.
  if (detail.size() > 2000) detail.resize(2000);
  return Error::format("{} exited with status {}{}{}", words, out.exit_code, detail.empty() ? "" : ": ",
                       utf8::to_valid(detail));
}

Result<ProcessOutput> run_tool(const fs::path& tool, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout, bool check) {
  QF_TRY(ProcessOutput out, run_process(tool, args, timeout));
  // With check off, a non-zero exit is left for the caller to judge; a failure of run_process
  // itself is returned either way.
  if (check && out.exit_code != 0) return command_failed(tool, args, out);
  return out;
}

Result<std::unique_ptr<StagedDefinition>> stage_file(const fs::path& dir, const fs::path& target,
                                                     const std::string& text, mode_t mode) {
  // The temporary file lies in the target's directory because rename() works within one
  // filesystem, and there it swaps the file in a single step.
  std::string tmpl = (dir / ".qf-service-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return os_error(fmt::format("Failed to create a file in {}", dir.string()), errno);
  // From here the staged object owns the temporary file, so each early return below also unlinks
  // it.
  auto staged = std::make_unique<StagedDefinition>(fs::path(tmpl), target);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write may be interrupted or take part of the text; the loop resumes at the first byte not
    // yet written.
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, since close() may overwrite it.
      int e = errno;
      ::close(fd);
      return os_error(fmt::format("Failed to write {}", tmpl), e);
    }
    done += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file with mode 0600, so the wanted mode is set here. The fsync puts the
  // text on disk before a rename can give it the final name.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return os_error(fmt::format("Failed to write {}", tmpl), e);
  }
  // close() can still report a delayed write error, so its result counts too.
  if (::close(fd) != 0) return os_error(fmt::format("Failed to write {}", tmpl), errno);
  return staged;
}

Result<void> remove_definition(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    // A missing file is an error rather than a success, so uninstalling a service that has no
    // definition fails.
    if (errno == ENOENT) return Error(ErrorKind::not_found, fmt::format("{} does not exist", path.string()));
    return os_error(fmt::format("Failed to remove {}", path.string()), errno);
  }
  return ok();
}

// ---- systemd ----

class Systemd : public ServiceManager {
 public:
  Systemd(fs::path systemctl, fs::path unit_dir, std::chrono::milliseconds timeout)
      : systemctl_(std::move(systemctl)), unit_dir_(std::move(unit_dir)), timeout_(timeout) {}

  std::string_view name() const override { return "systemd"; }
  fs::path definition_path(const std::string& label) const override { return unit_dir_ / unit(label); }

  Result<ServiceStatus> status(const std::string& label) override {
    // `systemctl show` succeeds for an unknown unit as well and reports LoadState=not-found, so a
    // non-zero exit here means that the query itself failed.
    QF_TRY(ProcessOutput out, run_tool(systemctl_,
                                       {"show", "--property=LoadState", "--property=ActiveState",
                                        "--property=SubState", "--property=Result", unit(label)},
                                       timeout_, true));
    std::string load, active, sub, result;
    std::size_t start = 0;
    // Lines are matched by key, so their order does not matter; a line without '=' is skipped, and
    // a last line without a newline is still read.
    while (start < out.out.size()) {
      std::size_t nl = out.out.find('\n', start);
      std::string line = out.out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      start = nl == std::string::npos ? out.out.size() : nl + 1;
      std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = trimmed(line.substr(eq + 1));
      if (key == "LoadState") load = value;
      else if (key == "ActiveState") active = value;
      else if (key == "SubState") sub = value;
      else if (key == "Result") result = value;
    }
    if (load.empty() || active.empty())
      return Error(ErrorKind::invalid_input, "systemctl show gave no LoadState or ActiveState");
    if (load == "not-found") return ServiceStatus{ServiceStatus::State::NotInstalled, std::nullopt};
    // States such as "activating" fall through to Stopped with a reason, so start_service keeps
    // polling until the unit is active.
    if (active == "active" || active == "reloading") return ServiceStatus{ServiceStatus::State::Running, std::nullopt};
    if (active == "inactive" && (result.empty() || result == "success"))
      return ServiceStatus{ServiceStatus::State::Stopped, std::nullopt};
    // For example "activating" with substate "auto-restart" and result "exit-code" gives
    // "activating (auto-restart), result exit-code". A substate equal to the state is left out, as
    // in "failed".
    std::string reason = active;
    if (!sub.empty() && sub != active) reason += " (" + sub + ")";
    if (!result.empty() && result != "success") reason += ", result " + result;
    return ServiceStatus{ServiceStatus::State::Stopped, utf8::to_valid(reason)};
  }

  Result<std::unique_ptr<StagedDefinition>> stage(const InstallRequest& request) override {
    // The text is built before a file is created, so a path that cannot be written leaves nothing
    // on disk.
    QF_TRY(std::string text, systemd_unit_text(request));
    return stage_file(unit_dir_, definition_path(request.label), text, 0644);
  }

  Result<void> install(StagedDefinition& staged, const InstallRequest& request) override {
    // The unit must be in place before the reload, or systemd would go on with the definition it
    // had loaded. Enabling links it to the target named in its [Install] section.
    QF_TRY_VOID(staged.commit());
    QF_TRY_VOID(run_tool(systemctl_, {"daemon-reload"}, timeout_, true));
    if (request.autostart) QF_TRY_VOID(run_tool(systemctl_, {"enable", unit(request.label)}, timeout_, true));
    return ok();
  }

  Result<void> uninstall(const std::string& label) override {
    // Disabling comes first, while the unit file is still there to be resolved; if it fails, the
    // file stays. The last reload makes systemd forget the removed unit.
    QF_TRY_VOID(run_tool(systemctl_, {"disable", unit(label)}, timeout_, true));
    QF_TRY_VOID(remove_definition(definition_path(label)));
    QF_TRY_VOID(run_tool(systemctl_, {"daemon-reload"}, timeout_, true));
    return ok();
  }

  Result<void> start(const std::string& label) override {
    QF_TRY_VOID(run_tool(systemctl_, {"start", unit(label)}, timeout_, true));
    return ok();
  }
  Result<void> stop(const std::string& label) override {
    QF_TRY_VOID(run_tool(systemctl_, {"stop", unit(label)}, timeout_, true));
    return ok();
  }

 private:
  // The suffix is added without looking at the label: "qf" becomes "qf.service".
  static std::string unit(const std::string& label) { return label + std::string(kUnitSuffix); }

  fs::path systemctl_;
  fs::path unit_dir_;
  std::chrono::milliseconds timeout_;
};

// ---- OpenRC ----

class OpenRc : public ServiceManager {
 public:
  OpenRc(fs::path rc_service, fs::path rc_update, fs::path init_dir, std::chrono::milliseconds timeout)
      : rc_service_(std::move(rc_service)),
        rc_update_(std::move(rc_update)),
        init_dir_(std::move(init_dir)),
        timeout_(timeout) {}

  std::string_view name() const override { return "OpenRC"; }
  fs::path definition_path(const std::string& label) const override { return init_dir_ / label; }

  Result<ServiceStatus> status(const std::string& label) override {
    std::error_code ec;
    // The script on disk decides whether the service is installed, so a missing one is reported
    // without running a tool.
    bool exists = fs::exists(definition_path(label), ec);
    if (ec) return Error(kind_of(ec), fmt::format("Failed to look for {}: {}", definition_path(label).string(), ec.message()));
    if (!exists) return ServiceStatus{ServiceStatus::State::NotInstalled, std::nullopt};
    // rc-service exits non-zero for a stopped service too, so the status line decides and the exit
    // code matters just when that line is absent.
    QF_TRY(ProcessOutput out, run_tool(rc_service_, {label, "status"}, timeout_, false));
    // " * status: started"
    std::string all = out.out + "\n" + out.err;
    std::size_t at = all.find("status: ");
    if (at == std::string::npos) {
      if (out.exit_code != 0) return command_failed(rc_service_, {label, "status"}, out);
      return Error(ErrorKind::invalid_input, "rc-service status gave no status line");
    }
    std::size_t end = all.find_first_of("\r\n", at);
    // The 8 is the length of "status: ". In " * status: started" the match is at 3 and the line
    // ends at 18, which leaves 18 - 3 - 8 = 7 characters, "started".
    std::string state = trimmed(all.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8));
    if (state == "started") return ServiceStatus{ServiceStatus::State::Running, std::nullopt};
    if (state == "stopped") return ServiceStatus{ServiceStatus::State::Stopped, std::nullopt};
    // Another state, such as "crashed", counts as stopped and is kept as the reason.
    return ServiceStatus{ServiceStatus::State::Stopped, utf8::to_valid(state)};
  }

  Result<std::unique_ptr<StagedDefinition>> stage(const InstallRequest& request) override {
    QF_TRY(std::string text, openrc_script_text(request));
    return stage_file(init_dir_, definition_path(request.label), text, 0755);
  }

  Result<void> install(StagedDefinition& staged, const InstallRequest& request) override {
    // rc-update refuses a service that has no script, so the script is moved into place before it
    // is added to the runlevel.
    QF_TRY_VOID(staged.commit());
    if (request.autostart) QF_TRY_VOID(run_tool(rc_update_, {"add", request.label, "default"}, timeout_, true));
    return ok();
  }

  Result<void> uninstall(const std::string& label) override {
    // A service outside every runlevel makes `rc-update del` fail; that is
    // no reason to keep its script.
    QF_TRY_VOID(run_tool(rc_update_, {"del", label, "default"}, timeout_, false));
    return remove_definition(definition_path(label));
  }

  Result<void> start(const std::string& label) override {
    QF_TRY_VOID(run_tool(rc_service_, {label, "start"}, timeout_, true));
    return ok();
  }
  Result<void> stop(const std::string& label) override {
    QF_TRY_VOID(run_tool(rc_service_, {label, "stop"}, timeout_, true));
    return ok();
  }

 private:
  fs::path rc_service_;
  fs::path rc_update_;
  fs::path init_dir_;
  std::chrono::milliseconds timeout_;
};

bool is_dir(const fs::path& p) {
  std::error_code ec;
  // An empty path or a failed lookup counts as no directory, so detection moves on instead of
  // failing.
  return !p.empty() && fs::is_directory(p, ec);
}

}  // namespace

std::string ServiceStatus::debug_text() const {
  switch (state) {
    case State::NotInstalled: return "NotInstalled";
    case State::Running: return "Running";
    case State::Stopped: return reason ? "Stopped(Some(" + debug_quoted(*reason) + "))" : "Stopped(None)";
  }
  return "NotInstalled";
}

Platform Platform::host() {
  Platform p;
  const char* path = std::getenv("PATH");
  // Without PATH in the environment the usual system directories are searched, so the managers'
  // tools can still be found.
  p.search_path = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  return p;
}

StagedDefinition::~StagedDefinition() {
  // A definition that was staged but not moved into place leaves no temporary file behind; after a
  // commit the old name is gone and there is nothing to unlink.
  if (!committed_) ::unlink(temp_.c_str());
}

Result<void> StagedDefinition::commit() {
  // An existing target is replaced in one step, so a reader sees the old text or the new, not a
  // part. The flag is set after success, so a failed rename still has its file cleaned up.
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    return os_error(fmt::format("Failed to move the definition into {}", target_.string()), errno);
  committed_ = true;
  return ok();
}

Result<std::unique_ptr<ServiceManager>> detect_manager(const Platform& platform) {
  // A marker directory without its tools is not enough: if systemctl is not on the path, OpenRC is
  // tried next, and that needs both of its tools.
  if (is_dir(platform.systemd_marker)) {
    if (auto systemctl = find_on_path("systemctl", platform.search_path))
      return std::unique_ptr<ServiceManager>(
          std::make_unique<Systemd>(*systemctl, platform.systemd_unit_dir, platform.command_timeout));
  }
  if (is_dir(platform.openrc_marker)) {
    auto rc_service = find_on_path("rc-service", platform.search_path);
    auto rc_update = find_on_path("rc-update", platform.search_path);
    if (rc_service && rc_update)
      return std::unique_ptr<ServiceManager>(
          std::make_unique<OpenRc>(*rc_service, *rc_update, platform.openrc_init_dir, platform.command_timeout));
  }
  return Error(ErrorKind::not_found, "neither systemd (systemctl) nor OpenRC (rc-service, rc-update) runs this host");
}

// A label becomes a file name, a command word and plain text in the unit, so it is limited to
// characters that mean nothing special there. Without '/' it cannot leave the definition
// directory, a leading '-' would read as an option, and "." and ".." name directories.
Result<void> check_service_name(std::string_view name) {
  auto bad = [&](std::string_view why) {
    return Error(ErrorKind::invalid_input, fmt::format("service name {} {}", debug_quoted(name), why));
  };
  if (name.empty()) return bad("is empty");
  if (name.front() == '-') return bad("starts with '-'");
  if (name.find_first_not_of('.') == std::string_view::npos) return bad("is made of dots only");
  if (name.size() > kMaxNameLength) return bad(fmt::format("is longer than {} characters", kMaxNameLength));
  for (char c : name) {
    // Plain ASCII ranges keep the outcome independent of the locale, and make the length in
    // characters equal to the length in bytes.
    bool okc = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
               c == '.' || c == '@' || c == '-';
    if (!okc) return bad("may hold only letters, digits and ':', '_', '.', '@', '-'");
  }
  return ok();
}

// Makes one ExecStart word. The quotes keep blanks inside the word and let an empty argument
// survive; '%' and '$' are doubled because systemd would expand them. For example, 5% $x becomes
// "5%% $$x".
Result<std::string> systemd_exec_word(std::string_view arg) {
  QF_TRY_VOID(check_path_text(arg));
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::string> systemd_path_value(std::string_view path) {
  QF_TRY_VOID(check_path_text(path));
  // Values are taken as written: no quotes, no escapes; but a trailing
  // backslash continues the line and outer blanks are dropped.
  if (path.empty() || path.front() == ' ' || path.back() == ' ' || path.back() == '\\' || path.front() == '-' ||
      path.front() == '~' || path.front() == '!')
    return Error(ErrorKind::invalid_input,
                 fmt::format("path {} cannot be written into a systemd unit", debug_quoted(path)));
  std::string out;
  for (char c : path) {
    // Specifiers are expanded in this value too, so /opt/a%b is written as /opt/a%%b.
    if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

std::string shell_single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // No escape works inside single quotes, so the quote is closed, an escaped one added and a new
    // one opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

Result<std::string> openrc_eval_safe_path(std::string_view path) {
  QF_TRY_VOID(check_path_text(path));
  // openrc-run hands `command` and `directory` through eval unquoted, so
  // only characters the shell leaves alone can stand there.
  for (char c : path) {
    bool okc = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("/._+@:,-").find(c) != std::string_view::npos ||
               static_cast<unsigned char>(c) >= 0x80;
    if (!okc)
      return Error(ErrorKind::invalid_input,
                   fmt::format("path {} cannot be written into an OpenRC script (only letters, digits and "
                               "'/._+@:,-' are safe there)",
                               debug_quoted(path)));
  }
  // These quotes serve the assignment in the script and are gone by the time eval sees the value,
  // hence the strict character set above.
  return shell_single_quoted(path);
}

Result<std::string> systemd_unit_text(const InstallRequest& request) {
  // Program and arguments are quoted one by one and joined with blanks, so /opt/qf with --service
  // gives "/opt/qf" "--service". The first value that cannot be written ends the build with an
  // error.
  QF_TRY(std::string exec, systemd_exec_word(request.program.string()));
  for (const auto& a : request.args) {
    QF_TRY(std::string word, systemd_exec_word(a));
    exec += " " + word;
  }
  QF_TRY(std::string dir, systemd_path_value(request.working_directory.string()));
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + request.label + " security-event agent\n";
  // After= just orders the units and Wants= just pulls the target in; both are needed for the
  // agent to start once the network is up.
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n\n";
  text += "[Service]\n";
  // With this type systemd counts the unit as started once the process is launched, so a
  // successful `systemctl start` does not show that the agent got through its own startup.
  text += "Type=simple\n";
  text += "ExecStart=" + exec + "\n";
  text += "WorkingDirectory=" + dir + "\n";
  text += fmt::format("LimitNOFILE={}\n", kOpenFileLimit);
  // A crash or error exit brings the agent back after 10 seconds; a clean exit or a stop on
  // request leaves it down.
  text += "Restart=on-failure\n";
  text += "RestartSec=10\n\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

Result<std::string> openrc_script_text(const InstallRequest& request) {
  QF_TRY(std::string command, openrc_eval_safe_path(request.program.string()));
  QF_TRY(std::string dir, openrc_eval_safe_path(request.working_directory.string()));
  // command_args goes through eval: each argument is quoted for it, and the
  // whole is quoted again for the assignment.
  std::string args;
  for (const auto& a : request.args) {
    QF_TRY_VOID(check_path_text(a));
    if (!args.empty()) args += ' ';
    // The argument a b is stored here as 'a b'. Quoting the whole again below gives ''\''a b'\''',
    // which the assignment turns back into 'a b' and eval into one word.
    args += shell_single_quoted(a);
  }
  std::string text;
  text += "#!/sbin/openrc-run\n";
  text += "description=" + shell_single_quoted(request.label + " security-event agent") + "\n";
  // supervise-daemon keeps the agent as its child and restarts it when it dies, much as the
  // restart setting does in the systemd unit.
  text += "supervisor=supervise-daemon\n";
  text += "command=" + command + "\n";
  text += "command_args=" + shell_single_quoted(args) + "\n";
  text += "directory=" + dir + "\n";
  // Raises the descriptor limit to the same value as LimitNOFILE, so the agent has equal room
  // under both managers.
  text += fmt::format("rc_ulimit='-n {}'\n\n", kOpenFileLimit);
  // OpenRC brings up a service that provides net before it starts this one.
  text += "depend() {\n\tneed net\n}\n";
  return text;
}

}  // namespace qf::cli::service
