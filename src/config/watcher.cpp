#include "config/watcher.hpp"

#include "runtime/blocking.hpp"
#include "runtime/debug_text.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"
#include "runtime/timeout.hpp"

#include <fmt/core.h>

#include <exception>

namespace qf::config {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string ConfigChange::debug_text() const {
  std::string out = "ConfigChange { changed_files: [";
  for (size_t i = 0; i < changed_files.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, changed_files[i].native());
  }
  // The monotonic clock reading, as the clock itself counts it.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timestamp.time_since_epoch()).count();
  out += fmt::format("], timestamp: Instant {{ tv_sec: {}, tv_nsec: {} }} }}", ns / 1'000'000'000, ns % 1'000'000'000);
  return out;
}

ConfigWatcher::ConfigWatcher(fs::path path, HotReloadConfig config, FileHashes hashes)
    : path_(std::move(path)),
      config_(config),
      hashes_(std::move(hashes)),
      // The channel's first receiver is dropped here: notices reach only
      // receivers made with subscribe().
      tx_(runtime::broadcast<ConfigChange>(kChannelCapacity).first) {}

Result<ConfigWatcher> ConfigWatcher::create(fs::path config_path, HotReloadConfig config) {
  auto main = file_hash(config_path);
  if (!main) return std::move(main).error();
  auto hashes = hash_fragment_files(config_path);
  if (!hashes) return std::move(hashes).error();
  hashes->insert_or_assign(config_path, std::move(*main));
  return ConfigWatcher(std::move(config_path), config, std::move(*hashes));
}

runtime::Task<Result<ConfigWatcher>> ConfigWatcher::create_async(fs::path config_path, HotReloadConfig config) {
  auto work = [path = std::move(config_path), config]() -> Result<ConfigWatcher> {
    try {
      return create(path, config);
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  };
  co_return co_await runtime::spawn_blocking(work);
}

Result<std::vector<fs::path>> ConfigWatcher::check_for_changes(bool store) {
  auto fresh = hash_fragment_files(path_);
  if (!fresh) return std::move(fresh).error();
  // An unreadable main file is left out: it counts as gone for this check.
  if (auto h = file_hash(path_)) fresh->insert_or_assign(path_, std::move(*h));
  std::vector<fs::path> changed;
  for (const auto& [p, h] : *fresh) {
    auto it = hashes_.find(p);
    if (it == hashes_.end() || it->second != h) changed.push_back(p);
  }
  for (const auto& [p, h] : hashes_) {
    if (!fresh->contains(p)) changed.push_back(p);
  }
  if (store) hashes_ = std::move(*fresh);
  return changed;
}

runtime::BellRinger ConfigWatcher::reload_trigger() {
  if (!requests_) requests_.emplace(runtime::bell());
  return requests_->first;
}

namespace {

// Waits `ms`, or less when a request comes first: true for a request. A
// ring that comes as the time runs out stays pending for the next wait.
runtime::Task<bool> wait_or_request(const runtime::TimeSource& clock, milliseconds ms, runtime::BellWaiter* requests) {
  if (!requests) {
    co_await runtime::sleep_for(clock, ms);
    co_return false;
  }
  std::optional<bool> rang = co_await runtime::timeout(clock, ms, requests->wait());
  co_return rang.value_or(false);
}

}  // namespace

runtime::Task<void> run_hot_reload_watcher(ConfigWatcher watcher, runtime::TimeSourcePtr clock) {
  auto& log = log::get("config::hot_reload");
  if (!clock) clock = runtime::real_time();
  using Check = Result<std::vector<fs::path>>;
  ConfigWatcher* w = &watcher;  // the task owns it; the checks run while the task waits
  auto peek = [w]() -> Check {
    try {
      return w->check_for_changes(false);
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  };
  auto settle = [w]() -> Check {
    try {
      return w->check_for_changes(true);
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  };
  // The new hashes are stored either way, so a change is announced once.
  auto announce = [&](std::vector<fs::path> changed) {
    if (watcher.notify(ConfigChange{std::move(changed), clock->now()}) == 0)
      log.warn("No active receivers for config change notification error={}", "channel closed");
  };
  runtime::BellWaiter* requests = watcher.requests();
  // A request: the files as they are now are notified, changed or not, and
  // become the stored state (so the poll does not announce them again).
  auto answer_request = [&]() -> runtime::Task<void> {
    Check now = co_await runtime::spawn_blocking(settle);
    if (!now) {
      log.warn("Failed to re-read config files on request error={}", now.error().full());
      co_return;
    }
    log.info("Config files re-read on request changed_count={}", now->size());
    announce(std::move(*now));
  };

  if (!watcher.config().enabled) {
    log.info("Hot-reload is disabled");
    if (!requests) co_return;  // the watcher goes with the task, and receivers see the channel closed
    // Nothing is polled; only requests are answered.
    for (;;) {
      if (!co_await requests->wait()) co_return;
      co_await answer_request();
    }
  }
  // A setting of 0 is raised to a floor, so the loop never spins on the disk.
  const uint64_t poll_ms = watcher.config().effective_poll_interval_ms();
  const uint64_t debounce_ms = watcher.config().effective_debounce_ms();
  log.info("Starting config hot-reload watcher poll_interval_ms={} debounce_ms={}", poll_ms, debounce_ms);

  for (;;) {
    if (co_await wait_or_request(*clock, milliseconds(poll_ms), requests)) {
      co_await answer_request();
      continue;
    }
    Check first = co_await runtime::spawn_blocking(peek);
    if (!first) {
      log.warn("Failed to check config files for changes error={}", first.error().full());
      continue;
    }
    if (first->empty()) {
      log.debug("No config changes detected");
      continue;
    }
    log.info("Config file change detected, debouncing... changed_count={}", first->size());

    if (co_await wait_or_request(*clock, milliseconds(debounce_ms), requests)) {
      // Asked to read the files now: no need to wait for the edit to settle.
      co_await answer_request();
      continue;
    }
    // Compared with the hashes stored before the change was first seen.
    Check second = co_await runtime::spawn_blocking(settle);
    if (!second) {
      log.warn("Failed to re-check for changes after debounce error={}", second.error().full());
      continue;
    }
    if (second->empty()) {
      log.debug("Changes reverted during debounce, skipping notification");
      continue;
    }
    announce(std::move(*second));
  }
}

}  // namespace qf::config
