// The Kafka, gRPC, SNMP and alert kinds with the real binary, changed while
// events flow: by an edit of the configuration file and by a changed record
// at the registry. Nothing accepted is lost or doubled, and the new settings
// (topic, routes, port, peer) take effect. Then a pause of the pipeline
// (the resource guard's, on a memory reading the test controls) with these
// kinds: what arrives after the resume is taken in, what waited in Kafka
// arrives once.

#include "cli/agent_process.hpp"
#include "cli/device_record.hpp"
#include "cli/run_checks.hpp"
#include "collectors/kafka/kafka_support.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "config/config.hpp"
#include "kafka/mock_cluster.hpp"
#include "proto/ingest.hpp"
#include "runtime/runtime_support.hpp"
#include "shippers/grpc/grpc_peer.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/grpc/grpc_fixture.hpp"
#include "support/snmpd.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "types/runtime_context.hpp"

#include "log_ingest.grpc.pb.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qf::cli::testing::count_of;
using qf::cli::testing::sorted;
using qf::cli::testing::range;
using qf::cli::testing::joined;
using qf::cli::testing::record_json;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::testing_support::Answer;
using qf::testing_support::FakeRegistry;
using qf::testing_support::read_file;
using qf::testing_support::Snmpd;
using qf::testing_support::TempDir;
using Client = qf::collectors::testing::Client;
using qf::collectors::testing::free_port;

std::string line(int i) { return "burst-line-" + std::to_string(i) + " end"; }

// The burst numbers in a text.
std::vector<int> numbers_in(const std::string& text) {
  static const std::regex line_re("burst-line-([0-9]+) end");
  std::vector<int> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line_re); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

std::string file_sink(const std::string& inputs) {
  return "  out:\n    type: file\n    inputs: [" + inputs + "]\n    path: ./out\n    max_size_mb: 100\n";
}

enum class Via { file_edit, registry };

std::string via_name(const ::testing::TestParamInfo<Via>& info) {
  return info.param == Via::file_edit ? "FileEdit" : "RegistryUpdate";
}

class LiveKinds2Base : public ::testing::Test {
 protected:
  void SetUp() override {
    for (FakeRegistry* r : {&reg, &other_reg}) {
      r->on("POST", "/devices/join", {Answer::json(200, R"({"_id":"dev-lo","token":"tok-lo","status":"active"})")});
      r->on("PATCH", "/client/config", {Answer::json(200, "{}")});
      r->on("POST", "/client/alerts", {Answer::json(200, "{}")});
      // Without a configuration of its own: the local file runs (and is pushed).
      r->on("GET", "/client/config", {Answer::json(200, R"({"_id":"dev-1","token":"tok-1","status":"active"})")});
    }
  }

  bool via_registry() const { return via == Via::registry; }

  static std::string registry_section(const FakeRegistry& r, const std::string& interval) {
    return "registry:\n  api_url: " + r.url("/") + "\n  api_key: key-1\n  config_update_interval: " + interval +
           "\n  http_server:\n    enabled: false\n";
  }

  // The whole configuration around `body`; under the registry `reg` when
  // changes come from there (and `body` names no registry of its own).
  std::string doc(const std::string& body) const {
    std::string s = qf::cli::testing::agent_preamble();
    if (via_registry() && body.find("registry:") == std::string::npos) s += registry_section(reg, "1s");
    return s + body;
  }


  void serve(const std::string& body) {
    for (FakeRegistry* r : {&reg, &other_reg})
      r->on("GET", "/client/config", {Answer::json(200, record_json(doc(body)))});
  }

  void start(const std::string& body, std::vector<std::string> wrapper = {}) {
    dir.write("config.yml", doc(body));
    if (via_registry()) serve(body);
    agent.emplace(dir.path(), dir / "config.yml", std::nullopt, std::move(wrapper));
    ASSERT_TRUE(agent->wait_for_log(dir / "logs/default.log", "Entering main processing loop", 30s))
        << log() << read_file(dir / "agent.out");
    if (via_registry()) {
      ASSERT_NE(log().find("Remote config found and selected as startup config"), std::string::npos) << log();
    }
  }

