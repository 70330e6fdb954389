// What a read of the configuration files passes over without failing: keys
// no record knows (ignored) and identifiers given twice (the later entry
// used). Each is a warning naming the key, its file and its line; what the
// agent writes itself reads back without one.

#include "config/load.hpp"

#include "../rich_config.hpp"
#include "config/save.hpp"
#include "config/sinks/file_sink.hpp"
#include "files_testing.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf::config {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> warnings_of(const TempDir& dir, const std::string& yaml) {
  const fs::path file = dir.write("config.yml", yaml);
  auto loaded = read_config(file);
  EXPECT_TRUE(loaded.ok()) << loaded.error().full() << "\n" << yaml;
  return loaded.ok() ? loaded->warnings : std::vector<std::string>{"<not read>"};
}

TEST(ReadNotes, UnknownKeysAndRepeatedIdentifiersNameKeyFileAndLine) {
  TempDir dir;
  const std::string f = (dir / "config.yml").string();
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a section name mistyped",
       "sources:\n  s: {type: rsyslog}\nsink:\n  out: {type: file}\n",
       {"Unknown key 'sink' at the top level is ignored (" + f + ", line 3)"}},
      {"a sink key mistyped",
       "sinks:\n  out:\n    type: file\n    path: ./o\n    max_file: 3\n",
       {"Unknown key 'max_file' in 'sinks.out' is ignored (" + f + ", line 5)"}},
      {"a transform key the kind does not have",
       "sources:\n  s: {type: rsyslog}\ntransforms:\n  t:\n    type: throttle\n    inputs: [s]\n"
       "    threshold: 5\n    window_ms: 1000\n    window: 5 minutes\n",
       {"Unknown key 'window' in 'transforms.t' is ignored (" + f + ", line 9)"}},
      {"a nested record and a server section",
       "rsyslog_server:\n  tcp_adr: \"127.0.0.1:1\"\nlogging:\n  level: info\n  colour: true\n",
       {"Unknown key 'tcp_adr' in 'rsyslog_server' is ignored (" + f + ", line 2)",
        "Unknown key 'colour' in 'logging' is ignored (" + f + ", line 5)"}},
      {"batch keys nested where they are flattened",
       "sinks:\n  out:\n    type: file\n    rate_limit: {batch_size: 5}\n",
       {"Unknown key 'rate_limit' in 'sinks.out' is ignored (" + f + ", line 4)"}},
      {"an identifier given twice",
       "sinks:\n  out: {type: file, path: ./a}\n  other: {type: file}\n  out: {type: file, path: ./b}\n",
       {"Identifier 'out' is given twice in 'sinks' (" + f + ", lines 2 and 4): the later one is used"}},
      {"a map key given twice",
       "sinks:\n  g:\n    type: grpc\n    url: http://127.0.0.1:1\n    headers: {a: x, a: y}\n",
       {"Key 'a' is given twice in 'sinks.g.headers' (" + f + ", lines 5 and 5): the later one is used"}},
      // Aliases, flattened keys, the shared transform keys and the shapes of
      // an OID entry are known keys.
      {"what the records take",
       "sources:\n  s: {type: rsyslog, identifier: s}\n"
       "  n: {type: snmp, oids: [\"1.3.6\", {name: up, oid: \"1.3.6.1\"}]}\n"
       "transforms:\n  f: {type: filter, inputs: [s], enabled: false, condition: 'true'}\n"
       "sinks:\n  out: {type: file, includes: [f], batch_size: 10, batch_interval: 5}\n"
       "  os: {type: quorlen, endpoint: \"http://127.0.0.1:9200\"}\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(warnings_of(dir, c.yaml), c.want);
  }
}

// The files the agent writes (the starter file, a saved configuration with
// every section set) read back without a warning.
TEST(ReadNotes, WhatTheAgentWritesReadsBackWithoutAWarning) {
  TempDir dir;
  for (const Config& cfg : {Config::template_config(), testing::rich_config(), Config::defaults()}) {
    const fs::path file = dir / "config.yml";
    ASSERT_TRUE(save(cfg, file).ok());
    auto loaded = read_config(file);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();
    EXPECT_EQ(loaded->warnings, std::vector<std::string>{}) << testing::read_all(file);
  }
}

// A fragment's sections are read as JSON values, which keep no lines: the
// warning takes the line from the fragment as written, and names it.
TEST(ReadNotes, FragmentWarningsNameTheFragmentAndItsLine) {
  TempDir dir;
  const fs::path main = dir.write("config.yml", "sources:\n  s: {type: rsyslog}\n");
  const std::string frag = dir.write("sinks.qln.yml",
                                     "sinks:\n  out:\n    type: file\n    max_file: 2\n"
                                     "  out:\n    type: file\n    path: ./b\n"
                                     "transform:\n  x: {}\n")
                               .string();
  auto loaded = read_config(main);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  EXPECT_EQ(loaded->files.main, main);
  EXPECT_EQ(loaded->files.of("sinks"), frag);
  EXPECT_EQ(loaded->files.of("sources"), main);
  // The later `out` is the one used, and it has no unknown key.
  EXPECT_EQ(std::get<FileSinkConfig>(loaded->config.sinks.entries.at("out")).path, "./b");
  EXPECT_EQ(loaded->warnings,
            (std::vector<std::string>{
                "Identifier 'out' is given twice in 'sinks' (" + frag + ", lines 2 and 5): the later one is used",
                "Unknown key 'transform' at the top level is ignored (" + frag + ", line 8)"}));
}

// The reload path reads through load_layered, which says the same in the
// log.
TEST(ReadNotes, LoadLayeredLogsTheWarnings) {
  TempDir dir;
  const fs::path file = dir.write("config.yml", "sinks:\n  out: {type: file, max_file: 2}\n");
  qf::testing_support::LogCapture logs;
  auto cfg = load_layered(file);
  ASSERT_TRUE(cfg.ok()) << cfg.error().full();
  EXPECT_EQ(logs.count("config warning Unknown key 'max_file' in 'sinks.out' is ignored (" + file.string() +
                       ", line 2)"),
            1u);
}

}  // namespace
}  // namespace qf::config
