// The forwarder under descriptor exhaustion (in a child process with a low
// descriptor limit) and what its replies and log lines may show.

#include "runtime/runtime_support.hpp"
#include "supervisor/http_server/forwarder_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

extern char** environ;

namespace qf::forwarder::testing {
namespace {

using qf::runtime::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Answer;
using testing_support::FakeRegistry;

constexpr const char* kChildEnv = "QF_FORWARDER_EMFILE_CHILD";
constexpr const char* kAcceptFailure = "cannot accept a connection";

// The forwarder side of the descriptor test; runs only as the child the
// test below starts. Reports its port, serves until its input closes, then
// reports how many accept-failure lines it logged.
TEST(ForwarderEmfileChild, Serve) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "run by ForwarderDescriptors.ServesOnAfterEmfile";
  rlimit low{64, 64};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  LogCapture logs;
  FakeRegistry reg;
  ForwarderSetup setup;
  setup.limits.head_timeout = 500ms;
  ForwarderHarness h(reg, setup);
  std::cout << "\nPORT=" << h.port() << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  h.stop();
  std::cout << "\nACCEPT_FAILURES=" << logs.count(kAcceptFailure) << std::endl;
}

// A child process: its standard input and output are pipes of ours.
class Child {
 public:
  Child() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ForwarderEmfileChild.Serve";
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<std::string> env_text{std::string(kChildEnv) + "=1"};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    close_input();
    if (pid_ > 0) {
      // Bounded: a child that does not end is killed.
      for (int i = 0; i < 100 && !waited_; ++i) {
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) waited_ = true;
        else std::this_thread::sleep_for(50ms);
      }
      if (!waited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
      }
    }
    ::close(out_);
  }
  bool started() const { return pid_ > 0; }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The value of the first "\n{key}=" line of the output, within `limit`.
  std::optional<long> value_of(const std::string& key, std::chrono::milliseconds limit = 20s) {
    const std::string marker = "\n" + key + "=";
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto at = seen_.find(marker); at != std::string::npos) {
        const auto nl = seen_.find('\n', at + marker.size());
        if (nl != std::string::npos) return std::atol(seen_.c_str() + at + marker.size());
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& output() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = 0;
  bool waited_ = false;
  std::string seen_;
};

// Out of descriptors, accept fails until the silent clients time out;
// the listener goes on and reports it in a line or two, not per failure.
TEST(ForwarderDescriptors, ServesOnAfterEmfile) {
  Child child;
  ASSERT_TRUE(child.started());
  auto port = child.value_of("PORT");
  ASSERT_TRUE(port && *port > 0) << child.output();
  // Far more clients than the child has descriptors.
  std::vector<Conn> flood;
  for (int i = 0; i < 150; ++i) {
    flood.push_back(Conn::open(static_cast<uint16_t>(*port)));
    ASSERT_TRUE(flood.back().ok()) << i;
  }
  // Behind the flood in the backlog: served once the silent ones time out.
  auto during = exchange(static_cast<uint16_t>(*port), "GET", "/health");
  EXPECT_EQ(during.status, 200u);
  flood.clear();
  auto after = exchange(static_cast<uint16_t>(*port), "GET", "/health");
  EXPECT_EQ(after.status, 200u);
  child.close_input();
  auto failures = child.value_of("ACCEPT_FAILURES");
  ASSERT_TRUE(failures) << child.output();
  EXPECT_GE(*failures, 1) << "the flood never exhausted the descriptors";
  EXPECT_LE(*failures, 3);
}

// The agent's API key goes into the registry's join request and nowhere
// else: not into a reply, a relayed request or a log line (debug ones
// included), even when the registry's refusal echoes it back.
TEST(ForwarderSecrets, TheApiKeyReachesNoReplyRelayOrLogLine) {
  LogCapture logs;
  log::set_filter("debug");
  FakeRegistry reg;
  const std::string echoed = fmt::format(R"({{"error":"unknown api_key {}"}})", kApiKey);
  reg.on("POST", "/api/devices/join",
         {Answer::json(200, R"({"token":"dev-token-1","_id":"dev-1","status":"active"})"), Answer::json(400, echoed)});
  reg.on("GET", "/api/client/config", {Answer::json(200, R"({"status":"active"})")});
  reg.on("POST", "/api/client/alerts", {Answer::json(202, "{}")});
  ForwarderSetup setup;
  setup.settings.cache_max_entries = 0;
  ForwarderHarness h(reg, setup);
  const std::string body = R"({"name":"fw-1","ip_address":"127.0.0.1","type":"agent"})";
  std::vector<HttpReply> replies;
  replies.push_back(exchange(h.port(), "POST", "/devices/join", {}, body));
  EXPECT_EQ(replies.back().status, 200u);
  const std::vector<std::pair<std::string, std::string>> dev = {{"x-device-ip-address", "127.0.0.1"},
                                                               {"x-device-name", "fw-1"}};
  replies.push_back(exchange(h.port(), "GET", "/client/config", dev));
  EXPECT_EQ(replies.back().status, 200u);
  replies.push_back(exchange(h.port(), "POST", "/client/alerts", dev, R"({"alert":1})"));
  EXPECT_EQ(replies.back().status, 202u);
  // The registry refuses the next join and quotes the key.
  replies.push_back(exchange(h.port(), "POST", "/devices/join", {}, body));
  EXPECT_EQ(replies.back().status, 502u);

  ASSERT_EQ(reg.count("POST", "/api/devices/join"), 2u);
  for (const auto& seen : reg.requests()) {
    if (seen.target.find("devices/join") != std::string::npos) continue;
    EXPECT_THAT(seen.body, Not(HasSubstr(kApiKey))) << seen.target;
    for (const auto& [name, value] : seen.headers) EXPECT_THAT(value, Not(HasSubstr(kApiKey))) << name;
  }
  for (const auto& r : replies) {
    EXPECT_THAT(r.head, Not(HasSubstr(kApiKey)));
    EXPECT_THAT(r.body, Not(HasSubstr(kApiKey)));
  }
  EXPECT_TRUE(logs.contains("join failed"));
  for (const auto& line : logs.lines()) {
    EXPECT_THAT(line, Not(HasSubstr(kApiKey)));
    EXPECT_THAT(line, Not(HasSubstr("dev-token-1")));
  }
}

}  // namespace
}  // namespace qf::forwarder::testing
