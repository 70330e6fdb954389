#pragma once
// Counts of something that is logged at most once per interval.

#include "runtime/clock.hpp"

#include <cstdint>

namespace qf::runtime {

class RateReport {
 public:
  // Counts `n`; true when a report is due, with the count since the last.
  bool hit(Clock::time_point now, Clock::duration interval, uint64_t& count, uint64_t n = 1) {
    pending_ += n;
    if (now < next_) return false;
    count = pending_;
    pending_ = 0;
    next_ = now + interval;
    return true;
  }
  // For a timer's report: takes what is pending, due or not, and starts a
  // new interval; 0 when nothing is.
  uint64_t take(Clock::time_point now, Clock::duration interval) {
    const uint64_t n = pending_;
    if (n == 0) return 0;
    pending_ = 0;
    next_ = now + interval;
    return n;
  }
  uint64_t pending() const { return pending_; }
  bool due(Clock::time_point now) const { return now >= next_; }

 private:
  Clock::time_point next_{};
  uint64_t pending_ = 0;
};

}  // namespace qf::runtime