  // The change, by the file or the registry, and a wait until it was applied.
  void change(const std::string& body) {
    if (!via_registry()) {
      const std::size_t before = count_of(log(), "Local config reloaded successfully");
      dir.write("config.yml", doc(body));
      ASSERT_TRUE(wait_for([&] { return count_of(log(), "Local config reloaded successfully") > before; })) << log();
      return;
    }
    const std::size_t before = count_of(log(), "Remote config updated (v");
    const std::size_t applied = count_of(log(), "Transform diff computed");
    serve(body);
    ASSERT_TRUE(wait_for([&] { return count_of(log(), "Remote config updated (v") > before; })) << log();
    // Taken at the next tick, which logs its three diff lines first.
    ASSERT_TRUE(wait_for([&] { return count_of(log(), "Transform diff computed") > applied; })) << log();
  }

  std::string log() const { return read_file(dir / "logs/default.log"); }
  // The burst numbers of the file sink's events, one per event (an event
  // line quotes its text in more than one field).
  std::vector<int> delivered() const {
    std::vector<int> out;
    std::istringstream all(out_files());
    for (std::string event; std::getline(all, event);) {
      const auto n = numbers_in(event);
      const std::set<int> once(n.begin(), n.end());
      out.insert(out.end(), once.begin(), once.end());
    }
    return out;
  }
  std::string out_files() const {
    std::string all;
    std::error_code ec;
    if (!fs::exists(dir / "out", ec)) return all;
    for (const auto& entry : fs::directory_iterator(dir / "out")) all += read_file(entry.path());
    return all;
  }

  void stop() {
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0) << read_file(dir / "agent.out");
    agent.reset();
  }

  Via via = Via::file_edit;
  FakeRegistry reg, other_reg;
  TempDir dir{"qf-live-kinds2"};
  std::optional<Agent> agent;
};

class LiveKinds2 : public LiveKinds2Base, public ::testing::WithParamInterface<Via> {
 protected:
  LiveKinds2() { via = GetParam(); }
};

// --- Kafka source ---

std::string kafka_source(const std::string& bootstraps, const std::string& topics) {
  return "  k:\n    type: kafka\n    topics: " + topics + "\n    bootstrap_servers: [\"" + bootstraps +
         "\"]\n    group_id: live\n    auto_offset_reset: earliest\n    auto_commit_interval_ms: 200\n"
         "    session_timeout_ms: 6000\n    heartbeat_interval_ms: 300\n";
}

// A topic added while messages stream into the first one: the consumer
// rebuilt with both topics resumes where it left, so every message of the
// stream arrives once, and the new topic's messages arrive too.
TEST_P(LiveKinds2, KafkaSourceTakesANewTopicWhileMessagesStream) {
  qf::kafka::testing::MockCluster cluster;
  cluster.create_topic("ta");
  cluster.create_topic("tb");
  auto body = [&](const std::string& topics) {
    return "sources:\n" + kafka_source(cluster.bootstraps(), topics) + "sinks:\n" + file_sink("\"k\"");
  };
  ASSERT_NO_FATAL_FAILURE(start(body("[ta]")));
  qf::collectors::kafka::testing::Producer producer(cluster.bootstraps());
  for (int i = 0; i < 50; ++i) producer.send("ta", line(i));
  producer.flush();
  ASSERT_TRUE(wait_for([&] { return delivered().size() >= 50; })) << delivered().size() << log();

  std::atomic<bool> changed{false};
  std::atomic<int> sent{50};
  std::thread stream([&] {
    int after = 15;  // chunks sent once the change is in
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (int i = 50; after > 0 && std::chrono::steady_clock::now() < end; i += 10) {
      for (int j = i; j < i + 10; ++j) producer.send("ta", line(j));
      producer.flush();
      sent = i + 10;
      if (changed) --after;
      std::this_thread::sleep_for(20ms);
    }
  });
  change(body("[ta, tb]"));
  changed = true;
  stream.join();
  for (int i = 100000; i < 100050; ++i) producer.send("tb", line(i));
  producer.flush();
  const auto want = joined(range(0, sent), range(100000, 100050));
  EXPECT_TRUE(wait_for([&] { return delivered().size() >= want.size(); }))
      << delivered().size() << " of " << want.size() << "\n" << log();
  std::this_thread::sleep_for(500ms);  // room for a double to show
  EXPECT_EQ(sorted(delivered()), want);
  stop();
}

