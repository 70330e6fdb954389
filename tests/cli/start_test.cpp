// The agent as it runs: syslog over TCP on loopback into a file sink, and a
// SIGTERM in the middle of a burst that ends the process with status 0 and
// every line it took in the file.

#include "cli/agent_process.hpp"
#include "cli/commands/shutdown_listener.hpp"
#include "cli/local_starter.hpp"
#include "config/save.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using Client = qf::collectors::testing::Client;
using qf::collectors::testing::free_port;
using qf::cli::testing::Agent;
using qf::cli::testing::delivered;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::cli::testing::write_syslog_file_config;

// Signals raised while the listener lives are taken by it, however many
// come: none reaches the default action, which would end this process.
TEST(ShutdownListener, CatchesEverySignalWhileItLives) {
  qf::runtime::Runtime rt(qf::runtime::testing::workers(1));
  qf::runtime::testing::run(rt, []() -> qf::runtime::Task<void> {
    qf::cli::ShutdownListener listener(co_await qf::runtime::current_executor());
    auto token = listener.token();
    EXPECT_FALSE(token.stop_requested());
    ::raise(SIGTERM);
    co_await token.wait();
    ::raise(SIGINT);
    ::raise(SIGTERM);
    EXPECT_TRUE(co_await qf::runtime::testing::yield_until([&] { return listener.signals() >= 2; }));
  }());
}

// SIGHUP stops nothing: it rings the reload trigger, and one that came
// before there was a trigger (during the start) is passed on when it comes.
TEST(ShutdownListener, SighupAsksForAReloadAndStopsNothing) {
  qf::runtime::Runtime rt(qf::runtime::testing::workers(1));
  qf::runtime::testing::run(rt, []() -> qf::runtime::Task<void> {
    qf::cli::ShutdownListener listener(co_await qf::runtime::current_executor());
    ::raise(SIGHUP);
    EXPECT_TRUE(co_await qf::runtime::testing::yield_until([&] { return listener.reloads() >= 1; }));
    auto [ringer, waiter] = qf::runtime::bell();
    listener.on_reload(std::move(ringer));
    EXPECT_TRUE(co_await waiter.wait());  // the one from before
    ::raise(SIGHUP);
    EXPECT_TRUE(co_await waiter.wait());
    EXPECT_EQ(listener.reloads(), 2u);
    EXPECT_EQ(listener.signals(), 0u);
    EXPECT_FALSE(listener.token().stop_requested());
  }());
}

// A signal while the agent is still starting waits for the start, then
// shuts down in order: never the default action's status 143.
TEST(AgentRun, SigtermDuringTheStartIsAnOrderlyShutdown) {
  TempDir dir("qf-agent");
  const fs::path config = write_syslog_file_config(dir, free_port(SOCK_STREAM));
  Agent agent(dir.path(), config);
  const fs::path log = dir / "logs/default.log";
  ASSERT_TRUE(wait_for([&] { return read_file(log).find("Starting quorlen-fwd...") != std::string::npos || agent.wait(0ms); }));
  agent.signal(SIGTERM);
  auto status = agent.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << read_file(dir / "agent.out");
  EXPECT_NE(read_file(log).find("Stopped!"), std::string::npos) << read_file(log);
}

