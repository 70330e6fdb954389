// Loading the configuration from disk: fragment discovery, merging, the
// conflict report, the errors of each step, and the choice of file.

#include "config/load.hpp"

#include "config/file_io.hpp"
#include "config/serde/text.hpp"
#include "config/sinks/file_sink.hpp"
#include "config/sources/rsyslog_source.hpp"
#include "config/sources/snmp_source.hpp"
#include "files_testing.hpp"
#include "runtime/runtime_support.hpp"
#include "runtime/utf8.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qf::config {
namespace {

using ::testing::HasSubstr;
using testing::ScopedCwd;
using testing::TempDir;
namespace fs = std::filesystem;

// The message names no file, so the rows below that use it expect the same text whether the base
// or a fragment is at fault.
constexpr const char* kNotAMapping = "QLN config file must contain a YAML mapping at the top level";

// "{D}" stands for the test's directory.
std::string expand(std::string text, const fs::path& dir) {
  // The search starts from the front again after each replacement, so the loop ends only if the
  // directory's own path does not contain the marker.
  for (size_t at; (at = text.find("{D}")) != std::string::npos;) text.replace(at, 3, dir.string());
  return text;
}

// The entry must exist and be of the rsyslog kind: at() throws for an unknown id and std::get for
// another kind. The reference points into c, which has to outlive it.
const RsyslogSourceConfig& rsyslog(const Config& c, const std::string& id) {
  return std::get<RsyslogSourceConfig>(c.sources.entries.at(id));
}

TEST(FileText, Utf8CheckAndDisplayOfPaths) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string shown;  // as a path in messages
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // Shows how many replacement characters a bad sequence yields. Bytes that can never form a
  // character are replaced one by one: two for the overlong C0 AF, three for the surrogate, four
  // for the value beyond U+10FFFF. A sequence that starts correctly but is cut short gives a
  // single one, and the x after it is kept. The literal for the FF row is split in two because a
  // hex escape would otherwise take in the b that follows.
  const std::vector<Case> cases = {
      {"plain/ascii.yml", true, "plain/ascii.yml"},
      {"caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", true, "caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + r + "b"},
      {"overlong \xC0\xAF", false, "overlong " + r + r},
      {"surrogate \xED\xA0\x80", false, "surrogate " + r + r + r},
      {"beyond \xF4\x90\x80\x80", false, "beyond " + r + r + r + r},
      {"cut \xE2\x82", false, "cut " + r},  // one replacement for the incomplete sequence
      {"cut \xE2\x82x", false, "cut " + r + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.shown;
    EXPECT_EQ(display_path(fs::path(c.bytes)), c.shown);
  }

  TempDir dir;
  // The file holds exactly 10 bytes, so the two calls fix the limit as inclusive: 10 is accepted
  // and 9 is refused.
  const fs::path p = dir.write("f", "0123456789");
  EXPECT_TRUE(read_file_bytes(p, 10).ok());
  auto big = read_file_bytes(p, 9);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "file is larger than 9 bytes");
}

TEST(FragmentDiscovery, FindsFragmentsAtAnyDepthButNotThroughDirectoryLinks) {
  TempDir dir;
  TempDir outside;
  outside.write("inside.qln.yml", "logging: {level: error}\n");
  outside.write("real.yaml", "resources_threshold:\n  check_interval: 3\n");

  dir.write("config.yml", "{}\n");
  // The dot in .hidden does not exclude a directory, and neither does depth. A file named just
  // qln.yml counts, with nothing before the suffix.
  const std::vector<std::string> found = {
      "conf.d/deep/er/still/sinks.qln.yml",
      "registry.qln.yaml",
      ".hidden/hot.qln.yml",
      "qln.yml",
      "dir.qln.yml/in.qln.yml",  // a directory with a fragment's name is entered, not read
  };
  for (const auto& f : found) dir.write(f, "{}\n");
  for (const char* ignored : {".quorlen-resolved.yaml", "x.qln.json", "X.QLN.YML", "y.qln.yml.bak", "z.yml",
                              "sub/.quorlen-resolved.yaml", "qln.yml~"})
    dir.write(ignored, "{}\n");
  // If this link were followed, inside.qln.yml would turn up in the result and the comparison
  // below would fail. The two links after it differ only in whether a regular file stands behind
  // them.
  fs::create_directory_symlink(outside.path(), dir / "linked");       // not entered
  fs::create_symlink(outside / "real.yaml", dir / "link.qln.yml");    // a link to a file counts
  fs::create_symlink(dir / "missing.yml", dir / "dangling.qln.yml");  // no file behind it

  auto paths = fragment_files_of(dir / "config.yml");
  ASSERT_TRUE(paths.ok()) << paths.error().full();
  std::vector<fs::path> got = *paths;
  std::vector<fs::path> want;
  for (const auto& f : found) want.push_back(dir / f);
  want.push_back(dir / "link.qln.yml");
  // Both lists are sorted because this test fixes which files are found, not the order in which
  // the directory walk returns them.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // The base file is never its own fragment, whatever its name.
  dir.write("main.qln.yml", "{}\n");
  // The name main.qln.yml matches the fragment pattern, so it has to be left out because it is the
  // base. Were it kept, each section of the base would be defined twice and conflict with itself.
  auto with_main = fragment_files_of(dir / "main.qln.yml");
  ASSERT_TRUE(with_main.ok());
  EXPECT_EQ(std::count(with_main->begin(), with_main->end(), dir / "main.qln.yml"), 0);
  EXPECT_EQ(std::count(with_main->begin(), with_main->end(), dir / "config.yml"), 0);  // not a fragment name
}

TEST(LoadLayered, SetsEveryFragmentSectionIntoTheBase) {
  TempDir dir;
  TempDir outside;
  outside.write("real.yaml", "resources_threshold:\n  check_interval: 3\n");
  // The base's `registry:` has no value, so a fragment may define it.
  dir.write("config.yml",
            "logging:\n  level: debug\nregistry:\n"
            "sources:\n  base_src:\n    type: rsyslog\n    identifier: kept-id\n    includes: [10.0.0.0/8]\n"
            "  poller:\n    type: snmp\n    credentials:\n      v3:\n        username: ops\n"
            "        auth: {protocol: sha, key: base-auth-key}\n");
  // Each fragment from here on defines a section that no other layer gives a value, so the merge
  // has no conflict to report. The null sinks in nulls.qln.yml neither clash with the sinks
  // defined here nor erase them.
  dir.write("conf.d/deep/er/sinks.qln.yml", "sinks:\n  out:\n    type: file\n    path: /var/out\n");
  dir.write("registry.qln.yaml", "registry:\n  api_url: https://registry.example\n");
  dir.write(".hidden/hot.qln.yml", "hot_reload:\n  enabled: false\n");
  dir.write("qln.yml", "channel_buffers:\n  shipper_capacity: 7\n");
  dir.write("nulls.qln.yml", "sinks:\ninventory: ~\n");  // null sections define nothing
  dir.write("empty.qln.yml", "{}\n");
  dir.write(".quorlen-resolved.yaml", "logging: {level: error}\n");
  fs::create_symlink(outside / "real.yaml", dir / "link.qln.yml");

  auto c = load_layered(dir / "config.yml");
  ASSERT_TRUE(c.ok()) << c.error().full();
  // Still the base's level: .quorlen-resolved.yaml asks for error, but its name is not a
  // fragment's and it is not read.
  EXPECT_EQ(c->logging.level, "debug");
  ASSERT_TRUE(c->registry.has_value());
  EXPECT_EQ(c->registry->api_url, "https://registry.example");
  ASSERT_TRUE(c->hot_reload.has_value());
  EXPECT_FALSE(c->hot_reload->enabled);
  EXPECT_EQ(c->channel_buffers.shipper_capacity, 7u);
  // The value 3 comes from real.yaml outside the tree, whose own name is no fragment name; the
  // name of the link is what counts.
  EXPECT_EQ(c->resources_threshold.check_interval, 3u);
  ASSERT_EQ(c->sinks.size(), 1u);
  EXPECT_EQ(std::get<FileSinkConfig>(c->sinks.entries.at("out")).path, "/var/out");
  // What the writers never write survives in the base's sections.
  ASSERT_EQ(c->sources.size(), 2u);
  EXPECT_EQ(rsyslog(*c, "base_src").identifier, "kept-id");
  EXPECT_EQ(rsyslog(*c, "base_src").includes, std::vector<std::string>{"10.0.0.0/8"});
  // The key has to come through the merge in clear. If the base were turned into text by the
  // writers and read back, the identifier and this key would be lost.
  const auto& poller = std::get<SnmpSourceConfig>(c->sources.entries.at("poller"));
  ASSERT_TRUE(poller.credentials.v3 && poller.credentials.v3->auth);
  EXPECT_EQ(poller.credentials.v3->auth->key, "base-auth-key");
}

TEST(LoadLayered, FragmentSectionsAreJsonValuesTheBaseKeepsItsYamlRules) {
  // The same section read from the base file alone and from a fragment: the
  // base file reads it by the YAML rules, a fragment's section reaches the
  // records as a JSON value. Each case is accepted by one side only, except
  // the last, which both read, and the first, which both refuse (the log
  // texts take no number in YAML either).
  struct Case {
    // An empty error text means that this side has to read the section, and check then runs on the
    // result. Any other text has to appear in the innermost error line of that side. With both
    // empty, check runs twice, once for each side.
    std::string name;
    std::string section;
    std::string base_error;      // a part of the innermost line; empty: read
    std::string fragment_error;  // likewise
    std::function<void(const Config&)> check;  // the configuration of the side that reads it
  };
  // In the base, a plain 15 can be read as the text "15", and an empty value can stand for a
  // default record or an empty map. In a fragment the same section has already become a JSON
  // integer or null, which those fields refuse. The other way round, a fragment may give a record
  // as a sequence, filled in field order, and may repeat a key, where the later value wins; the
  // base refuses both. So [10] sets the first channel buffer field and leaves 100000 and 4 as
  // defaults.
  const std::vector<Case> cases = {
      {"a number where a log text is expected", "logging:\n  level: debug\n  file: 2024\n",
       "logging.file: invalid type: integer `2024`, expected a string at line 3 column 9",
       "logging.file: invalid type: integer `2024`, expected a string", [](const Config&) {}},
      {"a number for a duration text", "registry:\n  api_url: https://r.example\n  config_update_interval: 15\n",
       "", "invalid type: integer `15`, expected a string",
       [](const Config& c) { EXPECT_EQ(c.registry->config_update_interval, "15"); }},
      {"a number for an entry's label", "sources:\n  s:\n    type: rsyslog\n    index: 2024\n", "",
       "invalid type: integer `2024`, expected a string",
       [](const Config& c) { EXPECT_EQ(rsyslog(c, "s").index, std::optional<std::string>("2024")); }},
      {"an empty value for a record", "registry:\n  api_url: https://r.example\n  tls:\n", "",
       "registry.tls: invalid type: null, expected struct RegistryTlsConfig",
       [](const Config& c) { EXPECT_EQ(c.registry->tls, RegistryTlsConfig{}); }},
      {"an empty value for a map", "inventory:\n  backpressure_on_limit: true\n  per_shipper:\n", "",
       "inventory.per_shipper: invalid type: null, expected a map",
       [](const Config& c) { EXPECT_TRUE(c.inventory.per_shipper.empty()); }},
      {"a record as a sequence", "logging: [warn, /var/log/q]\n",
       "logging: invalid type: sequence, expected struct LogConfig", "",
       [](const Config& c) {
         // The two items fill level and dir by position; file is not in the sequence and keeps its
         // default.
         EXPECT_EQ(c.logging.level, "warn");
         EXPECT_EQ(c.logging.dir, "/var/log/q");
         EXPECT_EQ(c.logging.file, "default.log");
       }},
      {"a short sequence with defaults", "channel_buffers: [10]\n", "invalid type: sequence", "",
       [](const Config& c) { EXPECT_EQ(c.channel_buffers, (ChannelBufferConfig{10, 100000, 4})); }},
      {"a repeated key", "logging:\n  level: debug\n  level: warn\n", "duplicate field `level`", "",
       [](const Config& c) { EXPECT_EQ(c.logging.level, "warn"); }},
      {"what the writers never write",
       "sources:\n  s:\n    type: snmp\n    identifier: own-id\n    credentials:\n      v3:\n"
       "        username: ops\n        auth: {protocol: sha, key: auth-k}\n        privacy: {key: priv-k}\n",
       "", "",
       [](const Config& c) {
         // Runs for both sides, so the identifier and both keys must survive the direct reading of
         // the base as well as the detour of a fragment through JSON.
         const auto& s = std::get<SnmpSourceConfig>(c.sources.entries.at("s"));
         EXPECT_EQ(s.identifier, "own-id");
         ASSERT_TRUE(s.credentials.v3 && s.credentials.v3->auth && s.credentials.v3->privacy);
         EXPECT_EQ(s.credentials.v3->auth->key, "auth-k");
         EXPECT_EQ(s.credentials.v3->privacy->key, "priv-k");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same section is placed twice: in alone it is the base file itself, in split it sits in a
    // fragment beside an empty base. Any difference in the outcome therefore comes from the path
    // the section takes.
    TempDir alone;
    alone.write("config.yml", c.section);
    TempDir split;
    split.write("config.yml", "{}\n");
    split.write("part.qln.yml", c.section);
    // Points at the directory and error text of one side. Both belong to the current round of the
    // outer loop and outlive the inner one.
    struct Side {
      const TempDir* dir;
      const std::string* error;
      std::string outer;
    };
    // The outer lines differ because the base is read into records while its path is known,
    // whereas a fragment's section is only read after merging, when the message names no file.
    for (const Side& side : {Side{&alone, &c.base_error, "Failed to parse config file: {D}/config.yml"},
                             Side{&split, &c.fragment_error, "failed to deserialise merged config"}}) {
      auto r = load_layered(*side.dir / "config.yml");
      // A side without an error text must load, and the round ends there; the checks below are for
      // refused sections only.
      if (side.error->empty()) {
        ASSERT_TRUE(r.ok()) << side.outer << ": " << r.error().full();
        c.check(*r);
        continue;
      }
      ASSERT_FALSE(r.ok()) << side.outer;
      const auto chain = r.error().chain();
      // The chain runs from the outermost message to the innermost, so front() tells the step that
      // failed and back() the reason. The reason is compared in part only.
      EXPECT_EQ(chain.front(), expand(side.outer, side.dir->path()));
      EXPECT_THAT(chain.back(), HasSubstr(*side.error));
    }
  }
}

TEST(LoadLayered, ConflictReportNamesEveryLayerInOrder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // below the directory; config.yml is the base
    std::string report;
  };
  // Each report starts with this line, then has one block for each section defined more than once.
  const std::string header = "configuration conflict(s) detected:\n";
  // An empty mapping in the base, as in the first row, is a definition and conflicts, unlike a
  // null. In the second row extra_key is reported although no section reads it, and hot_reload is
  // absent because a single layer defines it. The base is named first, then the fragments by path:
  // a.qln.yml comes before z/b.qln.yaml.
  const std::vector<Case> cases = {
      {"base and fragment",
       {{"config.yml", "sinks: {}\n"}, {"sub/b.qln.yml", "sinks:\n  f:\n    type: file\n"}},
       header + "  section 'sinks': defined in:\n    - (base config)\n    - {D}/sub/b.qln.yml\n"},
      {"two fragments, and a key no section reads",
       {{"config.yml", "extra_key: 1\n"},
        {"z/b.qln.yaml", "logging: {level: warn}\n"},
        {"a.qln.yml", "logging: {level: debug}\nextra_key: [1]\n"},
        {"c.qln.yml", "hot_reload: {enabled: false}\n"}},
       header + "  section 'extra_key': defined in:\n    - (base config)\n    - {D}/a.qln.yml\n" +
           "  section 'logging': defined in:\n    - {D}/a.qln.yml\n    - {D}/z/b.qln.yaml\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [rel, text] : c.files) dir.write(rel, text);
    auto r = load_layered(dir / "config.yml");
    ASSERT_FALSE(r.ok()) << c.name;
    // Comparing the whole chain shows that the report is one message with no cause beneath it.
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{expand(c.report, dir.path())}) << c.name;
  }
}

TEST(LoadLayered, FailuresNameTheStepAndTheFile) {
  // The files are written first and the links made after them. An outer line may hold the
  // directory marker, which is expanded once the temporary directory exists.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> links;  // name -> target
    std::string outer;                         // the outermost line
    std::string cause;                         // a part of the innermost line; empty: one line only
  };
  // The rows follow a load through its steps: reading, parsing, merging, reading the records and
  // validating. The same mistake can surface differently in base and fragment. A sequence as the
  // base is a parse error with a cause, while as a fragment it gives the single mapping message. A
  // bad value in a fragment's section shows up only after the merge, so its outer line names no
  // file and the cause carries the field path instead. Validation comes last and sees the merged
  // result, which is how an empty source key in a fragment is caught.
  const std::vector<Case> cases = {
      {"empty base", {{"config.yml", ""}}, {}, kNotAMapping, ""},
      {"scalar base",
       {{"config.yml", "just text\n"}},
       {},
       "Failed to parse config file: {D}/config.yml",
       "invalid type"},
      {"sequence base", {{"config.yml", "- a\n"}}, {}, "Failed to parse config file: {D}/config.yml", "invalid type"},
      {"missing base", {}, {}, "Failed to read config file: {D}/config.yml", "No such file or directory"},
      {"base not UTF-8",
       {{"config.yml", "logging: {level: \xff}\n"}},
       {},
       "Failed to read config file: {D}/config.yml",
       "stream did not contain valid UTF-8"},
      {"empty fragment", {{"config.yml", "{}\n"}, {"e.qln.yml", ""}}, {}, kNotAMapping, ""},
      {"sequence fragment", {{"config.yml", "{}\n"}, {"s.qln.yml", "- a\n"}}, {}, kNotAMapping, ""},
      {"scalar fragment", {{"config.yml", "{}\n"}, {"s.qln.yml", "hello\n"}}, {}, kNotAMapping, ""},
      {"fragment not YAML",
       {{"config.yml", "{}\n"}, {"bad.qln.yml", "a: [1, 2\n"}},
       {},
       "Failed to parse QLN config file: {D}/bad.qln.yml",
       "line"},
      {"fragment key not a scalar",
       {{"config.yml", "{}\n"}, {"k.qln.yml", "? [a]\n: 1\n"}},
       {},
       "Failed to parse QLN config file: {D}/k.qln.yml",
       "invalid type"},
      {"fragment with a tag of its own",
       {{"config.yml", "{}\n"}, {"t.qln.yml", "logging:\n  level: !env debug\n"}},
       {},
       "Failed to parse QLN config file: {D}/t.qln.yml",
       "invalid type: tagged value `!env`, expected any valid JSON value"},
      {"fragment key not a scalar below the top",
       {{"config.yml", "{}\n"}, {"k.qln.yml", "logging:\n  ? [a]\n  : 1\n"}},
       {},
       "Failed to parse QLN config file: {D}/k.qln.yml",
       "invalid type: sequence, expected a string key"},
      {"base with a tag of its own",
       {{"config.yml", "logging:\n  level: !env debug\n"}},
       {},
       "Failed to parse config file as YAML: {D}/config.yml",
       "tagged value `!env`"},
      {"fragment not UTF-8",
       {{"config.yml", "{}\n"}, {"u.qln.yml", "logging: {level: \xc3}\n"}},
       {},
       "Failed to read QLN config file: {D}/u.qln.yml",
       "stream did not contain valid UTF-8"},
      {"fragment unreadable",
       {{"config.yml", "{}\n"}},
       {{"r.qln.yml", testing::kUnreadableFile}},
       "Failed to read QLN config file: {D}/r.qln.yml",
       "Input/output error"},
      {"bad value in a fragment's section",
       {{"config.yml", "{}\n"}, {"h.qln.yml", "hot_reload: {enabled: maybe}\n"}},
       {},
       "failed to deserialise merged config",
       "hot_reload.enabled: invalid type"},
      {"unknown source kind in a fragment",
       {{"config.yml", "{}\n"}, {"s.qln.yml", "sources:\n  a:\n    type: syslog\n"}},
       {},
       "failed to deserialise merged config",
       "unknown variant `syslog`"},
      {"reserved source key in the base",
       {{"config.yml", "sources:\n  '*':\n    type: rsyslog\n"}},
       {},
       "Configuration validation failed: Source key '*' is reserved and cannot be used as an identifier. Please "
       "use a descriptive name like 'my_file_source' instead.",
       ""},
      {"empty source key in a fragment",
       {{"config.yml", "logging: {}\n"}, {"s.qln.yml", "sources:\n  '':\n    type: rsyslog\n"}},
       {},
       "Configuration validation failed: Source keys cannot be empty",
       ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [rel, text] : c.files) dir.write(rel, text);
    // Used for the unreadable fragment: discovery accepts the link because a regular file stands
    // behind it, and the failure comes only when it is read.
    for (const auto& [rel, target] : c.links) fs::create_symlink(target, dir / rel);
    auto r = load_layered(dir / "config.yml");
    ASSERT_FALSE(r.ok()) << c.name;
    const auto chain = r.error().chain();
    EXPECT_EQ(chain.front(), expand(c.outer, dir.path())) << c.name;
    // Without a cause the outer line must be the whole chain; with one there must be exactly two
    // lines, so an extra layer of wrapping fails the test as well.
    if (c.cause.empty()) {
      EXPECT_EQ(chain.size(), 1u) << c.name << ": " << r.error().full();
    } else {
      EXPECT_EQ(chain.size(), 2u) << c.name << ": " << r.error().full();
      EXPECT_THAT(chain.back(), HasSubstr(c.cause)) << c.name;
    }
  }
}

TEST(LoadLayered, TopLevelNullsAndRepeatsAsInAJsonObject) {
  struct Case {
    std::string doc;
    std::vector<std::string> keys;
  };
  // The first four null spellings and the tagged one drop their key, while the quoted 'null' is a
  // string and 0 a number, so f and g stay. For a repeated key the last value decides first and
  // nulls are dropped after that: 1 then null leaves nothing, null then 1 leaves a.
  const std::vector<Case> cases = {
      {"{}", {}},
      {"a:\nb: ~\nc: null\nd: NULL\ne: !!null ''\nf: 'null'\ng: 0\n", {"f", "g"}},
      {"a: 1\na: ~\n", {}},  // the later value counts
      {"a: ~\na: 1\n", {"a"}},
  };
  for (const auto& c : cases) {
    auto parsed = serde::parse_yaml(c.doc);
    ASSERT_TRUE(parsed.ok) << c.doc;
    auto layer = yaml_top_level_map(parsed.root);
    ASSERT_TRUE(layer.ok()) << c.doc;
    std::vector<std::string> keys;
    // Only the keys are collected, in the order the layer yields them, so the expected lists are
    // in that order too.
    for (const auto& [k, v] : *layer) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.doc;
  }
  // A null document is refused here like a sequence or a scalar; nulls are dropped only as values
  // inside a mapping.
  for (const char* doc : {"- a\n", "text\n", "~\n"}) {
    auto layer = yaml_top_level_map(serde::parse_yaml(doc).root);
    ASSERT_FALSE(layer.ok()) << doc;
    EXPECT_EQ(layer.error().message(), kNotAMapping);
  }
}

TEST(LoadLayered, BareFileNameIsLoadedWithoutFragments) {
  TempDir dir;
  // Both files define sinks on purpose, so reading the fragment would make the load fail with a
  // conflict. The outcome alone shows whether the directory was walked.
  dir.write("config.yml", "sinks: {}\n");
  dir.write("b.qln.yml", "sinks:\n  x:\n    type: file\n");
  ScopedCwd cwd(dir.path());
  // Succeeds with no sinks, which is possible only if b.qln.yml was not read.
  auto bare = load_layered("config.yml");
  ASSERT_TRUE(bare.ok()) << bare.error().full();
  EXPECT_TRUE(bare->sinks.empty());
  // "./" names the directory, which is walked.
  auto dotted = load_layered("./config.yml");
  ASSERT_FALSE(dotted.ok());
  // The conflict is the proof that the fragment was found, and its path keeps the "./" of the
  // argument.
  EXPECT_THAT(dotted.error().message(), HasSubstr("    - ./b.qln.yml\n"));
}

TEST(LoadFile, ReadsOneFileWithoutFragments) {
  TempDir dir;
  dir.write("empty.yml", "");
  // Defines the same two sections as main.yml. load_layered would report a conflict for this pair,
  // so the success of load_file on main.yml shows that it looks at one file only.
  dir.write("conflict.qln.yml", "logging: {level: error}\nsinks: {}\n");
  dir.write("main.yml", "logging: {level: warn}\nsinks: {}\n");
  dir.write("star.yml", "sources:\n  '*':\n    type: rsyslog\n");
  dir.write("bad.yml", "logging: [\n");

  auto empty = load_file(dir / "empty.yml");  // an empty document is the default configuration here
  ASSERT_TRUE(empty.ok()) << empty.error().full();
  EXPECT_EQ(*empty, Config::defaults());
  auto main = load_file(dir / "main.yml");
  ASSERT_TRUE(main.ok()) << main.error().full();
  EXPECT_EQ(main->logging.level, "warn");

  // Leaving out the fragments does not leave out validation: the reserved source key is refused
  // with the same message as in a layered load.
  auto star = load_file(dir / "star.yml");
  ASSERT_FALSE(star.ok());
  EXPECT_THAT(star.error().message(), HasSubstr("Configuration validation failed: Source key '*' is reserved"));
  auto bad = load_file(dir / "bad.yml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Failed to parse config file: " + (dir / "bad.yml").string());
  auto missing = load_file(dir / "none.yml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Failed to read config file: " + (dir / "none.yml").string());
}

TEST(Load, FallsBackToTheWorkingDirectoryThenToDefaults) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // in the working directory
    std::string named;
    // The candidate files each set a different level, a, b or c, so the level loaded tells which
    // file was chosen.
    std::string level;                // of the configuration loaded; empty: the defaults
    std::vector<std::string> logged;  // lines expected (parts)
    std::vector<std::string> silent;  // lines not expected (parts)
  };
  const std::string found_warning = "config warning Config file not found: ";
  // The named file wins even when config.yml exists, and then nothing is logged about a search. If
  // it is missing, a warning names it and config.yml is tried before config.yaml; with neither,
  // the defaults are used. A dangling link counts as missing, since no file stands behind it.
  const std::vector<Case> cases = {
      {"named file exists",
       {{"named.yml", "logging: {level: a}\n"}, {"config.yml", "logging: {level: b}\n"}},
       "named.yml",
       "a",
       {},
       {"not found", "Loading config from"}},
      {"named file missing, config.yml first",
       {{"config.yml", "logging: {level: b}\n"}, {"config.yaml", "logging: {level: c}\n"}},
       "missing.yml",
       "b",
       {found_warning + "missing.yml", "config info Loading config from: config.yml"},
       {}},
      {"named file missing, config.yaml only",
       {{"config.yaml", "logging: {level: c}\n"}},
       "missing.yml",
       "c",
       {found_warning + "missing.yml", "config info Loading config from: config.yaml"},
       {}},
      {"nothing at all",
       {},
       "missing.yml",
       "",
       {found_warning, "config info No config file found, using defaults"},
       {}},
      {"named path a dangling link",
       {{"config.yml", "logging: {level: b}\n"}},
       "dangling.yml",
       "b",
       {found_warning + "dangling.yml"},
       {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [rel, text] : c.files) dir.write(rel, text);
    // Made in each round, though only the last row names it. Its target nowhere.yml is never
    // created.
    fs::create_symlink(dir / "nowhere.yml", dir / "dangling.yml");
    // The rows name files without a directory, and the fallback looks in the working directory, so
    // both have to resolve inside dir.
    ScopedCwd cwd(dir.path());
    // A new capture for each round, set up before load() runs, so that lines of an earlier row
    // cannot satisfy or spoil this one.
    runtime::testing::LogCapture logs;
    auto r = load(c.named);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full();
    // An empty level stands for the whole default configuration, which is compared in full rather
    // than by its level.
    if (c.level.empty())
      EXPECT_EQ(*r, Config::defaults()) << c.name;
    else
      EXPECT_EQ(r->logging.level, c.level) << c.name;
    for (const auto& l : c.logged) EXPECT_TRUE(logs.contains(l)) << c.name << ": " << l;
    for (const auto& l : c.silent) EXPECT_FALSE(logs.contains(l)) << c.name << ": " << l;
  }

  // A named file that fails to load is an error, not a reason to fall back.
  TempDir dir;
  // The config.yml beside it is valid, so falling back would give a successful load. The error
  // shows that only a missing file leads to the fallback, not a broken one.
  dir.write("bad.yml", "logging: [\n");
  dir.write("config.yml", "{}\n");
  ScopedCwd cwd(dir.path());
  auto bad = load("bad.yml");
  ASSERT_FALSE(bad.ok());
  // The path appears as it was passed in, without the working directory.
  EXPECT_EQ(bad.error().message(), "Failed to parse config file: bad.yml");
}

}  // namespace
}  // namespace qf::config
