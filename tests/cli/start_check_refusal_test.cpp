// A start checks the whole configuration before it binds, creates or writes
// anything, and refuses what a reload of the same file refuses, with the
// same error naming the file and the component: programs that do not
// compile, a sink taking an input that does not exist, a sink feeding the
// agent's own server with what it brought in, a transform named like a
// source, a text setting given as a number. The real binary, its exit
// status, its report and the files it leaves behind.

#include "cli/agent_process.hpp"
#include "cli/run_checks.hpp"
#include "support/ports.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::ChildRun;
using qf::cli::testing::run_child;
using qf::testing_support::free_port;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

// Syslog over TCP into a file sink; `transforms` and `sinks` replace the
// plain pipeline's sections when given.
std::string pipeline(uint16_t port, const std::string& transforms, const std::string& sinks,
                     const std::string& more = "") {
  return qf::cli::testing::agent_preamble() + "sources:\n  syslog_in: {type: rsyslog, includes: [\"127.0.0.1\"]}\n" +
         more + "rsyslog_server: {tcp_addr: \"127.0.0.1:" + std::to_string(port) +
         "\", default_source: syslog_in}\n" + (transforms.empty() ? "" : "transforms:\n" + transforms) + "sinks:\n" +
         (sinks.empty() ? "  out: {type: file, inputs: [\"*\"], path: ./out}\n" : sinks);
}

// The report's lines as Error::full() joins them: the message, then each
// cause without its indent and number.
std::string joined_report(const std::string& err) {
  std::istringstream in(err);
  std::string line, out;
  std::getline(in, out);
  while (std::getline(in, line)) {
    if (line.empty() || line == "Caused by:") continue;
    std::size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos) continue;
    line = line.substr(at);
    if (auto colon = line.find(": "); colon != std::string::npos && colon > 0 &&
                                      line.find_first_not_of("0123456789") == colon)
      line = line.substr(colon + 2);
    out += ": " + line;
  }
  return out;
}

// A start refused by the check ends at once; one that runs is killed after
// this, so that a table of them stays short when the check lets one pass.
ChildRun refused_start(const fs::path& config, const fs::path& cwd) {
  return run_child(QF_CLI_BINARY, {"--config", config.string(), "start"}, cwd, {}, {}, 10s * qf::testing_support::kSlowdown);
}

// What a refused start may leave: nothing but the file it read.
void expect_nothing_made(const fs::path& dir) {
  for (const char* made : {"logs", ".quorlen-resolved.yaml", "quorlen-fwd.db", "out"})
    EXPECT_FALSE(fs::exists(dir / made)) << made;
}

struct Refused {
  const char* name;
  std::string transforms;
  std::string sinks;
  std::string more;  // more sources and the servers
  std::vector<std::string> texts;  // in the report, each
};

std::vector<Refused> refused_cases() {
  return {
      {"a filter calling a function that does not exist",
       "  keep: {type: filter, inputs: [syslog_in], condition: 'no_such_fn(.raw)'}\n", "", "",
       {"transform 'keep': Failed to compile VRL"}},
      {"a route with a broken condition",
       "  r: {type: route, inputs: [syslog_in], routes: {hot: '.raw == '}}\n", "", "",
       {"transform 'r': Failed to compile VRL for route 'hot'"}},
      {"an ingestion rule with a broken regex",
       "  rule:\n    type: ingestion_rule\n    inputs: [syslog_in]\n"
       "    conditions: [{field: raw, operator: regex, pattern: \"([a-\"}]\n",
       "", "", {"transform 'rule': ingestion_rule: invalid regex pattern '([a-' for field 'raw'"}},
      {"an alert throttle window that is no duration",
       "  rule:\n    type: ingestion_rule\n    inputs: [syslog_in]\n"
       "    conditions: [{field: raw, operator: contains, value: x}]\n"
       "    alert: {rule_id: r1, throttle: {window: soon}}\n",
       "", "", {"transform 'rule': ingestion_rule: alert.throttle.window 'soon' is not a valid duration"}},
      {"a remap program with a syntax error", "  m: {type: remap, inputs: [syslog_in], source: '.a = '}\n", "", "",
       {"transform 'm': Failed to compile VRL"}},
      {"a sink input that names nothing", "", "  out: {type: file, inputs: [syslgo_in], path: ./out}\n", "",
       {"Sink 'out' inputs unknown id 'syslgo_in'. Valid: {"}},
      {"a transform named like a source",
       "  syslog_in: {type: filter, inputs: [syslog_in], condition: 'true'}\n", "", "",
       {"Transform 'syslog_in' has the identifier of source 'syslog_in'"}},
      {"two transforms taking each other's output",
       "  a: {type: filter, inputs: [syslog_in, b], condition: 'true'}\n"
       "  b: {type: filter, inputs: [a], condition: 'true'}\n",
       "", "", {"Transforms 'a' and 'b' take each other's output in a cycle", "Cycle detected in transforms graph!"}},
      {"a gRPC sink url its shipper cannot use", "",
       "  out: {type: file, inputs: [\"*\"], path: ./out}\n  g: {type: grpc, inputs: [syslog_in], url: \"ftp://127.0.0.1:9\"}\n",
       "", {"gRPC sink 'g'", "the scheme must be http or https"}},
      {"an MQTT source the client cannot connect with", "", "",
       "  m: {type: mqtt, topics: [a], broker: {url: \"ws://127.0.0.1:1?client_id=x\"}}\n",
       {"MQTT source 'm'", "Unsupported URL scheme."}},
  };
}

