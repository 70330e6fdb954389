// Content hashes: files against sha256sum, the fragment table, and the hash
// of a configuration value.

#include "config/hash.hpp"

#include "config/config.hpp"
#include "config/rich_config.hpp"
#include "files_testing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace qf::config {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ScopedCwd;
using testing::TempDir;
namespace fs = std::filesystem;

// Gets the reference digest from the system's sha256sum tool. Its output starts with 64 hex digits
// and goes on with the file name, so only the first 64 bytes are read. The path is put between
// single quotes and must not contain one itself. If the tool cannot be started or prints nothing,
// the result is empty and the comparison in the test fails.
std::string sha256sum(const fs::path& p) {
  std::string cmd = "sha256sum '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[65] = {};
  size_t n = std::fread(buf, 1, 64, f);
  ::pclose(f);
  return std::string(buf, n);
}

TEST(FileHash, MatchesSha256sum) {
  // The fixed seed gives the same megabyte (1 << 20 = 1,048,576 bytes) on each run; the cast below
  // keeps the low byte of each random number.
  std::mt19937 rng(7);
  std::string big(1 << 20, '\0');
  for (auto& ch : big) ch = static_cast<char>(rng());
  // The "nuls" row passes its length of 7, since a plain literal would end at the first NUL and
  // leave just "a".
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""},
      {"abc", "abc"},
      {"nuls", std::string("a\0b\0\0c\n", 7)},
      {"config.yml", "logging:\n  level: debug\n"},
      {"big", big},
  };
  TempDir dir;
  for (const auto& [name, content] : files) {
    const fs::path p = dir.write(name, content);
    auto h = file_hash(p);
    ASSERT_TRUE(h.ok()) << name << ": " << h.error().full();
    EXPECT_EQ(*h, sha256sum(p)) << name;
    EXPECT_THAT(*h, MatchesRegex("[0-9a-f]{64}")) << name;
    EXPECT_EQ(*h, sha256_hex(content)) << name;
  }
  // A literal digest, so this check depends neither on the external tool nor on file_hash.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The outer message names the path, while the operating system's reason is kept as the root
  // cause.
  auto missing = file_hash(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Failed to read file for hashing: " + (dir / "none").string());
  EXPECT_THAT(missing.error().root_cause(), HasSubstr("No such file or directory"));
}

TEST(HashFragmentFiles, CoversExactlyTheFragmentsALoadReads) {
  TempDir dir;
  dir.write("main.qln.yml", "{}\n");  // the main file, never its own fragment
  // A fragment may be a bare qln.yml, end in .yaml, or lie in a subdirectory. The names in the
  // next list each miss by suffix, letter case or extension.
  const std::vector<std::string> fragments = {"a.qln.yml", "sub/dir/b.qln.yaml", "qln.yml"};
  for (const auto& f : fragments) dir.write(f, f + "\n");
  for (const char* other : {"a.qln.yml.bak", "A.QLN.YML", "a.yml", ".quorlen-resolved.yaml", "c.qln.json"})
    dir.write(other, "x\n");

  auto table = hash_fragment_files(dir / "main.qln.yml");
  ASSERT_TRUE(table.ok()) << table.error().full();
  // Comparing whole tables also catches an extra entry, such as the main file, and fixes the keys
  // as full paths below dir.
  FileHashes want;
  for (const auto& f : fragments) want[dir / f] = sha256_hex(f + "\n");
  EXPECT_EQ(*table, want);

  TempDir empty;
  empty.write("config.yml", "{}\n");
  auto none = hash_fragment_files(empty / "config.yml");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // One unreadable fragment fails the whole table.
  fs::create_symlink(testing::kUnreadableFile, dir / "broken.qln.yml");
  auto broken = hash_fragment_files(dir / "main.qln.yml");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "Failed to read file for hashing: " + (dir / "broken.qln.yml").string());
}

TEST(HashFragmentFiles, PathsWithoutADirectoryPart) {
  TempDir dir;
  dir.write("a.qln.yml", "{}\n");
  // Declared after dir, so it is destroyed first and the old working directory is back before the
  // temporary tree goes out of scope.
  ScopedCwd cwd(dir.path());
  // A bare name has the empty parent, which names no directory.
  auto bare = hash_fragment_files("config.yml");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->empty());
  auto dotted = hash_fragment_files("./config.yml");
  ASSERT_TRUE(dotted.ok());
  EXPECT_EQ(dotted->size(), 1u);
  EXPECT_TRUE(dotted->contains("./a.qln.yml"));
  // The parent_path() of "/" is "/" itself, and that of "" is empty just as for config.yml, so an
  // empty or non-empty parent does not tell these two from the accepted names above.
  for (const char* rootless : {"/", ""}) {
    auto r = hash_fragment_files(rootless);
    ASSERT_FALSE(r.ok()) << rootless;
    EXPECT_EQ(r.error().message(), std::string("Config path has no parent directory: ") + rootless);
  }
}

TEST(ConfigHash, EqualConfigurationsHashEqually) {
  // The same content, entries and keys written in other orders.
  const char* one =
      "sources:\n"
      "  zeta: {type: rsyslog, includes: [10.0.0.1]}\n"
      "  alpha: {type: rsyslog, index: a}\n"
      "sinks:\n"
      "  out: {type: file, path: /x, inputs: [alpha, zeta]}\n"
      "  aux: {type: file}\n"
      "logging: {level: debug, dir: /l}\n";
  const char* two =
      "logging: {dir: /l, level: debug}\n"
      "sinks:\n"
      "  aux: {type: file}\n"
      "  out: {inputs: [alpha, zeta], path: /x, type: file}\n"
      "sources:\n"
      "  alpha: {index: a, type: rsyslog}\n"
      "  zeta: {includes: [10.0.0.1], type: rsyslog}\n";
  auto a = Config::from_yaml(one);
  auto b = Config::from_yaml(two);
  ASSERT_TRUE(a.ok()) << a.error().full();
  ASSERT_TRUE(b.ok()) << b.error().full();
  // Without equal values here, the hash check below would say nothing about the order of keys.
  ASSERT_EQ(*a, *b);
  EXPECT_EQ(config_hash(*a), config_hash(*b));
  EXPECT_THAT(config_hash(*a), MatchesRegex("[0-9a-f]{64}"));

  // The text hashed is the compact JSON form.
  EXPECT_EQ(config_hash(Config::defaults()), sha256_hex(Config::defaults().to_json()));
  EXPECT_EQ(config_hash(testing::rich_config()), sha256_hex(testing::rich_config().to_json()));

  // Any difference shows.
  Config c = *a;
  // One field of the copy goes from debug to info, which has to be enough to change the digest.
  c.logging.level = "info";
  EXPECT_NE(config_hash(c), config_hash(*a));
  EXPECT_NE(config_hash(Config::defaults()), config_hash(testing::rich_config()));
}

}  // namespace
}  // namespace qf::config
