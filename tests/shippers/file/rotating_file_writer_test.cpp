#include "shippers/file/rotating_file_writer.hpp"

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qf::shippers::file {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string read(const fs::path& p) { return qf::testing_support::read_file(p); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      out.push_back(text.substr(at) + "<partial>");
      break;
    }
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// A line of exactly `len` bytes, its newline included, starting with its number.
std::string line(size_t n, size_t len) {
  std::string s = fmt::format("{:06}", n);
  if (s.size() + 1 < len) s.append(len - 1 - s.size(), 'x');
  s.push_back('\n');
  return s;
}

RotatingFileWriter::Options options_for(const fs::path& dir, uint64_t max_bytes, uint64_t max_files) {
  RotatingFileWriter::Options o;
  o.directory = dir;
  o.file_name = "sink-events.ndjson";
  o.max_bytes = max_bytes;
  o.max_files = max_files;
  return o;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SinkIdentifier, OnlyOnePlainFileNameComponentIsAccepted) {
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {"file-sink", true}, {"a.b_c-1", true}, {"A", true},       {"..x", true},     {"", false},
      {".", false},        {"..", false},     {"a/b", false},    {"../etc", false}, {"/abs", false},
      {"a b", false},      {"caf\xc3\xa9", false}, {std::string("a\0b", 3), false}, {"a\\b", false},
  };
  for (const auto& c : cases) {
    auto r = check_sink_identifier(c.id);
    EXPECT_EQ(r.ok(), c.accepted) << "'" << c.id << "'";
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
      EXPECT_NE(r.error().message().find("Invalid file sink identifier"), std::string::npos);
    }
  }
}

// Whatever the line lengths and batch sizes, every file holds whole lines, a
// rotated file reached the limit only with its last line, at most
// `max_files` rotated files remain, and together they hold the newest lines
// in order.
TEST(RotatingFileWriter, RotatesBetweenLinesAtTheLimitAndKeepsMaxFiles) {
  struct Case {
    uint64_t limit;
    uint64_t max_files;
    size_t min_len, max_len;
    size_t batch;
  };
  const Case cases[] = {
      {1000, 2, 100, 100, 1}, {1000, 2, 100, 100, 7}, {1000, 3, 20, 300, 13},
      {512, 1, 1, 700, 50},   {4096, 4, 50, 90, 1000}, {0, 0, 10, 10, 3},  // 0: one byte, one file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("limit {} files {} lines {}..{} batch {}", c.limit, c.max_files, c.min_len, c.max_len,
                             c.batch));
    TempDir dir("qf-rot");
    auto w = RotatingFileWriter::open(options_for(dir.path(), c.limit, c.max_files));
    ASSERT_TRUE(w.ok()) << w.error().full();
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> len(c.min_len, c.max_len);
    std::vector<std::string> all;
    for (size_t i = 0; i < 400; ++i) {
      all.push_back(line(i, std::max<size_t>(len(rng), 8)));
      (*w)->pending() += all.back();
      if ((i + 1) % c.batch == 0) {
        auto written = (*w)->write_pending();
        ASSERT_TRUE(written.ok()) << written.error().full();
      }
    }
    auto written = (*w)->write_pending();
    ASSERT_TRUE(written.ok()) << written.error().full();

    const uint64_t files = std::max<uint64_t>(c.max_files, 1);
    const uint64_t limit = std::max<uint64_t>(c.limit, 1);
    const fs::path live = dir / "sink-events.ndjson";
    EXPECT_FALSE(fs::exists(dir / fmt::format("sink-events.ndjson.{}", files + 1)));
    std::vector<std::string> kept;
    for (uint64_t n = files; n >= 1; --n) {
      const fs::path p = dir / fmt::format("sink-events.ndjson.{}", n);
      ASSERT_TRUE(fs::exists(p)) << p;
      const std::string text = read(p);
      ASSERT_FALSE(text.empty());
      ASSERT_EQ(text.back(), '\n');
      auto ls = lines_of(text);
      // It reached the limit, and only its last line took it there.
      EXPECT_GE(text.size(), limit);
      EXPECT_LT(text.size() - (ls.back().size() + 1), limit);
      kept.insert(kept.end(), ls.begin(), ls.end());
    }
    auto live_lines = lines_of(read(live));
    kept.insert(kept.end(), live_lines.begin(), live_lines.end());
    // The newest lines, in order, none twice, none partial.
    ASSERT_LE(kept.size(), all.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      const std::string& want = all[all.size() - kept.size() + i];
      EXPECT_EQ(kept[i] + "\n", want);
    }
  }
}

