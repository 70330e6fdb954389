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

}  // namespace
