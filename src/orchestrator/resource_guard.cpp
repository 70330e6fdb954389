/*
 * Judges CPU, memory and disk use against configured limits, first before a start and then
 * repeatedly on a monitor thread. Both paths take percentages from a sampler, and a limit counts
 * only once use has stayed at or above it for its sustained time. The start-up check feeds a
 * StartupJudge until it passes or refuses; the monitor feeds one ThresholdTracker per resource and
 * turns their answers into a shared atomic pause flag. CPU use is the difference between two
 * counter samples, so a baseline must come before the first reading. Limits, readings and trackers
 * are all indexed by ResourceKind value, so their orders must agree.
 */
#include "orchestrator/resource_guard.hpp"

#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <signal.h>

namespace qf::orchestrator {

namespace {

using runtime::Clock;

log::Logger& logger() {
  static log::Logger& l = log::get("orchestrator::resource_guard");
  return l;
}

constexpr std::array<ResourceKind, 3> kKinds{ResourceKind::cpu, ResourceKind::memory, ResourceKind::disk};

// Rounds to the nearest second for log text only: 59.6 s prints as 60, so a message can show the
// full time just before the exact comparison agrees.
long long whole_seconds(Clock::duration d) {
  return std::llround(std::chrono::duration<double>(d).count());
}

// Gives for example "90.0%/60s", or "disabled" for a limit that is not checked.
std::string limit_text(const config::ResourceThreshold& t) {
  if (!threshold_enabled(t.threshold_percentage)) return "disabled";
  return fmt::format("{:.1f}%/{}s", t.threshold_percentage, t.sustained_secs);
}

// Applies the upper bound only: 100000 s becomes 86400 s. The cap also keeps the later conversion
// to milliseconds far from overflow.
uint64_t clamped_interval_secs(const config::ResourceThresholdConfig& c) {
  return std::min(c.effective_check_interval_secs(), ResourceGuard::kMaxCheckIntervalSecs);
}

}  // namespace

std::string_view display_name(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::cpu: return "CPU";
    case ResourceKind::memory: return "Memory";
    case ResourceKind::disk: return "Disk";
  }
  // Reached only by a value outside the enum; it keeps the function returning valid text in that
  // case.
  return "CPU";
}

std::string_view setting_key(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::cpu: return "cpu";
    case ResourceKind::memory: return "memory";
    case ResourceKind::disk: return "disk";
  }
  return "cpu";
}

// Exactly 100 still counts as enabled, since a resource can reach it; 100.5 turns the check off.
bool threshold_enabled(double threshold_percentage) { return threshold_percentage <= 100.0; }  // false for NaN

namespace {

// Beyond what the clock can count, an excursion can never last long
// enough: saturated instead of wrapping into a negative duration.
Clock::duration sustained_duration(uint64_t secs) {
  // The clock's range in whole seconds, rounded down. Comparing in seconds first matters because
  // converting a larger count to the clock's finer unit would overflow.
  constexpr uint64_t max_secs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count());
  return secs >= max_secs ? Clock::duration::max()
                          : std::chrono::duration_cast<Clock::duration>(
                                std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs)));
}

// One reading: CPU over the time since `cpu_before` (moved on to now),
// memory now, the disks only while their threshold is on.
std::array<double, 3> read_usage(ResourceSampler& sampler, CpuTimes& cpu_before, bool disk_watched) {
  const CpuTimes cpu_now = sampler.cpu_times();
  std::array<double, 3> r{};
  r[0] = cpu_percent(cpu_before, cpu_now);
  // Moving the baseline makes the next reading cover only the time since this one, not the whole
  // time since the check began.
  cpu_before = cpu_now;
  r[1] = memory_percent(sampler.memory());
  // When skipped, the slot stays 0 and is not judged, because the same threshold test disables it
  // in the judge.
  if (disk_watched) r[2] = disk_usage_percent(sampler.disks());
  return r;
}

