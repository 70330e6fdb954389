#include "cli/logging_init.hpp"

#include "runtime/log.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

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

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class LoggingInit : public ::testing::Test {
 protected:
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
  std::ofstream(dir / "default.log") << "kept from before\n";
  ASSERT_TRUE(init_logging(c, /*service=*/true).ok());

  auto& cli = qlog::get("cli");
  cli.info("Listening on {}", "127.0.0.1:514");
  cli.debug("detail {}", 7);
  cli.error("Failed: {}", "peer\nforged");
  qlog::get("storage::get_db").debug("store chatter");
  qlog::get("storage::get_db").info("store opened");
  shutdown_logging();
  cli.info("after shutdown");  // goes to standard error, not to the files

  auto main = lines_of(read_file(dir / "default.log"));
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
  for (int i = 0; i < 2500; ++i) qlog::get("cli").info("{} {}", i, payload);
  shutdown_logging();
  const fs::path base = tmp / "logs" / "default.log";
  const uint64_t mib = 1024 * 1024;
  for (const char* suffix : {".2", ".1"}) {
    fs::path p(base.string() + suffix);
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_GE(fs::file_size(p), mib) << p;
    EXPECT_LT(fs::file_size(p), mib + 2000) << p;
  }
  EXPECT_FALSE(fs::exists(base.string() + ".3"));
  EXPECT_EQ(lines_of(read_file(base.string() + ".2"))[0].substr(28), " INFO 0 " + payload);
}

TEST_F(LoggingInit, LeavingThroughExitStillWritesWhatIsQueued) {
  // A child leaves with std::exit(1) and no shutdown of its own, as an error
  // path deep in the program might.
  fs::path dir = tmp / "exit";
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
  const char* no_color;  // null: unset
  const char* expect;    // the line after its timestamp, or "" for no output
};
void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class LoggingConsole : public LoggingInit, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(LoggingConsole, StandardOutputUnlessRunningAsAService) {
  const auto& c = GetParam();
  if (c.no_color)
    ::setenv("NO_COLOR", c.no_color, 1);
  else
    ::unsetenv("NO_COLOR");
  LogConfig cfg = config_in(tmp / "logs");
  ::testing::internal::CaptureStdout();
  auto r = init_logging(cfg, c.service);
  qlog::get("cli").warn("console {}", "line");
  shutdown_logging();
  std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv("NO_COLOR");
  ASSERT_TRUE(r.ok());
  if (*c.expect == '\0') {
    EXPECT_EQ(out, "");
  } else {
    ASSERT_GT(out.size(), 28u);
    EXPECT_EQ(out.substr(28), c.expect);
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, LoggingConsole,
                         ::testing::Values(ConsoleCase{"coloured", false, nullptr, "\x1b[33m WARN\x1b[0m console line\n"},
                                           ConsoleCase{"empty_no_color", false, "", "\x1b[33m WARN\x1b[0m console line\n"},
                                           ConsoleCase{"no_color", false, "1", " WARN console line\n"},
                                           ConsoleCase{"service", true, nullptr, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
