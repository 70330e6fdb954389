/*
 * Exercises opening a store by name: reuse of a cached handle, retries with growing waits while
 * the store is locked, and a time limit on the awaited path. The fixture moves the process into a
 * fresh temporary directory, because a name becomes `<name>.db` under the working directory.
 * Cached handles outlive a test, so each fixture test draws a unique name. Retries are checked
 * once with a scripted opener and a sleep that only records, and once against a child process that
 * really holds the store. Outcomes are read from the returned result, the captured log lines and
 * the cache.
 */
#include "storage/get_db.hpp"

#include "runtime/runtime_support.hpp"
#include "storage/storage_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qf::storage {
namespace {

using namespace std::chrono_literals;
using runtime::testing::LogCapture;
using testing::CwdGuard;
using testing::LockHolder;
using testing::TempDir;
using testing::unique_name;
namespace fs = std::filesystem;

// The messages of the captured lines, in order, that contain `text`.
std::vector<std::string> lines_with(const LogCapture& capture, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : capture.lines())
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

TEST(LockConflict, DecidedByKindNotByText) {
  struct Case {
    Error error;
    bool conflict;
  };
  // Kinds and texts are crossed: "Resource temporarily unavailable" counts under `conflict` but
  // not under `internal`, so a check that matched the message would fail the third row.
  const Case cases[] = {
      {Error(ErrorKind::conflict, "could not acquire lock on /x: Resource temporarily unavailable"), true},
      {Error(ErrorKind::conflict, "held elsewhere").context("Failed to open"), true},  // context keeps the kind
      {Error(ErrorKind::internal, "lock file unreadable: Resource temporarily unavailable"), false},
      {Error("WouldBlock"), false},
      {Error(ErrorKind::invalid_input, "MDB_INVALID: File is not an LMDB file"), false},
      {Error(ErrorKind::timed_out, "Database access timeout for: x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_lock_conflict(c.error), c.conflict) << c.error.full();
}

TEST(LockConflict, BackOffDelays) {
  // Attempts count from 1 and the delay doubles from 100 ms: attempt 6 gives 3200, attempt 7 would
  // give 6400 but is capped at 5000, and later attempts stay there.
  const std::vector<long> want = {100, 200, 400, 800, 1600, 3200, 5000, 5000};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(retry_delay(static_cast<int>(i) + 1).count(), want[i]) << i;
}

// `tmp_` must be declared before `cwd_`: the constructor needs its path, and destruction in
// reverse order restores the working directory before the temporary one goes.
class GetDb : public ::testing::Test {
 protected:
  GetDb() : cwd_(tmp_.path()) {}
  // The filter is shared by the process, so the debug level that tests switch on is taken back
  // here.
  ~GetDb() override { log::set_filter("info"); }
  TempDir tmp_;
  CwdGuard cwd_;
};

TEST_F(GetDb, SecondOpenReusesTheCachedHandleWhereverTheWorkingDirectoryIs) {
  const std::string name = unique_name("reuse");
  LogCapture capture;
  log::set_filter("debug");
  auto first = open_db_blocking(name);
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ(first->path(), tmp_.path() / (name + ".db"));
  EXPECT_EQ(lines_with(capture, "Successfully opened database connection for: " + name + " (attempt 1)").size(), 1u);

  // If the second call resolved the name again, it would look under this new directory and create
  // another store there; the last check rules that out.
  TempDir elsewhere;
  CwdGuard moved(elsewhere.path());
  auto second = open_db_blocking(name);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->same_database(*first));
  EXPECT_EQ(lines_with(capture, "Reusing existing database connection for: " + name).size(), 1u);
  EXPECT_FALSE(fs::exists(elsewhere.path() / (name + ".db")));
}

TEST_F(GetDb, LockConflictsAreRetriedWithBackOff) {
  const std::string name = unique_name("retry");
  struct Case {
    const char* title;
    int failures;          // failures before the open succeeds (5 or more: never)
    ErrorKind kind;        // of the failing opener's error
    const char* message;   // what the failing opener says
    size_t attempts;
    std::vector<long> waits;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"conflict on every attempt", 99, ErrorKind::conflict, "store held", 5, {100, 200, 400, 800}, false},
      {"conflict twice, then open", 2, ErrorKind::conflict, "WouldBlock", 3, {100, 200}, true},
      {"another failure: one attempt", 99, ErrorKind::invalid_input, "MDB_INVALID: File is not an LMDB file", 1, {},
       false},
      {"a text that tells of a lock is not enough", 99, ErrorKind::internal, "lock file blocked", 1, {}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.title);
    // A name for each case, so that the handle cached by the successful case cannot answer for
    // another one.
    const std::string n = name + "-" + std::to_string(i);
    LogCapture capture;
    log::set_filter("debug");
    size_t attempts = 0;
    std::vector<long> waits;
    detail::OpenHooks hooks;
    // Counts the call before deciding: with `failures` at 2, calls 1 and 2 return the scripted
    // error and call 3 opens a real store.
    hooks.open = [&](const fs::path& dir) -> Result<Store> {
      ++attempts;
      if (static_cast<int>(attempts) <= c.failures) return Error(c.kind, c.message);
      return Store::open(dir);
    };
    // Records the wait without sleeping, so the exact delays can be compared and the test takes no
    // real time.
    hooks.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d.count()); };

    auto r = detail::open_db_blocking(n, hooks);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(r.error().kind(), c.kind);
    }
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(waits, c.waits);
    const bool conflict = c.kind == ErrorKind::conflict;
    // Each failed attempt logs one conflict line. Two failures and then success make 3 attempts
    // and 2 lines; five failures make 5 lines.
    EXPECT_EQ(lines_with(capture, "Database lock conflict for " + n).size(),
              conflict ? (c.ok ? attempts - 1 : attempts) : 0u);
    // No wait follows the last attempt, so five failed attempts give four waits.
    EXPECT_EQ(lines_with(capture, "Waiting ").size(), c.waits.size());
    EXPECT_EQ(lines_with(capture, "Failed to acquire database lock for " + n + " after 5 attempts").size(),
              conflict && !c.ok ? 1u : 0u);
    EXPECT_EQ(lines_with(capture, "Database error for " + n + ": ").size(), conflict ? 0u : 1u);
    // Only a successful open leaves a handle in the cache; a failure must not, or later calls
    // could not try again.
    EXPECT_EQ(detail::cached(n).has_value(), c.ok);
  }
}

