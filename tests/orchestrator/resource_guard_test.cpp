/*
 * Scripted usage readings are played through resource limit checks, and the pauses, refusals and
 * log lines that come back are compared. The lower layers take time as an argument or from a
 * manual clock, so sustained times of a minute or a day cost no real waiting. The cases build up
 * in layers: one tracker for one resource, the start-up judgement over several resources, the
 * guard that runs it as a task, monitor cycles that set a shared pause flag, and last a real
 * monitor thread. Trackers and judges keep state between readings, so the order of readings within
 * a case matters.
 */
#include "orchestrator/resource_guard.hpp"

#include "fake_sampler.hpp"
#include "runtime/blocking.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace qo = qf::orchestrator;
using qf::config::ResourceThreshold;
using qf::config::ResourceThresholdConfig;
using qf::orchestrator::testing::FakeSampler;
using qf::runtime::Clock;
using namespace std::chrono_literals;

namespace {

// Used in both roles below: as a threshold it switches the resource off, as a reading it counts as
// below the threshold and ends an excursion.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- trackers ------------------------------------------------------------

struct Reading {
  // Seconds from the start of the case, not from the reading before.
  int at_secs;
  double usage;
  // What update() has to return for this reading: true once the excursion has lasted for the
  // sustained time.
  bool pause;
  // State after the reading. It turns true on the first reading at or above the limit, so it can
  // be true long before pause is.
  bool tracking;
};

struct TrackerCase {
  const char* name;
  ResourceThreshold limit;
  // Fed in order to a single tracker, so each expectation depends on the readings before it.
  std::vector<Reading> readings;
};

class Tracker : public ::testing::TestWithParam<TrackerCase> {};

// Plays one case through one tracker, checking both the returned decision and the state left
// behind, since a tracker can be following an excursion without yet asking for a pause.
TEST_P(Tracker, FollowsItsExcursions) {
  const auto& c = GetParam();
  qo::ThresholdTracker t(qo::ResourceKind::cpu, c.limit);
  // A fixed base on the steady clock. The tracker gets its time from the caller, so only the
  // differences from t0 decide the outcome.
  const Clock::time_point t0 = qf::runtime::ManualClock::kSteadyStart;
  for (size_t i = 0; i < c.readings.size(); ++i) {
    const auto& r = c.readings[i];
    EXPECT_EQ(t.update(r.usage, t0 + std::chrono::seconds(r.at_secs)), r.pause) << "reading " << i;
    // Has to follow update(), which is what moves the tracker on to this reading.
    EXPECT_EQ(t.tracking(), r.tracking) << "reading " << i;
  }
}

// In "sustained" the excursion starts at 0 s, so 59 s is one short of the 60 s limit and 60 s
// triggers. The dip to 79.99 at 80 s drops it; the next one starts at 81 s, so 140 s gives 59 s
// and waits, and 141 s gives 60 s and triggers. Had the dip not reset the start, the reading at 81
// s would already have paused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tracker,
    ::testing::Values(
        TrackerCase{"sustained",
                    {80.0, 60},
                    {{0, 85, false, true},
                     {30, 90, false, true},
                     {59, 85, false, true},
                     {60, 85, true, true},
                     {70, 99, true, true},  // still above: triggers again
                     {80, 79.99, false, false},
                     {81, 85, false, true},  // a new excursion counts from here
                     {140, 85, false, true},
                     {141, 85, true, true}}},
        // Zero sustained time still needs a second reading.
        TrackerCase{"zero_sustained", {80.0, 0}, {{0, 90, false, true}, {0, 90, true, true}, {1, 10, false, false}}},
        // A reading equal to the threshold counts as above; 100 is a real threshold.
        TrackerCase{"equal_is_above", {80.0, 0}, {{0, 80, false, true}, {1, 80, true, true}}},
        TrackerCase{"exactly_100", {100.0, 0}, {{0, 100, false, true}, {1, 100, true, true}}},
        TrackerCase{"disabled_above_100", {100.5, 0}, {{0, 1000, false, false}, {1, 1000, false, false}}},
        TrackerCase{"disabled_nan", {kNaN, 0}, {{0, 100, false, false}, {1, 100, false, false}}},
        // A reading that is not a number is below every threshold.
        TrackerCase{"nan_reading_resets", {80.0, 0}, {{0, 90, false, true}, {1, kNaN, false, false}}},
        // Sustained times beyond the clock's range saturate instead of wrapping.
        TrackerCase{"huge_sustained",
                    {80.0, std::numeric_limits<uint64_t>::max()},
                    {{0, 90, false, true}, {2'000'000'000, 90, false, true}}},
        TrackerCase{"huge_but_in_range",
                    {80.0, uint64_t{9'000'000'000}},
                    {{0, 90, false, true}, {2'000'000'000, 90, false, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One excursion from start to end gives one line per reading, each at its own level: warning at
// the start, debug while it lasts, error at the trigger, info at the return.
TEST(TrackerLog, SaysWhatItTracks) {
  qf::runtime::testing::LogCapture capture;
  // The progress line is logged at debug level, and the count of four lines below relies on it
  // being let through.
  qf::log::set_filter("debug");
  qo::ThresholdTracker t(qo::ResourceKind::memory, {80.0, 60});
  const Clock::time_point t0 = qf::runtime::ManualClock::kSteadyStart;
  t.update(85.5, t0);
  // 29.6 s after the start, to pin how the duration is printed: the line must say 30s, where
  // cutting off the fraction would give 29s.
  t.update(86, t0 + 29600ms);
  t.update(87.25, t0 + 60s);
  t.update(12, t0 + 70s);
  auto lines = capture.lines();
  // Fatal on a mismatch, because the lines are indexed right after.
  ASSERT_EQ(lines.size(), 4u);
  const std::string p = "orchestrator::resource_guard ";
  EXPECT_EQ(lines[0], p + "warning Memory usage (85.50%) exceeded threshold (80.00%) - tracking duration");
  EXPECT_EQ(lines[1], p + "debug Memory usage (86.00%) above threshold (80.00%) for 30s/60s");
  EXPECT_EQ(lines[2],
            p + "error Memory usage (87.25%) has been above threshold (80.00%) for 60s (threshold: 60s) - TRIGGERING PAUSE");
  EXPECT_EQ(lines[3], p + "info Memory usage (12.00%) returned below threshold (80.00%) - resetting tracker");
}

// ---- the guard -----------------------------------------------------------

ResourceThresholdConfig thresholds(double cpu, double memory, double disk, uint64_t sustained = 0) {
  // Only the three limits are set, with one sustained time for all; the check interval keeps its
  // default. Callers pass a limit above 100, usually 101, to switch a resource off.
  ResourceThresholdConfig c;
  c.cpu = {cpu, sustained};
  c.memory = {memory, sustained};
  c.disk = {disk, sustained};
  return c;
}

// Options that read from the fake sampler and take their CPU figures without a measuring window,
// so a test does not spend real time between two readings. Tests that need to control time pass a
// manual clock as well.
qo::ResourceGuard::Options fake_options(std::shared_ptr<FakeSampler> sampler,
                                        qf::runtime::TimeSourcePtr clock = nullptr) {
  qo::ResourceGuard::Options o;
  o.sampler = std::move(sampler);
  o.clock = std::move(clock);
  o.startup_window = 0ms;
  o.first_window = 0ms;
  return o;
}

// The interval is held between 1 s and 86400 s: 0 becomes 1 s, the largest 64-bit value becomes a
// day, and the default of 10 s passes unchanged. The log line and check_interval() must agree on
// the clamped value.
TEST(ResourceGuard, LogsItsLimitsWithIntervalClamped) {
  struct Case {
    ResourceThresholdConfig config;
    const char* line;
    std::chrono::milliseconds interval;
  };
  // Only the interval differs from the defaults, so its log line shows the same limits as the
  // first case.
  ResourceThresholdConfig zero;
  zero.check_interval = 0;
  // Covers the formatting too: the NaN memory limit is logged as disabled, while 100.0 is still a
  // real limit. 55.25 is exact in binary, so printing one decimal rounds the tie to the even digit
  // and gives 55.2.
  ResourceThresholdConfig huge = thresholds(100.0, kNaN, 55.25, 5);
  huge.check_interval = std::numeric_limits<uint64_t>::max();
  for (const auto& c :
       {Case{ResourceThresholdConfig{},
             "CPU: 80.0%/60s, Memory: 80.0%/60s, Disk: disabled, Check interval: 10s", 10s},
        Case{zero, "CPU: 80.0%/60s, Memory: 80.0%/60s, Disk: disabled, Check interval: 1s", 1s},
        Case{huge, "CPU: 100.0%/5s, Memory: disabled, Disk: 55.2%/5s, Check interval: 86400s", 86400s}}) {
    // Has to exist before the guard, because the line is logged while the guard is constructed.
    qf::runtime::testing::LogCapture capture;
    qo::ResourceGuard guard(c.config, fake_options(std::make_shared<FakeSampler>()));
    EXPECT_TRUE(capture.contains(std::string("ResourceGuard initialized with ") + c.line)) << c.line;
    EXPECT_EQ(guard.check_interval(), c.interval);
  }
}

TEST(ResourceGuardStartup, PassesWithinLimitsAndLeavesAnUnwatchedDiskAlone) {
  auto sampler = std::make_shared<FakeSampler>();
  // CPU sits just under the default limit of 80. The disk figure of 99 would stand out if it were
  // used, but the default config has the disk disabled, so it is never read and the log reports
  // 0.00% for it.
  sampler->set(79.9, 50, 99);
  qf::runtime::testing::LogCapture capture;
  qo::ResourceGuard guard(ResourceThresholdConfig{}, fake_options(sampler));
  EXPECT_TRUE(guard.check_startup_blocking().ok());
  EXPECT_EQ(sampler->disk_reads(), 0);
  EXPECT_TRUE(capture.contains("Performing startup resource check..."));
  EXPECT_TRUE(capture.contains("Startup resource check: CPU=79.90%, Memory=50.00%, Disk=0.00%"));
  EXPECT_TRUE(capture.contains("Startup resource check passed - all resources within acceptable limits"));
}

TEST(ResourceGuardStartup, ListsEveryViolationInOrder) {
  struct Case {
    ResourceThresholdConfig limits;
    double cpu, memory, disk;
    const char* error;  // null: passes
  };
  // The message joins the violations with semicolons in the order CPU, memory, disk. A reading
  // equal to its limit is a violation, as with 100 against 100 or 60 against 60. In the second
  // case the disk reads 100 but its limit of 101 disables it, so only the CPU is named.
  for (const auto& c : {
           // With no sustained time the first reading decides.
           Case{thresholds(80, 80, 90), 90, 85, 95,
                "Startup blocked due to resource constraints: CPU usage (90.00%) is at or above threshold (80.00%) "
                "and has been for 0s (resources_threshold.cpu.sustained_secs: 0); Memory usage (85.00%) is at or "
                "above threshold (80.00%) and has been for 0s (resources_threshold.memory.sustained_secs: 0); Disk "
                "usage (95.00%) is at or above threshold (90.00%) and has been for 0s "
                "(resources_threshold.disk.sustained_secs: 0)"},
           Case{thresholds(100, 80, 101), 100, 10, 100,
                "Startup blocked due to resource constraints: CPU usage (100.00%) is at or above threshold (100.00%) "
                "and has been for 0s (resources_threshold.cpu.sustained_secs: 0)"},
           Case{thresholds(80, 60, 101), 80, 60, 0,
                "Startup blocked due to resource constraints: CPU usage (80.00%) is at or above threshold (80.00%) "
                "and has been for 0s (resources_threshold.cpu.sustained_secs: 0); Memory usage (60.00%) is at or "
                "above threshold (60.00%) and has been for 0s (resources_threshold.memory.sustained_secs: 0)"},
           Case{thresholds(101, kNaN, 101), 100, 100, 100, nullptr},
       }) {
    auto sampler = std::make_shared<FakeSampler>();
    sampler->set(c.cpu, c.memory, c.disk);
    qo::ResourceGuard guard(c.limits, fake_options(sampler));
    auto r = guard.check_startup_blocking();
    // error() is only streamed if the expectation fails, which is when there is an error to show.
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Reading the host may block, so the start-up check must do it away from the runtime's workers.
// The test compares the thread that sampled with the thread that runs the awaiting task.
TEST(ResourceGuardStartup, RunsOnTheBlockingPool) {
  qf::runtime::Runtime rt(qf::runtime::testing::workers(1));
  auto sampler = std::make_shared<FakeSampler>();
  sampler->set(95, 10, 0);
  // Held by pointer so that it can be destroyed between creating the check and awaiting it.
  auto guard = std::make_unique<qo::ResourceGuard>(thresholds(80, 80, 101), fake_options(sampler));
  auto check = guard->check_startup();
  guard.reset();  // the task holds its own copy
  std::thread::id worker;
  qf::Result<void> result;
  auto body = [&]() -> qf::runtime::Task<void> {
    // Recorded inside the task, since the test's own thread is not the one to compare with.
    worker = std::this_thread::get_id();
    result = co_await std::move(check);
  };
  qf::runtime::testing::run(rt, body());
  // The runtime has a single worker, so a reading taken on a worker thread would show this very
  // id.
  EXPECT_NE(sampler->last_thread(), worker);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message().find("CPU usage (95.00%)"), std::string::npos);
}


// ---- the start-up check over the sustained time ---------------------------

struct JudgeReading {
  // Counted from the start of the case, as in Reading.
  int at_secs;
  double cpu, memory;
  // What take() must answer: pass when no watched resource is over, wait while one is over for
  // less than its sustained time, refuse once that time is reached.
  qo::StartupJudge::Verdict verdict;
};

struct JudgeCase {
  const char* name;
  ResourceThreshold cpu, memory;
  std::vector<JudgeReading> readings;
  const char* refusal;  // after the last reading; null: none
};
// GoogleTest calls this to print the parameter; without it the struct would be shown as a dump of
// its bytes.
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

class Judge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, WaitsWhileAResourceIsOverAndRefusesAfterItsSustainedTime) {
  const auto& c = GetParam();
  // The disk limit of 101 disables that resource, so the 0.0 passed as its reading below plays no
  // part and the cases need only CPU and memory.
  qo::StartupJudge judge({c.cpu, c.memory, ResourceThreshold{101.0, 60}});
  const Clock::time_point t0 = qf::runtime::ManualClock::kSteadyStart;
  for (size_t i = 0; i < c.readings.size(); ++i) {
    const auto& r = c.readings[i];
    EXPECT_EQ(judge.take({r.cpu, r.memory, 0.0}, t0 + std::chrono::seconds(r.at_secs)), r.verdict) << "reading " << i;
  }
  // Compared only after the last reading, because the text quotes the usage of the reading that
  // led to the refusal: 86.47% in the CPU case, not the 90% that began the excursion.
  if (c.refusal) {
    EXPECT_EQ(judge.refusal(), c.refusal);
  }
}

using V = qo::StartupJudge::Verdict;
// In "each_resource_has_its_own_window" memory starts at 0 s, dips at 10 s and starts again at 15
// s, so 34 s is 19 s of its 20 and 35 s refuses. The CPU has by then been over for 25 s of its 60
// and is left out of the message. In "a_passing_load_is_waited_out" the reading of 80 at 59 s
// still counts as over, yet the 70 at 60 s passes, since a reading below the limit ends the
// excursion however long it has lasted.
INSTANTIATE_TEST_SUITE_P(
    Cases, Judge,
    ::testing::Values(
        JudgeCase{"quiet_host_passes_at_once", {80, 60}, {80, 60}, {{0, 79.99, 10, V::pass}}, nullptr},
        JudgeCase{"a_passing_load_is_waited_out",
                  {80, 60},
                  {80, 60},
                  {{0, 90, 10, V::wait}, {30, 95, 10, V::wait}, {59, 80, 10, V::wait}, {60, 70, 10, V::pass}},
                  nullptr},
        JudgeCase{"a_sustained_load_is_refused_naming_the_setting",
                  {80, 60},
                  {80, 60},
                  {{0, 90, 10, V::wait}, {59, 95, 10, V::wait}, {60, 86.47, 10, V::refuse}},
                  "Startup blocked due to resource constraints: CPU usage (86.47%) is at or above threshold (80.00%) "
                  "and has been for 60s (resources_threshold.cpu.sustained_secs: 60)"},
        // Each resource is timed from its own excursion; one that dips
        // starts again, and the start waits until all are below at once.
        JudgeCase{"each_resource_has_its_own_window",
                  {80, 60},
                  {80, 20},
                  {{0, 50, 90, V::wait},
                   {10, 90, 70, V::wait},
                   {15, 90, 90, V::wait},
                   {34, 90, 90, V::wait},
                   {35, 90, 90, V::refuse}},
                  "Startup blocked due to resource constraints: Memory usage (90.00%) is at or above threshold "
                  "(80.00%) and has been for 20s (resources_threshold.memory.sustained_secs: 20)"},
        JudgeCase{"disabled_limits_and_unreadable_figures_never_wait",
                  {101, 0},
                  {80, 0},
                  {{0, 100, std::numeric_limits<double>::quiet_NaN(), V::pass}},
                  nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JudgeLog, SaysWhatItWaitsForAndWhenItIsOver) {
  qf::runtime::testing::LogCapture capture;
  qo::StartupJudge judge({ResourceThreshold{80, 60}, ResourceThreshold{80, 60}, ResourceThreshold{101, 60}});
  const Clock::time_point t0 = qf::runtime::ManualClock::kSteadyStart;
  // One reading per second from 0 s to 20 s, far more often than the log may repeat itself. The
  // CPU stays over for 20 s of its 60, so the judge keeps waiting and never refuses.
  for (int s = 0; s <= 20; ++s) (void)judge.take({90, 10, 0}, t0 + std::chrono::seconds(s));
  // Tells that an earlier reading had to wait; it is asked before the reading below the limit
  // arrives.
  EXPECT_TRUE(judge.waited());
  (void)judge.take({40, 10, 0}, t0 + std::chrono::seconds(21));
  EXPECT_TRUE(capture.contains("warning CPU usage (90.00%) is at or above threshold (80.00%): waiting up to 60s "
                               "(resources_threshold.cpu.sustained_secs) for it to come down before starting"));
  // Once per ten seconds while it waits.
  EXPECT_EQ(capture.count("Still waiting to start: CPU usage (90.00%) at or above threshold (80.00%)"), 2u);
  // The second of the two repeats, at 20 s; the first came at 10 s. The reading at 0 s is covered
  // by the warning above.
  EXPECT_TRUE(capture.contains("for 20s of 60s (resources_threshold.cpu.sustained_secs)"));
  EXPECT_TRUE(capture.contains("info CPU usage (40.00%) is below threshold (80.00%) again"));
}

struct CheckCase {
  const char* name;
  // Sustained time in seconds for the CPU limit, the only resource these cases watch.
  uint64_t sustained;
  std::vector<double> cpu;  // one reading each, a step apart
  const char* error;        // null: passes
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class StartupCheck : public ::testing::TestWithParam<CheckCase> {};

// The check on the runtime with its own clock: one reading per step until
// the host is below its limits or a resource stayed over for its time.
TEST_P(StartupCheck, TakesAReadingPerStepUntilItCanJudge) {
  const auto& c = GetParam();
  qf::runtime::Runtime rt(qf::runtime::testing::workers(2));
  auto sampler = std::make_shared<FakeSampler>();
  auto clock = std::make_shared<qf::runtime::ManualClock>();
  auto options = fake_options(sampler, clock);
  // Equal to the 1 s the test advances the clock by, so that each advance wakes the check for
  // exactly one more reading.
  options.startup_step = 1000ms;
  qo::ResourceGuard guard(thresholds(80, 101, 101, c.sustained), options);
  qf::runtime::testing::LogCapture capture;
  // Empty until the check returns, so it doubles as the sign that the check is done.
  std::optional<qf::Result<void>> result;
  size_t readings = 0;
  auto check = [&]() -> qf::runtime::Task<void> { result = co_await guard.check_startup(); };
  auto body = [&]() -> qf::runtime::Task<void> {
    qf::runtime::testing::Child child;
    for (double cpu : c.cpu) {
      // Set before the check is started or woken; otherwise it could sample the figure of the step
      // before.
      sampler->set(cpu, 10, 0);
      // The first reading is taken as soon as the check starts, with no time passing. Only the
      // later ones need the clock to move.
      if (readings++ == 0) {
        co_await child.start(check());
      } else {
        co_await clock->advance(1s);
      }
      // Asleep until the next step, or done.
      auto* r = &result;
      auto* cl = clock.get();
      // Without this the next round could change the figure or advance the clock before the check
      // has taken its reading and gone back to sleep, and a step would be lost.
      EXPECT_TRUE(co_await qf::runtime::testing::yield_until([r, cl] { return r->has_value() || cl->sleepers() > 0; }));
      if (result) break;
    }
    EXPECT_TRUE(co_await child.wait());
  };
  qf::runtime::testing::run(rt, body());
  ASSERT_TRUE(result);
  // The check must decide on the last reading listed. Deciding earlier breaks out of the loop with
  // a smaller count.
  EXPECT_EQ(readings, c.cpu.size());
  if (!c.error) {
    EXPECT_TRUE(result->ok()) << result->error().message();
    EXPECT_TRUE(capture.contains("Startup resource check passed - all resources within acceptable limits"));
  } else {
    ASSERT_FALSE(result->ok());
    // A refusal over resources has its own kind, apart from the closed that a requested stop
    // gives.
    EXPECT_EQ(result->error().kind(), qf::ErrorKind::unavailable);
    EXPECT_EQ(result->error().message(), c.error);
  }
}

// With 3 s sustained, "busy_too_long" reads at 0, 1, 2 and 3 s, and the fourth reading completes
// the time: n seconds take n + 1 readings. "busy_for_a_while" passes on its fourth reading at 3 s,
// well inside its 60.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupCheck,
    ::testing::Values(CheckCase{"quiet", 60, {10}, nullptr},
                      CheckCase{"busy_for_a_while", 60, {95, 95, 95, 30}, nullptr},
                      CheckCase{"busy_too_long", 3, {95, 95, 95, 95},
                                "Startup blocked due to resource constraints: CPU usage (95.00%) is at or above "
                                "threshold (80.00%) and has been for 3s (resources_threshold.cpu.sustained_secs: 3)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupCheckStop, AStopEndsTheWait) {
  qf::runtime::Runtime rt(qf::runtime::testing::workers(2));
  auto sampler = std::make_shared<FakeSampler>();
  sampler->set(95, 10, 0);
  auto clock = std::make_shared<qf::runtime::ManualClock>();
  // A day to wait: only the stop can end it within the test's bound.
  qo::ResourceGuard guard(thresholds(80, 101, 101, 86400), fake_options(sampler, clock));
  // The token is handed to the check when it starts; requesting the stop later is what has to wake
  // it.
  qf::runtime::StopSource stop;
  std::optional<qf::Result<void>> result;
  auto check = [&]() -> qf::runtime::Task<void> { result = co_await guard.check_startup(stop.token()); };
  auto body = [&]() -> qf::runtime::Task<void> {
    qf::runtime::testing::Child child;
    co_await child.start(check());
    // The clock may only move once the check is asleep on it, or the advance could pass before
    // there is a sleeper to wake.
    co_await clock->wait_for_sleepers(1);
    co_await clock->advance(5s);
    // Asleep again after the advance, so the stop arrives in the middle of a wait and not while a
    // reading is being taken.
    co_await clock->wait_for_sleepers(1);
    stop.request_stop();
    EXPECT_TRUE(co_await child.wait());
  };
  qf::runtime::testing::run(rt, body());
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  // Told apart from a refusal over resources, which is unavailable. The CPU was still over its
  // limit, so the error comes from the stop and not from a verdict.
  EXPECT_EQ(result->error().kind(), qf::ErrorKind::closed);
}

// ---- monitor cycles --------------------------------------------------------

struct Step {
  // Seconds since the step before, unlike at_secs in the readings above.
  int advance_secs;
  double cpu, memory, disk;
  // The flag after this step's cycle. It covers all resources together, not one tracker.
  bool paused;
};

struct CycleCase {
  const char* name;
  ResourceThresholdConfig limits;
  std::vector<Step> steps;
};

class MonitorCycles : public ::testing::TestWithParam<CycleCase> {};

// A single cycle object lives through all the steps, so its trackers carry excursions from one
// step to the next, and the flag is read from outside through the shared pointer.
TEST_P(MonitorCycles, PauseFlagFollowsTheTrackers) {
  const auto& c = GetParam();
  qf::runtime::Runtime rt(qf::runtime::testing::workers(1));
  auto clock = std::make_shared<qf::runtime::ManualClock>();
  auto sampler = std::make_shared<FakeSampler>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  qo::MonitorCycle cycle({c.limits.cpu, c.limits.memory, c.limits.disk}, sampler, clock, flag);
  // Stands in for the wait that a cycle may ask for. Returning true lets the cycle go on; false
  // would mean that a stop was requested.
  auto no_wait = [](std::chrono::milliseconds) { return true; };
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const auto& s = c.steps[i];
    // Time and readings both have to be in place before run(), which samples and judges in one go.
    rt.block_on(clock->advance(std::chrono::seconds(s.advance_secs)));
    sampler->set(s.cpu, s.memory, s.disk);
    cycle.run(no_wait, 0ms);
    EXPECT_EQ(flag->load(), s.paused) << "step " << i;
  }
}

// Steps add up: "sustained_then_clear" is at 0, 10 and 20 s when it pauses, stays paused at 30 s
// and clears at 40 s. In "short_excursion" the reading of 70 comes at 25 s, the next excursion
// starts at 45 s and the last step at 65 s is only 20 s into it, short of the 30 needed. In
// "one_settles_other_still_tracking" memory has just one reading over when the CPU drops, too few
// to trigger by itself, but enough to keep a flag that is already up.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorCycles,
    ::testing::Values(
        CycleCase{"sustained_then_clear",
                  thresholds(80, 80, 101, 20),
                  {{0, 90, 10, 0, false}, {10, 90, 10, 0, false}, {10, 90, 10, 0, true}, {10, 95, 10, 0, true},
                   {10, 50, 10, 0, false}}},
        // CPU triggers, memory begins an excursion while CPU drops back: the
        // flag stays until memory is back too.
        CycleCase{"one_settles_other_still_tracking",
                  thresholds(80, 80, 101, 0),
                  {{0, 90, 10, 0, false}, {1, 90, 10, 0, true}, {1, 10, 90, 0, true}, {1, 10, 90, 0, true},
                   {1, 10, 10, 0, false}}},
        // A disabled resource never pauses, whatever it reads.
        CycleCase{"disabled_disk", thresholds(80, 80, 101, 0), {{0, 10, 10, 100, false}, {1, 10, 10, 100, false}}},
        CycleCase{"watched_disk", thresholds(101, 101, 90, 0), {{0, 10, 10, 95, false}, {1, 10, 10, 95, true}}},
        // Below again before the sustained time: nothing happens.
        CycleCase{"short_excursion",
                  thresholds(80, 80, 101, 30),
                  {{0, 90, 10, 0, false}, {20, 90, 10, 0, false}, {5, 70, 10, 0, false}, {20, 90, 10, 0, false},
                   {20, 90, 10, 0, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A limit of 101 disables the disk and one of 90 watches it, so three cycles must make either no
// disk reads or exactly one each.
TEST(MonitorCycleDisk, ReadOnlyWhileWatched) {
  for (double disk_limit : {101.0, 90.0}) {
    auto sampler = std::make_shared<FakeSampler>();
    qo::MonitorCycle cycle({ResourceThreshold{80, 0}, ResourceThreshold{80, 0}, ResourceThreshold{disk_limit, 0}},
                           sampler, qf::runtime::real_time(), std::make_shared<std::atomic<bool>>(false));
    for (int i = 0; i < 3; ++i) cycle.run([](std::chrono::milliseconds) { return true; }, 0ms);
    EXPECT_EQ(sampler->disk_reads(), disk_limit > 100 ? 0 : 3) << disk_limit;
  }
}

TEST(MonitorCycleFirst, MeasuresCpuOverTheFirstWindowAndStopsOnRequest) {
  auto sampler = std::make_shared<FakeSampler>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // With no sustained time, tracking() shows after a single cycle whether a CPU reading reached
  // the tracker.
  qo::MonitorCycle cycle({ResourceThreshold{80, 0}, ResourceThreshold{80, 0}, ResourceThreshold{101, 0}}, sampler,
                         qf::runtime::real_time(), flag);
  std::vector<std::chrono::milliseconds> waits;
  // A stop during the first window ends the cycle before any reading.
  sampler->set(90, 0, 0);
  // Returning false plays a stop during the wait; the lengths asked for are recorded to show how
  // often and for how long the cycle waited.
  cycle.run([&](std::chrono::milliseconds d) {
    waits.push_back(d);
    return false;
  }, 200ms);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{200ms});
  // The sampler reports 90 against a limit of 80, so any CPU reading passed on would have started
  // tracking.
  EXPECT_FALSE(cycle.tracker(qo::ResourceKind::cpu).tracking());
  // Later cycles do not wait.
  cycle.run([&](std::chrono::milliseconds d) {
    waits.push_back(d);
    return true;
  }, 200ms);
  // Still the one entry from the first run: the window is asked for once, even though a stop cut
  // it short.
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_TRUE(cycle.tracker(qo::ResourceKind::cpu).tracking());
}

// ---- the monitor thread ----------------------------------------------------

TEST(ResourceMonitorThread, RaisesAndClearsTheFlagAndStops) {
  auto sampler = std::make_shared<FakeSampler>();
  sampler->set(95, 10, 0);
  auto options = fake_options(sampler);
  // Short, so that the real thread gets through several cycles quickly; the waits below are
  // bounded by 20 s.
  options.interval = 1ms;
  qo::ResourceGuard guard(thresholds(80, 80, 101, 0), options);
  auto monitor = guard.start_monitoring();
  ASSERT_TRUE(monitor.ok()) << monitor.error().message();
  auto& m = **monitor;
  // Two cycles are needed even with no sustained time: the first reading starts the excursion and
  // the second triggers the pause.
  ASSERT_TRUE(m.wait_for_cycles(2, 20s));
  EXPECT_TRUE(m.paused());
  EXPECT_TRUE(m.pause_flag()->load());
  sampler->set(10, 10, 0);
  uint64_t seen = m.cycles();
  // Two more and not one, since a cycle already under way may have sampled the CPU before the
  // figure changed. The one after it is sure to see 10.
  ASSERT_TRUE(m.wait_for_cycles(seen + 2, 20s));
  EXPECT_FALSE(m.paused());
  m.stop();
  uint64_t after = m.cycles();
  m.stop();  // idempotent
  // The thread has ended after the first stop(), so the count cannot move any more and the second
  // call changes nothing.
  EXPECT_EQ(m.cycles(), after);
}

TEST(ResourceMonitorThread, StopWakesItFromALongSleep) {
  // An hour between samples: a stop that did not wake the thread would hang
  // the test until its time limit.
  auto options = fake_options(std::make_shared<FakeSampler>());
  options.interval = std::chrono::hours(1);
  qo::ResourceGuard guard(ResourceThresholdConfig{}, options);
  auto monitor = guard.start_monitoring();
  ASSERT_TRUE(monitor.ok());
  // Makes sure the thread is past its first cycle and headed into the hour-long sleep before it is
  // dropped.
  ASSERT_TRUE((*monitor)->wait_for_cycles(1, 20s));
  monitor->reset();  // dropping it stops and joins the thread
}

}  // namespace
