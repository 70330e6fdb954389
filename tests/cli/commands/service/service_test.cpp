/*
 * Runs the service actions (install, uninstall, start, stop and status) against fake systemd and
 * OpenRC hosts. A FakeHost supplies the ServiceEnv that each action receives: marker paths that
 * select the manager, shell scripts that play its commands, a virtual clock and a captured
 * printer. The scripts append each call to one file and keep the service's state in another, and
 * the tests read these back together with the definition file and the printed text. Further tests
 * call the name check, the unit text, the argument building and the process runner directly,
 * without a fake host.
 */
#include "cli/args.hpp"
#include "cli/commands/dispatch.hpp"
#include "cli/commands/service/actions.hpp"
#include "cli/commands/service/manager.hpp"
#include "cli/commands/service/process.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

using namespace qf::cli::service;
using qf::testing_support::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qf::testing_support::read_file;

// The temporary stream is closed at the end of its statement, before the file becomes executable.
// That order matters, because Linux refuses to execute a file that is still open for writing.
void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// A host whose service manager is a fake first on PATH, keeping its state
// and the calls it got in files of a temporary directory. Time is virtual:
// a sleep moves the clock.
class FakeHost {
 public:
  enum class Kind { systemd, openrc };

  // Detection goes by marker paths. The chosen manager's marker is a directory created here, and
  // the other one's points at "absent", which is not created, so exactly one manager is found
  // whatever machine the test runs on.
  explicit FakeHost(Kind kind) {
    fs::create_directories(bin());
    fs::create_directories(defs());
    fs::create_directories(dir_.path() / "marker");
    // The fake commands must come before the system directories, or a real systemctl on the
    // machine would be run instead.
    env_.platform.search_path = bin().string() + ":/usr/bin:/bin";
    env_.platform.command_timeout = 20s;
    const std::string d = dir_.path().string();
    if (kind == Kind::systemd) {
      env_.platform.systemd_marker = dir_.path() / "marker";
      env_.platform.systemd_unit_dir = defs();
      env_.platform.openrc_marker = dir_.path() / "absent";
      // The verb is the first argument and the unit the last, which the empty for loop leaves in
      // $last. Each call is recorded before a fail-<verb> file can make it fail, so failed calls
      // are in the list too. With "show svc.service", a missing file in defs gives not-found;
      // otherwise the state is read from the file active, or is inactive if that does not exist
      // yet.
      write_script(bin() / "systemctl", R"(d=')" + d + R"('
echo "systemctl $*" >> "$d/calls"
for last; do :; done
[ -e "$d/fail-$1" ] && { echo "fake $1 failure" >&2; exit 1; }
case "$1" in
  show)
    if [ ! -e "$d/defs/$last" ]; then printf 'LoadState=not-found\nActiveState=inactive\nSubState=dead\nResult=success\n'; exit 0; fi
    st=$(cat "$d/active" 2>/dev/null || echo inactive)
    printf 'LoadState=loaded\nActiveState=%s\nSubState=x\nResult=success\n' "$st" ;;
  start) [ -e "$d/never-runs" ] || echo active > "$d/active" ;;
  stop) echo inactive > "$d/active" ;;
  daemon-reload|enable|disable) ;;
  *) echo "unknown verb $1" >&2; exit 1 ;;
esac
)");
    } else {
      env_.platform.systemd_marker = dir_.path() / "absent";
      env_.platform.openrc_marker = dir_.path() / "marker";
      env_.platform.openrc_init_dir = defs();
      // Here the verb is the second argument, as in "rc-service svc start", so the failure flag is
      // looked up by $2. A status query exits with 0 when started and with 3 otherwise. The fake
      // does not look at the init script, so it reports "stopped" even for a service that does not
      // exist.
      write_script(bin() / "rc-service", R"(d=')" + d + R"('
echo "rc-service $*" >> "$d/calls"
[ -e "$d/fail-$2" ] && { echo "fake $2 failure" >&2; exit 1; }
case "$2" in
  status) st=$(cat "$d/active" 2>/dev/null || echo stopped); echo " * status: $st"; [ "$st" = started ] && exit 0; exit 3 ;;
  start) [ -e "$d/never-runs" ] || echo started > "$d/active" ;;
  stop) echo stopped > "$d/active" ;;