// Only the first reading is logged at info level; the repeats during a wait go to debug so that a
// long wait does not fill the log.
void log_startup_reading(const std::array<double, 3>& r, bool first) {
  logger().log(first ? log::Level::info : log::Level::debug, "Startup resource check: CPU={:.2f}%, Memory={:.2f}%, Disk={:.2f}%",
               r[0], r[1], r[2]);
}

}  // namespace

// ---- ThresholdTracker --------------------------------------------------

ThresholdTracker::ThresholdTracker(ResourceKind kind, const config::ResourceThreshold& limit)
    : kind_(kind), threshold_(limit.threshold_percentage), enabled_(threshold_enabled(limit.threshold_percentage)),
      sustained_secs_(limit.sustained_secs), sustained_(sustained_duration(limit.sustained_secs)) {}

// With a threshold of 90 and 60 s sustained, readings of 95 at 0 s, 30 s and 60 s return false,
// false and true. It stays true on later readings until one falls below 90, which clears the
// start; a new excursion then counts from zero. The reading that opens an excursion returns false
// whatever the sustained time is.
bool ThresholdTracker::update(double usage, Clock::time_point now) {
  if (!enabled_) return false;
  std::string_view name = display_name(kind_);
  if (usage >= threshold_) {
    if (!start_) {
      start_ = now;
      logger().warn("{} usage ({:.2f}%) exceeded threshold ({:.2f}%) - tracking duration", name, usage, threshold_);
      return false;
    }
    // A reading stamped earlier than the start counts as no time passed instead of giving a
    // negative duration.
    Clock::duration elapsed = now >= *start_ ? now - *start_ : Clock::duration::zero();
    if (elapsed >= sustained_) {
      logger().error("{} usage ({:.2f}%) has been above threshold ({:.2f}%) for {}s (threshold: {}s) - TRIGGERING PAUSE",
                     name, usage, threshold_, whole_seconds(elapsed), sustained_secs_);
      return true;
    }
    logger().debug("{} usage ({:.2f}%) above threshold ({:.2f}%) for {}s/{}s", name, usage, threshold_,
                   whole_seconds(elapsed), sustained_secs_);
    return false;
  }
  // NaN also lands here, because its comparison with the threshold is false. The start is set only
  // during an excursion, so the message appears once per recovery.
  if (start_) {
    logger().info("{} usage ({:.2f}%) returned below threshold ({:.2f}%) - resetting tracker", name, usage, threshold_);
    start_.reset();
  }
  return false;
}

// ---- StartupJudge ------------------------------------------------------

StartupJudge::StartupJudge(const std::array<config::ResourceThreshold, 3>& limits) : limits_(limits) {}

// Every enabled resource is examined before a verdict is given, so a refusal lists all those that
// have run out of time. One such resource is enough to refuse, even if others could still wait.
// With 30 s sustained and steady high use, the first reading warns, progress is told about every
// 10 s, and the reading at 30 s or later refuses.
StartupJudge::Verdict StartupJudge::take(const std::array<double, 3>& readings, Clock::time_point now) {
  std::vector<std::string> refused;
  bool above = false;
  for (ResourceKind kind : kKinds) {
    const size_t i = static_cast<size_t>(kind);
    const config::ResourceThreshold& l = limits_[i];
    if (!threshold_enabled(l.threshold_percentage)) continue;
    Excursion& ex = excursions_[i];
    const double usage = readings[i];
    const std::string_view name = display_name(kind);
    const std::string_view key = setting_key(kind);
    if (!(usage >= l.threshold_percentage)) {  // NaN reads as below
      // One reading below the threshold forgets the excursion, so a later rise gets the full
      // sustained time again.
      if (ex.since) {
        logger().info("{} usage ({:.2f}%) is below threshold ({:.2f}%) again", name, usage, l.threshold_percentage);
        ex.since.reset();
      }
      continue;
    }
    above = true;
    const bool fresh = !ex.since;
    // Both times start together, which puts the first progress message a full kProgressEvery after
    // the warning.
    if (fresh) ex.since = ex.told = now;
    const Clock::duration elapsed = now >= *ex.since ? now - *ex.since : Clock::duration::zero();
    // Tested before the fresh case so that a sustained time of 0 refuses on the very first reading
    // instead of announcing a wait.
    if (elapsed >= sustained_duration(l.sustained_secs)) {
      refused.push_back(fmt::format(
          "{} usage ({:.2f}%) is at or above threshold ({:.2f}%) and has been for {}s (resources_threshold.{}.sustained_secs: {})",
          name, usage, l.threshold_percentage, whole_seconds(elapsed), key, l.sustained_secs));
    } else if (fresh) {
      logger().warn(
          "{} usage ({:.2f}%) is at or above threshold ({:.2f}%): waiting up to {}s (resources_threshold.{}.sustained_secs) "
          "for it to come down before starting",
          name, usage, l.threshold_percentage, l.sustained_secs, key);
    } else if (now - ex.told >= kProgressEvery) {
      ex.told = now;
      logger().info("Still waiting to start: {} usage ({:.2f}%) at or above threshold ({:.2f}%) for {}s of {}s "
                    "(resources_threshold.{}.sustained_secs)",
                    name, usage, l.threshold_percentage, whole_seconds(elapsed), l.sustained_secs, key);
    }
  }
  if (!refused.empty()) {
    refusal_ = fmt::format("Startup blocked due to resource constraints: {}", fmt::join(refused, "; "));
    return Verdict::refuse;
  }
  if (!above) return Verdict::pass;
  // Set only here and never cleared, so it still tells of the wait after a later pass or refusal.
  waited_ = true;
  return Verdict::wait;
}

