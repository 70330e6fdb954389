/*
 * Turns an argument list into an Args record, or into the text and status the program should exit
 * with. CommandLine declares the whole command tree while it is constructed, binding options to
 * its own fields and filling HelpTexts on the way; HelpFormatter reads those same texts later,
 * when help is requested. parse_args runs the parser once on a fresh CommandLine, maps its
 * exceptions to ParseExit, and calls collect only when parsing succeeded and `configure` or
 * `service`, if used, got an action. Args::parse adds the process side: it prints a ParseExit and
 * ends the program.
 */
#include "cli/args.hpp"

#include "cli/ascii_banner.hpp"
#include "runtime/utf8.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <memory>
#include <optional>

namespace qf::cli {

namespace {

// Help texts CLI11 has no place for: long descriptions (shown by --help,
// while -h and the parent's listing show the short one), value names,
// defaults as shown.
struct HelpTexts {
  // The maps are keyed by address, so a lookup finds the very object that was registered; one
  // without an entry falls back to its short description.
  std::map<const CLI::App*, std::string> long_about;
  std::map<const CLI::Option*, std::string> long_help;
  std::map<const CLI::Option*, std::string> value_name;
  // Display only. The value in effect when an option is absent comes from Args or from the bound
  // field, so a changed default has to be changed in both places.
  std::map<const CLI::Option*, std::string> shown_default;
  std::set<const CLI::App*> needs_action;  // parsed without one, they show their help
};

// Writes one entry as two spaces, `left`, padding and `text`. make_help passes the widest `left`
// plus two as `column`: with "configure" (9) as the longest command the column is 11, so "auth" is
// followed by 7 spaces. A `left` that would leave less than two spaces gets its text on the next
// line instead.
void append_aligned(std::string& out, const std::string& left, const std::string& text, std::size_t column) {
  out += "  ";
  out += left;
  if (text.empty()) {
    out += '\n';
    return;
  }
  if (left.size() + 2 <= column) out.append(column - left.size(), ' ');
  else {
    out += '\n';
    out.append(column + 2, ' ');
  }
  for (char ch : text) {
    out += ch;
    // Continuation lines are indented by the leading two spaces plus the column, which puts them
    // under the first line of the text. An empty line gets the indent too, and trim_blank_lines
    // removes it afterwards.
    if (ch == '\n') out.append(column + 2, ' ');
  }
  out += '\n';
}

// Trailing spaces on the blank lines of an indented paragraph say nothing.
std::string trim_blank_lines(std::string s) {
  std::string out;
  std::size_t start = 0;
  // `<=` lets a text that ends in a line break run one last round with an empty line, which ends
  // the loop. "a\n  \nb" becomes "a\n\nb"; lines with other characters keep their trailing spaces.
  while (start <= s.size()) {
    std::size_t nl = s.find('\n', start);
    std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.find_first_not_of(' ') == std::string::npos) line.clear();
    out += line;
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// Help in the layout most command-line tools share: description, usage,
// commands, options. `All` mode (the --help flag) shows the long texts.
class HelpFormatter : public CLI::FormatterBase {
 public:
  explicit HelpFormatter(std::shared_ptr<const HelpTexts> texts) : texts_(std::move(texts)) {}

  // `name` is the chain of command names that CLI::App::help builds on its way down to the
  // selected subcommand, for example "cli service start". `app` is that last subcommand, so the
  // options listed are those of its own level.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    const bool long_form = mode == CLI::AppFormatMode::All;
    std::string out;
    std::string about = app->get_description();
    if (long_form) {
      auto it = texts_->long_about.find(app);
      if (it != texts_->long_about.end()) about = it->second;
    }
    if (!about.empty()) {
      out += about;
      // The banner used as the top-level description already ends in a line break; other
      // descriptions do not. Either way exactly one blank line follows.
      if (!about.ends_with('\n')) out += '\n';
      out += '\n';
    }
    out += "Usage: " + display_path(name) + " [OPTIONS]";
    const auto subs = visible_subcommands(app);
    if (!subs.empty()) out += command_word(app);
    out += "\n";

    if (!subs.empty()) {
      std::size_t width = 0;
      for (const CLI::App* s : subs) width = std::max(width, s->get_name().size());
      out += "\nCommands:\n";
      for (const CLI::App* s : subs) append_aligned(out, s->get_name(), s->get_description(), width + 2);
    }

    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::Option* opt : app->get_options()) {
      // The help and version flags are left out here and added as fixed rows below, so that they
      // come last and can point at each other.
      if (opt == app->get_help_ptr() || opt == app->get_help_all_ptr() || opt == app->get_version_ptr()) continue;
      rows.emplace_back(option_left(opt), option_text(opt, long_form));
    }
    rows.emplace_back("-h, --help", long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')");
    if (app->get_version_ptr()) rows.emplace_back("-V, --version", "Print version");
    std::size_t width = 0;
    for (const auto& [left, text] : rows) width = std::max(width, left.size());
    out += "\nOptions:\n";
    for (const auto& [left, text] : rows) {
      append_aligned(out, left, text, width + 2);
      // Entries of several lines get a blank line after them, otherwise the next option would look
      // like part of the text.
      if (long_form && text.find('\n') != std::string::npos) out += '\n';
    }
    return trim_blank_lines(out);
  }

  // The usage line alone, without a line break, for the error messages of parse_args. It must
  // match the one make_help writes.
  std::string usage(const CLI::App* app, const std::string& name) const {
    std::string out = "Usage: " + display_path(name) + " [OPTIONS]";
    if (!visible_subcommands(app).empty()) out += command_word(app);
    return out;
  }

 private:
  std::string command_word(const CLI::App* app) const {
    // Angle brackets mark a command that is incomplete without an action, square brackets one that
    // can run without a subcommand.
    return texts_->needs_action.count(app) ? " <COMMAND>" : " [COMMAND]";
  }

  static std::vector<const CLI::App*> visible_subcommands(const CLI::App* app) {
    // An empty group is CLI11's way to hide a subcommand, and a subcommand without a name is an
    // option group. Hidden ones still parse.
    return app->get_subcommands([](const CLI::App* s) { return !s->get_group().empty() && !s->get_name().empty(); });
  }

  // The top-level command is declared as "cli"; users call the program.
  static std::string display_path(std::string name) {
    // Only the whole first word is replaced: "cli auth" becomes "quorlen-fwd auth", while a name
    // that merely begins with those letters is left alone.
    if (name == "cli" || name.starts_with("cli ")) name.replace(0, 3, kProgramName);
    return name;
  }

  std::string option_left(const CLI::Option* opt) const {
    std::string left;
    const auto& snames = opt->get_snames();
    const auto& lnames = opt->get_lnames();
    // Four spaces are as wide as "-c, ", so long names line up whether or not there is a short
    // one. Only the first name of each kind is shown.
    left = snames.empty() ? "    " : "-" + snames.front() + ", ";
    if (!lnames.empty()) left += "--" + lnames.front();
    auto vn = texts_->value_name.find(opt);
    // CLI11 gives flags a type size of 0; they take no value and so show no value name.
    if (opt->get_type_size() != 0 && vn != texts_->value_name.end()) left += " <" + vn->second + ">";
    return left;
  }

  std::string option_text(const CLI::Option* opt, bool long_form) const {
    std::string text = opt->get_description();
    if (long_form) {
      auto it = texts_->long_help.find(opt);
      if (it != texts_->long_help.end()) text = it->second;
    }
    auto d = texts_->shown_default.find(opt);
    // A one-line text gets the default on the same line, as in "Configuration file path [default:
    // quorlen-fwd.yml]". A long text of several lines gets it as a paragraph of its own.
    if (d != texts_->shown_default.end()) text += (long_form && text.find('\n') != std::string::npos ? "\n\n" : " ") +
                                                 std::string("[default: ") + d->second + "]";
    return text;
  }

  std::shared_ptr<const HelpTexts> texts_;
};

// CLI11 validators return an empty string to accept a value and the error text to refuse it, so
// the empty results here and in valid_text mean success.
std::string not_empty(const std::string& v) { return v.empty() ? "a value is required" : std::string(); }
std::string valid_text(const std::string& v) {
  return utf8::is_valid(v) ? std::string() : std::string("invalid UTF-8 was detected in the value");
}

// Options that may be written at every level (before or after any
// subcommand and action). Each level has its own copy; after parsing, the
// copy of the deepest level that saw an option wins.
struct GlobalSlot {
  std::string config;
  std::string config_dir;
  bool verbose = false;
  CLI::Option* config_opt = nullptr;
  CLI::Option* config_dir_opt = nullptr;
  CLI::Option* verbose_opt = nullptr;
};

struct CommandLine {
  // The order of these members matters: `formatter` is initialised from `texts`. Both hold the
  // same object, so entries that build() adds later are visible to the formatter.
  std::shared_ptr<HelpTexts> texts = std::make_shared<HelpTexts>();
  std::shared_ptr<HelpFormatter> formatter = std::make_shared<HelpFormatter>(texts);
  CLI::App app{banner_text(), "cli"};
  // In order of creation, parents before their subcommands; collect depends on that. The slots are
  // on the heap because the options keep references to their fields, which must not move when the
  // vector grows.
  std::vector<std::unique_ptr<GlobalSlot>> globals;