esac
)");
      // Keeps no state: the runlevel change can be seen only in calls().
      write_script(bin() / "rc-update", R"(d=')" + d + R"('
echo "rc-update $*" >> "$d/calls"
[ -e "$d/fail-rc-update" ] && exit 1
exit 0
)");
    }
    // The callbacks hold this, so the host has to stay where it was built. They read the members
    // when called, which is why set_exe() still takes effect after construction.
    env_.current_exe = [this]() -> qf::Result<fs::path> { return exe_; };
    env_.now = [this] { return now_; };
    env_.sleep = [this](std::chrono::milliseconds d) { now_ += d; };
    env_.print = [this](std::string_view line) { printed_ += line; };
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path defs() const { return dir_.path() / "defs"; }
  // The scripts look for these files each time they run, so a flag acts from the next command on.
  // Only its existence counts: fail-<verb> makes that verb fail, and never-runs makes start
  // succeed without changing the state.
  void flag(const std::string& name) const { std::ofstream(dir_.path() / name) << "1"; }
  void unflag(const std::string& name) const { fs::remove(dir_.path() / name); }
  std::string calls() const { return read_file(dir_.path() / "calls"); }
  // The scripts append and so create the file again, which means a later check sees only the calls
  // made after this point.
  void clear_calls() const { fs::remove(dir_.path() / "calls"); }
  // Counts substrings, not whole lines: "systemctl show" matches once for each recorded query,
  // whatever arguments follow it.
  std::size_t count_calls(const std::string& what) const {
    std::size_t n = 0;
    std::string all = calls();
    for (std::size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  }

  ServiceEnv& env() { return env_; }
  void set_exe(fs::path p) { exe_ = std::move(p); }
  const std::string& printed() const { return printed_; }
  void clear_printed() { printed_.clear(); }

 private:
  TempDir dir_{"qf-service"};
  ServiceEnv env_;
  fs::path exe_ = "/opt/quorlen/bin/quorlen-fwd";
  // Starts at the clock's zero point; only differences between two readings matter to a timeout.
  std::chrono::steady_clock::time_point now_{};
  std::string printed_;
};

TEST(ServiceName, RefusesWhatCannotBeAFileNameOrAnArgument) {
  // The limit leaves room for the unit's suffix in a file name of at most 255 bytes: 247 plus the
  // 8 of ".service" is 255, and 248 would give 256.
  const std::string too_long(248, 'a');
  const std::string longest(247, 'a');
  // Each of these would do harm in one of its uses: a leading dash reads as an option, a slash
  // leaves the directory, and spaces, quotes and shell characters change a command line. Names
  // made only of dots and names with non-ASCII bytes are refused as well.
  for (const std::string& bad : {std::string(""), std::string("-x"), std::string("."), std::string(".."),
                                 std::string("..."), std::string("a/b"), std::string("a b"), std::string("a;b"),
                                 std::string("$(id)"), std::string("a\nb"), std::string("caf\xc3\xa9"),
                                 std::string("a'b"), too_long}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(check_service_name(bad).ok());
  }
  // A leading dot is allowed as long as something other than dots follows, and so are '@', ':' and
  // '_'.
  for (const std::string& good : {std::string("quorlen-fwd"), std::string("a.b"), std::string("x@1"),
                                  std::string("A:b_c-D.9"), std::string(".hidden"), longest})
    EXPECT_TRUE(check_service_name(good).ok()) << good;
}

