// SNMPv3 trap sources through the binary, with net-snmp's own tools: a v3
// source takes v3 traps from its own user at its level, and no v1 or v2c
// trap even with the community it names; a v3 source naming no v3 user
// takes no trap at all and is warned of at the start. Every refusal is
// counted in the drop report, nothing refused is stored.

#include "cli/agent_process.hpp"
#include "cli/snmp_trap_checks.hpp"
#include "collectors/snmp/snmp_collector_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace snmp_v3_sources {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::sink_text;
using qf::cli::testing::snmp_dropped;
using qf::cli::testing::trap_fields;
using qf::cli::testing::wait_for;
using qf::collectors::snmp::testing::have_tool;
using qf::collectors::snmp::testing::run_snmp_tool;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

const std::string kCommunity = "v3-s0urce-community";
const std::string kUser = "edgeuser";
const std::string kAuthKey = "edge-auth-key-9";

// edge3 (127.0.0.1) is v3 with a user and, needlessly, a community; bare3
// (127.0.0.2) is v3 with no credentials; both only take traps.
TEST(SnmpV3Sources, TakeOnlyV3TrapsFromTheirOwnUser) {
  if (!have_tool("/usr/bin/snmptrap")) GTEST_SKIP() << "net-snmp tools missing";
  TempDir dir("qf-snmp-v3-sources");
  const uint16_t port = qf::collectors::testing::free_port(SOCK_DGRAM);
  const fs::path config = dir.write("config.yml", qf::cli::testing::agent_preamble(false) + R"(sources:
  edge3:
    type: snmp
    version: v3
    poll_enabled: false
    includes: [{target: 127.0.0.1}]
    credentials: {community: )" + kCommunity + ", v3: {username: " + kUser +
                                                      ", auth: {protocol: sha256, key: " + kAuthKey + R"(}}}
  bare3:
    type: snmp
    version: v3
    poll_enabled: false
    includes: [{target: 127.0.0.2}]
sinks:
  out:
    type: file
    inputs: ["edge3", "bare3"]
    path: ./out
    max_size_mb: 200
snmp_server:
  trap_addr: "127.0.0.1:)" + std::to_string(port) + R"("
)");
  Agent agent(dir.path(), config);
  const fs::path log = dir / "logs/default.log";
  auto out = [&] { return read_file(dir / "agent.out") + read_file(log); };
  ASSERT_TRUE(agent.wait_for_log(log, "SNMP trap listener started addr=127.0.0.1:" + std::to_string(port))) << out();
  EXPECT_TRUE(agent.wait_for_log(log, "SNMP source 'bare3' is SNMPv3 and names no usable v3 user", 5s)) << out();

  const std::string engine = "0x80001f8880a1b2c3d4";
  auto v3 = [&](const std::string& from, const std::vector<std::string>& level, const std::string& user = kUser) {
    std::vector<std::string> o{"--clientaddr=" + from, "-v", "3", "-e", engine, "-u", user};
    o.insert(o.end(), level.begin(), level.end());
    return o;
  };
  const std::vector<std::string> no_auth{"-l", "noAuthNoPriv"};
  const std::vector<std::string> auth{"-l", "authNoPriv", "-a", "SHA-256", "-A", kAuthKey};
  auto v2c = [](const std::string& from, const std::string& community) {
    return std::vector<std::string>{"--clientaddr=" + from, "-v", "2c", "-c", community};
  };
  const std::vector<std::string> v1_fields_head{"1.3.6.1.4.1.8072.2.3", "127.0.0.1", "6", "1", ""};
  struct Case {
    std::string text;  // the trap's own text; "stored-" ones are taken
    std::vector<std::string> options;
    std::string count;  // the drop reason, or "stored"
    bool v1 = false;
  };
  const std::vector<Case> cases{
      {"refused-v2c-with-the-community", v2c("127.0.0.1", kCommunity), "dropped_not_v3"},
      {"refused-v2c-other-community", v2c("127.0.0.1", "public"), "dropped_not_v3"},
      {"refused-v1-with-the-community", {"--clientaddr=127.0.0.1", "-v", "1", "-c", kCommunity}, "dropped_not_v3", true},
      {"refused-v3-below-level", v3("127.0.0.1", no_auth), "dropped_level_below_user"},
      {"refused-v3-other-user", v3("127.0.0.1", no_auth, "someoneelse"), "dropped_unknown_user"},
      {"refused-bare-v2c", v2c("127.0.0.2", "public"), "dropped_not_v3"},
      {"refused-bare-v3-noauth", v3("127.0.0.2", no_auth, "anyuser"), "dropped_unknown_user"},
      {"refused-bare-v3-edge-user", v3("127.0.0.2", auth), "dropped_unknown_user"},
      {"stored-v3-own-user", v3("127.0.0.1", auth), "stored"},
  };
  std::map<std::string, uint64_t> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> fields = trap_fields(c.text);
    if (c.v1) {
      fields = v1_fields_head;
      fields.insert(fields.end(), {"1.3.6.1.4.1.8072.2.3.2.1", "s", c.text});
    }
    const auto r = run_snmp_tool("snmptrap", c.options, port, fields);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.count != "stored") ++want[c.count];
  }
  EXPECT_TRUE(wait_for([&] { return sink_text(dir / "out").find("stored-v3-own-user") != std::string::npos; }, 15s))
      << out();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait(), 0) << out();

  const std::string stored = sink_text(dir / "out");
  EXPECT_EQ(stored.find("refused-"), std::string::npos) << stored;
  auto n = snmp_dropped(read_file(log));
  for (const auto& [count, times] : want) EXPECT_EQ(n[count], times) << count << "\n" << out();
  EXPECT_EQ(n.count("dropped_wrong_community"), 0u) << out();
  EXPECT_EQ(n.count("dropped_malformed"), 0u) << out();
}

}  // namespace snmp_v3_sources