// ---- ResourceGuard -----------------------------------------------------

ResourceGuard::ResourceGuard(const config::ResourceThresholdConfig& thresholds)
    : ResourceGuard(thresholds, Options{}) {}

ResourceGuard::ResourceGuard(const config::ResourceThresholdConfig& thresholds, Options options)
    : limits_{thresholds.cpu, thresholds.memory, thresholds.disk}, options_(std::move(options)) {
  // Filling in the defaults here lets the other methods use the sampler and clock without null
  // checks.
  if (!options_.sampler) options_.sampler = system_sampler();
  if (!options_.clock) options_.clock = runtime::real_time();
  uint64_t secs = clamped_interval_secs(thresholds);
  // An explicit interval replaces the configured one but is raised to at least 1 ms; with 0 the
  // monitor would sample without any pause.
  interval_ = options_.interval ? std::max(*options_.interval, std::chrono::milliseconds(1))
                                : std::chrono::milliseconds(std::chrono::seconds(secs));
  logger().info("ResourceGuard initialized with CPU: {}, Memory: {}, Disk: {}, Check interval: {}s",
                limit_text(thresholds.cpu), limit_text(thresholds.memory), limit_text(thresholds.disk), secs);
}

const config::ResourceThreshold& ResourceGuard::limit(ResourceKind kind) const {
  return limits_[static_cast<size_t>(kind)];
}

std::chrono::milliseconds ResourceGuard::check_interval() const { return interval_; }

runtime::Task<Result<void>> ResourceGuard::check_startup(runtime::StopToken stop) const {
  // The copy is taken here, before the task runs, so the task does not
  // depend on this guard living on.
  return run_startup_check(*this, std::move(stop));
}

// Called only once the verdict is no longer wait, so anything other than a refusal is a pass. The
// logged and the returned refusal carry the same text.
Result<void> ResourceGuard::startup_outcome(StartupJudge::Verdict verdict, const StartupJudge& judge) {
  if (verdict == StartupJudge::Verdict::refuse) {
    logger().error("{}", judge.refusal());
    return Error(ErrorKind::unavailable, judge.refusal());
  }
  logger().info("Startup resource check passed - all resources within acceptable limits");
  return ok();
}

