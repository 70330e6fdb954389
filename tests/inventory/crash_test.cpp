// A process killed with SIGKILL loses none of the events it had queued:
// neither once they were stored, nor once they were handed back to a
// shipper that never confirmed them.

#include "inventory_support.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

// POSIX leaves the declaration of environ to the program; it is passed on below so that the child
// runs with the test's environment.
extern char** environ;

namespace qf::inventory {
namespace {

using namespace testing;
using testing_support::TempDir;

// Runs the child until it prints "ready", then kills it. False when it
// never got there (its exit status is reported).
bool run_child_and_kill(const std::string& dir, const std::string& mode, int count) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, so the "ready" it prints arrives at
  // fds[0] here.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string path = QF_INVENTORY_CRASH_CHILD;
  std::string n = std::to_string(count);
  std::vector<char*> argv = {path.data(), const_cast<char*>(dir.c_str()), const_cast<char*>(mode.c_str()), n.data(),
                             nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  // Right after this the parent closes its own copy of the write end. If it stayed open, a child
  // that died early would not show as end of file and the loop below would sit out its whole poll
  // timeout.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "spawn failed: " << rc;
    return false;
  }
  std::string out;
  bool ready = false;
  while (!ready) {
    pollfd p{fds[0], POLLIN, 0};
    // The 30 s bound one wait for output, not the whole loop. A timeout or an error leaves ready
    // false, and the child is still killed and reaped below.
    if (::poll(&p, 1, 30000) <= 0) break;
    char buf[64];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    // Output is collected across reads because a pipe may deliver "ready" in pieces.
    out.append(buf, static_cast<std::size_t>(got));
    ready = out.find("ready\n") != std::string::npos;
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!ready) ADD_FAILURE() << "child did not get ready; status " << status;
  // The wait status must show death by SIGKILL; a child that exited by itself after printing would
  // not prove anything about a crash.
  return ready && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class CrashTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CrashTest, KilledProcessLosesNoQueuedEvent) {
  constexpr int kEvents = 300;
  TempDir tmp;
  const std::string dir = (tmp / "db").string();
  ASSERT_TRUE(run_child_and_kill(dir, GetParam(), kEvents));

  runtime::Runtime rt{runtime::Runtime::Options{2, 2}};
  auto rec = std::make_shared<Recorder>();
  run(rt, [&]() -> runtime::Task<void> {
    auto store = open_store(dir);
    auto q = open_queue(store);
    auto ids = *q.ids_for_kind(ShipperType::Kafka);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kEvents));
    // In both modes the records must look untouched: Pending with no attempts. In "handed" mode
    // this shows that a hand-back without an answer leaves no trace in the store.
    for (MessageId id : ids) {
      auto meta = q.get_meta(id);
      EXPECT_TRUE(meta.ok() && *meta);
      if (meta.ok() && *meta) {
        EXPECT_EQ((*meta)->status_of(ShipperType::Kafka)->state, AttemptState::Pending);
        EXPECT_EQ((*meta)->status_of(ShipperType::Kafka)->attempts, 0u);
      }
    }
    auto starting = co_start(store, config::InventoryConfig{}, recording_bridge(rec));
    auto m = co_await std::move(starting);
    co_await m->flush(ShipperType::Kafka);
    auto calls = rec->take();
    // Hand-backs are remembered by the running manager alone, so after a restart one pass returns
    // all 300, including those the killed process had already handed back. The set below then
    // shows that they are 300 different events.
    EXPECT_EQ(calls.size(), static_cast<std::size_t>(kEvents));
    std::set<std::string> raws;
    for (const auto& c : calls) {
      auto ev = types::LogEvent::from_queue_json(c.payload);
      EXPECT_TRUE(ev.ok());
      if (ev.ok()) raws.insert(ev->raw_text().str());
    }
    EXPECT_EQ(raws.size(), static_cast<std::size_t>(kEvents));
    EXPECT_TRUE(raws.contains("event 0"));
    EXPECT_TRUE(raws.contains("event " + std::to_string(kEvents - 1)));
    co_await m->stop();
  }());
}

INSTANTIATE_TEST_SUITE_P(Points, CrashTest, ::testing::Values("stored", "handed"));

}  // namespace
}  // namespace qf::inventory
