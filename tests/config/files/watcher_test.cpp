// The hot-reload watcher: the comparison step on its own, then the task on
// the manual clock, waiting on notices and log lines (bounded).

#include "config/watcher.hpp"

#include "files_testing.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace qf::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::wait_until;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Replaces a file in one step, so that a poll never sees it half written.
void replace_file(const TempDir& dir, const std::string& rel, const std::string& content) {
  // The staging file sits in the directory the rename goes into, so the rename stays on one file
  // system and swaps the entry atomically. Writing the target directly would let a poll hash a
  // truncated file. Its name does not end like a fragment's, so a check passes over it.
  const fs::path tmp = dir.write(".staging", content);
  // rename() does not create missing directories. The "create" step below, with
  // `deep/er/c.qln.yml`, depends on this.
  fs::create_directories((dir / rel).parent_path());
  fs::rename(tmp, dir / rel);
}

// The starting point for the tests here: a main file and two fragments, one of them a level down
// to show that subdirectories are searched. The cases edit, delete and rename these paths by name,
// and the first test counts exactly three stored hashes, so a file added here changes those
// expectations.
void make_tree(const TempDir& dir) {
  dir.write("config.yml", "logging: {level: info}\n");
  dir.write("a.qln.yml", "sinks: {}\n");
  dir.write("sub/b.qln.yml", "hot_reload: {}\n");
}

// Keeps the order of `rels`. The results are compared as vectors, so the order in which a case
// lists its paths is part of what is checked.
std::vector<fs::path> under(const TempDir& dir, const std::vector<std::string>& rels) {
  std::vector<fs::path> out;
  for (const auto& r : rels) out.push_back(dir / r);
  return out;
}

TEST(ConfigWatcherCheck, ReportsChangedPathsAndStoresOnlyWhenAsked) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> change;
    std::vector<std::string> changed;  // new or different first, then gone
  };
  // Each `changed` list is in the order the check reports. A rename counts as one new path and one
  // gone path, so `z.qln.yml` comes before `a.qln.yml` although it sorts after it.
  const std::vector<Case> cases = {
      {"main file edited",
       [](const TempDir& d) { d.write("config.yml", "logging: {level: debug}\n"); },
       {"config.yml"}},
      {"fragment edited",
       [](const TempDir& d) { d.write("sub/b.qln.yml", "hot_reload: {enabled: false}\n"); },
       {"sub/b.qln.yml"}},
      {"same bytes written again", [](const TempDir& d) { d.write("config.yml", "logging: {level: info}\n"); }, {}},
      {"fragment created", [](const TempDir& d) { d.write("new/c.qln.yaml", "{}\n"); }, {"new/c.qln.yaml"}},
      {"fragment deleted", [](const TempDir& d) { fs::remove(d / "a.qln.yml"); }, {"a.qln.yml"}},
      {"fragment renamed",
       [](const TempDir& d) { fs::rename(d / "a.qln.yml", d / "z.qln.yml"); },
       {"z.qln.yml", "a.qln.yml"}},
      {"main file gone", [](const TempDir& d) { fs::remove(d / "config.yml"); }, {"config.yml"}},
      {"other file created", [](const TempDir& d) { d.write("notes.txt", "x\n"); }, {}},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, so that one case's edits do not show up in the next one's
    // result.
    TempDir dir;
    make_tree(dir);
    // Creating the watcher hashes the files, and those hashes are what later checks compare with.
    // The change has to come after this, or it would be part of the starting state and go
    // unreported.
    auto w = ConfigWatcher::create(dir / "config.yml", HotReloadConfig{});
    ASSERT_TRUE(w.ok()) << c.name << ": " << w.error().full();
    EXPECT_EQ(w->stored_hashes().size(), 3u) << c.name;
    // A copy, not a reference: it has to keep the old hashes for the comparison after the two
    // checks that must not store.
    const FileHashes before = w->stored_hashes();
    c.change(dir);
    const auto want = under(dir, c.changed);
    for (int i = 0; i < 2; ++i) {  // without storing, the same answer every time
      auto r = w->check_for_changes(false);
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, want) << c.name;
    }
    EXPECT_EQ(w->stored_hashes(), before) << c.name;
    // The storing check still answers with the difference from the old hashes and then makes the
    // current state the new reference. That is why the check after it finds nothing.
    auto stored = w->check_for_changes(true);
    ASSERT_TRUE(stored.ok()) << c.name;
    EXPECT_EQ(*stored, want) << c.name;
    auto after = w->check_for_changes(false);
    ASSERT_TRUE(after.ok()) << c.name;
    EXPECT_TRUE(after->empty()) << c.name;
  }
}

