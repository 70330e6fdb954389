/*
 * Keeps one MQTT session connected until told to stop. start() spawns State::loop, which opens a
 * transport, runs the session on it and hands the way it ended to failed(), whose result is the
 * wait before the next turn. The task and the Client share the State through a shared_ptr, so the
 * task can outlive the Client. A stop sets the stopping flag, which the loop tests between its
 * steps, and then rings the bell, which cuts a back-off wait short. The failure count and the log
 * bookkeeping are guarded by mu.
 */
#include "mqtt/client.hpp"

#include "runtime/bell.hpp"
#include "runtime/log.hpp"
#include "runtime/timeout.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

namespace qf::mqtt {

using runtime::Clock;
using runtime::Task;
using namespace std::chrono_literals;

namespace {

// How long the connection task may take beyond the drain to end.
constexpr Clock::duration kStopMargin = 2s;
// Checked only when an attempt fails, so reports can be further apart than this.
constexpr Clock::duration kReportEvery = 1min;

}  // namespace

std::string_view state_name(MqttState state) {
  switch (state) {
    case MqttState::idle: return "idle";
    case MqttState::connecting: return "connecting";
    case MqttState::connected: return "connected";
    case MqttState::backing_off: return "backing_off";
    case MqttState::stopping: return "stopping";
    case MqttState::stopped: return "stopped";
  }
  // Reached only by a value outside the enum; with no default label above, compilers can warn
  // about a missing enumerator.
  return "unknown";
}

struct Client::State {
  // Members are initialised in the order they are declared: log reads context.log_target, so
  // context has to stay declared before it. The options are copied here because `o` itself is
  // moved into the session at the end.
  State(MqttOptions o, ClientContext c, SessionHooks h)
      : options(o), context(std::move(c)), log(log::get(context.log_target)), broker(shown_broker(o)),
        user_hooks(std::move(h)) {
    if (!context.clock) context.clock = runtime::real_time();
    if (!context.connect) context.connect = [](TransportOptions t) { return connect_transport(std::move(t)); };
    if (!context.random) {
      // Shared pointers, because std::function needs a copyable target and a mutex cannot be
      // copied; copies of the function then draw from one generator.
      auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
      auto mu = std::make_shared<std::mutex>();
      context.random = [gen, mu] {
        std::lock_guard lock(*mu);
        return std::uniform_real_distribution<double>(0.0, 1.0)(*gen);
      };
    }
    auto [ringer, waiter] = runtime::bell();
    stop_ringer = std::move(ringer);
    stop_waiter = std::move(waiter);
    SessionHooks hooks = user_hooks;
    // The session gets a wrapped hook that does the bookkeeping in connected() before the user's
    // own hook runs. It holds a plain `this`, so the State must not move.
    hooks.on_connected = [this](bool present) { connected(present); };
    session.emplace(std::move(o), context.clock, std::move(hooks));
  }

  const MqttOptions options;
  ClientContext context;
  log::Logger& log;
  const std::string broker;
  const SessionHooks user_hooks;
  std::optional<Session> session;
  runtime::BellRinger stop_ringer;
  runtime::BellWaiter stop_waiter;
  runtime::TaskHandle task;

  std::atomic<MqttState> state{MqttState::idle};
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  // Guarded by mu.
  uint32_t failures = 0;
  std::optional<MqttError> last_error;
  std::optional<Clock::time_point> up_since;  // of the current connection
  uint32_t unreported = 0;                    // failures not yet logged
  Clock::time_point report_from{};

  void set_state(MqttState s) {
    // Once stopping is set, a late connecting, connected or backing_off from the loop is dropped.
    if (!stopping || s == MqttState::stopped || s == MqttState::stopping) state = s;
  }

  // Only reads the failure count; failed() decides at the end of the connection whether it lasted
  // long enough to clear it.
  void connected(bool session_present) {
    uint32_t failed;
    {
      std::lock_guard lock(mu);
      up_since = context.clock->now();
      failed = failures;
      if (unreported > 0)
        log.warn("MQTT connection to {}: {} more failed attempts since the last report", broker, unreported);
      unreported = 0;
    }
    set_state(MqttState::connected);
    if (failed > 0)
      log.info("MQTT connection to {} established after {} failed attempts (session present: {})", broker, failed,
               session_present);
    else
      log.info("MQTT connection to {} established (session present: {})", broker, session_present);
    // Called after mu is released, so the hook may call failures() or last_error() without a
    // deadlock.
    if (user_hooks.on_connected) user_hooks.on_connected(session_present);
  }

