// The one check before a configuration from outside is stored or run: each
// configuration below is refused with the text its component's start gives.

#include "config/config.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "supervisor/pipeline_check.hpp"
#include "supervisor/supervisor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qf::testing_support::TempDir;

std::string pipeline(const std::string& sinks, const std::string& extra = "") {
  return "sources:\n  s:\n    type: rsyslog\nrsyslog_server:\n  tcp_addr: \"127.0.0.1:5514\"\n  default_source: s\n"
         "sinks:\n" + sinks + extra;
}

TEST(PipelineCheck, RefusesWhatAComponentWouldRefuseAndPassesAValidConfig) {
  TempDir dir("qf-pipeline-check");
  const std::string file = dir.write("plain", "x").string();
  const std::string ok_sink = "  out:\n    type: file\n    inputs: [\"s\"]\n    path: " + (dir / "out").string() + "\n";
  struct Case {
    std::string yaml;
    std::string text;  // empty: passes
  };
  const Case cases[] = {
      {pipeline(ok_sink), ""},
      {pipeline("  \"../evil\":\n    type: file\n    inputs: [\"s\"]\n    path: ./x\n"),
       "Invalid file sink identifier '../evil'"},
      {pipeline("  out:\n    type: file\n    inputs: [\"s\"]\n    path: " + file + "/sub\n"),
       "file sink 'out': creating file sink directory: " + file + ": Not a directory"},
      {pipeline("  os:\n    type: quorlen\n    inputs: [\"s\"]\n    url: ftp://x\n"),
       "the url must start with http:// or https://"},
      // A transactional Kafka sink: the client settings it needs are derived
      // from the defaults; one that contradicts them is refused by name.
      {pipeline("  k:\n    type: kafka\n    inputs: [\"s\"]\n    bootstrap_servers: [\"127.0.0.1:9092\"]\n"
                "    transactional_id: tx\n"),
       ""},
      {pipeline("  k:\n    type: kafka\n    inputs: [\"s\"]\n    bootstrap_servers: [\"127.0.0.1:9092\"]\n"
                "    transactional_id: tx\n    extra: {enable.idempotence: \"false\"}\n"),
       "Kafka sink 'k': `transactional_id` makes a transactional producer, which is idempotent: `extra` sets "
       "\"enable.idempotence\" to \"false\""},
      {pipeline(ok_sink, "transforms:\n  f:\n    type: filter\n    inputs: [\"s\"]\n    condition: '.a =='\n"),
       "transform 'f': Failed to compile VRL"},
      {pipeline(ok_sink, "transforms:\n  f:\n    type: filter\n    inputs: [\"nowhere\"]\n    condition: 'true'\n"),
       "nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = qf::config::Config::from_yaml(c.yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.error().full();
    auto r = qf::supervisor::check_pipeline_config(*cfg);
    if (c.text.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().full();
      EXPECT_FALSE(std::filesystem::exists(dir / "out"));  // looked at, never made
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().full().find(c.text), std::string::npos) << r.error().full();
    }
  }
  // The syslog listen address as the start would read it.
  std::string bad = pipeline(ok_sink);
  bad.replace(bad.find("127.0.0.1:5514"), 14, "nowhere");
  auto cfg = qf::config::Config::from_yaml(bad);
  ASSERT_TRUE(cfg.ok());
  auto r = qf::supervisor::check_pipeline_config(*cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().full().find("TCP bind failed on nowhere: invalid socket address syntax"), std::string::npos)
      << r.error().full();
}

