/*
 * Checks the command-line parser through its result, which holds either the parsed Args or a
 * ParseExit with a status and the texts for standard output and standard error. Two helpers unwrap
 * the alternative a test expects and record a failure when the other one comes back. The tests
 * feed tables of argument lists, without a program name, through these helpers and compare fields,
 * exit statuses and pieces of the help text.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qf::cli;
using V = std::vector<std::string>;

// ADD_FAILURE does not stop the test, so after an unexpected exit the caller goes on with default
// Args. Its later comparisons may then fail as well; the message recorded here shows the cause.
Args parsed(const V& argv) {
  auto r = parse_args(argv);
  if (auto* e = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "parse ended with " << e->status << ": " << e->err << e->out;
    return {};
  }
  return std::get<Args>(r);
}

// The mirror of parsed(): a successful parse is the failure here, and the caller gets a default
// ParseExit to go on with.
ParseExit exited(const V& argv) {
  auto r = parse_args(argv);
  if (auto* e = std::get_if<ParseExit>(&r)) return *e;
  ADD_FAILURE() << "parse succeeded";
  return {};
}

TEST(Args, CommandLinesGiveTheirArgs) {
  struct Case {
    V argv;
    // Empty when the arguments name no subcommand, which is valid and not a usage error.
    std::optional<CliCommand> command;
  };
  // Shared by two rows, so that the alias has to give exactly the same command as the full name.
  // The fields are the action, the output path and the force flag.
  const ConfigureCommand pull{ConfigureAction::Pull, std::nullopt, false};
  // No row may pass a configuration option, since the loop below expects the default path for all
  // of them. Service rows that give no name after the subcommand expect the default service name.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"configure", "^sample"}, ConfigureCommand{ConfigureAction::Sample, std::nullopt, false}},
      {{"configure", "pull"}, pull},
      {{"config", "pull"}, pull},  // the hidden alias
      {{"configure", "push"}, ConfigureCommand{ConfigureAction::Push, std::nullopt, false}},
      {{"configure", "schema"}, ConfigureCommand{ConfigureAction::Schema, std::nullopt, false}},
      // options of configure before or after the action
      {{"configure", "--force", "--output", "o.yml", "pull"}, ConfigureCommand{ConfigureAction::Pull, "o.yml", true}},
      {{"configure", "pull", "-f", "--output", "o.yml"}, ConfigureCommand{ConfigureAction::Pull, "o.yml", true}},
      {{"service", "install"}, ServiceCommand{ServiceAction::Install, "quorlen-fwd", false}},
      {{"service", "uninstall"}, ServiceCommand{ServiceAction::Uninstall, "quorlen-fwd", false}},
      {{"service", "start"}, ServiceCommand{ServiceAction::Start, "quorlen-fwd", false}},
      {{"service", "stop"}, ServiceCommand{ServiceAction::Stop, "quorlen-fwd", false}},
      {{"service", "--service-name", "a", "status"}, ServiceCommand{ServiceAction::Status, "a", false}},
      {{"service", "install", "--service-name", "b", "-f"}, ServiceCommand{ServiceAction::Install, "b", true}},
      // the top-level option fills the top-level field, not the subcommand's
      {{"--service-name", "top", "service", "install"}, ServiceCommand{ServiceAction::Install, "quorlen-fwd", false}},
      {{"auth", "-k", "K1"}, AuthCommand{"K1"}},
      {{"auth", "--key", "-"}, AuthCommand{"-"}},
      {{"start"}, StartCommand{false}},
      {{"start", "-s"}, StartCommand{true}},
      {{"start", "--service"}, StartCommand{true}},
  };
  for (const auto& c : cases) {
    // Adds the argument list to any failure message in this round; without it a failing row could
    // not be told from the others.
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Args a = parsed(c.argv);
    EXPECT_EQ(a.command, c.command);
    EXPECT_EQ(a.config, "quorlen-fwd.yml");
    EXPECT_FALSE(a.config_given);
  }
}

TEST(Args, GlobalOptionsAtEveryLevelAndTopLevelOnesBeforeTheCommand) {
  // Expected top-level fields only. The parsed subcommand is not compared here.
  struct Case {
    V argv;
    std::string config;
    std::optional<std::string> config_dir;
    bool verbose;
    bool service;
    std::optional<std::string> service_name;
  };
  // The options for the configuration file, its directory and verbosity are tried before and after
  // subcommands. The --service flag given ahead of start sets the top-level field, while the test
  // above has it after start, where it sets the flag in StartCommand.
  const Case cases[] = {
      {{"-c", "a.yml"}, "a.yml", std::nullopt, false, false, std::nullopt},
      {{"--config=a.yml", "-v"}, "a.yml", std::nullopt, true, false, std::nullopt},
      {{"configure", "pull", "--config", "b.yml"}, "b.yml", std::nullopt, false, false, std::nullopt},
      {{"configure", "-v", "schema", "--config-dir", "d"}, "quorlen-fwd.yml", "d", true, false, std::nullopt},
      {{"service", "status", "-v"}, "quorlen-fwd.yml", std::nullopt, true, false, std::nullopt},
      {{"auth", "-k", "x", "-c", "c.yml"}, "c.yml", std::nullopt, false, false, std::nullopt},
      {{"start", "-v", "--config-dir", "/etc/q"}, "quorlen-fwd.yml", "/etc/q", true, false, std::nullopt},
      {{"--service", "--service-name", "n", "start"}, "quorlen-fwd.yml", std::nullopt, false, true, "n"},
      // the deepest level that saw an option wins
      {{"-c", "top.yml", "configure", "-c", "mid.yml", "pull", "-c", "deep.yml"}, "deep.yml", std::nullopt, false,
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Args a = parsed(c.argv);
    EXPECT_EQ(a.config, c.config);
    // The expectation is derived from the path: "a.yml" means given, the default name means not
    // given. A row that passes the default name explicitly would therefore need a column of its
    // own.
    EXPECT_EQ(a.config_given, c.config != "quorlen-fwd.yml");
    // The table holds plain strings, so a present value is turned into a path first and an absent
    // one stays empty.
    EXPECT_EQ(a.config_dir, c.config_dir ? std::optional<std::filesystem::path>(*c.config_dir) : std::nullopt);
    EXPECT_EQ(a.verbose, c.verbose);
    EXPECT_EQ(a.service, c.service);
    EXPECT_EQ(a.service_name, c.service_name);
  }
}

TEST(Args, UsageErrorsEndWithStatusTwoOnStandardError) {
  // Covers unknown names, surplus words, missing required options, options without a value and
  // empty values. The two rows with escaped bytes are not valid UTF-8: 0xff and 0xfe never occur
  // in it, and 0xc3 opens a two-byte sequence that ends too early.
  const V cases[] = {
      {"bogus"},
      {"--bogus"},
      {"configure", "sample"},  // the action's name has its caret
      {"configure", "pull", "schema"},
      {"start", "--service-name", "x"},  // a top-level-only option after the command
      {"start", "configure"},
      {"auth"},
      {"auth", "--key"},
      {"-c"},
      {"-c", ""},
      {"--config-dir", ""},
      {"configure", "pull", "--output", ""},
      {"service", "status", "--service-name", std::string("\xff\xfe")},
      {"auth", "-k", std::string("k\xc3")},
      {"start", "extra"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    ParseExit e = exited(argv);
    EXPECT_EQ(e.status, 2);
    // Usage errors leave standard output empty, so a caller that captures it does not mistake the
    // message for a result.
    EXPECT_TRUE(e.out.empty());
    EXPECT_TRUE(e.err.starts_with("error: ")) << e.err;
    EXPECT_NE(e.err.find("Usage: quorlen-fwd"), std::string::npos) << e.err;
  }
}

// A missing action gives status 2 like a usage error, but the text expected on standard error is
// the command's help.
TEST(Args, SubcommandsWithoutActionShowTheirHelpAndRunNothing) {
  for (const char* sub : {"configure", "config", "service"}) {
    SCOPED_TRACE(sub);
    ParseExit e = exited({sub});
    EXPECT_EQ(e.status, 2);
    EXPECT_TRUE(e.out.empty());
    // The alias "config" is expected to show the usage line of "configure", so only "service"
    // appears under the name that was typed.
    EXPECT_NE(e.err.find(std::string("Usage: quorlen-fwd ") + (std::string(sub) == "service" ? "service" : "configure")),
              std::string::npos)
        << e.err;
    // The list of actions tells the help text from a bare usage line.
    EXPECT_NE(e.err.find("Commands:"), std::string::npos) << e.err;
  }
}

TEST(Args, HelpListsTheDeclaredTextsAndHidesTheHiddenNames) {
  // Help that was asked for is a success: status 0, with the text on standard output and nothing
  // on standard error.
  ParseExit top = exited({"-h"});
  EXPECT_EQ(top.status, 0);
  EXPECT_TRUE(top.err.empty());
  // The runs of spaces pin the column layout as well as the words. The blank after "--service "
  // keeps that entry from being satisfied by "--service-name".
  for (const char* want : {"Usage: quorlen-fwd [OPTIONS] [COMMAND]", "A MEVO agent for real-time monitoring",
                           "configure  Configure the agent", "service    Manage system services",
                           "auth       Authenticate with the registry", "start      Start the agent",
                           "-c, --config <CONFIG>", "Configuration file path [default: quorlen-fwd.yml]",
                           "--config-dir <CONFIG_DIR>", "Configuration directory path (alternative to --config)",
                           "-v, --verbose", "Enable verbose logging", "--service ", "Run as a system service",
                           "--service-name <SERVICE_NAME>", "-V, --version"})
    EXPECT_NE(top.out.find(want), std::string::npos) << want << "\n" << top.out;
  // The line break, indent and closing blank match only a command row named exactly "config"; a
  // plain search would also hit "configure" and "--config".
  EXPECT_EQ(top.out.find("\n  config "), std::string::npos) << "the alias is hidden:\n" << top.out;
  EXPECT_EQ(top.out.find("Quorlen Agent -"), std::string::npos) << "-h shows the short description";

  // The long option prints the full description, which the short one above must leave out.
  ParseExit long_top = exited({"--help"});
  EXPECT_EQ(long_top.status, 0);
  EXPECT_NE(long_top.out.find("Quorlen Agent -\n\nThis agent provides real-time monitoring"), std::string::npos)
      << long_top.out;
  EXPECT_NE(long_top.out.find("any `.qln.yml` files are merged"), std::string::npos) << long_top.out;

  ParseExit configure = exited({"configure", "--help"});
  EXPECT_EQ(configure.status, 0);
  for (const char* want : {"Usage: quorlen-fwd configure", "This command creates a default configuration file",
                           "pull ", "push ", "schema ", "--output <OUTPUT>", "-f, --force",
                           "Overwrite existing configuration file"})
    EXPECT_NE(configure.out.find(want), std::string::npos) << want << "\n" << configure.out;
  // The sample action can be run, as the first test shows, but the word may not appear anywhere in
  // this help.
  EXPECT_EQ(configure.out.find("sample"), std::string::npos) << configure.out;

  // Help asked for after an action describes that action, not the service command above it.
  ParseExit service = exited({"service", "install", "-h"});
  for (const char* want : {"Usage: quorlen-fwd service install", "Install the agent as a system service",
                           "Service name (default: mevo-agent) [default: quorlen-fwd]",
                           "Force install even if service already exists"})
    EXPECT_NE(service.out.find(want), std::string::npos) << want << "\n" << service.out;

  // Help comes before the check of required options.
  ParseExit auth = exited({"auth", "-h"});
  // The same command without -h is a usage error with status 2, because its key is missing.
  EXPECT_EQ(auth.status, 0);
  EXPECT_NE(auth.out.find("-k, --key <KEY>"), std::string::npos) << auth.out;
}

// The last list puts another option with its value first, so the version flag need not be the
// first argument.
TEST(Args, VersionAnywhereAtTheTop) {
  for (const V& argv : {V{"-V"}, V{"--version"}, V{"-c", "x.yml", "--version"}}) {
    ParseExit e = exited(argv);
    EXPECT_EQ(e.status, 0);
    // Compares the whole output including the line break, so this text has to change together with
    // the program's version.
    EXPECT_EQ(e.out, "quorlen-fwd 0.7.5\n");
  }
}

}  // namespace
