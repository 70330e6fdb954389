#pragma once
// The resource guard: refuses a start while the host is overloaded, and
// raises a pause flag while CPU, memory or disk use has stayed above its
// threshold for the sustained time.

#include "config/resources.hpp"
#include "orchestrator/resource_sampler.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/stop.hpp"
#include "runtime/task.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qf::orchestrator {

enum class ResourceKind { cpu, memory, disk };

// "CPU", "Memory", "Disk".
std::string_view display_name(ResourceKind kind);
// The key of its limit in the `resources_threshold` section: "cpu",
// "memory", "disk".
std::string_view setting_key(ResourceKind kind);

// A threshold above 100 percent, or one that is not a number, is never
// checked.
bool threshold_enabled(double threshold_percentage);

// Watches one resource: how long its use has been at or above its threshold.
class ThresholdTracker {
 public:
  ThresholdTracker(ResourceKind kind, const config::ResourceThreshold& limit);

  // Takes a reading (percent) taken at `now`; true when the resource calls
  // for a pause: it has been at or above the threshold for the sustained
  // time, counted from the first reading that reached it. A reading below
  // the threshold (or not a number) ends the excursion.
  bool update(double usage, runtime::Clock::time_point now);

  bool enabled() const { return enabled_; }
  bool tracking() const { return start_.has_value(); }
  ResourceKind kind() const { return kind_; }
  double threshold() const { return threshold_; }
  runtime::Clock::duration sustained() const { return sustained_; }

 private:
  ResourceKind kind_;
  double threshold_;
  bool enabled_;
  uint64_t sustained_secs_;             // as configured, for the log
  runtime::Clock::duration sustained_;  // saturated: huge values never overflow
  std::optional<runtime::Clock::time_point> start_;
};

// The start-up check's judgement over a series of readings: the start
// waits while a resource is at or above its threshold, and is refused once
// one has stayed there for its sustained time (at once when that is 0), as
// the monitor would pause for it; it passes at the first reading with every
// resource below its threshold. What it judges, it logs.
class StartupJudge {
 public:
  enum class Verdict { pass, wait, refuse };

  explicit StartupJudge(const std::array<config::ResourceThreshold, 3>& limits);

  // Readings in percent (CPU, memory, disk), taken at `now`.
  Verdict take(const std::array<double, 3>& readings, runtime::Clock::time_point now);
  // After a refusal: "Startup blocked due to resource constraints: ...",
  // naming each resource's sustained_secs setting.
  const std::string& refusal() const { return refusal_; }
  // Whether an earlier reading made the start wait.
  bool waited() const { return waited_; }

  // How often a wait says it still waits.
  static constexpr std::chrono::seconds kProgressEvery{10};

 private:
  struct Excursion {
    std::optional<runtime::Clock::time_point> since;
    runtime::Clock::time_point told{};
  };
  std::array<config::ResourceThreshold, 3> limits_;
  std::array<Excursion, 3> excursions_;
  std::string refusal_;
  bool waited_ = false;
};

// The pause flag shared between the monitor, which writes it, and the main
// loop, which reads it.
using PauseFlag = std::shared_ptr<std::atomic<bool>>;

class ResourceMonitor;

class ResourceGuard {
 public:
  // The longest pause between two samples; a larger check_interval is cut
  // to it.
  static constexpr uint64_t kMaxCheckIntervalSecs = 24 * 60 * 60;

  struct Options {
    std::shared_ptr<ResourceSampler> sampler;  // null: the host's own figures
    runtime::TimeSourcePtr clock;              // null: the real clocks
    // The CPU measuring windows of the start-up check and of the monitor's
    // first cycle.
    std::chrono::milliseconds startup_window{500};
    std::chrono::milliseconds first_window{200};
    // While the start-up check waits for the host: the time between two
    // readings (the CPU figure covers it).
    std::chrono::milliseconds startup_step{1000};
    // The pause between samples; none: check_interval, clamped to
    // [1 s, kMaxCheckIntervalSecs].
    std::optional<std::chrono::milliseconds> interval;
  };

  // Copies the limits and logs them.
  explicit ResourceGuard(const config::ResourceThresholdConfig& thresholds);
  ResourceGuard(const config::ResourceThresholdConfig& thresholds, Options options);

  // The start-up check: one reading over the start-up window; while a
  // resource is at or above its threshold, more readings, one per step,
  // until every resource is below (success) or one has stayed there for
  // its sustained time: the error "Startup blocked due to resource
  // constraints: ...", naming the setting. Readings run on the blocking
  // pool, the waits on the guard's clock. A stop requested meanwhile ends
  // the check with a `closed` error.
  runtime::Task<Result<void>> check_startup(runtime::StopToken stop = {}) const;
  // The same on the calling thread, which it blocks (without a stop).
  Result<void> check_startup_blocking() const;

  // Starts the monitor thread. Fails, naming the monitor, when the system
  // refuses the thread. The monitor runs until it is stopped or dropped.
  Result<std::unique_ptr<ResourceMonitor>> start_monitoring() const;

  const config::ResourceThreshold& limit(ResourceKind kind) const;
  std::chrono::milliseconds check_interval() const;

 private:
  static runtime::Task<Result<void>> run_startup_check(ResourceGuard guard, runtime::StopToken stop);
  // Logs the end of a judged check and gives its result.
  static Result<void> startup_outcome(StartupJudge::Verdict verdict, const StartupJudge& judge);

  std::array<config::ResourceThreshold, 3> limits_;
  std::chrono::milliseconds interval_;
  Options options_;
};

// One sampling cycle of the monitor, apart from its thread so that tests can
// drive it with their own readings and clock.
class MonitorCycle {
 public:
  MonitorCycle(const std::array<config::ResourceThreshold, 3>& limits, std::shared_ptr<ResourceSampler> sampler,
               runtime::TimeSourcePtr clock, PauseFlag flag);

  // Samples and updates the trackers and the flag. `wait` sleeps through the
  // first cycle's CPU window; it returns false when the monitor is stopping,
  // and the cycle then ends without touching the flag.
  template <typename Wait>
  void run(Wait&& wait, std::chrono::milliseconds first_window) {
    if (first_) {
      first_ = false;
      cpu_before_ = sampler_->cpu_times();
      if (!wait(first_window)) return;
    }
    finish();
  }

  const ThresholdTracker& tracker(ResourceKind kind) const { return trackers_[static_cast<size_t>(kind)]; }
  const PauseFlag& flag() const { return flag_; }

 private:
  void finish();

  std::shared_ptr<ResourceSampler> sampler_;
  runtime::TimeSourcePtr clock_;
  PauseFlag flag_;
  std::array<ThresholdTracker, 3> trackers_;
  CpuTimes cpu_before_;
  bool first_ = true;
};

// The running monitor thread and its pause flag.
class ResourceMonitor {
 public:
  ~ResourceMonitor();  // stops the thread
  ResourceMonitor(const ResourceMonitor&) = delete;
  ResourceMonitor& operator=(const ResourceMonitor&) = delete;

  const PauseFlag& pause_flag() const { return flag_; }
  bool paused() const { return flag_->load(); }
  // Cycles completed so far, and a wait for the n-th.
  uint64_t cycles() const;
  bool wait_for_cycles(uint64_t n, std::chrono::milliseconds timeout) const;
  // Ends the thread, waking it from its sleep, and joins it. Idempotent.
  void stop();

  struct Shared;

 private:
  friend class ResourceGuard;
  ResourceMonitor(PauseFlag flag, std::shared_ptr<Shared> shared);

  PauseFlag flag_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qf::orchestrator