TEST(ConfigWatcherCheck, UnreadableFragmentFailsEveryCheckAndLosesNothing) {
  TempDir dir;
  make_tree(dir);
  // Hashing happens whether or not hot reload is enabled.
  fs::create_symlink(testing::kUnreadableFile, dir / "broken.qln.yml");
  auto refused = ConfigWatcher::create(dir / "config.yml", HotReloadConfig{false, 5000, 1000});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Failed to read file for hashing: " + (dir / "broken.qln.yml").string());
  auto no_main = ConfigWatcher::create(dir / "missing.yml", HotReloadConfig{});
  ASSERT_FALSE(no_main.ok());
  EXPECT_EQ(no_main.error().message(), "Failed to read file for hashing: " + (dir / "missing.yml").string());

  // The link has to go before a watcher can be created at all, and it comes back afterwards so
  // that the later checks fail instead of the creation.
  fs::remove(dir / "broken.qln.yml");
  auto w = ConfigWatcher::create(dir / "config.yml", HotReloadConfig{});
  ASSERT_TRUE(w.ok()) << w.error().full();
  fs::create_symlink(testing::kUnreadableFile, dir / "broken.qln.yml");
  // A real edit made while another file is unreadable. If the failing check with `store` set had
  // kept the hashes it could read, this edit would be missing from the result at the end of the
  // test.
  dir.write("config.yml", "logging: {level: warn}\n");
  for (bool store : {false, true}) {
    auto r = w->check_for_changes(store);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to read file for hashing: " + (dir / "broken.qln.yml").string());
  }
  fs::remove(dir / "broken.qln.yml");
  auto r = w->check_for_changes(true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, under(dir, {"config.yml"}));
}

// The watcher task on a runtime of its own and on the manual clock, with its
// log lines captured: the test moves time poll by poll.
class HotReloadWatcher : public ::testing::Test {
 protected:
  // The tests wait for debug lines such as "No config changes detected", which the info level
  // alone would drop.
  HotReloadWatcher() { log::set_filter("info,config::hot_reload=debug"); }
  ~HotReloadWatcher() override {
    // Every task is told to stop before any is waited for. The wait is done in the destructor's
    // body, while the clock, the runtime and the log capture that the tasks use still exist.
    for (auto& h : tasks_) h.abort();
    for (auto& h : tasks_) EXPECT_TRUE(wait_until([&] { return h.is_finished(); }));
  }

  ConfigWatcher start(HotReloadConfig cfg) {
    make_tree(dir_);
    auto w = ConfigWatcher::create(dir_ / "config.yml", cfg);
    // A function that returns a value cannot use ASSERT_TRUE, so a failed creation is thrown.
    // GoogleTest reports the exception as a failure of the test.
    if (!w.ok()) throw std::runtime_error(w.error().full());
    return std::move(*w);
  }
  // The watcher is moved into the task and may start running on another thread at once. Receivers
  // and the reload trigger have to be taken from it before this call.
  void run(ConfigWatcher w) { tasks_.push_back(rt_.spawn(run_hot_reload_watcher(std::move(w), clock_))); }

  // True once the watcher sleeps (bounded in real time, in case it never does).
  bool asleep() { return rt_.block_on(runtime::timeout(10s, clock_->wait_for_sleepers(1))); }
  // Lets `d` pass; the watcher has then done what fell due and sleeps again.
  [[nodiscard]] bool pass(runtime::Clock::duration d) {
    // Waiting for the sleeper after the advance is what makes the next step predictable: time
    // moved on before the watcher had set its next deadline would shift that deadline. False means
    // it did not go back to sleep within the bound.
    rt_.block_on(clock_->advance(d));
    return asleep();
  }

