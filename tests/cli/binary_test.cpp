// The executable as users meet it: exit statuses, what goes to which
// stream, and the error report's layout.

#include "support/subprocess.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

using qf::cli::testing::ChildRun;
using qf::cli::testing::run_child;
using qf::testing_support::TempDir;
namespace fs = std::filesystem;

using qf::testing_support::read_file;

class Binary : public ::testing::Test {
 protected:
  // The child works in the fixture's directory, so relative names such as broken.yml and logs/
  // resolve there. Each test gets a fresh fixture and starts with an empty directory, but the runs
  // within one test see the files that earlier runs left behind.
  ChildRun run(const std::vector<std::string>& args, const std::string& input = {}) {
    return run_child(QF_CLI_BINARY, args, dir_.path(), input);
  }
  TempDir dir_{"qf-cli-bin"};
};

// The report: the message; with causes an empty line, "Caused by:", and one
// line per cause, numbered when there are two or more.
void expect_report_layout(const std::string& err) {
  // A failed ASSERT here returns from this helper, not from the test that called it, so the caller
  // goes on to its next check.
  ASSERT_TRUE(err.ends_with("\n")) << err;
  EXPECT_FALSE(err.starts_with("Error: ")) << err;
  std::size_t at = err.find("\n\nCaused by:\n");
  if (at == std::string::npos) {
    // Without causes the report is one line: its first line break must also be its last character.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    return;
  }
  // 13 is the length of the separator searched for above: two line breaks, the ten characters of
  // "Caused by:" and one more line break.
  std::string causes = err.substr(at + 13);
  std::vector<std::string> lines;
  std::istringstream in(causes);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  if (lines.size() == 1) {
    // A single cause carries no number and is indented by exactly four spaces, hence the check
    // that the fifth character is not a space.
    EXPECT_TRUE(lines[0].starts_with("    ") && lines[0][4] != ' ') << err;
    return;
  }
  int next = 0;
  for (const auto& l : lines) {
    // Seven spaces are as wide as a number prefix, so such a line continues the cause above it and
    // must not advance the count.
    if (l.starts_with("       ")) continue;  // a further line of a cause
    // The number is right-aligned to five columns and followed by a colon and a space: the first
    // cause starts with "    0: ", seven characters in all. Counting starts at 0.
    EXPECT_EQ(l.substr(0, 7), fmt::format("{:>5}: ", next)) << err;
    ++next;
  }
}

TEST_F(Binary, HelpAndVersionGoToStandardOutputWithStatusZero) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--version"}, "quorlen-fwd 0.7.5\n"},
      {{"-V"}, "quorlen-fwd 0.7.5\n"},
  };
  for (const auto& [args, out] : cases) {
    ChildRun r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
  // The first element spells out its type because the type of the list is deduced from it; the
  // bare braces after it then convert to the same vector.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"service", "-h"}, {"auth", "--help"}}) {
    ChildRun r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: quorlen-fwd"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "logs")) << "nothing ran";
}

TEST_F(Binary, UsageErrorsAreAnsweredBeforeAnythingRuns) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bogus"}, {"configure", "sample"}, {"auth"}, {"start", "--service-name", "x"},
        {"--config"}, {"configure"}, {"service"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ChildRun r = run(args);
    // Status 2 marks a command line that was refused; failures of a command that did run give 1,
    // as the tests below expect.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: quorlen-fwd"), std::string::npos) << r.err;
  }
  // Checked once after all the runs, so a file left by any one of them fails here.
  EXPECT_TRUE(fs::is_empty(dir_.path())) << "no configuration read, no log written";
}

TEST_F(Binary, NoCommandPrintsTheBannerAndTheHint) {
  ChildRun r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("A MEVO agent for real-time monitoring, data collection, and security event management\n"
                       "\ntry with --help (or -h) to see available commands\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" / _ \\ "), std::string::npos) << "the figure";
}

TEST_F(Binary, ErrorsAreReportedWithoutPrefixAndStatusOne) {
  ChildRun missing_dir = run({"--config-dir", (dir_.path() / "nowhere").string(), "start"});
  EXPECT_EQ(missing_dir.status, 1);
  EXPECT_EQ(missing_dir.err,
            "No config file (config.yml or config.yaml) found in directory: " + (dir_.path() / "nowhere").string() + "\n");

  ChildRun bad_name = run({"service", "status", "--service-name", ""});
  EXPECT_EQ(bad_name.status, 1);
  EXPECT_EQ(bad_name.err, "Invalid service name\n\nCaused by:\n    service name \"\" is empty\n");

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child reads it.
  std::ofstream(dir_.path() / "broken.yml") << "sources: [unclosed\n";
  ChildRun broken = run({"-c", "broken.yml", "configure", "schema"});
  EXPECT_EQ(broken.status, 1);
  expect_report_layout(broken.err);

  // The agent does not run without its configuration file: the hot-reload
  // watcher has nothing to watch.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"start"}, {"--service"}, {"--service", "configure", "schema"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ChildRun r = run(args);
    EXPECT_EQ(r.status, 1);
    // broken.yml still lies in the directory, but these runs do not name it, so the report is
    // about the default file name.
    EXPECT_NE(r.err.find("quorlen-fwd.yml"), std::string::npos) << r.err;
    expect_report_layout(r.err);
  }

  // The registry commands need a registry section.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"configure", "pull"}, {"configure", "push"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ChildRun r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no registry configured"), std::string::npos) << r.err;
  }
}