TEST_F(GetDb, AnotherProcessHoldingTheStore) {
  const std::string name = unique_name("held");
  LockHolder holder(tmp_.path() / (name + ".db"));
  ASSERT_TRUE(holder.holding());

  LogCapture capture;
  log::set_filter("debug");
  const auto start = std::chrono::steady_clock::now();
  auto r = open_db_blocking(name);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::conflict);
  EXPECT_NE(r.error().message().find("Resource temporarily unavailable"), std::string::npos) << r.error().message();
  // 100 + 200 + 400 + 800 = 1500 ms. Only a lower bound is checked, since a busy machine may take
  // longer.
  EXPECT_GE(took, 1500ms);  // the four waits

  auto conflicts = lines_with(capture, "Database lock conflict for " + name + " (attempt ");
  ASSERT_EQ(conflicts.size(), 5u);
  EXPECT_NE(conflicts[4].find("(attempt 5/5)"), std::string::npos);
  const char* waits[] = {"Waiting 100ms", "Waiting 200ms", "Waiting 400ms", "Waiting 800ms"};
  auto wait_lines = lines_with(capture, "ms before retry for database: " + name);
  ASSERT_EQ(wait_lines.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(wait_lines[i].find(waits[i]), std::string::npos) << wait_lines[i];
  EXPECT_EQ(lines_with(capture, "Failed to acquire database lock for " + name + " after 5 attempts").size(), 1u);
  EXPECT_FALSE(detail::cached(name));

  // This waits for the child to exit, so the lock is gone before the next open. That open can
  // succeed only because the earlier failure was not cached.
  holder.release();
  EXPECT_TRUE(open_db_blocking(name).ok());
}

TEST_F(GetDb, TimeLimitAndALateOpenThatStillCaches) {
  const std::string name = unique_name("late");
  LockHolder holder(tmp_.path() / (name + ".db"));
  ASSERT_TRUE(holder.holding());
  LogCapture capture;
  runtime::Runtime rt(runtime::testing::workers(2));

  // The first retry wait alone is 100 ms, so a 50 ms limit runs out while the open is still in
  // progress.
  auto timed_out = rt.block_on(detail::get_db(name, 50ms));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(), "Database access timeout for: " + name);
  EXPECT_EQ(timed_out.error().kind(), ErrorKind::timed_out);
  EXPECT_TRUE(timed_out.error().is_retryable());

  // The open goes on retrying; once the other process lets go it succeeds
  // and caches its handle.
  holder.release();
  // The retry that succeeds comes at an unknown moment, so the cache is polled; the deadline turns
  // an open that never finishes into a failed check instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!detail::cached(name) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  auto cached = detail::cached(name);
  ASSERT_TRUE(cached);
  // The same 50 ms limit is enough now, because the cached handle is returned without going
  // through the retries.
  auto again = rt.block_on(detail::get_db(name, 50ms));
  ASSERT_TRUE(again.ok()) << again.error().full();
  EXPECT_TRUE(again->same_database(*cached));
}

}  // namespace
}  // namespace qf::storage