  runtime::BroadcastRecv<ConfigChange> receive(runtime::BroadcastReceiver<ConfigChange>& rx,
                                               runtime::Clock::duration bound = 10s) {
    auto r = rt_.block_on(runtime::timeout(bound, rx.recv()));
    // A timeout is turned into the `empty` status, so a caller's `ok()` check fails cleanly
    // instead of the test hanging.
    if (!r) {
      runtime::BroadcastRecv<ConfigChange> none;
      none.status = runtime::BroadcastRecv<ConfigChange>::Status::empty;
      return none;
    }
    return std::move(*r);
  }
  bool nothing_received(runtime::BroadcastReceiver<ConfigChange>& rx) {
    // Looks once without waiting, so the answer means something only when the watcher has finished
    // its step, for instance after `pass` returned true.
    return rx.try_recv().status == runtime::BroadcastRecv<ConfigChange>::Status::empty;
  }
  bool logged(const std::string& part) {
    // A line may reach the capture a little after the step that caused it, so this waits for it.
    // `count` below looks once and needs a wait around it where the line may still be on its way.
    return wait_until([&] { return logs_.contains(part); });
  }
  size_t count(const std::string& part) const {
    auto lines = logs_.lines();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
  }

  TempDir dir_;
  runtime::testing::LogCapture logs_;  // outlives the runtime, which logs until it stops
  // Shared with the spawned task, which keeps its own reference to it.
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::Runtime rt_{runtime::Runtime::Options{2, 2}};
  std::vector<runtime::TaskHandle> tasks_;
};

TEST_F(HotReloadWatcher, NoticeComesOneDebounceAfterTheChangeWasSeen) {
  // The default timings: 5 s between polls, 1 s of debounce.
  ConfigWatcher w = start(HotReloadConfig{true, 5000, 1000});
  // Subscribed before the task starts, so that the first notice already has a receiver.
  auto rx = w.subscribe();
  const auto t0 = clock_->now();
  run(std::move(w));
  ASSERT_TRUE(asleep());
  EXPECT_EQ(clock_->next_deadline(), t0 + 5s);
  replace_file(dir_, "config.yml", "logging: {level: debug}\n");

  // Nothing is looked at before the poll.
  ASSERT_TRUE(pass(5s - 1ms));
  EXPECT_EQ(count("Config file change detected"), 0u);
  ASSERT_TRUE(pass(1ms));
  ASSERT_TRUE(logged("config::hot_reload info Config file change detected, debouncing... changed_count=1"));
  const auto seen = t0 + 5s;
  EXPECT_EQ(clock_->next_deadline(), seen + 1s);

  // One tick before the debounce has passed there is no notice yet.
  ASSERT_TRUE(pass(1s - 1ns));
  EXPECT_TRUE(nothing_received(rx));
  ASSERT_TRUE(pass(1ns));
  auto got = receive(rx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->changed_files, under(dir_, {"config.yml"}));
  EXPECT_EQ(got.value->timestamp, seen + 1s);
  // And the next poll is one poll interval after the notice.
  EXPECT_EQ(clock_->next_deadline(), seen + 1s + 5s);
}

