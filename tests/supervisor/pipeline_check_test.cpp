// The one check before a configuration from outside is stored or run: each
// configuration below is refused with the text its component's start gives.

#include "config/config.hpp"
#include "support/temp_dir.hpp"
#include "supervisor/pipeline_check.hpp"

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

// What the MQTT and Kafka clients would refuse when they are made, sources
// and sinks alike: the URL's scheme and options, TLS files, every Kafka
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

}  // namespace