  bool service = false;
  std::string service_name_top;
  CLI::Option* service_name_top_opt = nullptr;

  CLI::App* configure = nullptr;
  std::vector<std::pair<CLI::App*, ConfigureAction>> configure_actions;
  // `configure` and each of its actions bind their copies of the options to these same fields, so
  // `configure --force pull` and `configure pull --force` give the same result. The service fields
  // below work the same way.
  std::string output;
  bool configure_force = false;
  CLI::Option* output_opt = nullptr;

  CLI::App* service_cmd = nullptr;
  std::vector<std::pair<CLI::App*, ServiceAction>> service_actions;
  std::string service_name = kDefaultServiceName;
  bool service_force = false;

  CLI::App* auth = nullptr;
  std::string key;

  CLI::App* start = nullptr;
  bool start_service = false;

  // Options and callbacks refer to members of this object, so it has to stay where it was built
  // for as long as the app is used.
  CommandLine() { build(); }

  // Adds an option that takes a value and records the name its help shows for it. `into` must live
  // as long as the app. The option is returned so that checks can be chained to it.
  CLI::Option* value_option(CLI::App* at, const std::string& names, std::string& into, const std::string& help,
                            const std::string& value_name) {
    CLI::Option* o = at->add_option(names, into, help);
    texts->value_name[o] = value_name;
    return o;
  }