// --- gRPC source and gRPC sink ---

std::string encode(const std::string& topic, const std::string& text) {
  orvk::mevo::LogRequest r;
  r.set_topic(topic);
  r.set_log(text);
  return r.SerializeAsString();
}

// One Publish; whether the agent accepted it.
bool publish(const std::shared_ptr<grpc::Channel>& channel, const std::string& topic, int i) {
  const auto r = qf::proto::testing::raw_call(channel, std::string(qf::proto::kPublishPath), {encode(topic, line(i))});
  if (!r.status.ok() || r.responses.size() != 1) return false;
  orvk::mevo::LogResponse reply;
  return reply.ParseFromString(r.responses[0]) && reply.accepted();
}

// One PublishStream of items from..from+n-1; true when its reply says
// accepted.
bool publish_stream(const std::shared_ptr<grpc::Channel>& channel, const std::string& topic, int from, int n) {
  std::vector<std::string> items;
  for (int i = from; i < from + n; ++i) items.push_back(encode(topic, line(i)));
  const auto r = qf::proto::testing::raw_call(channel, std::string(qf::proto::kPublishStreamPath), items);
  if (!r.status.ok() || r.responses.size() != 1) return false;
  orvk::mevo::LogResponse reply;
  return reply.ParseFromString(r.responses[0]) && reply.accepted();
}

// What a gRPC peer received so far, read off its source channel.
class PeerLog {
 public:
  explicit PeerLog(qf::shippers::grpc::testing::GrpcPeer& peer) : peer_(peer) {}
  std::vector<int> numbers() {
    std::vector<qf::types::LogEventPtr> more;
    while (peer_.events().try_recv_many(more) == qf::runtime::RecvStatus::ok) {
      for (const auto& e : more) {
        auto n = numbers_in(std::string(e->raw_text().view()));
        got_.insert(got_.end(), n.begin(), n.end());
      }
      more.clear();
    }
    return got_;
  }

 private:
  qf::shippers::grpc::testing::GrpcPeer& peer_;
  std::vector<int> got_;
};

