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

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <limits>
#include <set>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs `body` in a child process whose files may grow to `limit` bytes at
// most, and returns the text it reported. SIGXFSZ is ignored in the child,
// so that a write beyond the limit fails with EFBIG instead of killing it.
// Bounded: a child that has not reported within 30 s is killed.
std::string in_child_with_file_size_limit(rlim_t limit, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    struct rlimit rl {};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::getrlimit(RLIMIT_FSIZE, &rl) == 0) {
      rl.rlim_cur = limit;
      report = ::setrlimit(RLIMIT_FSIZE, &rl) == 0 ? body() : "setrlimit failed";
    } else {
      report = "getrlimit failed";
    }
    for (std::string_view rest = report; !rest.empty();) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p {fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      report = "child timed out";
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return report;
}

TEST(Save, FailingPartWayLeavesThePreviousFileAndItsHardLinks) {
  // The new text is far longer than the limit: the first write stops at the
  // limit and the next one fails, so the save fails after writing part of
  // its text. The previous file must stay as it was, byte for byte; a hard
  // link to it keeps the old bytes also when the save succeeds, because the
  // new file replaces the directory entry instead of being written in place.
  struct Case {
    std::string name;
    rlim_t limit;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"file-size limit below the new text", 1024, true},
      {"no limit", RLIM_INFINITY, false},
  };
  const std::string old = "# edited by hand\nlogging: {level: warn}\n\x01 not even YAML \xff\n";
  const Config c = rich();
  ASSERT_GT(c.to_yaml().size(), 2 * 1024u) << "the new text must exceed the limit by far";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const fs::path target = dir.write("config.yml", old);
    fs::permissions(target, fs::perms(0640));
    fs::create_hard_link(target, dir / "linked.yml");

    const std::string report = in_child_with_file_size_limit(k.limit, [&] {
      auto r = save(c, target);
      return r.ok() ? std::string("saved") : r.error().full();
    });

    EXPECT_EQ(read_all(dir / "linked.yml"), old);
    if (k.fails) {
      EXPECT_THAT(report, HasSubstr("Failed to write config file: " + target.string()));
      EXPECT_THAT(report, HasSubstr("File too large"));
      EXPECT_EQ(read_all(target), old);
      EXPECT_EQ(mode_of(target), 0640u);
      EXPECT_EQ(fs::hard_link_count(target), 2u);
      // No temporary file is left behind (the schema file did not fit either).
      EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"config.yml", "linked.yml"}));
    } else {
      EXPECT_EQ(report, "saved");
      EXPECT_THAT(read_all(target), HasSubstr(c.to_yaml()));
      EXPECT_EQ(fs::hard_link_count(target), 1u);
      EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"config.yml", "config.jsonschema", "linked.yml"}));
    }
  }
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