  void add_globals(CLI::App* at) {
    auto slot = std::make_unique<GlobalSlot>();
    slot->config_opt = value_option(at, "-c,--config", slot->config, "Configuration file path", "CONFIG")
                           ->check(CLI::Validator(not_empty, "", "path"));
    texts->shown_default[slot->config_opt] = std::string(kProgramName) + ".yml";
    slot->config_dir_opt =
        value_option(at, "--config-dir", slot->config_dir, "Configuration directory path (alternative to --config)",
                     "CONFIG_DIR")
            ->check(CLI::Validator(not_empty, "", "path"));
    // Replaces the short description under --help. Its first line repeats that description because
    // option_text swaps the whole text and does not append.
    texts->long_help[slot->config_dir_opt] =
        "Configuration directory path (alternative to --config)\n\n"
        "When specified, the main config file is discovered inside this directory and any `.qln.yml` files are "
        "merged. Takes precedence over --config when both are provided.";
    slot->verbose_opt = at->add_flag("-v,--verbose", slot->verbose, "Enable verbose logging");
    globals.push_back(std::move(slot));
  }

  void add_configure_options(CLI::App* at) {
    value_option(at, "--output", output, "Optional output file for pulled YAML config", "OUTPUT")
        ->check(CLI::Validator(not_empty, "", "path"));
    at->add_flag("-f,--force", configure_force, "Overwrite existing configuration file");
  }

  void add_service_options(CLI::App* at) {
    CLI::Option* n = value_option(at, "--service-name", service_name, "Service name (default: mevo-agent)",
                                  "SERVICE_NAME")
                         ->check(CLI::Validator(valid_text, "", "text"));
    texts->shown_default[n] = kDefaultServiceName;
    at->add_flag("-f,--force", service_force, "Force install even if service already exists");
  }

  CLI::App* subcommand(CLI::App* parent, const std::string& name, const std::string& about,
                       const std::string& long_about = {}) {
    // The parent owns the new subcommand; the returned pointer stays valid as long as `app` does.
    CLI::App* s = parent->add_subcommand(name, about);
    if (!long_about.empty()) texts->long_about[s] = long_about;
    s->formatter(formatter);
    return s;
  }

  void build() {
    app.formatter(formatter);
    // A subcommand copies the help flags of its parent when it is created, so these have to be set
    // before the first call of subcommand(). The version flag is not copied, which is why -V works
    // and is listed at the top level only.
    app.set_help_flag("-h", "Print help");
    app.set_help_all_flag("--help", "Print help");
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion, "Print version");
    texts->long_about[&app] =
        "Quorlen Agent -\n\nThis agent provides real-time monitoring, data collection, and security event management "
        "capabilities for both Windows and Linux systems.";
    // No subcommand is accepted, and Args::command then stays empty. The limit of one per level is
    // what lets matched_chain follow a single path.
    app.require_subcommand(0, 1);