  // Counts the end of an attempt and tells how long to wait.
  Clock::duration failed(const MqttError& e) {
    // Held to the end, also while context.random runs, so a supplied generator must not call back
    // into failures() or last_error().
    std::lock_guard lock(mu);
    const Clock::time_point now = context.clock->now();
    const bool was_up = up_since.has_value();
    // Only a connection that lasted resets the count: one taken away at
    // once (another client with our id) backs off like a refusal.
    if (was_up && now - *up_since >= Clock::duration(options.max_backoff)) failures = 0;
    up_since.reset();
    // True for the very first failure and after a reset. With a 60 s longest back-off, a loss
    // after 90 s up starts again at count 1 and is logged at once.
    const bool first = failures == 0;
    ++failures;
    last_error = e;
    if (first) {
      if (was_up)
        log.warn("MQTT connection to {} lost: {}", broker, e.message);
      else
        log.warn("MQTT connection to {} failed: {}", broker, e.message);
      unreported = 0;
      report_from = now;
    } else {
      ++unreported;
      if (now - report_from >= kReportEvery) {
        log.warn("MQTT connection to {}: {} failed attempts in the last minute, the last: {}", broker, unreported,
                 e.message);
        unreported = 0;
        report_from = now;
      }
    }
    return backoff(options, failures, e.needs_new_settings(), context.random());
  }

  // Takes the shared_ptr by value, which keeps the State alive for as long as the coroutine runs.
  static Task<void> loop(std::shared_ptr<State> s) {
    for (;;) {
      if (s->stopping) break;
      s->set_state(MqttState::connecting);
      MqttError end;
      auto opened = co_await s->context.connect(s->options.transport);
      if (!opened) {
        end.kind = MqttErrorKind::transport;
        end.transport_kind = opened.error().kind;
        end.message = opened.error().message;
      } else {
        end = co_await s->session->run(std::move(*opened));
      }
      // An attempt ended by a stop is not counted or logged as a failure.
      if (s->stopping) break;
      const Clock::duration wait = s->failed(end);
      s->set_state(MqttState::backing_off);
      // A value means the bell rang before the wait was over, so the loop ends instead of trying
      // again.
      auto rang = co_await runtime::timeout(*s->context.clock, wait, s->stop_waiter.wait());
      if (rang) break;
    }
    s->set_state(MqttState::stopped);
  }
};

Client::Client(MqttOptions options, ClientContext context, SessionHooks hooks)
    : s_(std::make_shared<State>(std::move(options), std::move(context), std::move(hooks))) {}

Client::~Client() {
  // Set before the abort and the bell, so a loop that still gets to run sees it and leaves.
  s_->stopping = true;
  s_->task.abort();
  s_->session->close();
  s_->stop_ringer.ring();
}

void Client::start(const runtime::Executor& executor) {
  // A second loop would run the same session twice, so later calls do nothing.
  if (s_->task.valid()) return;
  s_->task = runtime::spawn(executor, State::loop(s_), s_->context.log_target);
}

Task<void> Client::stop(Clock::duration drain) {
  // Held in the coroutine frame, so the steps after a suspension do not go through the Client.
  auto s = s_;
  // Set before the state changes, so the loop cannot overwrite stopping with an earlier phase.
  s->stopping = true;
  s->set_state(MqttState::stopping);
  s->session->request_stop(drain);
  s->stop_ringer.ring();
  if (s->task.valid()) {
    auto ended = co_await runtime::timeout(*s->context.clock, drain + kStopMargin, s->task.join());
    if (!ended) {
      s->log.warn("MQTT connection to {} did not end within the stop deadline; closing it", s->broker);
      s->task.abort();
      (void)co_await s->task.join();
    }
  }
  // Also reached when start() was never called; there is then no task to wait for.
  s->session->close();
  s->set_state(MqttState::stopped);
}

MqttState Client::state() const { return s_->state; }

uint32_t Client::failures() const {
  std::lock_guard lock(s_->mu);
  return s_->failures;
}

std::optional<MqttError> Client::last_error() const {
  std::lock_guard lock(s_->mu);
  return s_->last_error;
}

Session& Client::session() { return *s_->session; }

Clock::duration Client::backoff(const MqttOptions& options, uint32_t failures, bool needs_new_settings,
                                double random) {
  const Clock::duration low = options.min_backoff;
  // With max_backoff below min_backoff the minimum wins, and the wait is constant.
  const Clock::duration high = std::max<Clock::duration>(options.max_backoff, low);
  Clock::duration base = low;
  if (needs_new_settings) {
    base = high;
  } else {
    // With 1 s and 60 s, failure 4 doubles three times to 8 s; half is 4 s, and a random 0.5 gives
    // 6 s. The loop stops at the limit, so a large count neither overflows nor runs long.
    for (uint32_t i = 1; i < failures && base < high; ++i) base = std::min<Clock::duration>(base * 2, high);
  }
  random = std::clamp(random, 0.0, 1.0);
  const auto half = base / 2;
  const auto jittered =
      half + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, Clock::period>(
                 static_cast<double>(half.count()) * random));
  // Matters at the low end: a 1 s base would otherwise give 0.5 to 1 s.
  return std::max(jittered, low);
}

}  // namespace qf::mqtt
