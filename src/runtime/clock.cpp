#include "runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qf::runtime {

namespace {

class RealTime final : public TimeSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  SystemClock::time_point system_now() const override { return SystemClock::now(); }
  // One timer on the caller's executor, as cheap as sleeping gets.
  Task<void> sleep_until(Clock::time_point t) const override { return wait_timer(t); }

 private:
  static Task<void> wait_timer(Clock::time_point t) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

Clock::time_point saturating_add(Clock::time_point t, Clock::duration d) {
  using D = Clock::duration;
  const D since = t.time_since_epoch();
  if (d > D::zero() && since > D::max() - d) return Clock::time_point::max();
  if (d < D::zero() && since < D::min() - d) return Clock::time_point::min();
  return t + d;
}

Clock::time_point TimeSource::deadline_after(Clock::duration d) const { return saturating_add(now(), d); }

const TimeSourcePtr& real_time() {
  // Leaked on purpose: tasks may still sleep on it during static destruction.
  static const auto* clock = new TimeSourcePtr(std::make_shared<const RealTime>());
  return *clock;
}

}  // namespace qf::runtime