    add_globals(&app);
    app.add_flag("--service", service, "Run as a system service");
    service_name_top_opt = value_option(&app, "--service-name", service_name_top, "Service name", "SERVICE_NAME")
                               ->check(CLI::Validator(valid_text, "", "text"));

    configure = subcommand(&app, "configure", "Configure the agent",
                           "Configure the agent\n\nThis command creates a default configuration file that can be "
                           "customized for your specific environment and requirements.");
    configure->alias("config");
    // Zero is allowed here although an action is needed: the parser would otherwise raise an error
    // of its own, while parse_args answers a missing action with the help text.
    configure->require_subcommand(0, 1);
    texts->needs_action.insert(configure);
    add_globals(configure);
    add_configure_options(configure);
    const std::pair<const char*, std::pair<ConfigureAction, const char*>> configure_list[] = {
        {"^sample", {ConfigureAction::Sample, "Create or overwrite a local default configuration file"}},
        {"pull",
         {ConfigureAction::Pull,
          "Retrieve configuration from the registry (persist locally, optional write via --output)"}},
        {"push", {ConfigureAction::Push, "Push the current local configuration to the registry"}},
        {"schema", {ConfigureAction::Schema, "Generate a jsonschema for the configuration"}},
    };
    for (const auto& [name, what] : configure_list) {
      CLI::App* a = subcommand(configure, name, what.second);
      if (what.first == ConfigureAction::Sample) a->group("");  // hidden from listings
      add_globals(a);
      add_configure_options(a);
      // Keeps each action's subcommand beside its enum value, so collect and any_parsed can ask
      // which one was matched without comparing names.
      configure_actions.emplace_back(a, what.first);
    }

    service_cmd = subcommand(&app, "service", "Manage system services",
                             "Manage system services\n\nThis command provides direct access to service management "
                             "functionality for installing, uninstalling, starting, and stopping the MEVO agent "
                             "service.");
    service_cmd->require_subcommand(0, 1);
    texts->needs_action.insert(service_cmd);
    add_globals(service_cmd);
    add_service_options(service_cmd);
    const std::pair<const char*, std::pair<ServiceAction, const char*>> service_list[] = {
        {"install", {ServiceAction::Install, "Install the agent as a system service"}},
        {"uninstall", {ServiceAction::Uninstall, "Remove the existing system service"}},
        {"start", {ServiceAction::Start, "Start the system service"}},
        {"stop", {ServiceAction::Stop, "Stop the system service"}},
        {"status", {ServiceAction::Status, "Show current service status"}},
    };
    for (const auto& [name, what] : service_list) {
      CLI::App* a = subcommand(service_cmd, name, what.second);
      add_globals(a);
      add_service_options(a);
      service_actions.emplace_back(a, what.first);
    }

    auth = subcommand(&app, "auth", "Authenticate with the registry",
                      "Authenticate with the registry\n\nThis command authenticates the agent with the registry "
                      "server using the provided authentication API key.");
    add_globals(auth);
    value_option(auth, "-k,--key", key, "Authentication API key for registry", "KEY")
        ->required()
        ->check(CLI::Validator(valid_text, "", "text"));

    start = subcommand(&app, "start", "Start the agent",
                       "Start the agent\n\nThis command starts the agent in either foreground mode or as a system "
                       "service.");
    add_globals(start);
    start->add_flag("-s,--service", start_service, "Start as a system service");
  }

  // The subcommand chain that was matched, outermost first.
  std::vector<const CLI::App*> matched_chain() const {
    std::vector<const CLI::App*> chain{&app};
    const CLI::App* at = &app;
    while (true) {
      // Without arguments, get_subcommands returns those matched in this parse, not those
      // declared. The chain holds at least the app itself, so callers may take its back().
      auto subs = at->get_subcommands();
      if (subs.empty()) break;
      at = subs.front();
      chain.push_back(at);
    }
    return chain;
  }

  std::string chain_name(const std::vector<const CLI::App*>& chain) const {
    std::string name;
    for (const CLI::App* a : chain) {
      if (!name.empty()) name += ' ';
      name += a->get_name();
    }
    return name;
  }