// An edit of the running configuration file is applied: a sink added to
// it gets the lines sent afterwards.
TEST(AgentRun, AnAddedSinkGetsEventsAfterAHotReload) {
  TempDir dir("qf-agent");
  const uint16_t port = free_port(SOCK_STREAM);
  const fs::path config = write_syslog_file_config(dir, port);
  std::ofstream(config, std::ios::app) << "hot_reload:\n  poll_interval_ms: 100\n  debounce_ms: 10\n";
  Agent agent(dir.path(), config);
  const fs::path log = dir / "logs/default.log";
  ASSERT_TRUE(wait_for([&] {
    return read_file(log).find("Entering main processing loop") != std::string::npos || agent.wait(0ms);
  }));
  ASSERT_FALSE(agent.wait(0ms)) << read_file(dir / "agent.out");

  std::string text = read_file(config);
  const std::string sinks = "sinks:\n";
  text.insert(text.find(sinks) + sinks.size(),
              "  second:\n    type: file\n    inputs: [\"syslog\"]\n    path: ./second\n");
  std::ofstream(config, std::ios::trunc) << text;
  ASSERT_TRUE(wait_for([&] { return read_file(log).find("Local config reloaded successfully") != std::string::npos; }))
      << read_file(log);

  std::optional<Client> client;
  ASSERT_TRUE(wait_for([&] {
    client.emplace(Client::tcp("127.0.0.1", port));
    return client->ok();
  }));
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += syslog_line(i);
  client->send(lines);
  EXPECT_TRUE(wait_for([&] { return delivered(dir / "second").size() == 100; })) << delivered(dir / "second").size();
  EXPECT_TRUE(wait_for([&] { return delivered(dir / "out").size() == 100; }));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

TEST(AgentRun, SyslogIntoFileSinkAndSigtermDuringABurstLosesNothingTaken) {
  TempDir dir("qf-agent");
  const uint16_t port = free_port(SOCK_STREAM);
  const fs::path config = write_syslog_file_config(dir, port);
  Agent agent(dir.path(), config);
  const fs::path log = dir / "logs/default.log";
  ASSERT_TRUE(wait_for([&] {
    return read_file(log).find("Entering main processing loop") != std::string::npos || agent.wait(0ms);
  }));
  ASSERT_FALSE(agent.wait(0ms)) << read_file(dir / "agent.out");

  std::optional<Client> client;
  ASSERT_TRUE(wait_for([&] {
    client.emplace(Client::tcp("127.0.0.1", port));
    return client->ok();
  }));
  // A first burst goes all the way through.
  constexpr int kFirst = 1000;
  std::string first;
  for (int i = 0; i < kFirst; ++i) first += syslog_line(i);
  client->send(first);
  ASSERT_TRUE(wait_for([&] { return delivered(dir / "out").size() == kFirst; })) << delivered(dir / "out").size();

  // The second is cut by SIGTERM halfway.
  constexpr int kSecond = 200000;
  std::thread sender([&] {
    for (int i = kFirst; i < kFirst + kSecond; i += 100) {
      std::string chunk;
      for (int j = i; j < i + 100; ++j) chunk += syslog_line(j);
      try {
        client->send(chunk);
      } catch (const std::exception&) {
        break;  // the agent has closed the connection
      }
    }
  });
  ASSERT_TRUE(wait_for([&] { return delivered(dir / "out").size() > kFirst + 1000; }));
  agent.signal(SIGTERM);
  auto status = agent.wait();
  ::shutdown(client->fd(), SHUT_RDWR);
  sender.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << read_file(dir / "agent.out");

  // What was taken is there once, in order, without a gap: a lost line would
  // leave one.
  std::vector<int> lines = delivered(dir / "out");
  ASSERT_GT(lines.size(), static_cast<std::size_t>(kFirst));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], static_cast<int>(i)) << "at " << i << " of " << lines.size();
  }

  const std::string text = read_file(log);
  std::size_t at = 0;
  for (const char* line : {"Shutdown signal received. Exiting.", "Shutting down Orchestrator...",
                           "Stopping Orchestrator...", "Orchestrator stopped", "Stopped!"}) {
    std::size_t next = text.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << text;
    at = next;
  }
}

// The local starter configuration (its listeners moved to free loopback
// ports) starts; the kinds this build has no component for are named in the
// log and left out, and the rest runs until SIGTERM. Its SNMP source has no
// includes: the collector runs without a trap listener, so its privileged
// trap port stays as written and nothing binds it.
TEST(AgentRun, StarterConfigurationStartsAndNamesTheKindsNotBuilt) {
  TempDir dir("qf-agent");
  qf::config::Config cfg = qf::cli::local_starter_config();
  const std::string udp = "127.0.0.1:" + std::to_string(free_port(SOCK_DGRAM));
  const std::string tcp = "127.0.0.1:" + std::to_string(free_port(SOCK_STREAM));
  ASSERT_TRUE(cfg.rsyslog_server.has_value());
  cfg.rsyslog_server->udp_addr = udp;
  cfg.rsyslog_server->tcp_addr = tcp;
  ASSERT_TRUE(cfg.snmp_server.has_value());
  EXPECT_EQ(cfg.snmp_server->trap_addr, "127.0.0.1:162");
  if (cfg.mqtt_server) cfg.mqtt_server->server.listen = "127.0.0.1:" + std::to_string(free_port(SOCK_STREAM));
  if (cfg.grpc_server) cfg.grpc_server->listen_addr = "127.0.0.1:" + std::to_string(free_port(SOCK_STREAM));
  // A busy test machine must not hold the start back.
  cfg.resources_threshold.cpu.threshold_percentage = 101;
  cfg.resources_threshold.memory.threshold_percentage = 101;
  const fs::path config = dir / "config.yml";
  ASSERT_TRUE(qf::config::save(cfg, config).ok());

  Agent agent(dir.path(), config);
  const fs::path log = dir / "logs/default.log";
  ASSERT_TRUE(wait_for([&] {
    return read_file(log).find("Entering main processing loop") != std::string::npos || agent.wait(0ms);
  })) << read_file(dir / "agent.out");
  ASSERT_FALSE(agent.wait(0ms)) << read_file(dir / "agent.out");
  const std::string text = read_file(log);
  EXPECT_NE(text.find("TCP syslog listening on " + tcp), std::string::npos) << text;
  EXPECT_EQ(text.find("Collector kind Snmp is not available in this build"), std::string::npos) << text;
  EXPECT_NE(text.find("SNMP source skipped (no includes or both poll/trap disabled) source=snmp_default"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("SNMP collector started"), std::string::npos) << text;
  EXPECT_EQ(text.find("SNMP trap listener"), std::string::npos) << text;
  // The starter's Kafka sink names a broker nobody runs: its shipper starts
  // anyway and keeps what it cannot deliver.
  EXPECT_EQ(text.find("The Kafka shipper is not available in this build"), std::string::npos) << text;
  EXPECT_NE(text.find("KafkaShipper started"), std::string::npos) << text;
  EXPECT_NE(text.find("Orchestrator started successfully"), std::string::npos) << text;
  agent.signal(SIGTERM);
  auto status = agent.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << read_file(dir / "agent.out");
  EXPECT_NE(read_file(log).find("Stopped!"), std::string::npos);
}

}  // namespace