TEST_F(Binary, SampleWritesTheStarterAndKeepsAnExistingFileWithoutForce) {
  ChildRun created = run({"configure", "^sample", "-c", "agent.yml"});
  EXPECT_EQ(created.status, 0) << created.err;
  // Kept to compare with what the forced run writes at the end.
  const std::string text = read_file(dir_.path() / "agent.yml");
  EXPECT_TRUE(text.starts_with("# yaml-language-server: $schema=")) << text.substr(0, 200);
  EXPECT_NE(text.find("rsyslog_default"), std::string::npos);

  // Opening the stream truncates the file, so the starter is gone and invalid YAML stands in its
  // place.
  std::ofstream(dir_.path() / "agent.yml") << "sources: [broken\n";
  ChildRun kept = run({"configure", "^sample", "-c", "agent.yml"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(read_file(dir_.path() / "agent.yml"), "sources: [broken\n");

  // A broken file does not stop the sample; --force replaces it.
  ChildRun forced = run({"configure", "^sample", "--force", "-c", "agent.yml"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(read_file(dir_.path() / "agent.yml"), text);
}

TEST_F(Binary, SchemaIsWrittenBesideTheConfiguration) {
  // The directory has to exist beforehand; the configuration file itself stays absent, and the
  // schema still goes beside the path named.
  fs::create_directory(dir_.path() / "etc");
  ChildRun r = run({"configure", "schema", "--config", "etc/absent.yml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(dir_.path() / "etc" / "config.jsonschema").find("\"$schema\""), std::string::npos);
}

TEST_F(Binary, AuthTakesItsKeyFromStandardInputAndNeedsARegistry) {
  // Both ways of giving the key, standard input and the command line, must get past the key check
  // and fail on the missing registry.
  for (const auto& [args, input] : {std::pair<std::vector<std::string>, std::string>{{"auth", "--key", "-"}, "K\n"},
                                    {{"auth", "-k", "inline"}, ""}}) {
    ChildRun r = run(args, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No registry configured\n");
    EXPECT_EQ(r.out.find("inline"), std::string::npos) << "the key never reaches a log line";
  }
  // There is no registry here either, yet the report is about the key: an empty key is found
  // before the registry is looked for.
  ChildRun empty = run({"auth", "--key", "-"}, "");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "The API key is empty\n");
}

TEST_F(Binary, UnexpectedArgumentsAreListedAsGiven) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"start", "--foo", "--bar"}, {"--foo", "--bar"},
        {"configure", "schema", "--foo", "--bar"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ChildRun r = run(args);
    EXPECT_EQ(r.status, 2);
    // The arguments are listed in the order given, and the wording changes between plural and
    // singular, which the single-argument run below checks.
    EXPECT_NE(r.err.find("The following arguments were not expected: --foo --bar\n"), std::string::npos) << r.err;
  }
  ChildRun one = run({"start", "--foo"});
  EXPECT_NE(one.err.find("The following argument was not expected: --foo\n"), std::string::npos) << one.err;
}

TEST_F(Binary, AMissingConfigFileNamedOnTheCommandLineIsReported) {
  // The one-shot commands go on with what the loader falls back to, and say so.
  ChildRun schema = run({"-c", "typo.yml", "configure", "schema"});
  EXPECT_EQ(schema.status, 0) << schema.err;
  EXPECT_EQ(schema.err, "Config file not found: typo.yml; using the default configuration instead\n");

  // This file is what the loader falls back to. Its own log file name shows that it was really
  // read: the run must create logs/fallback.log.
  std::ofstream(dir_.path() / "config.yml") << "logging:\n  file: fallback.log\n";
  ChildRun auth = run({"-c", "typo.yml", "auth", "--key", "-"}, "K\n");
  EXPECT_EQ(auth.status, 1);
  EXPECT_EQ(auth.err,
            "Config file not found: typo.yml; using config.yml from the working directory instead\n"
            "No registry configured\n");
  EXPECT_TRUE(fs::exists(dir_.path() / "logs" / "fallback.log"));

  // The agent runs on no other file than the one named.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-c", "typo.yml", "start"}, {"--service", "-c", "typo.yml"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // config.yml still exists from the step above, so these runs show that the agent refuses even
    // when a fallback is at hand.
    ChildRun r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Config file not found: typo.yml\n");
  }
  // A sample is how the named file comes to be.
  ChildRun sample = run({"-c", "typo.yml", "configure", "^sample"});
  EXPECT_EQ(sample.status, 0) << sample.err;
  EXPECT_EQ(sample.err, "");
}

TEST_F(Binary, AuthLogsTheRegistryAddressWithoutItsCredentials) {
  qf::testing_support::FakeRegistry reg;
  std::string url = reg.url("/api");
  // Inserts the user and password right after the two slashes, ahead of the host, so the address
  // still leads to the fake registry.
  url.insert(url.find("//") + 2, "qfuser:s3cr3t-pw@");
  std::ofstream(dir_.path() / "quorlen-fwd.yml") << "registry:\n  api_url: " << url << "\n";
  ChildRun r = run({"auth", "--key", "-"}, "K\n");
  EXPECT_EQ(r.status, 1) << "the fake registry refuses the join";
  // Shows that the run got as far as calling the registry, so the address was in use and the
  // checks below do not pass merely because the command stopped early.
  EXPECT_FALSE(reg.requests().empty());
  const std::string log = read_file(dir_.path() / "logs" / "default.log");
  // The address has to be in the log in its bare form; an empty log would otherwise satisfy the
  // checks that follow.
  EXPECT_NE(log.find("backend_url=" + reg.url("/api")), std::string::npos) << log;
  // The log and both output streams are searched, for the user name as well as the password.
  for (const std::string& seen : {log, r.out, r.err}) {
    EXPECT_EQ(seen.find("s3cr3t-pw"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("qfuser"), std::string::npos) << seen;
  }
}

}  // namespace