TEST(ServiceName, HostileNamesFailEveryActionBeforeTheManagerIsAsked) {
  FakeHost host(FakeHost::Kind::systemd);
  for (const std::string& bad : {std::string(""), std::string("../../etc/passwd"), std::string("-h"),
                                 std::string("x;rm -rf /"), std::string("..")}) {
    SCOPED_TRACE(bad);
    std::vector<qf::Result<void>> results;
    // With force set, an existing service could not be the reason for refusing, which leaves the
    // name.
    results.push_back(install_service(bad, true, {}, host.env()));
    results.push_back(uninstall_service(bad, host.env()));
    results.push_back(start_service(bad, host.env()));
    results.push_back(stop_service(bad, host.env()));
    results.push_back(service_status(bad, host.env()));
    for (auto& r : results) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "Invalid service name");
    }
  }
  // The scripts create this file on their first call, so its absence shows that no manager command
  // was run at all.
  EXPECT_FALSE(fs::exists(host.defs().parent_path() / "calls"));
  EXPECT_TRUE(fs::is_empty(host.defs()));
}

TEST(ServiceManager, NoManagerOnTheHost) {
  TempDir d;
  // The real host's environment, with both markers pointed at a path that does not exist, so the
  // result does not depend on what manages the test machine.
  ServiceEnv env = ServiceEnv::host();
  env.platform.systemd_marker = d.path() / "none";
  env.platform.openrc_marker = d.path() / "none";
  auto r = service_status("quorlen-fwd", env);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to detect management platform");
}