  Args collect() const {
    Args a;
    // Later slots overwrite earlier ones, and the slots run from outer to inner levels: `-c a.yml
    // configure pull -c b.yml` ends with b.yml. Testing count() keeps a level that did not see the
    // option from overwriting with its empty string. The verbose flag is simply combined: once at
    // any level is enough.
    for (const auto& g : globals) {
      if (g->config_opt->count() > 0) {
        a.config = g->config;
        a.config_given = true;
      }
      if (g->config_dir_opt->count() > 0) a.config_dir = std::filesystem::path(g->config_dir);
      if (g->verbose_opt->count() > 0) a.verbose = true;
    }
    a.service = service;
    // valid_text lets an empty name through, so count() and not the string decides whether a name
    // was given.
    if (service_name_top_opt->count() > 0) a.service_name = service_name_top;
    // At most one top-level subcommand can be matched, so the order of these branches does not
    // matter.
    if (configure->parsed()) {
      ConfigureCommand c;
      for (const auto& [sub, action] : configure_actions)
        if (sub->parsed()) c.action = action;
      // An empty string can only mean that --output was not written, since not_empty refuses an
      // empty value.
      if (!output.empty()) c.output = std::filesystem::path(output);
      c.force = configure_force;
      a.command = c;
    } else if (service_cmd->parsed()) {
      ServiceCommand c;
      for (const auto& [sub, action] : service_actions)
        if (sub->parsed()) c.action = action;
      // This is the --service-name written at or below `service`, or the default. One written
      // before the subcommand goes to Args::service_name and does not reach this command.
      c.service_name = service_name;
      c.force = service_force;
      a.command = c;
    } else if (auth->parsed()) {
      a.command = AuthCommand{key};
    } else if (start->parsed()) {
      a.command = StartCommand{start_service};
    }
    return a;
  }
};

bool any_parsed(const std::vector<std::pair<CLI::App*, ConfigureAction>>& v) {
  return std::any_of(v.begin(), v.end(), [](const auto& p) { return p.first->parsed(); });
}
bool any_parsed(const std::vector<std::pair<CLI::App*, ServiceAction>>& v) {
  return std::any_of(v.begin(), v.end(), [](const auto& p) { return p.first->parsed(); });
}

// The parser's own text lists the unexpected arguments back to front; this
// one lists them as they were written.
std::optional<std::string> extras_message(const std::vector<const CLI::App*>& chain) {
  // Reports the outermost level that has leftovers and stops there. Empty when no level has any,
  // in which case the caller keeps the parser's own message.
  for (const CLI::App* level : chain) {
    std::vector<std::string> extras = level->remaining(false);
    if (extras.empty()) continue;
    std::string text =
        extras.size() > 1 ? "The following arguments were not expected:" : "The following argument was not expected:";
    for (const auto& word : extras) text += " " + word;
    return text;
  }
  return std::nullopt;
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& args) {
  CommandLine cl;
  // CLI11's vector overload of parse takes its arguments last first and consumes the vector, hence
  // a reversed copy.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    cl.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // help() called on the top-level app descends to the selected subcommand, so `auth -h` shows
    // the help of `auth`. The handlers for help and version have to come before the one for
    // ParseError, which is their base class.
    return ParseExit{0, cl.app.help(), {}};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, cl.app.help("", CLI::AppFormatMode::All), {}};
  } catch (const CLI::CallForVersion& v) {
    return ParseExit{0, std::string(v.what()) + "\n", {}};
  } catch (const CLI::ParseError& e) {
    // The levels matched before the error give the usage line of the command the user was typing,
    // for instance "quorlen-fwd service install [OPTIONS]".
    const auto chain = cl.matched_chain();
    std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) what = extras_message(chain).value_or(what);
    std::string err = "error: " + what + "\n\n" +
                      cl.formatter->usage(chain.back(), cl.chain_name(chain)) +
                      "\n\nFor more information, try '--help'.\n";
    return ParseExit{2, {}, std::move(err)};
  }
  // `configure` and `service` without an action show their help.
  if (cl.configure->parsed() && !any_parsed(cl.configure_actions))
    return ParseExit{2, {}, cl.app.help("", CLI::AppFormatMode::Normal)};
  // help() again descends to `service`. The text goes to standard error with status 2, because the
  // command was incomplete and nobody asked for help.
  if (cl.service_cmd->parsed() && !any_parsed(cl.service_actions))
    return ParseExit{2, {}, cl.app.help("", CLI::AppFormatMode::Normal)};
  return cl.collect();
}

Args Args::parse(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto r = parse_args(args);
  if (auto* a = std::get_if<Args>(&r)) return std::move(*a);
  const auto& exit_with = std::get<ParseExit>(r);
  // Just one of the two texts is filled in the exits parse_args makes, so writing both needs no
  // check.
  std::fputs(exit_with.out.c_str(), stdout);
  std::fputs(exit_with.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit_with.status);
}

}  // namespace qf::cli