// Works on its own copy of the guard, held in the coroutine's frame; that copy still shares the
// sampler and clock through their pointers.
runtime::Task<Result<void>> ResourceGuard::run_startup_check(ResourceGuard guard, runtime::StopToken stop) {
  logger().info("Performing startup resource check...");
  auto sampler = guard.options_.sampler;
  const runtime::TimeSourcePtr clock = guard.options_.clock;
  // With the disk threshold off the disks are not read at all.
  const bool disk = threshold_enabled(guard.limit(ResourceKind::disk).threshold_percentage);
  // Shared with the two jobs below, which capture it by value, so the counters stay alive for as
  // long as either job does.
  auto cpu = std::make_shared<CpuTimes>();
  auto begin = [sampler, cpu] { *cpu = sampler->cpu_times(); };
  // Takes the CPU baseline before the first pause, so the first reading measures use over the
  // start-up window.
  co_await runtime::spawn_blocking(begin);
  auto read = [sampler, cpu, disk] { return read_usage(*sampler, *cpu, disk); };
  StartupJudge judge(guard.limits_);
  Clock::duration pause = guard.options_.startup_window;
  for (bool first = true;; first = false) {
    // A stop during the pause ends the check with an error, not a pass, because no verdict has
    // been reached.
    if (!co_await runtime::until_stopped(stop, runtime::sleep_for(*clock, pause)))
      co_return Error(ErrorKind::closed, "Startup resource check stopped before the host's resources were judged");
    const std::array<double, 3> readings = co_await runtime::spawn_blocking(read);
    log_startup_reading(readings, first);
    // The time is taken after the reading, so time spent sampling counts towards an excursion that
    // is already running.
    const auto verdict = judge.take(readings, clock->now());
    if (verdict != StartupJudge::Verdict::wait) co_return startup_outcome(verdict, judge);
    // Only the first pause uses the start-up window; each later one is a step, which is also the
    // span of the next CPU figure.
    pause = guard.options_.startup_step;
  }
}

// Follows the same sequence as the coroutine, but samples on the calling thread and sleeps in real
// time. It has no stop token, so a wait lasts until the judge passes or refuses.
Result<void> ResourceGuard::check_startup_blocking() const {
  logger().info("Performing startup resource check...");
  ResourceSampler& sampler = *options_.sampler;
  const bool disk = threshold_enabled(limit(ResourceKind::disk).threshold_percentage);
  CpuTimes cpu = sampler.cpu_times();
  StartupJudge judge(limits_);
  Clock::duration pause = options_.startup_window;
  for (bool first = true;; first = false) {
    std::this_thread::sleep_for(pause);
    const std::array<double, 3> readings = read_usage(sampler, cpu, disk);
    log_startup_reading(readings, first);
    const auto verdict = judge.take(readings, options_.clock->now());
    if (verdict != StartupJudge::Verdict::wait) return startup_outcome(verdict, judge);
    pause = options_.startup_step;
  }
}

// ---- MonitorCycle ------------------------------------------------------

MonitorCycle::MonitorCycle(const std::array<config::ResourceThreshold, 3>& limits,
                           std::shared_ptr<ResourceSampler> sampler, runtime::TimeSourcePtr clock, PauseFlag flag)
    : sampler_(std::move(sampler)), clock_(std::move(clock)), flag_(std::move(flag)),
      trackers_{ThresholdTracker(ResourceKind::cpu, limits[0]), ThresholdTracker(ResourceKind::memory, limits[1]),
                ThresholdTracker(ResourceKind::disk, limits[2])} {}

// Turns one set of readings into tracker updates and then the flag. It relies on run() having
// taken the CPU baseline in the first cycle.
void MonitorCycle::finish() {
  CpuTimes cpu_now = sampler_->cpu_times();
  double readings[3] = {};
  readings[0] = cpu_percent(cpu_before_, cpu_now);
  cpu_before_ = cpu_now;
  readings[1] = memory_percent(sampler_->memory());
  if (trackers_[2].enabled()) readings[2] = disk_usage_percent(sampler_->disks());
  logger().debug("Resource usage: CPU={:.2f}%, Memory={:.2f}%, Disk={:.2f}%", readings[0], readings[1], readings[2]);

  // One time stamp serves all three trackers, so their excursions are measured on the same scale.
  Clock::time_point now = clock_->now();
  bool pause = false;
  // The update call stands to the left of || on purpose: the other way round, the first true would
  // skip the remaining trackers and they would miss this reading.
  for (size_t i = 0; i < trackers_.size(); ++i) pause = trackers_[i].update(readings[i], now) || pause;  // every tracker

  if (pause) {
    if (!flag_->load()) {
      logger().warn("Setting pause flag - system resources exceeded thresholds");
      flag_->store(true);
    }
  } else if (flag_->load()) {
    // No tracker asking for a pause is not enough to clear the flag; every enabled one must also
    // be out of its excursion. If CPU falls below its limit while memory is 20 s into a 60 s
    // excursion, the flag stays up until memory falls below too.
    bool settled = std::none_of(trackers_.begin(), trackers_.end(),
                                [](const ThresholdTracker& t) { return t.enabled() && t.tracking(); });
    if (settled) {
      logger().info("Clearing pause flag - all resources returned to normal levels");
      flag_->store(false);
    }
  }
}

