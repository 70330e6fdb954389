/*
 * Keeps one logger per target in a process-wide registry and decides which level each one logs at.
 * A filter and a separate list of limits are resolved into a single atomic level per logger, so
 * the check on the logging path takes no lock. Changing the filter, the limits or the sinks
 * updates existing loggers under the registry mutex, and loggers created later pick up the same
 * state. Messages that pass the level check are escaped where needed and handed to spdlog.
 */
#include "runtime/log.hpp"

#include "runtime/log_line.hpp"
#include "runtime/log_sinks.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace qf::log {

namespace {

struct Directive {
  std::string target;  // empty: the default
  Level level;
};

// A prefix counts only at a "::" boundary: "types" covers "types" and "types::channels" but not
// "typeset". An empty directive covers every target.
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// With "info,types::channels=debug", the target "types::channels::x" first takes info (length 0),
// then debug (length 15). A limit of info on "types" then raises it back to info. Without a
// matching directive the level starts from info.
Level resolve(const std::vector<Directive>& directives, const std::vector<Directive>& limits,
              std::string_view target) {
  Level level = Level::info;
  size_t best = 0;
  bool matched = false;
  for (const auto& d : directives) {
    if (!covers(d.target, target)) continue;
    // Using >= lets the later of two equally long directives win, so "info,debug" means debug.
    if (!matched || d.target.size() >= best) {
      level = d.level;
      best = d.target.size();
      matched = true;
    }
  }
  // Levels grow less verbose as their number rises, so a limit can only raise the result, and the
  // strictest covering limit holds.
  for (const auto& limit : limits)
    if (covers(limit.target, target) && static_cast<int>(limit.level) > static_cast<int>(level)) level = limit.level;
  return level;
}

}  // namespace

// Lives outside the unnamed namespace because Logger names it as a friend. The mutex guards all
// the fields; the functions that take it must not call one another while holding it, since it is
// not recursive.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::vector<Directive> directives{{"", Level::info}};
  std::vector<Directive> limits;
  std::vector<spdlog::sink_ptr> sinks{stderr_sink()};

  static Registry& instance() {
    static Registry* r = new Registry();  // never destroyed: loggers outlive static destructors
    return *r;
  }

  // The atomic store pairs with the atomic load in Logger::write, which runs without the registry
  // mutex.
  static void set_impl(Logger& l, std::shared_ptr<spdlog::logger> impl) { std::atomic_store(&l.impl_, std::move(impl)); }

  void apply(Logger& l) {
    l.level_.store(static_cast<int>(resolve(directives, limits, l.target_)), std::memory_order_relaxed);
  }
};

// On failure `out` keeps its value.
bool parse_level(std::string_view text, Level& out) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "trace") out = Level::trace;
  else if (t == "debug") out = Level::debug;
  else if (t == "info") out = Level::info;
  else if (t == "warn" || t == "warning") out = Level::warn;
  else if (t == "error") out = Level::error;
  else if (t == "off") out = Level::off;
  else return false;
  return true;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "trace";
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
    case Level::off: return "off";
  }
  return "info";
}

Logger::Logger(std::string target) : target_(std::move(target)), level_(static_cast<int>(Level::info)) {}
Logger::~Logger() = default;

void Logger::write(Level level, std::string_view message) {
  spdlog::level::level_enum l = spdlog::level::info;
  switch (level) {
    case Level::trace: l = spdlog::level::trace; break;
    case Level::debug: l = spdlog::level::debug; break;
    case Level::info: l = spdlog::level::info; break;
    case Level::warn: l = spdlog::level::warn; break;
    case Level::error: l = spdlog::level::err; break;
    case Level::off: return;
  }
  // The local shared_ptr keeps this spdlog logger alive for the whole call even if set_sinks
  // replaces it meanwhile. It is set by get(), so a Logger must come from there before it is
  // written to.
  std::shared_ptr<spdlog::logger> impl = std::atomic_load(&impl_);
  if (is_plain(message)) {
    impl->log(l, message);
    return;
  }
  std::string safe;
  append_escaped(safe, message);
  impl->log(l, std::string_view(safe));
}

Logger& get(std::string_view target) {
  auto& r = Registry::instance();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return *it->second;
  auto logger = std::make_unique<Logger>(std::string(target));
  auto impl = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  impl->set_level(spdlog::level::trace);  // filtering happens in Logger
  // The implementation and level are in place before the logger enters the map, so no other caller
  // of get() can see it half set up.
  Registry::set_impl(*logger, std::move(impl));
  r.apply(*logger);
  auto& ref = *logger;
  r.loggers.emplace(std::string(target), std::move(logger));
  return ref;
}

bool set_filter(std::string_view spec) {
  std::vector<Directive> directives;
  size_t pos = 0;
  // The <= gives an empty spec or a trailing comma one last empty item, which is skipped; the loop
  // ends once pos is one past the size.
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view item = spec.substr(pos, comma - pos);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (!item.empty()) {
      Directive d{"", Level::info};
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (!parse_level(item, d.level)) {
          // A bare target name enables everything for it.
          d.target = std::string(item);
          d.level = Level::trace;
        }
      } else {
        d.target = std::string(item.substr(0, eq));
        // Refuses "=debug" and "a=". Spaces are trimmed around the item but not around '=', so "a=
        // debug" is refused too.
        if (d.target.empty() || !parse_level(item.substr(eq + 1), d.level)) return false;
      }
      directives.push_back(std::move(d));
    }
    pos = comma + 1;
  }
  if (directives.empty()) return false;
  auto& r = Registry::instance();
  std::lock_guard lock(r.mu);
  // The new list replaces the old one entirely, including its default; a spec with only per-target
  // entries leaves other targets at info.
  r.directives = std::move(directives);
  for (auto& [_, l] : r.loggers) r.apply(*l);
  return true;
}

Level level_of(std::string_view target) {
  auto& r = Registry::instance();
  std::lock_guard lock(r.mu);
  return resolve(r.directives, r.limits, target);
}

void limit_level(std::string_view target, Level most_verbose) {
  auto& r = Registry::instance();
  std::lock_guard lock(r.mu);
  // Each target has at most one limit, so a repeated call replaces the earlier value, even with a
  // more verbose one.
  auto it = std::find_if(r.limits.begin(), r.limits.end(), [&](const Directive& d) { return d.target == target; });
  if (it != r.limits.end())
    it->level = most_verbose;
  else
    r.limits.push_back({std::string(target), most_verbose});
  for (auto& [_, l] : r.loggers) r.apply(*l);
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  auto& r = Registry::instance();
  std::lock_guard lock(r.mu);
  r.sinks = std::move(sinks);
  // An spdlog logger gets its sinks when built, so each target needs a new one; its Logger object
  // stays, which keeps cached references valid.
  for (auto& [name, l] : r.loggers) {
    auto impl = std::make_shared<spdlog::logger>(name, r.sinks.begin(), r.sinks.end());
    impl->set_level(spdlog::level::trace);
    Registry::set_impl(*l, std::move(impl));
  }
}

bool colour_allowed() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

spdlog::sink_ptr stderr_sink() {
  // spdlog colours only a terminal by itself; NO_COLOR turns it off there too.
  return std::make_shared<spdlog::sinks::stderr_color_sink_mt>(colour_allowed() ? spdlog::color_mode::automatic
                                                                                : spdlog::color_mode::never);
}

std::vector<spdlog::sink_ptr> sinks() {
  auto& r = Registry::instance();
  std::lock_guard lock(r.mu);
  return r.sinks;
}

}  // namespace qf::log
