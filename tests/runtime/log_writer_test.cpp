#include "runtime/log_writer.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace qlog = qf::log;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::testing_support::TempDir;

namespace {

using qf::testing_support::read_file;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 20s; }

// ---- rotation ------------------------------------------------------------

class RollingFileTest : public ::testing::Test {
 protected:
  TempDir dir{"qf-rolling"};
  fs::path path = dir / "app.log";
  fs::path numbered(int n) const { return fs::path(path.string() + "." + std::to_string(n)); }
};

TEST_F(RollingFileTest, ContinuesAnExistingFileAndShiftsOlderOnesUp) {
  // Before: a live file 60 bytes into a 100-byte budget, and three older
  // files, the oldest of which is the last one kept.
  dir.write("app.log", std::string(60, 'x'));
  dir.write("app.log.1", "one");
  dir.write("app.log.2", "two");
  dir.write("app.log.3", "three");
  auto file = qlog::RollingFile::open(path, 100, 3);
  ASSERT_TRUE(file.ok()) << file.error().full();
  EXPECT_EQ((*file)->size(), 60u);

  const std::string line(30, 'a');
  (*file)->write(line + "\n");  // 91 bytes: still under the threshold
  (*file)->write(line + "\n");  // written at 91 < 100: the file reaches 122
  (*file)->flush();
  EXPECT_EQ(read_file(path).size(), 122u);
  EXPECT_EQ(read_file(numbered(1)), "one");

  (*file)->write("b\n");  // at 122 >= 100: rotate first
  (*file)->flush();
  EXPECT_EQ(read_file(path), "b\n");
  EXPECT_EQ(read_file(numbered(1)).size(), 122u);
  EXPECT_EQ(read_file(numbered(2)), "one");
  EXPECT_EQ(read_file(numbered(3)), "two");
  EXPECT_FALSE(fs::exists(numbered(4)));  // "three" was the oldest kept and is gone
}

TEST_F(RollingFileTest, GapsInTheChainAreSkipped) {
  dir.write("app.log", std::string(10, 'x'));
  dir.write("app.log.2", "two");
  auto file = qlog::RollingFile::open(path, 10, 5);
  ASSERT_TRUE(file.ok());
  (*file)->write("new\n");
  (*file)->flush();
  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_EQ(read_file(numbered(1)), std::string(10, 'x'));
  EXPECT_FALSE(fs::exists(numbered(2)));
  EXPECT_EQ(read_file(numbered(3)), "two");
}

TEST_F(RollingFileTest, KeepsOnlyTheConfiguredNumberOfFiles) {
  auto file = qlog::RollingFile::open(path, 1, 3);  // every line starts a new file
  ASSERT_TRUE(file.ok());
  for (int i = 0; i < 10; ++i) (*file)->write("line " + std::to_string(i) + "\n");
  (*file)->flush();
  EXPECT_EQ(read_file(path), "line 9\n");
  EXPECT_EQ(read_file(numbered(1)), "line 8\n");
  EXPECT_EQ(read_file(numbered(3)), "line 6\n");
  EXPECT_FALSE(fs::exists(numbered(4)));
}

TEST_F(RollingFileTest, FilesAreNotReadableByOthers) {
  auto file = qlog::RollingFile::open(path, 4, 2);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(mode_of(path) & 0137, 0u);
  (*file)->write("12345\n");
  (*file)->write("next\n");
  (*file)->flush();
  EXPECT_EQ(mode_of(path) & 0137, 0u);  // the fresh file after rotation too
  // A file left world-writable by something else is narrowed on open.
  fs::path wide = dir.write("wide.log", "old\n");
  ASSERT_EQ(::chmod(wide.c_str(), 0666), 0);
  ASSERT_TRUE(qlog::RollingFile::open(wide, 10, 1).ok());
  EXPECT_EQ(mode_of(wide), 0640u);
}