// The source's routes widened to a second topic and the sink moved to
// another peer while a client publishes: each accepted message reaches one
// of the peers once, those accepted after the change the new one, and the
// new topic is routed.
TEST_P(LiveKinds2, GrpcSourceAndSinkTakeNewRoutesAndANewPeerWhileCallsFlow) {
  qf::runtime::Runtime rt{qf::runtime::testing::workers(2)};
  qf::shippers::grpc::testing::GrpcPeer first(rt), second(rt);
  first.start();
  second.start();
  PeerLog got_first(first), got_second(second);
  const uint16_t port = free_port(SOCK_STREAM);
  auto body = [&](const std::string& includes, const std::string& url) {
    return "grpc_server:\n  listen_addr: \"127.0.0.1:" + std::to_string(port) +
           "\"\nsources:\n  g:\n    type: grpc\n    includes: " + includes +
           "\nsinks:\n  fwd:\n    type: grpc\n    inputs: [\"g\"]\n    url: \"" + url + "\"\n";
  };
  ASSERT_NO_FATAL_FAILURE(start(body("[\"^a$\"]", first.url())));
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  std::vector<int> accepted;
  ASSERT_TRUE(wait_for([&] { return publish(channel, "a", 0); })) << log();
  accepted.push_back(0);
  EXPECT_FALSE(publish(channel, "b", 99999)) << "a topic without a route was accepted";

  std::atomic<bool> changed{false};
  std::mutex mu;
  std::vector<int> after_change;
  std::thread client([&] {
    int after = 30;
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (int i = 1; after > 0 && std::chrono::steady_clock::now() < end; ++i) {
      const bool late = changed;
      std::this_thread::sleep_for(2ms);
      if (!publish(channel, "a", i)) continue;
      std::lock_guard lock(mu);
      accepted.push_back(i);
      if (late) {
        after_change.push_back(i);
        --after;
      }
    }
  });
  const std::size_t shippers = count_of(log(), "gRPC shipper started successfully");
  change(body("[\"^a$\", \"^b$\"]", second.url()));
  // Late calls are those made once the sink runs with the new peer.
  EXPECT_TRUE(wait_for([&] { return count_of(log(), "gRPC shipper started successfully") > shippers; })) << log();
  changed = true;
  client.join();
  for (int i = 200000; i < 200010; ++i) {
    ASSERT_TRUE(publish(channel, "b", i)) << log();
    accepted.push_back(i);
    after_change.push_back(i);
  }
  EXPECT_TRUE(wait_for([&] { return got_first.numbers().size() + got_second.numbers().size() >= accepted.size(); }))
      << got_first.numbers().size() << " + " << got_second.numbers().size() << " of " << accepted.size() << "\n"
      << log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sorted(joined(got_first.numbers(), got_second.numbers())), sorted(accepted));
  const auto at_second = got_second.numbers();
  const std::set<int> second_set(at_second.begin(), at_second.end());
  for (int i : after_change) EXPECT_TRUE(second_set.contains(i)) << i << " did not reach the new peer";
  stop();
  first.stop();
  second.stop();
}

// --- SNMP traps and polls ---

// A v2c trap carrying burst line `i` as sysName, to 127.0.0.1:port.
void send_trap(uint16_t port, int i, const fs::path& home) {
  const auto r = qf::cli::testing::run_child(
      "/usr/bin/snmptrap",
      {"-m", "", "-M", home.string(), "-v", "2c", "-c", "public", "udp:127.0.0.1:" + std::to_string(port), "",
       "1.3.6.1.6.3.1.1.5.1", "1.3.6.1.2.1.1.5.0", "s", line(i)},
      home, {}, {"SNMPCONFPATH=" + home.string(), "SNMP_PERSISTENT_DIR=" + home.string(), "HOME=" + home.string()});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The trap listener moved to another port and the polls to another agent:
// traps sent to the new port arrive, each once, the old port is let go, and
// polls answer from the new agent only.
TEST_P(LiveKinds2, SnmpSourceMovesItsTrapPortAndItsPolledPeer) {
  if (!Snmpd::available() || ::access("/usr/bin/snmptrap", X_OK) != 0) GTEST_SKIP() << "net-snmp is not installed";
  Snmpd::Options a_opts, b_opts;
  a_opts.extra_conf = "syslocation peer-A-location\n";
  b_opts.extra_conf = "syslocation peer-B-location\n";
  Snmpd peer_a(a_opts), peer_b(b_opts);
  const uint16_t trap_a = free_port(SOCK_DGRAM);
  const uint16_t trap_b = free_port(SOCK_DGRAM);
  TempDir home("qf-snmptrap-home");
  auto body = [&](uint16_t trap_port, const Snmpd& peer) {
    return "snmp_server:\n  trap_addr: \"127.0.0.1:" + std::to_string(trap_port) +
           "\"\n  require_v3: false\n  default_source: sn\n"
           "sources:\n  sn:\n    type: snmp\n    version: v2c\n    credentials: {community: public}\n"
           "    includes:\n    - {target: 127.0.0.1, port: " +
           std::to_string(peer.port()) +
           "}\n    poll: {interval_secs: 1, timeout_ms: 1000, retries: 0}\n"
           "    oids: [\"1.3.6.1.2.1.1.6.0\"]\nsinks:\n" +
           file_sink("\"sn\"");
  };
  ASSERT_NO_FATAL_FAILURE(start(body(trap_a, peer_a)));
  ASSERT_TRUE(wait_for([&] { return out_files().find("peer-A-location") != std::string::npos; })) << log();
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(send_trap(trap_a, i, home.path()));
  ASSERT_TRUE(wait_for([&] { return delivered().size() >= 20; })) << delivered().size() << log();

  // The trap port alone: its server section is all that changes.
  ASSERT_NO_FATAL_FAILURE(change(body(trap_b, peer_a)));
  const std::string moved = "SNMP trap listener started addr=127.0.0.1:" + std::to_string(trap_b);
  ASSERT_TRUE(wait_for([&] { return log().find(moved) != std::string::npos; })) << log();
  for (int i = 20; i < 40; ++i) ASSERT_NO_FATAL_FAILURE(send_trap(trap_b, i, home.path()));
  EXPECT_TRUE(wait_for([&] { return delivered().size() >= 40; })) << delivered().size() << log();

  // Then the polled peer: one answer of B after the change, none of A after that.
  ASSERT_NO_FATAL_FAILURE(change(body(trap_b, peer_b)));
  const std::size_t seen = out_files().size();
  ASSERT_TRUE(wait_for([&] { return out_files().substr(seen).find("peer-B-location") != std::string::npos; })) << log();
  const std::size_t from_b = out_files().size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(out_files().substr(from_b).find("peer-A-location"), std::string::npos) << "A is still polled";
  for (int i = 40; i < 50; ++i) ASSERT_NO_FATAL_FAILURE(send_trap(trap_b, i, home.path()));
  EXPECT_TRUE(wait_for([&] { return delivered().size() >= 50; })) << delivered().size() << log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sorted(delivered()), range(0, 50));
  // The old port is let go: a socket can take it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(trap_a);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "the old trap port is still bound";
  ::close(fd);
  stop();
}

