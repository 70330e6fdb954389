#pragma once
// The hot-reload watcher: polls the configuration file and its fragments by
// content hash, waits a debounce interval once something changed, checks
// again and broadcasts a ConfigChange. It reloads nothing itself. Asked to
// (SIGHUP), it looks at once and notifies whatever it finds, so the files
// are re-read now and its hashes follow what was read.
// Log target "config::hot_reload".

#include "config/hash.hpp"
#include "config/hot_reload_config.hpp"
#include "runtime/bell.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qf::config {

struct ConfigChange {
  // Paths whose hash is new or different, then paths that are gone. Empty
  // for a re-read that was asked for while nothing changed.
  std::vector<std::filesystem::path> changed_files;
  std::chrono::steady_clock::time_point timestamp;  // when the notice was made

  // "ConfigChange { changed_files: [...], timestamp: Instant { ... } }"
  std::string debug_text() const;
};

class ConfigWatcher {
 public:
  static constexpr size_t kChannelCapacity = 16;

  // Hashes the main file and its fragments (whether or not hot reload is
  // enabled) and opens the channel. Blocks on the file system.
  static Result<ConfigWatcher> create(std::filesystem::path config_path, HotReloadConfig config);
  // The same from a task: the hashing runs on the blocking pool.
  static runtime::Task<Result<ConfigWatcher>> create_async(std::filesystem::path config_path, HotReloadConfig config);

  // A receiver of the notifications sent from now on.
  runtime::BroadcastReceiver<ConfigChange> subscribe() const { return tx_.subscribe(); }

  // Compares fresh hashes with the stored ones; the paths that changed. A
  // main file that cannot be read counts as gone. With `store` the fresh
  // hashes replace the stored ones. Blocks on the file system.
  Result<std::vector<std::filesystem::path>> check_for_changes(bool store);

  const std::filesystem::path& config_path() const { return path_; }
  const HotReloadConfig& config() const { return config_; }
  const FileHashes& stored_hashes() const { return hashes_; }
  // Sends a notice to the current receivers; how many it reached.
  size_t notify(ConfigChange change) const { return tx_.send(std::move(change)); }

  // Rung, the watcher task checks the files at once (cutting a poll or
  // debounce wait short) and notifies what it found, even nothing: a
  // request to re-read the configuration now. Rings while one is pending
  // fold into it. A watcher whose trigger was taken serves requests also
  // while hot reload is disabled (it then polls nothing).
  runtime::BellRinger reload_trigger();
  // The waiting end of those requests; null while no trigger was taken.
  runtime::BellWaiter* requests() { return requests_ ? &requests_->second : nullptr; }

 private:
  ConfigWatcher(std::filesystem::path path, HotReloadConfig config, FileHashes hashes);

  std::filesystem::path path_;
  HotReloadConfig config_;
  FileHashes hashes_;
  runtime::BroadcastSender<ConfigChange> tx_;
  // Made by the first reload_trigger(); the watcher keeps a ringer of its
  // own, so its waits end only by a ring or a timer.
  std::optional<std::pair<runtime::BellRinger, runtime::BellWaiter>> requests_;
};

// The watcher task: ends at once when hot reload is disabled (the channel
// closes) unless it serves requests, otherwise polls until aborted. Checks run on the blocking pool;
// the poll and debounce waits and the notices' timestamps are on `clock`.
runtime::Task<void> run_hot_reload_watcher(ConfigWatcher watcher, runtime::TimeSourcePtr clock = runtime::real_time());

}  // namespace qf::config
