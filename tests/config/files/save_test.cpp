// Files the agent writes: the saved configuration with its schema line, the
// schema file, the resolved snapshot; owner-only, replaced whole, never
// written through a symbolic link.

#include "config/save.hpp"

#include "config/load.hpp"
#include "config/rich_config.hpp"
#include "config/sinks/alert_sink.hpp"
#include "config/sinks/file_sink.hpp"
#include "config/sources/rsyslog_source.hpp"
#include "files_testing.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

namespace qf::config {
namespace {

using ::testing::HasSubstr;
using testing::mode_of;
using testing::read_all;
using testing::ScopedCwd;
using testing::TempDir;
namespace fs = std::filesystem;

Config rich() {
  Config c = testing::rich_config();
  RsyslogSourceConfig a;
  a.includes = {"10.1.0.0/16", "192.168.7.7"};
  a.index = "net";
  RsyslogSourceConfig b;
  b.sourcetype = "fw";
  c.sources.entries["syslog-a"] = a;
  c.sources.entries["syslog-b"] = b;
  FileSinkConfig f;
  f.path = "/var/spool/out/";
  f.inputs = std::vector<std::string>{"syslog-a"};
  c.sinks.entries["archive"] = f;
  return c;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(Save, WritesSchemaLineAndReadsBackEqual) {
  TempDir dir;
  const fs::path target = dir / "config.yml";
  dir.write("config.yml", "old content\n");
  fs::permissions(target, fs::perms(0644));
  const Config c = rich();

  auto r = save(c, target);
  ASSERT_TRUE(r.ok()) << r.error().full();
  const std::string text = read_all(target);
  const std::string line = "# yaml-language-server: $schema=" + (dir / "config.jsonschema").string() + "\n";
  EXPECT_EQ(text, line + c.to_yaml());
  auto back = load_layered(target);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, c);

  const std::string schema = read_all(dir / "config.jsonschema");
  EXPECT_EQ(schema.find('\n'), std::string::npos) << "compact, one line";
  boost::json::value doc = boost::json::parse(schema);
  EXPECT_EQ(doc.at("$schema"), "http://json-schema.org/draft-07/schema#");
  EXPECT_EQ(doc.at("title"), "Config");
  EXPECT_TRUE(doc.at("definitions").is_object());
  EXPECT_EQ(doc.at("properties").as_object().size(), 14u);

  // Owner-only, the old file's mode notwithstanding, and no temporary file left.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir / "config.jsonschema"), 0600u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"config.yml", "config.jsonschema"}));
}

TEST(Save, BareFileNameAndMissingDirectory) {
  TempDir dir;
  {
    ScopedCwd cwd(dir.path());
    ASSERT_TRUE(save(Config::defaults(), "agent.yml").ok());
    EXPECT_EQ(read_all(dir / "agent.yml"),
              "# yaml-language-server: $schema=config.jsonschema\n" + Config::defaults().to_yaml());
    EXPECT_TRUE(fs::exists(dir / "config.jsonschema"));
  }
  const fs::path nowhere = dir / "no/such/config.yml";
  auto r = save(Config::defaults(), nowhere);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to write config file: " + nowhere.string());
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(Save, StarterConfigurationReadsBack) {
  TempDir dir;
  ASSERT_TRUE(write_default_config(dir / "starter.yml").ok());
  auto starter = load_layered(dir / "starter.yml");
  ASSERT_TRUE(starter.ok()) << starter.error().full();
  EXPECT_EQ(*starter, Config::template_config());
  std::vector<std::string> sources, sinks;
  for (const auto& [k, v] : starter->sources) sources.push_back(k);
  for (const auto& [k, v] : starter->sinks) sinks.push_back(k);
  EXPECT_EQ(sources, (std::vector<std::string>{"grpc_default", "kafka_default", "mqtt_default", "rsyslog_default",
                                               "snmp_default"}));
  EXPECT_EQ(sinks, (std::vector<std::string>{"alert-sink", "file-sink", "grpc-sink", "kafka-sink", "mqtt-sink",
                                             "quorlen-sink"}));
  EXPECT_EQ(std::get<SinkAlertConfig>(starter->sinks.entries.at("alert-sink")), SinkAlertConfig{});
}

TEST(Writers, ReplacedFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  const fs::path target = dir.write("config.yml", "old\n");
  ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(save(Config::defaults(), target).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Writers, RefuseSymbolicLinksAtTheTarget) {
  struct Case {
    std::string name;
    std::string link;  // made in the directory, pointing at the victim
    std::function<Result<void>(const fs::path& config_path)> write;
    std::string outer;
  };
  const Config c = rich();
  const std::vector<Case> cases = {
      {"saved configuration", "config.yml", [&](const fs::path& p) { return save(c, p); },
       "Failed to write config file: {D}/config.yml"},
      {"snapshot", ".quorlen-resolved.yaml",
       [&](const fs::path& p) { return write_resolved_snapshot(c, p, ConfigSource::Local); },
       "Failed to write snapshot file: {D}/.quorlen-resolved.yaml"},
      {"schema", "config.jsonschema",
       [&](const fs::path& p) -> Result<void> {
         auto r = write_schema(p);
         if (!r) return std::move(r).error();
         return {};
       },
       "Failed to write schema file: {D}/config.jsonschema"},
  };
  for (const auto& k : cases) {
    for (bool dangling : {false, true}) {
      TempDir dir;
      TempDir elsewhere;
      const fs::path victim = elsewhere / "victim";
      if (!dangling) elsewhere.write("victim", "precious\n");
      fs::create_symlink(victim, dir / k.link);
      auto r = k.write(dir / "config.yml");
      ASSERT_FALSE(r.ok()) << k.name;
      std::string outer = k.outer;
      outer.replace(outer.find("{D}"), 3, dir.path().string());
      EXPECT_EQ(r.error().message(), outer) << k.name;
      EXPECT_EQ(r.error().root_cause(), "refusing to replace a symbolic link") << k.name;
      EXPECT_TRUE(fs::is_symlink(dir / k.link)) << k.name;
      if (dangling)
        EXPECT_FALSE(fs::exists(victim)) << k.name;
      else
        EXPECT_EQ(read_all(victim), "precious\n") << k.name;
    }
  }
}

TEST(Save, SchemaThatCannotBeWrittenOnlyDropsTheLine) {
  for (const char* obstacle : {"link", "directory"}) {
    TempDir dir;
    TempDir elsewhere;
    if (std::string(obstacle) == "link")
      fs::create_symlink(elsewhere / "victim", dir / "config.jsonschema");
    else
      fs::create_directory(dir / "config.jsonschema");
    ASSERT_TRUE(save(rich(), dir / "config.yml").ok()) << obstacle;
    EXPECT_EQ(read_all(dir / "config.yml"), rich().to_yaml()) << obstacle;
    EXPECT_FALSE(fs::exists(elsewhere / "victim")) << obstacle;
  }
}

TEST(Snapshot, HeaderNamesTheSourceAndVersion) {
  struct Case {
    std::optional<ConfigSource> source;
    std::optional<uint64_t> version;
    std::string note;  // after the two fixed lines
  };
  const std::string fixed =
      "# This file is auto-generated. Do not edit manually.\n"
      "# Changes will be overwritten on the next merge.\n";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "# Source: unknown\n"},
      {ConfigSource::Local, std::nullopt, "# Source: local\n"},
      {ConfigSource::Remote, std::nullopt,
       "# Source: remote (highest priority - local edits ignored)\n"
       "# WARNING: Editing this file will have NO EFFECT on the running configuration.\n"},
      {ConfigSource::Persisted, 42, "# Config version: 42\n# Source: persisted (from previous session)\n"},
      {ConfigSource::Remote, std::numeric_limits<uint64_t>::max(),
       "# Config version: 18446744073709551615\n"
       "# Source: remote (highest priority - local edits ignored)\n"
       "# WARNING: Editing this file will have NO EFFECT on the running configuration.\n"},
  };
  const Config c = rich();
  TempDir dir;
  // The directory is made with every missing level; each write replaces the file.
  const fs::path config_path = dir / "a/b/c/config.yml";
  const fs::path snapshot = dir / "a/b/c/.quorlen-resolved.yaml";
  for (const auto& k : cases) {
    auto r = write_resolved_snapshot(c, config_path, k.source, k.version);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(read_all(snapshot), fixed + k.note + c.to_yaml());
    EXPECT_EQ(mode_of(snapshot), 0600u);
  }
  EXPECT_EQ(names_in(dir / "a/b/c"), std::set<std::string>{".quorlen-resolved.yaml"});
  EXPECT_EQ(fmt::format("{} {} {}", ConfigSource::Remote, ConfigSource::Local, ConfigSource::Persisted),
            "remote local persisted");

  // A file where the directory should be.
  dir.write("file.txt", "x");
  auto blocked = write_resolved_snapshot(c, dir / "file.txt/sub/config.yml", ConfigSource::Local);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "Failed to create directory: " + (dir / "file.txt/sub").string());

  // A bare configuration name puts the snapshot in the working directory.
  ScopedCwd cwd(dir.path());
  ASSERT_TRUE(write_resolved_snapshot(c, "config.yml").ok());
  EXPECT_EQ(read_all(dir / ".quorlen-resolved.yaml"), fixed + "# Source: unknown\n" + c.to_yaml());
}

}  // namespace
}  // namespace qf::config