TEST(RotatingFileWriter, RotationAndRetentionTouchOnlyThisSinksFiles) {
  TempDir dir("qf-rot");
  const std::vector<std::string> others{"other-events.ndjson", "other-events.ndjson.1", "sink-events.ndjson.9",
                                        "sink-events.ndjson.bak", "sink-events.ndjson.1.gz", "xsink-events.ndjson.1"};
  for (const auto& name : others) dir.write(name, "keep " + name + "\n");
  auto w = RotatingFileWriter::open(options_for(dir.path(), 100, 2));
  ASSERT_TRUE(w.ok()) << w.error().full();
  for (size_t i = 0; i < 100; ++i) {
    (*w)->pending() += line(i, 40);
    ASSERT_TRUE((*w)->write_pending().ok());
  }
  for (const auto& name : others) EXPECT_EQ(read(dir / name), "keep " + name + "\n") << name;
  EXPECT_TRUE(fs::exists(dir / "sink-events.ndjson.2"));
  EXPECT_FALSE(fs::exists(dir / "sink-events.ndjson.3"));
}

// Something other than a regular file in the live file's place: refused,
// and what it points at is left alone.
TEST(RotatingFileWriter, RefusesALinkOrAnythingButARegularFile) {
  struct Case {
    std::string what;
    std::string expected;
  };
  const Case cases[] = {{"symlink", "symbolic link"}, {"dangling symlink", "symbolic link"},
                        {"fifo", "not a regular file"}, {"directory", "not a regular file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("qf-rot");
    const fs::path live = dir / "sink-events.ndjson";
    const fs::path target = dir / "target";
    if (c.what == "symlink") {
      dir.write("target", "secret\n");
      fs::create_symlink(target, live);
    } else if (c.what == "dangling symlink") {
      fs::create_symlink(target, live);
    } else if (c.what == "fifo") {
      ASSERT_EQ(::mkfifo(live.c_str(), 0600), 0);
    } else {
      fs::create_directory(live);
    }
    auto w = RotatingFileWriter::open(options_for(dir.path(), 1000, 2));
    ASSERT_FALSE(w.ok());
    EXPECT_NE(w.error().full().find(c.expected), std::string::npos) << w.error().full();
    EXPECT_NE(w.error().full().find("opening rolling file appender"), std::string::npos) << w.error().full();
    if (c.what == "symlink") {
      EXPECT_EQ(read(target), "secret\n");
    }
    if (c.what == "dangling symlink") {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST(RotatingFileWriter, APathThatIsAFileCannotBeTheDirectory) {
  TempDir dir("qf-rot");
  dir.write("plain", "x");
  auto w = RotatingFileWriter::open(options_for(dir / "plain", 1000, 2));
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().full().find("creating file sink directory"), std::string::npos) << w.error().full();
}

TEST(RotatingFileWriter, DirectoriesAre0750AndFiles0640) {
  TempDir dir("qf-rot");
  const mode_t saved = ::umask(0);  // what is asked for, not what the mask leaves
  auto w = RotatingFileWriter::open(options_for(dir / "a" / "b", 10, 1));
  ASSERT_TRUE(w.ok()) << w.error().full();
  (*w)->pending() += line(1, 20) + line(2, 20);
  ASSERT_TRUE((*w)->write_pending().ok());  // rotated once: a new live file
  // An existing file open to others is brought down to the agent's mode.
  dir.write("loose/sink-events.ndjson", "");
  ::chmod((dir / "loose/sink-events.ndjson").c_str(), 0666);
  auto loose = RotatingFileWriter::open(options_for(dir / "loose", 10, 1));
  ::umask(saved);
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(mode_of(dir / "a"), 0750u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0750u);
  EXPECT_EQ(mode_of(dir / "a" / "b" / "sink-events.ndjson"), 0640u);
  EXPECT_EQ(mode_of(dir / "a" / "b" / "sink-events.ndjson.1"), 0640u);
  EXPECT_EQ(mode_of(dir / "loose" / "sink-events.ndjson"), 0640u);
}

TEST(RotatingFileWriter, APartialLastLineLeftByACrashIsCutAtOpening) {
  TempDir dir("qf-rot");
  dir.write("sink-events.ndjson", "one\ntwo\nthr");
  auto w = RotatingFileWriter::open(options_for(dir.path(), 1000, 2));
  ASSERT_TRUE(w.ok());
  (*w)->pending() += "four\n";
  ASSERT_TRUE((*w)->write_pending().ok());
  EXPECT_EQ(read(dir / "sink-events.ndjson"), "one\ntwo\nfour\n");
}

// The new live file cannot be opened (descriptors run out, say): while that
// lasts nothing is moved or removed and writing goes on into the live file
// under its own name; every failed try is logged; once opening works the
// rotation goes on and every line is still there, once.
TEST(RotatingFileWriter, AFailedOpenAtRotationMovesAndRemovesNothing) {
  using namespace std::chrono_literals;
  TempDir dir("qf-rot");
  dir.write("sink-events.ndjson.1", line(901, 20));
  dir.write("sink-events.ndjson.2", line(902, 20));
  testing_support::LogCapture logs;
  bool failing = false;
  int failed_opens = 0;
  auto o = options_for(dir.path(), 100, 3);
  o.rotation_retry = 0s;
  o.rotation_log_interval = 0s;
  o.open_at = [&](int d, const char* name, int flags, mode_t mode) {
    if (failing) {
      ++failed_opens;
      errno = EMFILE;
      return -1;
    }
    return ::openat(d, name, flags, mode);
  };
  auto w = RotatingFileWriter::open(o);
  ASSERT_TRUE(w.ok()) << w.error().full();
  failing = true;
  std::string during;
  for (size_t i = 0; i < 14; ++i) {
    during += line(i, 40);
    (*w)->pending() += line(i, 40);
    ASSERT_TRUE((*w)->write_pending().ok()) << i;
  }
  EXPECT_GE(failed_opens, 10);
  EXPECT_EQ(read(dir / "sink-events.ndjson"), during);
  EXPECT_EQ(read(dir / "sink-events.ndjson.1"), line(901, 20));
  EXPECT_EQ(read(dir / "sink-events.ndjson.2"), line(902, 20));
  EXPECT_FALSE(fs::exists(dir / "sink-events.ndjson.3"));
  EXPECT_EQ(logs.count("Failed to rotate logfile"), static_cast<size_t>(failed_opens));

  failing = false;
  (*w)->pending() += line(14, 40) + line(15, 40);
  ASSERT_TRUE((*w)->write_pending().ok());
  EXPECT_TRUE(logs.contains("works again"));
  EXPECT_EQ(read(dir / "sink-events.ndjson.3"), line(902, 20));
  EXPECT_EQ(read(dir / "sink-events.ndjson.2"), line(901, 20));
  EXPECT_EQ(read(dir / "sink-events.ndjson.1"), during);
  EXPECT_EQ(read(dir / "sink-events.ndjson"), line(14, 40) + line(15, 40));
  EXPECT_FALSE(fs::exists(dir / ".sink-events.ndjson.new"));
}

// Failed tries are logged at most once per interval, the others counted.
TEST(RotatingFileWriter, FailedRotationsAreLoggedAtMostOncePerInterval) {
  using namespace std::chrono_literals;
  TempDir dir("qf-rot");
  testing_support::LogCapture logs;
  auto o = options_for(dir.path(), 10, 2);
  o.rotation_retry = 0s;
  o.rotation_log_interval = 1h;
  bool failing = false;
  o.open_at = [&](int d, const char* name, int flags, mode_t mode) {
    if (failing) {
      errno = ENOSPC;
      return -1;
    }
    return ::openat(d, name, flags, mode);
  };
  auto w = RotatingFileWriter::open(o);
  ASSERT_TRUE(w.ok());
  failing = true;
  for (size_t i = 0; i < 20; ++i) {
    (*w)->pending() += line(i, 20);
    ASSERT_TRUE((*w)->write_pending().ok());
  }
  EXPECT_EQ(logs.count("Failed to rotate logfile"), 1u);
}

// The live file removed or moved away by someone else: the rotated files are
// neither shifted nor removed for it, and a new live file takes its name.
TEST(RotatingFileWriter, ALiveFileMovedAwayIsReplacedWithoutShiftingTheOthers) {
  TempDir dir("qf-rot");
  dir.write("sink-events.ndjson.1", line(901, 20));
  auto w = RotatingFileWriter::open(options_for(dir.path(), 100, 2));
  ASSERT_TRUE(w.ok());
  (*w)->pending() += line(0, 60) + line(1, 60);
  ASSERT_TRUE((*w)->write_pending().ok());
  fs::rename(dir / "sink-events.ndjson", dir / "moved");
  (*w)->pending() += line(2, 60);
  ASSERT_TRUE((*w)->write_pending().ok());
  EXPECT_EQ(read(dir / "moved"), line(0, 60) + line(1, 60));
  EXPECT_EQ(read(dir / "sink-events.ndjson.1"), line(901, 20));
  EXPECT_FALSE(fs::exists(dir / "sink-events.ndjson.2"));
  EXPECT_EQ(read(dir / "sink-events.ndjson"), line(2, 60));
}

// The file-size limit stands in for a full disk. In a child process: the
// limit and the ignored SIGXFSZ must not touch the test runner.
TEST(RotatingFileWriter, AFailedWriteKeepsTheRestAndLeavesNoPartialLine) {
  TempDir dir("qf-rot");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    struct rlimit low = lim;
    low.rlim_cur = 1050;
    if (::setrlimit(RLIMIT_FSIZE, &low) != 0) ::_exit(2);
    auto w = RotatingFileWriter::open(options_for(dir.path(), 1 << 20, 2));
    if (!w.ok()) ::_exit(3);
    std::string all;
    for (size_t i = 0; i < 30; ++i) all += line(i, 100);
    (*w)->pending() = all;
    if ((*w)->write_pending().ok()) ::_exit(4);  // must fail past 1050 bytes
    const std::string part = read(dir / "sink-events.ndjson");
    if (part != all.substr(0, 1000)) ::_exit(5);  // ten whole lines, not the half of the eleventh
    if ((*w)->pending_bytes() != 2000) ::_exit(6);
    if ((*w)->write_pending().ok()) ::_exit(7);  // still full
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(8);
    if (!(*w)->write_pending().ok()) ::_exit(9);
    if (read(dir / "sink-events.ndjson") != all) ::_exit(10);  // each line once, in order
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qf::shippers::file
