/*
 * Checks init_logging and shutdown_logging by their results: the files written, the level each
 * target gets, file permissions, rotation and standard output. A test fills a LogConfig pointing
 * into a temporary directory, installs logging, writes through qlog::get, shuts down and only then
 * reads the files, since queued lines may reach them as late as the shutdown. The installed
 * logging belongs to the whole process and a second set-up is refused, so the fixture takes it
 * down after each test. Expected lines are compared from offset 28, just past the timestamp and
 * its space.
 */
#include "cli/logging_init.hpp"

#include "runtime/log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace qlog = qf::log;
using qf::cli::init_logging;
using qf::cli::shutdown_logging;
using qf::config::LogConfig;
using qf::testing_support::TempDir;

namespace {

using qf::testing_support::read_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Keeps the permission bits and drops the file type. If stat fails, the zeroed struct gives 0,
// which would satisfy the mask checks below, but the failed expectation here still fails the test.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class LoggingInit : public ::testing::Test {
 protected:
  // Runs also when an ASSERT left the test early; without it the next init_logging in this process
  // would be refused. The filter goes back to info because it too outlives a test.
  void TearDown() override {
    shutdown_logging();
    qlog::set_filter("info");
  }
  LogConfig config_in(const fs::path& dir) const {
    LogConfig c;
    c.dir = dir.string();
    return c;
  }
  TempDir tmp{"qf-logging"};
};

TEST_F(LoggingInit, MainAndErrorFilesGetTheirLinesAndShutdownWritesThemOut) {
  fs::path dir = tmp / "var" / "logs";
  LogConfig c = config_in(dir);
  c.level = "debug";
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the line is on disk before logging
  // opens the file. It shows that an existing log is appended to, not truncated.
  std::ofstream(dir / "default.log") << "kept from before\n";
  ASSERT_TRUE(init_logging(c, /*service=*/true).ok());

  auto& cli = qlog::get("cli");
  cli.info("Listening on {}", "127.0.0.1:514");
  cli.debug("detail {}", 7);
  // The line break in the argument must come out as a backslash and an n, so that one call cannot
  // make two log lines.
  cli.error("Failed: {}", "peer\nforged");
  qlog::get("storage::get_db").debug("store chatter");
  qlog::get("storage::get_db").info("store opened");
  shutdown_logging();
  cli.info("after shutdown");  // goes to standard error, not to the files

  auto main = lines_of(read_file(dir / "default.log"));
  // One line from before plus four logged ones: info, debug and error from cli, and info from the
  // store. The store's debug line and the one after shutdown are missing.
  ASSERT_EQ(main.size(), 5u) << read_file(dir / "default.log");
  EXPECT_EQ(main[0], "kept from before");
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  for (size_t i = 1; i < main.size(); ++i) EXPECT_TRUE(std::regex_search(main[i], stamp)) << main[i];
  EXPECT_EQ(main[1].substr(28), " INFO Listening on 127.0.0.1:514");
  EXPECT_EQ(main[2].substr(28), "DEBUG detail 7");
  EXPECT_EQ(main[3].substr(28), "ERROR Failed: peer\\nforged");
  EXPECT_EQ(main[4].substr(28), " INFO store opened");  // the store's debug line stays out

  auto errors = lines_of(read_file(dir / "default-error.log"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].substr(28), "ERROR Failed: peer\\nforged");

  // The mask 0137 covers owner execute, group write and execute, and all access for others. 0640
  // passes; 0644 & 0137 leaves 0004 and fails.
  EXPECT_EQ(mode_of(dir / "default-error.log") & 0137, 0u);
  EXPECT_EQ(mode_of(dir / "default.log") & 0137, 0u);  // made 0644 above, narrowed
}

struct LevelCase {
  const char* level;
  qlog::Level cli;
  qlog::Level store;
};
// Test names show the level text.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << '"' << c.level << '"'; }

class LoggingLevels : public LoggingInit, public ::testing::WithParamInterface<LevelCase> {};