TEST_F(RollingFileTest, RefusesWhatItCannotWrite) {
  auto zero = qlog::RollingFile::open(path, 0, 5);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind(), qf::ErrorKind::invalid_input);
  fs::create_directory(dir / "sub");
  EXPECT_FALSE(qlog::RollingFile::open(dir / "sub", 10, 5).ok());
  EXPECT_FALSE(qlog::RollingFile::open(dir / "missing" / "app.log", 10, 5).ok());
}

TEST_F(RollingFileTest, FailedRotationWarnsKeepsWritingAndRetriesLater) {
  dir.write("app.log", std::string(10, 'x'));
  fs::create_directory(numbered(1));  // "app.log" cannot be renamed onto a directory
  dir.write("app.log.1/keep", "k");
  auto file = qlog::RollingFile::open(path, 10, 1);
  ASSERT_TRUE(file.ok());
  ::testing::internal::CaptureStderr();
  (*file)->write("a\n");                            // rotation fails: one warning
  for (int i = 0; i < 3; ++i) (*file)->write("b\n");  // under 10 more bytes: no new attempt
  (*file)->flush();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(path), std::string(10, 'x') + "a\nb\nb\nb\n");
  EXPECT_NE(err.find("WARNING: Failed to rotate logfile " + path.string() + ": "), std::string::npos) << err;
  EXPECT_EQ(err.find("WARNING", 1), std::string::npos) << err;

  // Once the way is clear, the next attempt (after another threshold) works.
  fs::remove_all(numbered(1));
  (*file)->write("c\n");  // at 18 < 20: no attempt yet
  (*file)->write("d\n");  // at 20: rotates
  (*file)->flush();
  EXPECT_EQ(read_file(path), "d\n");
  EXPECT_EQ(read_file(numbered(1)), std::string(10, 'x') + "a\nb\nb\nb\nc\n");
}

// ---- the bounded writer ------------------------------------------------

// An output that holds its writer inside write() until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  std::vector<std::string> lines;
  int flushes = 0;

  void wait_entered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void set_open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return lines;
  }
};

class GateOutput final : public qlog::LineOutput {
 public:
  explicit GateOutput(std::shared_ptr<Gate> g) : g_(std::move(g)) {}
  void write(std::string_view line) override {
    std::unique_lock lock(g_->mu);
    ++g_->entered;
    g_->cv.notify_all();
    g_->cv.wait(lock, [&] { return g_->open; });
    g_->lines.emplace_back(line);
  }
  void flush() override {
    std::lock_guard lock(g_->mu);
    ++g_->flushes;
  }

 private:
  std::shared_ptr<Gate> g_;
};

std::shared_ptr<qlog::AsyncWriter> start(std::shared_ptr<Gate> gate, qlog::WriterLimits limits) {
  auto w = qlog::AsyncWriter::start("test", std::make_unique<GateOutput>(std::move(gate)), limits,
                                    [](uint64_t n) { return "dropped " + std::to_string(n) + "\n"; });
  EXPECT_TRUE(w.ok());
  return *w;
}

struct BoundCase {
  const char* name;
  qlog::WriterLimits limits;
  std::vector<std::string> after_first;  // pushed while the first line is stuck in the output
  std::vector<bool> accepted;
};

class AsyncWriterBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(AsyncWriterBound, FullQueueDropsCountsAndReportsOnceThereIsRoom) {
  const auto& c = GetParam();
  auto gate = std::make_shared<Gate>();
  auto w = start(gate, c.limits);
  ASSERT_TRUE(w->push("first\n"));
  gate->wait_entered(1);  // the writer holds "first": it still counts against the bound
  std::vector<std::string> expect{"first\n"};
  uint64_t dropped = 0;
  for (size_t i = 0; i < c.after_first.size(); ++i) {
    EXPECT_EQ(w->push(c.after_first[i]), c.accepted[i]) << i;
    if (c.accepted[i])
      expect.push_back(c.after_first[i]);
    else
      ++dropped;
  }
  EXPECT_EQ(w->dropped(), dropped);
  gate->set_open();
  ASSERT_TRUE(w->flush(soon()));
  expect.push_back("dropped " + std::to_string(dropped) + "\n");
  EXPECT_EQ(gate->seen(), expect);
  // Room again: lines are taken, and the note is not repeated.
  EXPECT_TRUE(w->push("later\n"));
  ASSERT_TRUE(w->flush(soon()));
  expect.push_back("later\n");
  EXPECT_EQ(gate->seen(), expect);
  EXPECT_EQ(w->queued(), 0u);
  EXPECT_TRUE(w->stop(soon()));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, AsyncWriterBound,
    ::testing::Values(BoundCase{"lines", {3, 1 << 20}, {"a\n", "b\n", "c\n", "d\n"}, {true, true, false, false}},
                      // Bytes: "first\n" and "1234\n" hold 11 of 13; a line that would pass 13
                      // is dropped, a shorter one after it still fits.
                      BoundCase{"bytes", {100, 13}, {"1234\n", "xy\n", "z\n"}, {true, false, true}},
                      // A line longer than the whole budget never fits.
                      BoundCase{"oversize_line", {100, 8}, {std::string(9, 'l'), "o\n"}, {false, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AsyncWriter, StopWritesOutEverythingQueued) {
  auto gate = std::make_shared<Gate>();
  auto w = start(gate, {});
  ASSERT_TRUE(w->push("0\n"));
  gate->wait_entered(1);
  for (int i = 1; i < 500; ++i) ASSERT_TRUE(w->push(std::to_string(i) + "\n"));
  gate->set_open();
  EXPECT_TRUE(w->stop(soon()));
  auto seen = gate->seen();
  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], std::to_string(i) + "\n");
  EXPECT_GE(gate->flushes, 1);
  EXPECT_FALSE(w->push("after\n"));  // a stopped writer takes nothing
  EXPECT_EQ(w->dropped(), 1u);
}

TEST(AsyncWriter, StopGivesUpOnAStuckOutputAtItsDeadline) {
  auto gate = std::make_shared<Gate>();
  auto w = start(gate, {});
  ASSERT_TRUE(w->push("stuck\n"));
  gate->wait_entered(1);
  EXPECT_FALSE(w->flush(std::chrono::steady_clock::now() + 10ms));
  EXPECT_FALSE(w->stop(std::chrono::steady_clock::now() + 10ms));
  w.reset();        // the abandoned thread keeps what it uses
  gate->set_open();  // and ends on its own once its output moves
}

TEST(AsyncWriter, ManyThreadsNeverLoseAnAcceptedLine) {
  auto gate = std::make_shared<Gate>();
  gate->set_open();
  auto w = start(gate, {1000, 1 << 20});
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i)
        if (w->push(std::to_string(t) + ":" + std::to_string(i) + "\n")) ++accepted;
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(w->stop(soon()));
  auto seen = gate->seen();
  uint64_t noted = 0;
  size_t lines = 0;
  for (const auto& l : seen) {
    if (l.rfind("dropped ", 0) == 0)
      noted += std::stoull(l.substr(8));
    else
      ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(accepted.load()));
  EXPECT_EQ(lines + w->dropped(), 8000u);
  EXPECT_EQ(noted, w->dropped());  // every drop was reported, each once
}

TEST(LogDirectories, MadeWithTheirParentsAndMode0750) {
  TempDir dir{"qf-logdir"};
  fs::path deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(qlog::make_directories(deep).ok());
  for (const fs::path& p : {dir / "a", dir / "a" / "b", deep}) {
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(mode_of(p) & 0027, 0u) << p;
  }
  EXPECT_TRUE(qlog::make_directories(deep).ok());  // existing: fine
  dir.write("file", "x");
  auto blocked = qlog::make_directories(dir / "file" / "logs");
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().message().find("file"), std::string::npos) << blocked.error().message();
}

}  // namespace