// --- Alert sink ---

// The burst numbers posted to a registry's alert endpoint, one per post
// (an event's JSON may quote its line in more than one field).
std::vector<int> alerts_at(const FakeRegistry& r) {
  std::vector<int> out;
  for (const auto& req : r.requests()) {
    if (req.method != "POST" || req.path != "/client/alerts" || req.answered != 200) continue;
    const auto n = numbers_in(req.body);
    const std::set<int> once(n.begin(), n.end());
    out.insert(out.end(), once.begin(), once.end());
  }
  return out;
}

// The registry of the alert sink moved to another address while lines
// stream in: every line is posted once, to one registry or the other, and
// those after the change to the new one.
TEST_P(LiveKinds2, AlertSinkFollowsItsRegistryToANewAddressWhileLinesStream) {
  const uint16_t port = free_port(SOCK_STREAM);
  auto body = [&](const FakeRegistry& r) {
    return registry_section(r, via_registry() ? "1s" : "1h") +
           "sources:\n  syslog:\n    type: rsyslog\n    includes: [\"127.0.0.1\"]\n"
           "sinks:\n  alerts:\n    type: alert\n    inputs: [\"syslog\"]\n    timeout_ms: 2000\n"
           "rsyslog_server:\n  tcp_addr: \"127.0.0.1:" +
           std::to_string(port) + "\"\n  default_source: syslog\n";
  };
  ASSERT_NO_FATAL_FAILURE(start(body(reg)));
  std::optional<Client> client;
  ASSERT_TRUE(wait_for([&] {
    client.emplace(Client::tcp("127.0.0.1", port));
    return client->ok();
  })) << log();
  std::string first;
  for (int i = 0; i < 20; ++i) first += syslog_line(i);
  client->send(first);
  ASSERT_TRUE(wait_for([&] { return alerts_at(reg).size() >= 20; })) << alerts_at(reg).size() << log();

  std::atomic<bool> changed{false};
  std::atomic<int> sent{20};
  std::thread stream([&] {
    int after = 10;
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (int i = 20; after > 0 && std::chrono::steady_clock::now() < end; i += 5) {
      std::string chunk;
      for (int j = i; j < i + 5; ++j) chunk += syslog_line(j);
      client->send(chunk);
      sent = i + 5;
      if (changed) --after;
      std::this_thread::sleep_for(30ms);
    }
  });
  change(body(other_reg));
  EXPECT_TRUE(wait_for([&] { return log().find("(endpoint " + other_reg.url("/client/alerts")) != std::string::npos; }))
      << log();
  changed = true;
  stream.join();
  const int before_last = sent;
  std::string last;
  for (int i = before_last; i < before_last + 10; ++i) last += syslog_line(i);
  client->send(last);
  const std::size_t want = static_cast<std::size_t>(before_last + 10);
  EXPECT_TRUE(wait_for([&] { return alerts_at(reg).size() + alerts_at(other_reg).size() >= want; }))
      << alerts_at(reg).size() << " + " << alerts_at(other_reg).size() << " of " << want << "\n" << log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sorted(joined(alerts_at(reg), alerts_at(other_reg))), range(0, before_last + 10));
  const auto at_new = alerts_at(other_reg);
  for (int i = before_last; i < before_last + 10; ++i)
    EXPECT_NE(std::find(at_new.begin(), at_new.end(), i), at_new.end()) << i << " did not reach the new registry";
  stop();
}