// Info is a ceiling for the store, not a fixed level: "trace,storage=trace" still gives it info,
// while "warn,cli=trace" leaves it at the quieter warn.
TEST_P(LoggingLevels, FilterFromTheLevelTextWithTheStoreHeldAtInfo) {
  const auto& c = GetParam();
  LogConfig cfg = config_in(tmp / "logs");
  cfg.level = c.level;
  ASSERT_TRUE(init_logging(cfg, true).ok());
  EXPECT_EQ(qlog::level_of("cli::commands::start"), c.cli) << c.level;
  EXPECT_EQ(qlog::level_of("storage::get_db"), c.store) << c.level;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LoggingLevels,
    ::testing::Values(LevelCase{"info", qlog::Level::info, qlog::Level::info},
                      LevelCase{"debug", qlog::Level::debug, qlog::Level::info},
                      LevelCase{"trace,storage=trace", qlog::Level::trace, qlog::Level::info},
                      LevelCase{"warn,cli=trace", qlog::Level::trace, qlog::Level::warn},
                      // Texts that are no filter: info.
                      LevelCase{"a=b=debug", qlog::Level::info, qlog::Level::info},
                      LevelCase{"loud", qlog::Level::info, qlog::Level::info},
                      LevelCase{"", qlog::Level::info, qlog::Level::info}));

TEST_F(LoggingInit, FailureInstallsNothing) {
  // A regular file in the path makes creating the directory below it fail whatever rights the test
  // runs with.
  tmp.write("blocked", "a file where the directory should be");
  LogConfig bad_dir = config_in(tmp / "blocked" / "logs");
  auto r = init_logging(bad_dir, true);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("blocked"), std::string::npos) << r.error().message();

  LogConfig bad_error_file = config_in(tmp / "logs");
  bad_error_file.error_file = "sub";
  fs::create_directories(tmp / "logs" / "sub");  // a directory cannot be the error file
  ASSERT_FALSE(init_logging(bad_error_file, true).ok());

  // Nothing was left installed: a good set-up still succeeds, once. Its
  // directories are made closed to others.
  LogConfig good = config_in(tmp / "new" / "logs");
  good.error_file.reset();
  ASSERT_TRUE(init_logging(good, true).ok());
  auto again = init_logging(good, true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "failed to set global default subscriber");
  qlog::get("cli").info("one line");
  shutdown_logging();
  EXPECT_EQ(lines_of(read_file(tmp / "new" / "logs" / "default.log")).size(), 1u);
  EXPECT_FALSE(fs::exists(tmp / "new" / "logs" / "default-error.log"));
  // The directory in between is checked as well as the last one. 0750 & 0027 is 0; 0755 would
  // leave 0005.
  EXPECT_EQ(mode_of(tmp / "new") & 0027, 0u);
  EXPECT_EQ(mode_of(tmp / "new" / "logs") & 0027, 0u);
}

TEST_F(LoggingInit, SmallSizeBudgetStillRotatesAtOneMebibyte) {
  // max_size_mb 1 gives 0 bytes for the main file by division: floored at
  // 1 MiB, so the logs keep more than six lines.
  LogConfig c = config_in(tmp / "logs");
  c.max_size_mb = 1;
  c.error_file.reset();
  ASSERT_TRUE(init_logging(c, true).ok());
  const std::string payload(1000, 'p');
  // Each line takes 1037 to 1040 bytes, about 2.6 million in all: enough to fill two files of 1
  // MiB and leave the rest in default.log, so there is no ".3".
  for (int i = 0; i < 2500; ++i) qlog::get("cli").info("{} {}", i, payload);
  shutdown_logging();
  const fs::path base = tmp / "logs" / "default.log";
  const uint64_t mib = 1024 * 1024;
  for (const char* suffix : {".2", ".1"}) {
    fs::path p(base.string() + suffix);
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_GE(fs::file_size(p), mib) << p;
    // A file may pass the limit by the line that crosses it, as lines are not split; 2000 bytes
    // leaves room for one.
    EXPECT_LT(fs::file_size(p), mib + 2000) << p;
  }
  EXPECT_FALSE(fs::exists(base.string() + ".3"));
  EXPECT_EQ(lines_of(read_file(base.string() + ".2"))[0].substr(28), " INFO 0 " + payload);
}

