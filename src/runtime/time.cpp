#include "runtime/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qf::runtime {

Task<void> sleep_until(Clock::time_point t) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> sleep_for(Clock::duration d) { co_await sleep_until(Clock::now() + d); }

Interval::Interval(Clock::duration period) : period_(period), next_(Clock::now()) {}
Interval::~Interval() = default;
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;

Task<void> Interval::tick() {
  if (first_) {
    first_ = false;
    next_ = Clock::now() + period_;
    co_return;
  }
  co_await sleep_until(next_);
  auto now = Clock::now();
  next_ += period_;
  if (next_ <= now) next_ = now + period_;
}

void Interval::reset() {
  first_ = false;
  next_ = Clock::now() + period_;
}

}  // namespace qf::runtime