INSTANTIATE_TEST_SUITE_P(Changes, LiveKinds2, ::testing::Values(Via::file_edit, Via::registry), via_name);

// --- Pause and resume ---

using LiveKinds2Pause = LiveKinds2Base;

// The memory reading of the host as the agent sees it: a file of the
// test's own bound over /proc/meminfo in a mount namespace of the agent's.
class FakeMeminfo {
 public:
  explicit FakeMeminfo(const fs::path& file) : file_(file) { set_used_percent(10); }
  // Rewritten in place, so the bound file shows the new text.
  void set_used_percent(int used) {
    std::ofstream out(file_, std::ios::trunc);
    out << "MemTotal:       1000000 kB\nMemFree:        " << (1000 - used * 10) * 1000
        << " kB\nMemAvailable:   " << (1000 - used * 10) * 1000 << " kB\n";
  }
  std::vector<std::string> wrapper() const {
    return {"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
            "mount --bind '" + file_.string() + "' /proc/meminfo && exec \"$0\" \"$@\""};
  }
  // The whole wrapper works here: some containers allow the namespaces
  // but not a mount over /proc.
  bool usable() const {
    const auto r = qf::cli::testing::run_child(
        "/usr/bin/unshare", {"-Urm", "/bin/sh", "-c", "mount --bind '" + file_.string() + "' /proc/meminfo"}, "/");
    return r.status == 0;
  }

 private:
  fs::path file_;
};

