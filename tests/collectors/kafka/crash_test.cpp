// A consumer process killed with SIGKILL, then another in its group: the
// second goes on where the first left its pipeline, so no message is lost
// beyond what the killed process held in its own channels (read again or
// not: duplicates are allowed).

#include "collectors/kafka/collector.hpp"

#include "kafka/mock_cluster.hpp"
#include "kafka_support.hpp"
#include "runtime/time.hpp"
#include "support/co_assert.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

extern char** environ;

namespace qf::collectors::kafka {
namespace {

using namespace testing;
using qf::kafka::testing::MockCluster;

// The offsets the child printed before it was killed, once it said ready.
std::vector<int64_t> run_child_and_kill(const std::string& bootstraps, int ready_after) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string path = QF_KAFKA_CRASH_CHILD;
  std::string topic = "events", group = "crash-group", n = std::to_string(ready_after);
  std::string boot = bootstraps;
  std::vector<char*> argv = {path.data(), boot.data(), topic.data(), group.data(), n.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "spawn failed: " << rc;
    return {};
  }
  std::string out;
  while (out.find("ready\n") == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    char buf[4096];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::kill(pid, SIGKILL);
  // What it printed up to its death.
  char buf[4096];
  ssize_t got;
  while ((got = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_NE(out.find("ready\n"), std::string::npos) << out.substr(0, 500);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::vector<int64_t> offsets;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line != "ready") offsets.push_back(std::stoll(line));
  return offsets;
}

TEST(KafkaCrash, KilledConsumerIsFollowedWithoutAGap) {
  constexpr int kMessages = 3000;
  // The killed process's own channels hold at most this many placed events:
  // the source channel, the fan-out's batch in hand and the reader's channel
  // (10 each).
  constexpr int64_t kHeld = 30;
  MockCluster mc;
  mc.create_topic("events");
  Producer(mc.bootstraps()).send_numbered("events", 0, kMessages);

  const auto first = run_child_and_kill(mc.bootstraps(), 1000);
  ASSERT_GE(first.size(), 1000u);
  for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], static_cast<int64_t>(i));
  const int64_t last_seen = first.back();

  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  rt.block_on([&]() -> runtime::Task<void> {
    // "latest": nothing committed would start at the end.
    auto spec = spec_on(mc.bootstraps());
    spec.group = "crash-group";
    spec.offset_reset = "latest";
    KafkaCollector c(context_of({spec}), services(rt));
    auto channels = types::ChannelRegistry::create();
    CO_ASSERT_TRUE((co_await c.start(channels, 100, {})).ok());
    auto rx = co_await channels->subscribe("k1");
    std::vector<int64_t> next;
    const auto deadline = runtime::Clock::now() + 30s;
    while ((next.empty() || next.back() < kMessages - 1) && runtime::Clock::now() < deadline) {
      types::LogEventPtr e;
      if (rx->try_recv(e) == runtime::RecvStatus::ok) next.push_back(offset_of(*e));
      else co_await runtime::sleep_for(2ms);
    }
    co_await c.stop();
    CO_ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back(), kMessages - 1);
    EXPECT_LE(next.front(), last_seen + 1 + kHeld) << "committed past what the pipeline held";
    for (std::size_t i = 1; i < next.size(); ++i) EXPECT_EQ(next[i], next[i - 1] + 1);
  }());
}

}  // namespace
}  // namespace qf::collectors::kafka