// What the MQTT, Kafka and gRPC clients would refuse when they are made,
// sources and sinks alike: the URL's scheme and options, TLS files, every Kafka
// property. Each is refused naming the entry and the client's reason.
TEST(PipelineCheck, RefusesWhatTheClientLibrariesWouldRefuse) {
  TempDir dir("qf-pipeline-clients");
  const std::string missing = (dir / "none.pem").string();
  const std::string out = "  out:\n    type: file\n    inputs: [\"*\"]\n    path: " + (dir / "out").string() + "\n";
  auto mqtt_source = [](const std::string& broker) {
    return "sources:\n  m:\n    type: mqtt\n    topics: [\"a/#\"]\n    broker:\n" + broker;
  };
  auto kafka_source = [](const std::string& more) {
    return "sources:\n  k:\n    type: kafka\n    topics: [t]\n    bootstrap_servers: [\"127.0.0.1:9\"]\n" + more;
  };
  const std::string syslog = "sources:\n  s:\n    type: rsyslog\n";
  struct Case {
    std::string yaml;
    std::string text;  // empty: passes
  };
  const Case cases[] = {
      {mqtt_source("      url: \"mqtt://127.0.0.1:1883?client_id=a\"\n") + "sinks:\n" + out, ""},
      {mqtt_source("      url: \"ws://127.0.0.1:1883?client_id=a\"\n") + "sinks:\n" + out,
       "MQTT source 'm'"},
      {mqtt_source("      url: \"ws://127.0.0.1:1883?client_id=a\"\n") + "sinks:\n" + out,
       "Unsupported URL scheme."},
      {mqtt_source("      url: \"mqtts://127.0.0.1:8883?client_id=a\"\n      tls:\n        ca_cert_path: " + missing +
                   "\n") +
           "sinks:\n" + out,
       missing},
      {kafka_source("") + "sinks:\n" + out, ""},
      {kafka_source("    extra: {\"no.such.prop\": \"1\"}\n") + "sinks:\n" + out,
       "Kafka source 'k': Kafka client property \"no.such.prop\": No such configuration property"},
      {syslog + "sinks:\n  fwd:\n    type: mqtt\n    inputs: [s]\n    auth: {type: none}\n    url: \"ws://127.0.0.1:1883?client_id=b\"\n",
       "MQTT sink 'fwd'"},
      {syslog + "sinks:\n  kout:\n    type: kafka\n    inputs: [s]\n    bootstrap_servers: [\"127.0.0.1:9\"]\n    extra: {\"no.such.prop\": \"1\"}\n",
       "Kafka sink 'kout': Kafka client property \"no.such.prop\""},
      // The gRPC sink's url and headers, as its shipper would refuse them
      // (it would hold the events and retry for ever).
      {syslog + "sinks:\n  g:\n    type: grpc\n    inputs: [s]\n    url: \"http://127.0.0.1:9\"\n"
                "    headers: {x-tenant: a}\n",
       ""},
      {syslog + "sinks:\n  g:\n    type: grpc\n    inputs: [s]\n    url: \"ftp://127.0.0.1:9\"\n",
       "gRPC sink 'g': invalid gRPC sink url 'ftp://127.0.0.1:9': the scheme must be http or https"},
      {syslog + "sinks:\n  g:\n    type: grpc\n    inputs: [s]\n    url: \"http://127.0.0.1:9\"\n"
                "    headers: {\"bad name\": a}\n",
       "gRPC sink 'g': invalid header 'bad name'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = qf::config::Config::from_yaml(c.yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.error().full();
    auto r = qf::supervisor::check_pipeline_config(*cfg);
    if (c.text.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().full();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), qf::ErrorKind::invalid_input);
      EXPECT_NE(r.error().full().find(c.text), std::string::npos) << r.error().full();
    }
  }
}

// An SNMPv3 source that names no v3 user takes no traps: the check passes
// it (the agent runs with it) but says so, naming the source.
TEST(PipelineCheck, SaysWhichSnmpV3SourcesTakeNoTraps) {
  struct Case {
    std::string sources;
    std::size_t warned;
  };
  const std::string server = "snmp_server: {trap_addr: '127.0.0.1:0'}\n";
  const Case cases[] = {
      {"  bare: {type: snmp, poll_enabled: false, includes: [{target: 10.0.0.1}]}\n", 1},
      {"  bare: {type: snmp, poll_enabled: false, includes: [{target: 10.0.0.1}], credentials: {community: c}}\n", 1},
      {"  ops: {type: snmp, poll_enabled: false, includes: [{target: 10.0.0.1}], credentials: {v3: {username: ops}}}\n",
       0},
      {"  old: {type: snmp, version: v2c, poll_enabled: false, includes: [{target: 10.0.0.1}]}\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sources);
    qf::testing_support::LogCapture logs;
    auto cfg = qf::config::Config::from_yaml("sources:\n" + c.sources + server);
    ASSERT_TRUE(cfg.ok()) << cfg.error().full();
    auto r = qf::supervisor::check_pipeline_config(*cfg);
    EXPECT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(logs.count("SNMP source 'bare' is SNMPv3 and names no usable v3 user"), c.warned);
    EXPECT_EQ(logs.count("warn"), c.warned);
  }
}

}  // namespace