// A pause of the whole pipeline while Kafka, gRPC and SNMP traps feed it:
// what Kafka holds meanwhile arrives once after the resume, and gRPC calls
// and streams and traps made after the resume are taken in again (a stream
// while paused is not).
TEST_F(LiveKinds2Pause, KafkaGrpcAndSnmpTakeInAgainAfterAResume) {
  if (::access("/usr/bin/snmptrap", X_OK) != 0) GTEST_SKIP() << "net-snmp is not installed";
  FakeMeminfo memory(dir / "meminfo");
  if (!memory.usable()) GTEST_SKIP() << "no user and mount namespaces (or no mount over /proc) here";
  qf::kafka::testing::MockCluster cluster;
  cluster.create_topic("ta");
  const uint16_t grpc_port = free_port(SOCK_STREAM);
  const uint16_t trap_port = free_port(SOCK_DGRAM);
  TempDir home("qf-snmptrap-home");
  const std::string body =
      "grpc_server:\n  listen_addr: \"127.0.0.1:" + std::to_string(grpc_port) +
      "\"\nsnmp_server:\n  trap_addr: \"127.0.0.1:" + std::to_string(trap_port) +
      "\"\n  require_v3: false\n  default_source: sn\n"
      "sources:\n" +
      kafka_source(cluster.bootstraps(), "[ta]") +
      "  g:\n    type: grpc\n"
      "  sn:\n    type: snmp\n    version: v2c\n    credentials: {community: public}\n"
      "    includes: [{target: 127.0.0.1}]\n    poll_enabled: false\n"
      "sinks:\n" +
      file_sink("\"k\", \"g\", \"sn\"");
  // The guard samples every second and pauses at once above half the memory.
  const std::string guarded = std::string(
      "resources_threshold:\n  cpu: {threshold_percentage: 101}\n"
      "  memory: {threshold_percentage: 50, sustained_secs: 0}\n  check_interval: 1\n");
  std::string text = doc(body);
  text.replace(text.find("resources_threshold:"), text.find("hot_reload:") - text.find("resources_threshold:"), guarded);
  dir.write("config.yml", text);
  agent.emplace(dir.path(), dir / "config.yml", std::nullopt, memory.wrapper());
  ASSERT_TRUE(agent->wait_for_log(dir / "logs/default.log", "Entering main processing loop", 30s))
      << log() << read_file(dir / "agent.out");

  qf::collectors::kafka::testing::Producer producer(cluster.bootstraps());
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(wait_for([&] { return publish(channel, "any", 0); })) << log();
  for (int i = 1000; i < 1010; ++i) producer.send("ta", line(i));
  producer.flush();
  ASSERT_NO_FATAL_FAILURE(send_trap(trap_port, 2000, home.path()));
  ASSERT_TRUE(wait_for([&] { return delivered().size() >= 12; })) << delivered().size() << log();

  memory.set_used_percent(90);
  ASSERT_TRUE(agent->wait_for_log(dir / "logs/default.log", "PAUSING ORCHESTRATOR due to resource constraints"))
      << log();
  // Each probe its own number: those taken before the pause bit are in.
  int probe = 90000;
  ASSERT_TRUE(wait_for([&] { return !publish(channel, "any", probe++); })) << "calls are still taken in while paused";
  EXPECT_FALSE(publish_stream(channel, "any", 95000, 300)) << "a stream was taken in while paused";
  for (int i = 1010; i < 1030; ++i) producer.send("ta", line(i));
  producer.flush();

  memory.set_used_percent(10);
  ASSERT_TRUE(agent->wait_for_log(dir / "logs/default.log", "RESUMING ORCHESTRATOR - resources have stabilized"))
      << log();
  ASSERT_TRUE(wait_for([&] { return publish(channel, "any", 1); })) << log();
  for (int i = 2; i < 10; ++i) ASSERT_TRUE(publish(channel, "any", i)) << log();
  // More than a routing batch, so a batch is placed while the next item is read.
  ASSERT_TRUE(publish_stream(channel, "any", 3000, 300)) << log();
  // Traps until one shows: the listener is back.
  int trap = 2001;
  auto late_traps = [&] {
    const auto n = numbers_in(out_files());
    return std::count_if(n.begin(), n.end(), [](int v) { return v > 2000; });
  };
  ASSERT_TRUE(wait_for([&] {
    send_trap(trap_port, trap++, home.path());
    return wait_for([&] { return late_traps() > 0; }, 300ms);
  })) << log();
  for (int i = 1030; i < 1040; ++i) producer.send("ta", line(i));
  producer.flush();
  const std::vector<int> want =
      joined(joined(joined(range(0, 10), range(1000, 1040)), range(2000, 2001)), range(3000, 3300));
  EXPECT_TRUE(wait_for([&] { return delivered().size() >= want.size() + 1; }))
      << delivered().size() << "\n" << log();
  std::this_thread::sleep_for(300ms);
  const auto got = sorted(delivered());
  for (int i : want) EXPECT_EQ(std::count(got.begin(), got.end(), i), 1) << i;
  for (auto at = std::adjacent_find(got.begin(), got.end()); at != got.end(); at = std::adjacent_find(at + 1, got.end()))
    ADD_FAILURE() << *at << " arrived twice";
  stop();
}

}  // namespace
