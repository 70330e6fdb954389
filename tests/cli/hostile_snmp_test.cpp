// The agent's SNMP trap listener under hostile senders (net-snmp's own
// tools): a v3 user the source does not name, a wrong community, an
// engine-discovery probe are counted and never stored, while traps with
// the source's credentials are; a burst whose tail the kernel drops while
// the agent is held, then a stop: the drops logged are the socket's.

#include "cli/agent_process.hpp"
#include "cli/proc_checks.hpp"
#include "cli/snmp_trap_checks.hpp"
#include "collectors/snmp/snmp_collector_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <regex>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::agent_preamble;
using qf::cli::testing::delivered;
using qf::cli::testing::sink_text;
using qf::cli::testing::snmp_dropped;
using qf::cli::testing::trap_fields;
using qf::cli::testing::udp_socket_drops;
using qf::cli::testing::wait_for;
using qf::collectors::snmp::testing::have_tool;
using qf::collectors::snmp::testing::run_snmp_tool;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

const std::string kCommunity = "tr4p-c0mmunity";
const std::string kUser = "knownuser";
const std::string kAuthKey = "known-auth-key-1";

// A v2c trap source for 127.0.0.1 that names a community and a v3 user,
// and a v3 one for 127.0.0.2 with a v3 user of its own.
fs::path write_trap_config(const TempDir& dir, uint16_t port) {
  return dir.write("config.yml", agent_preamble(false) + R"(sources:
  traps:
    type: snmp
    version: v2c
    poll_enabled: false
    includes: [{target: 127.0.0.1}]
    credentials: {community: )" + kCommunity + ", v3: {username: " + kUser +
                                     ", auth: {protocol: sha256, key: " + kAuthKey + R"(}}}
  others:
    type: snmp
    poll_enabled: false
    includes: [{target: 127.0.0.2}]
    credentials: {v3: {username: otheruser, auth: {protocol: sha, key: other-auth-key}}}
sinks:
  out:
    type: file
    inputs: ["traps", "others"]
    path: ./out
    max_size_mb: 200
snmp_server:
  trap_addr: "127.0.0.1:)" + std::to_string(port) + R"("
  default_source: traps
)");
}

class TrapAgent {
 public:
  TrapAgent() : port_(qf::collectors::testing::free_port(SOCK_DGRAM)) {
    agent_.emplace(dir_.path(), write_trap_config(dir_, port_));
  }
  bool started() { return agent_->wait_for_log(log(), "SNMP trap listener started addr=127.0.0.1:" + std::to_string(port_)); }
  fs::path log() const { return dir_ / "logs/default.log"; }
  fs::path out_dir() const { return dir_ / "out"; }
  std::string out() const { return read_file(dir_ / "agent.out") + read_file(log()); }
  uint16_t port() const { return port_; }
  Agent& agent() { return *agent_; }

 private:
  TempDir dir_{"qf-hostile-snmp"};
  uint16_t port_;
  std::optional<Agent> agent_;
};

TEST(HostileSnmpTraps, RefusedSendersAreCountedNeverStored) {
  if (!have_tool("/usr/bin/snmptrap") || !have_tool("/usr/bin/snmpinform")) GTEST_SKIP() << "net-snmp tools missing";
  TrapAgent a;
  ASSERT_TRUE(a.started()) << a.out();
  const std::string engine = "0x80001f8880aabbccdd";
  auto v3 = [&](const std::string& user, const std::vector<std::string>& level, const std::string& from = "127.0.0.1") {
    std::vector<std::string> o{"--clientaddr=" + from, "-v", "3", "-e", engine, "-u", user};
    o.insert(o.end(), level.begin(), level.end());
    return o;
  };
  const std::vector<std::string> no_auth{"-l", "noAuthNoPriv"};
  const std::vector<std::string> auth{"-l", "authNoPriv", "-a", "SHA-256", "-A", kAuthKey};
  const std::vector<std::string> wrong_key{"-l", "authNoPriv", "-a", "SHA-256", "-A", "not-the-auth-key"};
  const std::vector<std::string> auth_priv{"-l", "authPriv", "-a", "SHA-256", "-A", kAuthKey, "-x", "AES", "-X", kAuthKey};
  auto v1 = [](const std::string& community, const std::string& text) {
    return std::pair<std::vector<std::string>, std::vector<std::string>>{
        {"-v", "1", "-c", community},
        {"1.3.6.1.4.1.8072.2.3", "127.0.0.1", "6", "1", "", "1.3.6.1.4.1.8072.2.3.2.1", "s", text}};
  };
  struct Case {
    std::string text;  // the trap's own text; "stored-" ones are taken
    std::vector<std::string> options, fields;
    std::string count;
  };
  std::vector<Case> cases{
      {"refused-unknown-user-noauth", v3("nosuchuser", no_auth), {}, "dropped_unknown_user"},
      {"refused-unknown-user-auth", v3("nosuchuser", auth), {}, "dropped_unknown_user"},
      {"refused-unknown-user-priv", v3("nosuchuser", auth_priv), {}, "dropped_unknown_user"},
      {"refused-other-sources-user", v3(kUser, auth, "127.0.0.2"), {}, "dropped_unknown_user"},
      {"refused-below-level", v3(kUser, no_auth), {}, "dropped_level_below_user"},
      {"refused-wrong-key", v3(kUser, wrong_key), {}, "dropped_wrong_digest"},
      {"refused-wrong-community", {"-v", "2c", "-c", "public"}, {}, "dropped_wrong_community"},
      {"refused-v1-wrong-community", v1("public", "").first, v1("public", "refused-v1-wrong-community").second,
       "dropped_wrong_community"},
      {"stored-v2c", {"-v", "2c", "-c", kCommunity}, {}, "traps"},
      {"stored-v1", v1(kCommunity, "").first, v1(kCommunity, "stored-v1").second, "traps"},
      {"stored-v3", v3(kUser, auth), {}, "traps"},
      {"stored-other-source", v3("otheruser", {"-l", "authNoPriv", "-a", "SHA", "-A", "other-auth-key"}, "127.0.0.2"),
       {}, "traps"},
  };
  std::map<std::string, uint64_t> want;
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = run_snmp_tool("snmptrap", c.options, a.port(), c.fields.empty() ? trap_fields(c.text) : c.fields);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.count != "traps") ++want[c.count];
  }
  // Engine discovery comes first: its probes get no answer, so the inform
  // times out.
  const auto r = run_snmp_tool(
      "snmpinform", {"-v", "3", "-u", kUser, "-l", "authNoPriv", "-a", "SHA-256", "-A", kAuthKey, "-t", "0.3", "-r", "1"},
      a.port(), trap_fields("refused-inform"));
  EXPECT_NE(r.status, 0);

  auto all_stored = [&] {
    const std::string got = sink_text(a.out_dir());
    for (const auto& c : cases)
      if (c.count == "traps" && got.find(c.text) == std::string::npos) return false;
    return true;
  };
  EXPECT_TRUE(wait_for(all_stored, 15s)) << a.out();
  a.agent().signal(SIGTERM);
  ASSERT_EQ(a.agent().wait(), 0) << a.out();

  const std::string stored = sink_text(a.out_dir());
  for (const char* refused : {"refused-", "GetRequest", "Report"})
    EXPECT_EQ(stored.find(refused), std::string::npos) << refused << " was stored:\n" << stored;
  auto n = snmp_dropped(read_file(a.log()));
  for (const auto& [count, times] : want) EXPECT_EQ(n[count], times) << count << "\n" << a.out();
  // One probe and its retry.
  EXPECT_GE(n["dropped_discovery"], 1u) << a.out();
  EXPECT_LE(n["dropped_discovery"], 2u) << a.out();
  EXPECT_EQ(n.count("dropped_malformed"), 0u) << a.out();
}