namespace {

std::string check_text(const std::string& yaml) {
  auto cfg = qf::config::Config::from_yaml(yaml);
  EXPECT_TRUE(cfg.ok()) << cfg.error().full() << "\n" << yaml;
  if (!cfg.ok()) return "<unread>";
  auto r = qf::supervisor::check_pipeline_config(*cfg);
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), qf::ErrorKind::invalid_input);
  return r.error().full();
}

// What a sink takes must exist, as for a transform: sources, transforms,
// route names, every source ("*") or the alerts channel. A typo would store
// nothing and say nothing.
TEST(PipelineCheck, SinkInputsNameWhatExists) {
  const std::string head =
      "sources:\n  syslog_in: {type: rsyslog}\n"
      "transforms:\n  f: {type: filter, inputs: [syslog_in], condition: 'true'}\n"
      "  r: {type: route, inputs: [f], routes: {hot: 'true'}}\n"
      "sinks:\n";
  struct Case {
    std::string sinks;
    std::string text;  // empty: passes
  };
  const Case cases[] = {
      {"  out: {type: file, inputs: [syslog_in, f, hot, \"*\"], path: ./o}\n", ""},
      {"  a: {type: alert}\n  b: {type: alert, inputs: [alerts]}\n", ""},
      {"  out: {type: file, path: ./o}\n", ""},  // no key: every source
      {"  out: {type: file, inputs: [syslgo_in], path: ./o}\n", "Sink 'out' inputs unknown id 'syslgo_in'. Valid: {"},
      {"  os: {type: quorlen, inputs: [f, nope], url: \"http://127.0.0.1:9200\"}\n", "Sink 'os' inputs unknown id 'nope'"},
      {"  a: {type: alert, inputs: [alert]}\n", "Sink 'a' inputs unknown id 'alert'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sinks);
    const std::string text = check_text(head + c.sinks);
    if (c.text.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
      EXPECT_NE(text.find("\"syslog_in\""), std::string::npos) << text;  // the valid ones listed
    }
  }
}

// A transform or route named like a source would publish on the source's
// channel; the graph check alone called the first a cycle.
TEST(PipelineCheck, TransformsAndRoutesNamedLikeASourceAreRefusedByName) {
  const std::string src = "sources:\n  s: {type: rsyslog}\n  t: {type: rsyslog}\nsinks:\n  out: {type: file, path: ./o}\n";
  struct Case {
    std::string transforms;
    std::string text;
  };
  const Case cases[] = {
      {"  s: {type: filter, inputs: [s], condition: 'true'}\n",
       "Transform 's' has the identifier of source 's': both would publish on one channel"},
      {"  s: {type: filter, inputs: [t], condition: 'true'}\n", "Transform 's' has the identifier of source 's'"},
      {"  r: {type: route, inputs: [s], routes: {t: 'true'}}\n",
       "Transform 'r': route 't' has the identifier of source 't'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transforms);
    const std::string text = check_text(src + "transforms:\n" + c.transforms);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(text.find("Cycle detected"), std::string::npos) << text;
  }
}

// A cycle keeps the graph check's own text, under a line naming the
// transforms (and routes) on it; those merely fed by it are not named.
TEST(PipelineCheck, ACycleNamesTheTransformsOnIt) {
  const std::string head = "sources:\n  s: {type: rsyslog}\nsinks:\n  out: {type: file, path: ./o}\ntransforms:\n";
  struct Case {
    std::string transforms;
    std::string text;
  };
  const Case cases[] = {
      {"  a: {type: filter, inputs: [b], condition: 'true'}\n  b: {type: filter, inputs: [a, s], condition: 'true'}\n"
       "  c: {type: filter, inputs: [a], condition: 'true'}\n",
       "Transforms 'a' and 'b' take each other's output in a cycle: Cycle detected in transforms graph!"},
      {"  a: {type: filter, inputs: [a], condition: 'true'}\n",
       "Transform 'a' takes its own output: Cycle detected in transforms graph!"},
      {"  r: {type: route, inputs: [f], routes: {hot: 'true'}}\n  f: {type: filter, inputs: [s, hot], condition: 'true'}\n",
       "Transforms 'f', 'hot' and 'r' take each other's output in a cycle: Cycle detected in transforms graph!"},
      // An unknown input is reported first, with no cycle line.
      {"  a: {type: filter, inputs: [a, nope], condition: 'true'}\n", "Transform 'a' inputs unknown id 'nope'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transforms);
    const std::string text = check_text(head + c.transforms);
    EXPECT_TRUE(text.starts_with(c.text)) << text;
  }
}

// A sink that sends what the agent's own server brought in back to it is
// refused by the check, naming the sink and the source.
TEST(PipelineCheck, RefusesASureLoopThroughTheAgentsOwnServer) {
  auto starter = qf::config::Config::template_config();
  EXPECT_TRUE(qf::supervisor::check_pipeline_config(starter).ok());
  std::get<qf::config::GrpcSinkConfig>(starter.sinks.entries.at("grpc-sink")).inputs =
      std::vector<std::string>{"*"};
  auto r = qf::supervisor::check_pipeline_config(starter);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), qf::ErrorKind::invalid_input);
  EXPECT_NE(r.error().full().find("Sink 'grpc-sink' sends to the agent's own gRPC ingest server on 127.0.0.1:50051 "
                                  "and takes source 'grpc_default'"),
            std::string::npos)
      << r.error().full();
}

// A record from the registry passes the same check before it is stored or
// applied: a sure loop or a sink input naming nothing is refused there too.
TEST(PipelineCheck, RegistryRecordsPassTheSameCheck) {
  auto looped = qf::config::Config::template_config();
  std::get<qf::config::GrpcSinkConfig>(looped.sinks.entries.at("grpc-sink")).inputs = std::vector<std::string>{"*"};
  auto mistyped = qf::config::Config::template_config();
  std::get<qf::config::FileSinkConfig>(mistyped.sinks.entries.at("file-sink")).inputs =
      std::vector<std::string>{"rsyslog_defualt"};
  const std::pair<qf::config::Config, std::string> cases[] = {
      {looped, "Sink 'grpc-sink' sends to the agent's own gRPC ingest server"},
      {mistyped, "Sink 'file-sink' inputs unknown id 'rsyslog_defualt'"},
  };
  for (const auto& [cfg, text] : cases) {
    SCOPED_TRACE(text);
    qf::types::RuntimeContext record;
    record.config = cfg;
    auto r = qf::supervisor::validate_remote_config(record);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full().find(text), std::string::npos) << r.error().full();
  }
}