TEST(SystemdService, InstallWritesTheUnitRegistersAndStartsIt) {
  FakeHost host(FakeHost::Kind::systemd);
  auto r = install_service("quorlen-fwd", false, {"--config", "/etc/quorlen/agent.yml"}, host.env());
  ASSERT_TRUE(r.ok()) << r.error().report();
  const fs::path unit = host.defs() / "quorlen-fwd.service";
  const std::string text = read_file(unit);
  EXPECT_NE(text.find("ExecStart=\"/opt/quorlen/bin/quorlen-fwd\" \"--service\" \"--service-name\" \"quorlen-fwd\" "
                      "\"--config\" \"/etc/quorlen/agent.yml\"\n"),
            std::string::npos)
      << text;
  // The working directory is the one that holds the program, not the one the installer was started
  // in.
  EXPECT_NE(text.find("WorkingDirectory=/opt/quorlen/bin\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WantedBy=multi-user.target"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
  // exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string calls = host.calls();
  // Compared as one block to fix the order with nothing in between: systemd has to reload before
  // it knows the new unit, which it can then enable and start.
  EXPECT_NE(calls.find("systemctl daemon-reload\nsystemctl enable quorlen-fwd.service\nsystemctl start quorlen-fwd.service\n"),
            std::string::npos)
      << calls;
  // No temporary file is left beside the unit.
  EXPECT_EQ(std::distance(fs::directory_iterator(host.defs()), fs::directory_iterator()), 1);
}

TEST(SystemdService, InstallOverAnExistingServiceNeedsForce) {
  FakeHost host(FakeHost::Kind::systemd);
  ASSERT_TRUE(install_service("svc", false, {}, host.env()).ok());
  const fs::path unit = host.defs() / "svc.service";
  const std::string before = read_file(unit);

  host.clear_calls();
  auto again = install_service("svc", false, {"--config", "/other.yml"}, host.env());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Service already exists. Use --force to overwrite.");
  EXPECT_EQ(read_file(unit), before);

  // A failing status query does not let the install overwrite the unit.
  host.flag("fail-show");
  auto blind = install_service("svc", false, {"--config", "/other.yml"}, host.env());
  ASSERT_FALSE(blind.ok());
  EXPECT_EQ(blind.error().message(), "Service already exists. Use --force to overwrite.");
  EXPECT_EQ(read_file(unit), before);
  host.unflag("fail-show");

  auto forced = install_service("svc", true, {"--config", "/other.yml"}, host.env());
  ASSERT_TRUE(forced.ok()) << forced.error().report();
  EXPECT_NE(read_file(unit).find("\"--config\" \"/other.yml\""), std::string::npos);
  // The list was cleared after the first install and the refused attempts had no reason to disable
  // anything, so this call shows that force takes the old service out before it puts in the new
  // one.
  EXPECT_NE(host.calls().find("systemctl disable svc.service"), std::string::npos) << host.calls();
}

TEST(SystemdService, ADefinitionThatCannotBeWrittenKeepsTheOldService) {
  FakeHost host(FakeHost::Kind::systemd);
  ASSERT_TRUE(install_service("svc", false, {}, host.env()).ok());
  const fs::path unit = host.defs() / "svc.service";
  const std::string before = read_file(unit);
  host.clear_calls();
  // A line break cannot be expressed in the unit, so writing the definition has to fail even with
  // force set.
  host.set_exe("/opt/bad\npath/quorlen-fwd");
  auto r = install_service("svc", true, {}, host.env());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to install service");
  EXPECT_EQ(read_file(unit), before);
  // Without a disable call, the new definition must have been found unusable before the old
  // service was touched.
  EXPECT_EQ(host.calls().find("disable"), std::string::npos) << host.calls();
  EXPECT_EQ(std::distance(fs::directory_iterator(host.defs()), fs::directory_iterator()), 1);
}

TEST(SystemdService, PathsAreQuotedAndEscapedForTheUnit) {
  // One program path with the two forms expected of it: quoted as the first word of ExecStart, and
  // its directory as it stands after WorkingDirectory.
  struct Case {
    std::string exe;
    std::string exec_word;
    std::string working_dir;
  };
  // The two settings follow different rules. In ExecStart the word is quoted, backslashes and
  // quotes are escaped, and '%' and '$' are doubled. WorkingDirectory is neither quoted nor
  // escaped and only '%' is doubled, so /opt/$HOME stays as it is there while /opt/100% becomes
  // /opt/100%%.
  const Case cases[] = {
      {"/opt/my agent/q", "\"/opt/my agent/q\"", "/opt/my agent"},
      {"/opt/a\"b/q", "\"/opt/a\\\"b/q\"", "/opt/a\"b"},
      {"/opt/a\\b/q", "\"/opt/a\\\\b/q\"", "/opt/a\\b"},
      {"/opt/100%/q", "\"/opt/100%%/q\"", "/opt/100%%"},
      {"/opt/$HOME/q", "\"/opt/$$HOME/q\"", "/opt/$HOME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    InstallRequest req{"svc", c.exe, {"--config", "/c/100% $x.yml"}, fs::path(c.exe).parent_path(), true};
    auto text = systemd_unit_text(req);
    ASSERT_TRUE(text.ok()) << text.error().report();
    EXPECT_NE(text->find("ExecStart=" + c.exec_word + " \"--config\" \"/c/100%% $$x.yml\"\n"), std::string::npos)
        << *text;
    EXPECT_NE(text->find("WorkingDirectory=" + c.working_dir + "\n"), std::string::npos) << *text;
  }
  // Control characters are refused, not escaped: newline, carriage return, ESC, DEL and U+0085,
  // which is the two bytes c2 85 in UTF-8. Each is tried as the program and as an argument, beside
  // a valid working directory, so that the refusal can only be due to the value under test.
  for (const std::string& bad : {std::string("/a\nb/q"), std::string("/a\rb/q"), std::string("/a\x1b[2Jb/q"),
                                 std::string("/a\x7f/q"), std::string("/a\xc2\x85/q")}) {
    InstallRequest req{"svc", bad, {}, "/opt", true};
    EXPECT_FALSE(systemd_unit_text(req).ok()) << bad;
    InstallRequest arg{"svc", "/opt/q", {"--config", bad}, "/opt", true};
    EXPECT_FALSE(systemd_unit_text(arg).ok()) << bad;
  }
  // A trailing backslash would continue the line.
  EXPECT_FALSE(systemd_unit_text(InstallRequest{"svc", "/opt/q", {}, "/opt/dir\\", true}).ok());
}

TEST(SystemdService, StartWaitsForRunningAndTimesOutPastTenSeconds) {
  FakeHost host(FakeHost::Kind::systemd);
  ASSERT_TRUE(install_service("svc", false, {}, host.env()).ok());
  // The install left the service running, so it is stopped first; with never-runs set, the start
  // command then succeeds but the state stays inactive.
  ASSERT_TRUE(stop_service("svc", host.env()).ok());
  host.flag("never-runs");
  host.clear_calls();
  auto r = start_service("svc", host.env());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Timed out waiting for service to start. Last status: Stopped(None)");
  // Queries at 0, 2, ..., 10 seconds after T (10.0 is not yet late), then 12.
  EXPECT_EQ(host.count_calls("systemctl show"), 7u) << host.calls();

  // When the queries themselves fail, there is no status to report, and the message carries the
  // last error in its place. A failing query does not end the wait early.
  host.flag("fail-show");
  auto err = start_service("svc", host.env());
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.error().message().starts_with("Timed out waiting for service to start. Last error: ")) << err.error().report();
}

TEST(SystemdService, StatusLines) {
  FakeHost host(FakeHost::Kind::systemd);
  // A service that is not installed is a valid answer, so the action succeeds, unlike the failed
  // query at the end of this test.
  ASSERT_TRUE(service_status("svc", host.env()).ok());
  EXPECT_EQ(host.printed(), "❌ Service is not installed\n");
  ASSERT_TRUE(install_service("svc", false, {}, host.env()).ok());
  host.clear_printed();
  ASSERT_TRUE(service_status("svc", host.env()).ok());
  EXPECT_EQ(host.printed(), "✅ Service is running\n");
  ASSERT_TRUE(stop_service("svc", host.env()).ok());
  host.clear_printed();
  ASSERT_TRUE(service_status("svc", host.env()).ok());
  // The fake reports Result=success, which is not a reason for stopping, hence None.
  EXPECT_EQ(host.printed(), "⏹️  Service is stopped because: None\n");
  // A failed query prints its error and fails the action.
  host.flag("fail-show");
  host.clear_printed();
  auto r = service_status("svc", host.env());
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(host.printed().starts_with("❌ Service not found or error: systemctl show")) << host.printed();
}

TEST(SystemdService, UninstallIgnoresAFailedStop) {
  FakeHost host(FakeHost::Kind::systemd);
  ASSERT_TRUE(install_service("svc", false, {}, host.env()).ok());
  // The stop command fails, yet the unit file has to be gone afterwards. The second uninstall then
  // fails, because no service is left to remove.
  host.flag("fail-stop");
  auto r = uninstall_service("svc", host.env());
  ASSERT_TRUE(r.ok()) << r.error().report();
  EXPECT_FALSE(fs::exists(host.defs() / "svc.service"));
  auto again = uninstall_service("svc", host.env());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Failed to uninstall service");
}

TEST(StatusText, DebugForms) {
  EXPECT_EQ((ServiceStatus{ServiceStatus::State::NotInstalled, std::nullopt}).debug_text(), "NotInstalled");
  EXPECT_EQ((ServiceStatus{ServiceStatus::State::Running, std::nullopt}).debug_text(), "Running");
  EXPECT_EQ((ServiceStatus{ServiceStatus::State::Stopped, std::nullopt}).debug_text(), "Stopped(None)");
  // A reason is shown in quotes with its own quotes escaped, inside Some(...). The same text ends
  // the timeout message of a start, as in "Stopped(None)".
  EXPECT_EQ((ServiceStatus{ServiceStatus::State::Stopped, "failed \"x\""}).debug_text(),
            "Stopped(Some(\"failed \\\"x\\\"\"))");
}

TEST(ServiceArguments, NameAndCarriedConfiguration) {
  EXPECT_EQ(service_arguments("quorlen-fwd", {}),
            (std::vector<std::string>{"--service", "--service-name", "quorlen-fwd"}));
  // An empty name drops the --service-name option altogether, so no empty argument is passed on.
  EXPECT_EQ(service_arguments("", {}), (std::vector<std::string>{"--service"}));
  EXPECT_EQ(service_arguments("n", {"--config-dir", "/etc/q"}),
            (std::vector<std::string>{"--service", "--service-name", "n", "--config-dir", "/etc/q"}));
}

// Changes the process's working directory for one test.
class InDirectory {
 public:
  // The old directory is saved before the change. The destructor restores it even when a failed
  // ASSERT leaves the test early, so later tests are not run in a directory that has been removed.
  explicit InDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(saved_); }
  // A copy would restore the directory a second time, at a moment nobody chose.
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  fs::path saved_;
};

TEST(SystemdService, TheUnitRunsTheConfigurationTheInstallerResolvedWithRoomForConnections) {
  FakeHost host(FakeHost::Kind::systemd);
  TempDir work("qf-service-cwd");
  // Declared after work and so destroyed before it: the process leaves the temporary directory
  // before that is deleted.
  InDirectory in(work.path());
  // Read back from the system, which gives the path with symbolic links resolved; work.path() may
  // be spelled differently and then fail the comparisons.
  const fs::path cwd = fs::current_path();
  qf::cli::Args args;  // no --config: quorlen-fwd.yml in the working directory

  // Nothing to run on: no service is installed.
  auto none = qf::cli::service_config_args(args);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "Config file not found: " + (cwd / "quorlen-fwd.yml").string());

  // Used only while quorlen-fwd.yml does not exist; once both files are there, the last part of
  // this test gets quorlen-fwd.yml.
  std::ofstream(cwd / "config.yml") << "{}\n";
  auto fallback = qf::cli::service_config_args(args);
  ASSERT_TRUE(fallback.ok()) << fallback.error().report();
  EXPECT_EQ(*fallback, (std::vector<std::string>{"--config", (cwd / "config.yml").string()}));

  std::ofstream(cwd / "quorlen-fwd.yml") << "{}\n";
  fs::create_directory(cwd / "etc");
  std::ofstream(cwd / "etc" / "agent.yml") << "{}\n";
  // The result has to be absolute, because the service starts in the program's directory, where a
  // relative path would mean another file. It is also normalised: "etc/../etc/agent.yml" becomes
  // <cwd>/etc/agent.yml.
  args.config = "etc/../etc/agent.yml";
  args.config_given = true;
  auto named = qf::cli::service_config_args(args);
  ASSERT_TRUE(named.ok()) << named.error().report();
  EXPECT_EQ(*named, (std::vector<std::string>{"--config", (cwd / "etc" / "agent.yml").string()}));
  // The config option is still set from the step above, so this also shows that a configuration
  // directory takes precedence over a file.
  args.config_dir = "etc";
  auto dir = qf::cli::service_config_args(args);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, (std::vector<std::string>{"--config-dir", (cwd / "etc").string()}));

  args = qf::cli::Args{};
  auto defaulted = qf::cli::service_config_args(args);
  ASSERT_TRUE(defaulted.ok());
  auto r = install_service("quorlen-fwd", false, *defaulted, host.env());
  ASSERT_TRUE(r.ok()) << r.error().report();
  const std::string text = read_file(host.defs() / "quorlen-fwd.service");
  EXPECT_NE(text.find("ExecStart=\"/opt/quorlen/bin/quorlen-fwd\" \"--service\" \"--service-name\" \"quorlen-fwd\" "
                      "\"--config\" \"" + (cwd / "quorlen-fwd.yml").string() + "\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nLimitNOFILE=65536\n"), std::string::npos) << text;
}

