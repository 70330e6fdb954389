// The binary on the local starter configuration, its listeners moved to free
// high ports: a syslog line reaches the file sink once (the gRPC and MQTT
// sinks aim at the agent's own servers and must not send it round again),
// and the peers the starter names but nobody runs (Kafka, OpenSearch) are
// each reported once as out of reach.

#include "cli/agent_process.hpp"
#include "cli/local_starter.hpp"
#include "cli/run_checks.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "config/save.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::count_of;
using qf::cli::testing::wait_for;
using qf::collectors::testing::free_port;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

// Long enough for several rounds through the agent's own servers, were a
// sink to send the line back to them.
constexpr auto kRounds = 8s;
const std::string kLine = "<13>Dec 15 10:00:00 testhost app: starter-probe-line end\n";
const std::string kMark = "starter-probe-line";

struct Ports {
  uint16_t syslog = free_port(SOCK_STREAM);
  uint16_t grpc = free_port(SOCK_STREAM);
  uint16_t mqtt = free_port(SOCK_STREAM);
  uint16_t proxy = free_port(SOCK_STREAM);
  uint16_t trap = free_port(SOCK_DGRAM);
};

qf::config::Config starter(const Ports& p) {
  auto c = qf::cli::local_starter_config();
  const std::string loop = "127.0.0.1:";
  c.rsyslog_server->tcp_addr = loop + std::to_string(p.syslog);
  c.rsyslog_server->udp_addr = loop + std::to_string(p.syslog);
  c.snmp_server->trap_addr = loop + std::to_string(p.trap);
  c.proxy_server->addr = loop + std::to_string(p.proxy);
  c.grpc_server->listen_addr = loop + std::to_string(p.grpc);
  c.mqtt_server->server.listen = loop + std::to_string(p.mqtt);
  // The sinks and the MQTT source keep aiming at the agent's own servers.
  auto& grpc = std::get<qf::config::GrpcSinkConfig>(c.sinks.entries.at("grpc-sink"));
  grpc.url = "http://localhost:" + std::to_string(p.grpc);
  auto& mqtt = std::get<qf::config::MqttSinkConfig>(c.sinks.entries.at("mqtt-sink"));
  mqtt.url = "mqtt://localhost:" + std::to_string(p.mqtt) + "?client_id=mevo-agent";
  std::get<qf::config::MqttSourceConfig>(c.sources.entries.at("mqtt_default")).broker->url =
      "mqtt://localhost:" + std::to_string(p.mqtt);
  // A loaded test machine must not pause the pipeline.
  c.resources_threshold.cpu.threshold_percentage = 101;
  c.resources_threshold.memory.threshold_percentage = 101;
  return c;
}

// Starts the agent on `c`, sends the probe line and counts its copies in the
// file sink after kRounds.
struct Outcome {
  std::string log;
  std::size_t copies = 0;
};

Outcome run_agent(const qf::config::Config& c, const Ports& p) {
  TempDir dir("qf-starter-run");
  const fs::path config = dir / "config.yml";
  auto saved = qf::config::save(c, config);
  EXPECT_TRUE(saved.ok()) << saved.error().full();
  Agent agent(dir.path(), config);
  const fs::path log = dir / "logs/default.log";
  EXPECT_TRUE(wait_for([&] {
    return read_file(log).find("Entering main processing loop") != std::string::npos || !agent.alive();
  })) << read_file(dir / "agent.out");
  EXPECT_TRUE(agent.alive()) << read_file(dir / "agent.out") << read_file(log);
  const fs::path out = dir / "debug-events";
  auto copies = [&] {
    std::size_t n = 0;
    std::error_code ec;
    if (!fs::exists(out, ec)) return n;
    for (const auto& e : fs::directory_iterator(out)) n += count_of(read_file(e.path()), kMark);
    return n;
  };
  {
    auto client = qf::collectors::testing::Client::tcp("127.0.0.1", p.syslog);
    EXPECT_TRUE(client.ok());
    if (client.ok()) client.send(kLine);
    EXPECT_TRUE(wait_for([&] { return copies() >= 1; })) << read_file(log);
  }
  std::this_thread::sleep_for(kRounds);
  Outcome r{read_file(log), copies()};
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << read_file(log) << read_file(dir / "agent.out");
  return r;
}

TEST(StarterRun, OneSyslogLineIsDeliveredOnceAndNoLoopIsWarned) {
  const Ports p;
  const Outcome r = run_agent(starter(p), p);
  EXPECT_EQ(r.copies, 1u) << r.log;
  EXPECT_EQ(count_of(r.log, "sends to the agent's own"), 0u) << r.log;
  // The peers nobody runs: each said once, whatever number of clients try it.
  EXPECT_EQ(count_of(r.log, "Kafka broker localhost:9092 cannot be reached"), 1u) << r.log;
  EXPECT_EQ(count_of(r.log, "QuorLen cluster http://localhost:9200 cannot be reached"), 1u) << r.log;
  EXPECT_LE(count_of(r.log, " ERROR "), 2u) << r.log;
  // Nothing was stopped before the SIGTERM: no collector says so.
  for (const char* stopped :
       {"Stopped RsyslogCollector", "SNMP collector stopped", "Stopped MQTT client", "Stopped Kafka consumer"})
    EXPECT_EQ(count_of(r.log, stopped), 0u) << stopped << "\n" << r.log;
}

// The gRPC sink taking every input, the agent's own ingest server among
// them: every line would come back in and go out again without end, so the
// start refuses the file, naming the sink and the source, before anything
// listens or is written.
TEST(StarterRun, SinkAimedBackAtItsOwnIngestIsRefusedBeforeAnythingRuns) {
  const Ports p;
  auto c = starter(p);
  std::get<qf::config::GrpcSinkConfig>(c.sinks.entries.at("grpc-sink")).inputs = std::vector<std::string>{"*"};
  TempDir dir("qf-starter-run");
  const fs::path config = dir / "config.yml";
  ASSERT_TRUE(qf::config::save(c, config).ok());
  Agent agent(dir.path(), config);
  EXPECT_EQ(agent.wait(), 1) << read_file(dir / "agent.out");
  const std::string out = read_file(dir / "agent.out");
  EXPECT_NE(out.find("Invalid configuration in " + config.string()), std::string::npos) << out;
  EXPECT_NE(out.find("Sink 'grpc-sink' sends to the agent's own gRPC ingest server on 127.0.0.1:" +
                     std::to_string(p.grpc) + " and takes source 'grpc_default'"),
            std::string::npos)
      << out;
  for (const char* made : {"logs", ".quorlen-resolved.yaml", "quorlen-fwd.db", "debug-events"})
    EXPECT_FALSE(fs::exists(dir / made)) << made;
}

}  // namespace