// ---- ResourceMonitor ---------------------------------------------------

struct ResourceMonitor::Shared {
  // Guards stopping and cycles. The condition variable serves both the sleeping monitor thread and
  // callers waiting for a cycle count, hence notify_all.
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  uint64_t cycles = 0;
  // The running thread's body holds a pointer to this struct, so the state outlives the monitor
  // object if need be.
  std::thread thread;

  // Sleeps for `d` unless a stop comes first; false on a stop.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so a stop requested earlier returns at once and
    // spurious wake-ups do not shorten the pause.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }
};

ResourceMonitor::ResourceMonitor(PauseFlag flag, std::shared_ptr<Shared> shared)
    : flag_(std::move(flag)), shared_(std::move(shared)) {}

ResourceMonitor::~ResourceMonitor() { stop(); }

uint64_t ResourceMonitor::cycles() const {
  std::lock_guard lock(shared_->mu);
  return shared_->cycles;
}

bool ResourceMonitor::wait_for_cycles(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  // Returns at once if the count is already reached and false on a timeout. A stop does not end
  // this wait early.
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->cycles >= n; });
}

void ResourceMonitor::stop() {
  {
    // Setting the flag under the lock keeps a waiter from missing the wake-up between checking the
    // flag and going to sleep.
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  // The joinable test makes a second call harmless, and the id test keeps the monitor thread from
  // trying to join itself.
  if (shared_->thread.joinable() && shared_->thread.get_id() != std::this_thread::get_id()) shared_->thread.join();
}

Result<std::unique_ptr<ResourceMonitor>> ResourceGuard::start_monitoring() const {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  logger().info("Starting resource monitoring thread (check interval: {}s)",
                std::chrono::duration_cast<std::chrono::seconds>(interval_).count());
  auto shared = std::make_shared<ResourceMonitor::Shared>();
  auto cycle = std::make_shared<MonitorCycle>(limits_, options_.sampler, options_.clock, flag);
  // Captures everything by value, so the thread does not depend on the guard after this call.
  auto body = [shared, cycle, first = options_.first_window, interval = interval_] {
    // Signals belong to the runtime's threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    auto wait = [&](std::chrono::milliseconds d) { return shared->wait(d); };
    for (;;) {
      {
        std::lock_guard lock(shared->mu);
        if (shared->stopping) break;
      }
      // An exception must not leave the thread's body, as that would end the process. When
      // sampling throws, the flag keeps its last value and the next cycle tries again.
      try {
        cycle->run(wait, first);
      } catch (const std::exception& e) {
        logger().error("Resource sampling failed: {}", e.what());
      }
      {
        std::lock_guard lock(shared->mu);
        // Failed cycles count too, so wait_for_cycles measures turns of the loop, not successful
        // samples.
        ++shared->cycles;
      }
      shared->cv.notify_all();
      if (!shared->wait(interval)) break;
    }
  };
  try {
    // The new thread may run before this assignment finishes, which is fine because the body never
    // touches the thread member.
    shared->thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error::format(ErrorKind::unavailable, "Failed to start the resource monitor thread: {}", e.code().message());
  }
  // Uses new directly because the constructor is private and open to ResourceGuard only as a
  // friend, which std::make_unique is not.
  return std::unique_ptr<ResourceMonitor>(new ResourceMonitor(std::move(flag), std::move(shared)));
}

}  // namespace qf::orchestrator