// Each refused at start, exit status 1, naming the file and the component,
// with nothing made: no log directory, snapshot, store or sink output.
TEST(StartCheck, RefusesTheWholeCheckBeforeMakingAnything) {
  const uint16_t port = free_port(SOCK_STREAM);
  for (const auto& c : refused_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir("qf-start-check");
    const fs::path config = dir.write("config.yml", pipeline(port, c.transforms, c.sinks, c.more));
    ChildRun r = refused_start(config, dir.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("Invalid configuration in " + config.string() + "\n")) << r.err;
    for (const auto& text : c.texts) EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    expect_nothing_made(dir.path());
  }
}

// The starter file with its gRPC sink taking every input: what the agent's
// ingest server brings in would go out to it again, without end.
TEST(StartCheck, RefusesTheStarterGrpcSinkTakingEveryInput) {
  TempDir dir("qf-start-check");
  const uint16_t grpc = free_port(SOCK_STREAM);
  const fs::path config = dir.write(
      "config.yml", qf::cli::testing::agent_preamble() +
                        "sources:\n  grpc_default: {type: grpc}\n"
                        "grpc_server: {listen_addr: \"127.0.0.1:" + std::to_string(grpc) + "\"}\n"
                        "sinks:\n  grpc-sink: {type: grpc, inputs: ['*'], url: \"http://localhost:" +
                        std::to_string(grpc) + "\"}\n");
  ChildRun r = refused_start(config, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Sink 'grpc-sink' sends to the agent's own gRPC ingest server on 127.0.0.1:" +
                       std::to_string(grpc) + " and takes source 'grpc_default'"),
            std::string::npos)
      << r.err;
  expect_nothing_made(dir.path());
}

// Settings the reader refuses before any check: a log level given as a
// number is no level (it would have run at "info" without a word).
TEST(StartCheck, RefusesALogLevelGivenAsANumber) {
  TempDir dir("qf-start-check");
  const fs::path config = dir.write("config.yml", "logging: {level: 3, dir: ./logs}\nsources: {}\n");
  ChildRun r = refused_start(config, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("logging.level: invalid type: integer `3`, expected a string at line 1"), std::string::npos)
      << r.err;
  expect_nothing_made(dir.path());
}

// The same files edited into a running agent are refused by the reload
// with the very error the start gives, and the agent runs on.
TEST(StartCheck, AReloadRefusesWhatAStartRefusesWithTheSameError) {
  const uint16_t port = free_port(SOCK_STREAM);
  TempDir dir("qf-start-check");
  const fs::path config = dir.write("config.yml", pipeline(port, "", ""));
  Agent agent(dir.path(), config);
  const fs::path log = dir / "logs/default.log";
  ASSERT_TRUE(agent.wait_for_log(log, "Entering main processing loop", 30s)) << read_file(log);
  const std::string marker = "Failed to reload config from local files error=";
  for (const auto& c : refused_cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t before = qf::cli::testing::count_of(read_file(log), marker);
    dir.write("config.yml", pipeline(port, c.transforms, c.sinks, c.more));
    ASSERT_TRUE(qf::cli::testing::wait_for(
        [&] { return qf::cli::testing::count_of(read_file(log), marker) > before || agent.wait(0ms).has_value(); }))
        << read_file(log);
    ASSERT_TRUE(agent.alive()) << read_file(dir / "agent.out");
    // The last refusal line, up to its end.
    const std::string text = read_file(log);
    const std::size_t at = text.rfind(marker) + marker.size();
    const std::string reloaded = text.substr(at, text.find('\n', at) - at);

    TempDir again("qf-start-check");
    ChildRun r = refused_start(config, again.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(joined_report(r.err), reloaded);
  }
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << read_file(dir / "agent.out");
}

}  // namespace