// What a shell makes of the script's command_args after openrc-run's eval.
std::vector<std::string> evaluated_args(const fs::path& script) {
  // Two evals mirror the two times the text is parsed: the first reads the assignment line as the
  // script would, the second splits its value into arguments. Since grep picks a single line, the
  // value must not span several. Each argument is printed with a NUL after it, so spaces and
  // quotes inside one cannot blur where it ends.
  auto r = run_process("/bin/sh",
                       {"-c", "command_args=; eval \"$(grep '^command_args=' \"$1\")\"; eval \"set -- $command_args\"; "
                              "for a; do printf '%s\\0' \"$a\"; done",
                        "sh", script.string()},
                       10s);
  std::vector<std::string> out;
  // A failed run gives an empty list, which cannot equal the arguments the caller expects, so it
  // shows up as a failed comparison.
  if (!r.ok()) return out;
  std::string all = r->out;
  for (std::size_t start = 0, nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
    out.push_back(all.substr(start, nul - start));
  return out;
}

TEST(OpenRcService, InstallWritesAnEvalSafeScriptAndStartsIt) {
  FakeHost host(FakeHost::Kind::openrc);
  const std::string hostile = "/etc/it's \"q\" $(id) `x` \\ \n?";
  // A newline is refused; the rest survive both parses.
  auto refused = install_service("svc", false, {"--config", hostile}, host.env());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Failed to install service");

  // The same quoting hazards without the newline, and with ;&|* added. The value must come back
  // unchanged, with neither $(id) nor the backquoted x having been run.
  const std::string config = "/etc/it's \"q\" $(id) `x` \\ ;&|*";
  auto r = install_service("svc", false, {"--config", config}, host.env());
  ASSERT_TRUE(r.ok()) << r.error().report();
  const fs::path script = host.defs() / "svc";
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The init script has to be executable, unlike the systemd unit with its 0644.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(evaluated_args(script),
            (std::vector<std::string>{"--service", "--service-name", "svc", "--config", config}));
  const std::string text = read_file(script);
  EXPECT_TRUE(text.starts_with("#!/sbin/openrc-run\n")) << text;
  EXPECT_NE(text.find("command='/opt/quorlen/bin/quorlen-fwd'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("directory='/opt/quorlen/bin'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("rc_ulimit='-n 65536'\n"), std::string::npos) << text;
  EXPECT_NE(host.calls().find("rc-update add svc default\nrc-service svc start\n"), std::string::npos) << host.calls();

  host.clear_printed();
  ASSERT_TRUE(service_status("svc", host.env()).ok());
  EXPECT_EQ(host.printed(), "✅ Service is running\n");
  ASSERT_TRUE(uninstall_service("svc", host.env()).ok());
  EXPECT_FALSE(fs::exists(script));
  host.clear_printed();
  // The fake rc-service would still answer "stopped" here, so "not installed" has to come from the
  // missing script.
  ASSERT_TRUE(service_status("svc", host.env()).ok());
  EXPECT_EQ(host.printed(), "❌ Service is not installed\n");
}

// The program path is held to a stricter rule than the arguments: a space or a quote, which the
// configuration path above carries through, is refused here, and no script is left behind.
TEST(OpenRcService, ProgramPathsTheShellWouldReadAreRefused) {
  FakeHost host(FakeHost::Kind::openrc);
  for (const char* exe : {"/opt/my agent/q", "/opt/$(id)/q", "/opt/a'b/q", "/opt/a;b/q"}) {
    SCOPED_TRACE(exe);
    host.set_exe(exe);
    auto r = install_service("svc", false, {}, host.env());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to install service");
    EXPECT_FALSE(fs::exists(host.defs() / "svc"));
  }
}

TEST(Process, FindsExecutablesOnPathAndRunsWithoutAShell) {
  TempDir d;
  write_script(d.path() / "tool", "printf '%s|' \"$@\"; echo err >&2; exit 3\n");
  std::ofstream(d.path() / "plain") << "x";
  // The two empty entries at the front are passed over; in a shell's PATH they would mean the
  // current directory. Relative entries and names that contain a slash find nothing either.
  EXPECT_EQ(find_on_path("tool", "::" + d.path().string()), d.path() / "tool");
  EXPECT_EQ(find_on_path("plain", d.path().string()), std::nullopt) << "not executable";
  EXPECT_EQ(find_on_path("tool", "relative/dir"), std::nullopt);
  EXPECT_EQ(find_on_path("../tool", d.path().string()), std::nullopt);
  // The arguments arrive exactly as given, "$(id)" and ";" included, because no shell parses them.
  // An exit code other than 0 still counts as a successful run and is handed back beside the two
  // separate output streams.
  auto r = run_process(d.path() / "tool", {"a b", "$(id)", ";"}, 10s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "a b|$(id)|;|");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  // With exec, sleep replaces the shell, so the process that the timeout ends is the sleeping one
  // and no child outlives it.
  write_script(d.path() / "slow", "exec sleep 30\n");
  auto slow = run_process(d.path() / "slow", {}, 200ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().kind(), qf::ErrorKind::timed_out);
}

}  // namespace