TEST_F(LoggingInit, LeavingThroughExitStillWritesWhatIsQueued) {
  // A child leaves with std::exit(1) and no shutdown of its own, as an error
  // path deep in the program might.
  fs::path dir = tmp / "exit";
  // The block runs in a child process, so the logging it installs never touches the parent's. A
  // failed set-up leaves with code 3, which the expected code 1 tells apart from the exit under
  // test.
  EXPECT_EXIT(
      {
        LogConfig c = config_in(dir);
        c.max_size_mb = 100;  // one file
        if (!init_logging(c, true).ok()) std::_Exit(3);
        for (int i = 0; i < 100000; ++i) qlog::get("cli").info("line {}", i);
        std::exit(1);
      },
      ::testing::ExitedWithCode(1), "");
  auto lines = lines_of(read_file(dir / "default.log"));
  ASSERT_EQ(lines.size(), 100000u);
  EXPECT_EQ(lines.back().substr(28), " INFO line 99999");
}

struct ConsoleCase {
  const char* name;
  bool service;
  bool terminal;         // standard output is a terminal (else a file)
  const char* no_color;  // null: unset
  const char* expect;    // the line after its timestamp, or "" for no output
};
void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

// Standard output on a pseudo-terminal (raw, so lines come back as
// written) while it lives; what was written to it is read back.
class TerminalStdout {
 public:
  TerminalStdout() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // Each early return leaves saved_ at -1, which ok() reports as failure; the destructor still
    // closes master_.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fflush(stdout);
    // This copy of the real standard output is what restore() puts back.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::close(slave);
  }
  ~TerminalStdout() {
    restore();
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return saved_ >= 0; }
  // Can be called twice: the test calls it before reading, and the destructor calls it again, when
  // saved_ is already -1.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // What arrived, waiting up to a few seconds for the first bytes.
  std::string take() {
    std::string out;
    char buf[4096];
    // Only the first wait is long; after some bytes have come, 100 ms of silence ends the reading.
    for (int wait_ms = 5000;; wait_ms = 100) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) break;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      // With the other end closed by restore(), read gives an error or 0 once the data is used up,
      // which is a normal end here.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int saved_ = -1;
};

class LoggingConsole : public LoggingInit, public ::testing::WithParamInterface<ConsoleCase> {};

// Colour sequences only for a terminal, and not even there with NO_COLOR:
// a file or a pipe gets the plain line.
TEST_P(LoggingConsole, StandardOutputUnlessRunningAsAService) {
  const auto& c = GetParam();
  if (c.no_color)
    ::setenv("NO_COLOR", c.no_color, 1);
  else
    ::unsetenv("NO_COLOR");
  LogConfig cfg = config_in(tmp / "logs");
  std::optional<TerminalStdout> terminal;
  if (c.terminal) {
    terminal.emplace();
    ASSERT_TRUE(terminal->ok()) << "no pseudo-terminal";
  } else {
    ::testing::internal::CaptureStdout();
  }
  // The result is checked only after standard output is back, since an ASSERT here would return
  // with the capture still active.
  auto r = init_logging(cfg, c.service);
  qlog::get("cli").warn("console {}", "line");
  // Must come before the redirection ends, so that a line still queued goes to the terminal or
  // capture and not to the real output.
  shutdown_logging();
  std::string out;
  if (terminal) {
    terminal->restore();
    out = terminal->take();
  } else {
    out = ::testing::internal::GetCapturedStdout();
  }
  ::unsetenv("NO_COLOR");
  ASSERT_TRUE(r.ok());
  if (*c.expect == '\0') {
    EXPECT_EQ(out, "");
  } else {
    // Stops before substr(28), which throws when the text is shorter than that.
    ASSERT_GT(out.size(), 28u) << out;
    EXPECT_EQ(out.substr(28), c.expect);
  }
  // The file never has them.
  EXPECT_EQ(read_file(tmp / "logs" / "default.log").find('\x1b'), std::string::npos);
}

// An empty NO_COLOR counts as unset and keeps the colours. The sequences surround the padded level
// only, so the timestamp stays plain and offset 28 holds in every case.
INSTANTIATE_TEST_SUITE_P(
    Outputs, LoggingConsole,
    ::testing::Values(ConsoleCase{"terminal", false, true, nullptr, "\x1b[33m WARN\x1b[0m console line\n"},
                      ConsoleCase{"terminal_empty_no_color", false, true, "", "\x1b[33m WARN\x1b[0m console line\n"},
                      ConsoleCase{"terminal_no_color", false, true, "1", " WARN console line\n"},
                      ConsoleCase{"file_or_pipe", false, false, nullptr, " WARN console line\n"},
                      ConsoleCase{"no_color", false, false, "1", " WARN console line\n"},
                      ConsoleCase{"service", true, false, nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