// A configuration read from files is refused naming the file that holds
// the failing section: the main file, or the fragment that sets it.
TEST(PipelineCheck, LocalRefusalNamesTheFileOfTheFailingSection) {
  auto cfg = qf::config::Config::from_yaml(
      "sources:\n  s: {type: rsyslog}\n"
      "transforms:\n  keep: {type: filter, inputs: [s], condition: 'no_such_fn(.raw)'}\n"
      "sinks:\n  out: {type: file, inputs: [s], path: ./o}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().full();
  qf::config::ConfigFiles files;
  files.main = "dir/config.yml";
  auto in_main = qf::supervisor::check_local_config(*cfg, files);
  ASSERT_FALSE(in_main.ok());
  EXPECT_EQ(in_main.error().message(), "Invalid configuration in dir/config.yml");
  EXPECT_NE(in_main.error().full().find("transform 'keep': Failed to compile VRL"), std::string::npos)
      << in_main.error().full();
  // The same error as the check without files, under the file's line.
  EXPECT_EQ(in_main.error().full(), "Invalid configuration in dir/config.yml: " +
                                        qf::supervisor::check_pipeline_config(*cfg).error().full());

  files.sections["transforms"] = "dir/rules.qln.yml";
  auto in_fragment = qf::supervisor::check_local_config(*cfg, files);
  ASSERT_FALSE(in_fragment.ok());
  EXPECT_EQ(in_fragment.error().message(), "Invalid configuration in dir/rules.qln.yml");
  files.sections.clear();
  files.sections["sinks"] = "dir/sinks.qln.yml";
  EXPECT_EQ(qf::supervisor::check_local_config(*cfg, files).error().message(),
            "Invalid configuration in dir/config.yml");
}

}  // namespace