// The agent is held (SIGSTOP) while a burst arrives: the socket takes what
// its buffer holds and drops the rest. No datagram comes after, so only the
// socket's own count (read at each report and at the stop) tells of them;
// the stop follows the resume at once.
TEST(HostileSnmpTraps, KernelDropsOfABurstBeforeAStopAreLogged) {
  TrapAgent a;
  ASSERT_TRUE(a.started()) << a.out();
  std::smatch m;
  const std::string started = read_file(a.log());
  ASSERT_TRUE(std::regex_search(started, m, std::regex(R"(SNMP trap socket receive buffer is (\d+) bytes)"))) << started;
  // Each datagram takes more than its 1,300 bytes of the buffer; few
  // enough fit that the stop hands them all on well within its deadline.
  const int burst = static_cast<int>(std::stoul(m[1]) / 1300) + 2000;
  const std::string padding(1200, 'x');

  a.agent().signal(SIGSTOP);
  struct Resume {
    Agent& agent;
    ~Resume() { agent.signal(SIGCONT); }
  } resume{a.agent()};
  {
    auto udp = qf::collectors::testing::Client::udp("127.0.0.1", a.port());
    ASSERT_TRUE(udp.ok());
    for (int i = 0; i < burst; ++i) {
      const std::string trap = qf::collectors::snmp::testing::v2c_trap(kCommunity, qf::cli::testing::syslog_line(i) + padding, i);
      ASSERT_EQ(::send(udp.fd(), trap.data(), trap.size(), 0), static_cast<ssize_t>(trap.size()));
    }
  }
  const auto kernel = udp_socket_drops(a.port());
  ASSERT_TRUE(kernel.has_value());
  ASSERT_GT(*kernel, 0u);
  a.agent().signal(SIGCONT);
  a.agent().signal(SIGTERM);
  ASSERT_EQ(a.agent().wait(), 0) << a.out();

  auto n = snmp_dropped(read_file(a.log()));
  EXPECT_EQ(n["dropped_kernel"], *kernel) << a.out();
  // What the socket held was handed on before it closed.
  const auto got = delivered(a.out_dir());
  const std::set<int> stored(got.begin(), got.end());
  EXPECT_EQ(stored.size() + *kernel, static_cast<std::size_t>(burst)) << a.out();
  EXPECT_EQ(n.count("lost_at_stop"), 0u) << a.out();
}

}  // namespace