TEST_F(HotReloadWatcher, AnnouncesEditsCreationsDeletionsAndRenames) {
  ConfigWatcher w = start(HotReloadConfig{true, 100, 20});
  auto rx = w.subscribe();
  run(std::move(w));
  // The numbers in the line show which timings the task really took over.
  ASSERT_TRUE(logged("config::hot_reload info Starting config hot-reload watcher poll_interval_ms=100 debounce_ms=20"));
  ASSERT_TRUE(asleep());

  struct Step {
    std::string name;
    std::function<void(const TempDir&)> change;
    std::vector<std::string> changed;
  };
  const std::vector<Step> steps = {
      {"edit", [](const TempDir& d) { replace_file(d, "config.yml", "logging: {level: debug}\n"); }, {"config.yml"}},
      {"create", [](const TempDir& d) { replace_file(d, "deep/er/c.qln.yml", "{}\n"); }, {"deep/er/c.qln.yml"}},
      {"delete", [](const TempDir& d) { fs::remove(d / "a.qln.yml"); }, {"a.qln.yml"}},
      {"rename",
       [](const TempDir& d) { fs::rename(d / "sub/b.qln.yml", d / "sub/d.qln.yaml"); },
       {"sub/d.qln.yaml", "sub/b.qln.yml"}},
  };
  // The steps build on one another in a single tree, each compared with the state stored at the
  // notice before it. As the next poll is counted from the notice, each step takes exactly 120 ms:
  // the notices fall at 120, 240, 360 and 480 ms.
  for (const auto& s : steps) {
    s.change(dir_);
    ASSERT_TRUE(pass(100ms)) << s.name;
    EXPECT_TRUE(nothing_received(rx)) << s.name;
    ASSERT_TRUE(pass(20ms)) << s.name;
    auto got = receive(rx);
    ASSERT_TRUE(got.ok()) << s.name;
    EXPECT_EQ(got.value->changed_files, under(dir_, s.changed)) << s.name;
    EXPECT_EQ(got.value->timestamp, clock_->now()) << s.name;
  }
  EXPECT_TRUE(logs_.contains("Config file change detected, debouncing... changed_count=1"));
  EXPECT_TRUE(logs_.contains("Config file change detected, debouncing... changed_count=2"));
  // A quiet poll after the last change, and still nothing more announced.
  const size_t quiet = count("config::hot_reload debug No config changes detected");
  ASSERT_TRUE(pass(100ms));
  ASSERT_TRUE(wait_until([&] { return count("config::hot_reload debug No config changes detected") > quiet; }));
  EXPECT_TRUE(nothing_received(rx)) << "each change once";

  // A fixed time point makes the text predictable: 1,500,000,007 ns splits into 1 second and
  // 500,000,007 ns.
  ConfigChange c{under(dir_, {"config.yml"}), std::chrono::steady_clock::time_point(1'500'000'007ns)};
  EXPECT_EQ(c.debug_text(), "ConfigChange { changed_files: [\"" + (dir_ / "config.yml").string() +
                                "\"], timestamp: Instant { tv_sec: 1, tv_nsec: 500000007 } }");
}

TEST_F(HotReloadWatcher, ChangeUndoneDuringTheDebounceIsNotAnnounced) {
  ConfigWatcher w = start(HotReloadConfig{true, 100, 1500});
  auto rx = w.subscribe();
  run(std::move(w));
  ASSERT_TRUE(asleep());
  // Taken from the file itself, so that what is put back later is identical byte for byte and
  // hashes the same.
  const std::string original = testing::read_all(dir_ / "config.yml");
  replace_file(dir_, "config.yml", "logging: {level: error}\n");
  ASSERT_TRUE(pass(100ms));
  ASSERT_TRUE(logged("Config file change detected, debouncing... changed_count=1"));
  // The path now holds a different file with the old content. The comparison goes by content, so
  // this counts as undone.
  replace_file(dir_, "config.yml", original);
  ASSERT_TRUE(pass(1500ms));
  ASSERT_TRUE(logged("config::hot_reload debug Changes reverted during debounce, skipping notification"));
  EXPECT_TRUE(nothing_received(rx));

  // A later real change is still seen against the hashes from before.
  replace_file(dir_, "a.qln.yml", "sinks: {a: {type: file}}\n");
  ASSERT_TRUE(pass(100ms));
  ASSERT_TRUE(pass(1500ms));
  auto got = receive(rx);
  ASSERT_TRUE(got.ok());
  // Only the fragment is named. Had the poll stored the hash of the undone edit, `config.yml`
  // would differ from it now and be listed too.
  EXPECT_EQ(got.value->changed_files, under(dir_, {"a.qln.yml"}));
}

TEST_F(HotReloadWatcher, DisabledEndsAtOnceAndClosesTheChannel) {
  // Builds the tree that the asynchronous creation reads, and supplies the hashes to compare it
  // with. This watcher is never run.
  const ConfigWatcher sync = start(HotReloadConfig{false, 100, 20});
  // Made from a task, the hashing runs on the blocking pool.
  auto made = rt_.block_on(ConfigWatcher::create_async(dir_ / "config.yml", HotReloadConfig{false, 100, 20}));
  ASSERT_TRUE(made.ok()) << made.error().full();
  EXPECT_EQ(made->stored_hashes(), sync.stored_hashes());
  auto failed = rt_.block_on(ConfigWatcher::create_async(dir_ / "none.yml", HotReloadConfig{}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Failed to read file for hashing: " + (dir_ / "none.yml").string());

  ConfigWatcher w = std::move(*made);
  // No reload trigger is taken here, which is what lets the task end. With a trigger taken it
  // stays to answer requests, as a later test shows.
  auto rx = w.subscribe();
  run(std::move(w));
  // The task drops its sender when it ends, so the receiver sees a closed channel instead of
  // waiting until the bound.
  EXPECT_EQ(receive(rx).status, runtime::BroadcastRecv<ConfigChange>::Status::closed);
  EXPECT_TRUE(logged("config::hot_reload info Hot-reload is disabled"));
  EXPECT_TRUE(wait_until([&] { return tasks_.back().is_finished(); }));
  EXPECT_FALSE(logs_.contains("Starting config hot-reload watcher"));
  EXPECT_EQ(clock_->sleepers(), 0u);
}

// A request (SIGHUP) is answered at once, cutting a poll or debounce wait
// short, with whatever changed (nothing included); what it read is stored,
// so the polls do not announce it again.
TEST_F(HotReloadWatcher, ARequestReadsTheFilesAtOnce) {
  ConfigWatcher w = start(HotReloadConfig{true, 5000, 1000});
  // Like the receiver, the trigger has to be taken while the test still owns the watcher.
  runtime::BellRinger request = w.reload_trigger();
  auto rx = w.subscribe();
  const auto t0 = clock_->now();
  run(std::move(w));
  ASSERT_TRUE(asleep());

  request.ring();
  auto got = receive(rx);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value->changed_files.empty());
  // The clock has not moved since the start, so the time `t0` proves that the answer did not wait
  // for the poll at 5 s.
  EXPECT_EQ(got.value->timestamp, t0);
  ASSERT_TRUE(logged("config::hot_reload info Config files re-read on request changed_count=0"));

  // An edit asked for before the poll would see it: announced now, once.
  replace_file(dir_, "config.yml", "logging: {level: debug}\n");
  request.ring();
  got = receive(rx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->changed_files, under(dir_, {"config.yml"}));
  EXPECT_EQ(got.value->timestamp, t0);
  // The watcher has to be asleep again before time moves, or its new deadline would be counted
  // from the later time and this advance would miss the poll.
  ASSERT_TRUE(asleep());
  ASSERT_TRUE(pass(5s));
  // Proof that the poll did run. Without it, the empty channel checked next could simply mean that
  // nothing had been looked at.
  ASSERT_TRUE(wait_until([&] { return count("No config changes detected") >= 1; }));
  EXPECT_TRUE(nothing_received(rx));

  // Asked for during the debounce: no need to wait for it.
  replace_file(dir_, "a.qln.yml", "sinks: {a: {type: file}}\n");
  ASSERT_TRUE(pass(5s));
  ASSERT_TRUE(logged("Config file change detected, debouncing... changed_count=1"));
  const auto seen = clock_->now();
  request.ring();
  got = receive(rx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->changed_files, under(dir_, {"a.qln.yml"}));
  // The notice carries the time of the request, not `seen + 1s`: the debounce was cut short, not
  // waited out.
  EXPECT_EQ(got.value->timestamp, seen);
  ASSERT_TRUE(asleep());
  // Lets the time of the abandoned debounce go by, to show that it does not bring a second notice
  // for the same edit.
  ASSERT_TRUE(pass(1s));
  EXPECT_TRUE(nothing_received(rx));
}

// With hot reload off the files are not polled, but a request is still
// answered: the operator asked for it.
TEST_F(HotReloadWatcher, DisabledWithATriggerAnswersRequestsOnly) {
  ConfigWatcher w = start(HotReloadConfig{false, 100, 20});
  runtime::BellRinger request = w.reload_trigger();
  auto rx = w.subscribe();
  run(std::move(w));
  // Waits for the log line and not for `asleep()`: this watcher sets no timer, so waiting for a
  // sleeper would run into the bound.
  ASSERT_TRUE(logged("config::hot_reload info Hot-reload is disabled"));
  replace_file(dir_, "config.yml", "logging: {level: debug}\n");
  request.ring();
  auto got = receive(rx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->changed_files, under(dir_, {"config.yml"}));
  // Nothing changed since the first answer, and that answer stored what it read, so the second
  // list is empty.
  request.ring();
  got = receive(rx);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value->changed_files.empty());
  EXPECT_FALSE(tasks_.back().is_finished());
  EXPECT_EQ(clock_->sleepers(), 0u);
  EXPECT_FALSE(logs_.contains("Starting config hot-reload watcher"));
}

TEST_F(HotReloadWatcher, WithoutReceiversWarnsOncePerChange) {
  const std::string warning =
      "config::hot_reload warning No active receivers for config change notification error=channel closed";
  // The watcher goes straight into the task without a `subscribe()`, so sending a notice has
  // nobody to reach.
  run(start(HotReloadConfig{true, 100, 20}));
  ASSERT_TRUE(asleep());
  for (size_t n = 1; n <= 2; ++n) {
    // The round number in the content makes each write a real change. The same text twice would
    // hash the same and bring no second warning.
    replace_file(dir_, "config.yml", "logging: {level: l" + std::to_string(n) + "}\n");
    ASSERT_TRUE(pass(100ms));
    ASSERT_TRUE(pass(20ms));
    ASSERT_TRUE(wait_until([&] { return count(warning) == n; })) << n;
    // Several quiet polls later the warning has not come again.
    const size_t quiet = count("No config changes detected");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pass(100ms));
    ASSERT_TRUE(wait_until([&] { return count("No config changes detected") >= quiet + 3; }));
    // The change counts as dealt with although nobody received it. If its hashes were not stored,
    // each later poll would find it again and repeat the warning.
    EXPECT_EQ(count(warning), n);
  }
}

TEST_F(HotReloadWatcher, FailedChecksAreLoggedAndTheChangeIsSeenLater) {
  // Zero timings are raised to the floors instead of spinning.
  ConfigWatcher w = start(HotReloadConfig{true, 0, 0});
  auto rx = w.subscribe();
  const auto t0 = clock_->now();
  run(std::move(w));
  ASSERT_TRUE(logged("Starting config hot-reload watcher poll_interval_ms=100 debounce_ms=1"));
  ASSERT_TRUE(asleep());
  EXPECT_EQ(clock_->next_deadline(), t0 + 100ms);
  fs::create_symlink(testing::kUnreadableFile, dir_ / "broken.qln.yml");
  replace_file(dir_, "config.yml", "logging: {level: debug}\n");
  // `pass` returning true also shows that the failed check did not end the task: the watcher
  // sleeps until its next poll.
  ASSERT_TRUE(pass(100ms));
  ASSERT_TRUE(
      logged("config::hot_reload warning Failed to check config files for changes error=Failed to read "
             "file for hashing: " +
             (dir_ / "broken.qln.yml").string()));
  fs::remove(dir_ / "broken.qln.yml");
  // The second poll, at 200 ms, can read every file again and finds the edit made before the
  // failure. The debounce of 1 ms then has to pass before the notice.
  ASSERT_TRUE(pass(100ms));
  ASSERT_TRUE(pass(1ms));
  auto got = receive(rx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->changed_files, under(dir_, {"config.yml"}));
}

}  // namespace
}  // namespace qf::config
