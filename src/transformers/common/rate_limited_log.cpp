/*
 * Decides without a lock whether a warning may be written now, and adds the number of held-back
 * lines to the next one written.
 */
#include "transformers/common/rate_limited_log.hpp"

namespace qf::transformers {

RateLimitedLog::RateLimitedLog(log::Logger& logger, runtime::TimeSourcePtr clock, std::chrono::milliseconds interval)
    : logger_(&logger), clock_(std::move(clock)), interval_(interval) {}

bool RateLimitedLog::admit(std::uint64_t& suppressed) {
  const auto now = clock_->now().time_since_epoch().count();
  auto next = next_.load(std::memory_order_relaxed);
  // Threads that find the same due time race on the exchange: the one that moves it on writes, and
  // the others count as suppressed.
  if (now < next || !next_.compare_exchange_strong(next, now + interval_.count(), std::memory_order_relaxed)) {
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  suppressed = suppressed_.exchange(0, std::memory_order_relaxed);
  return true;
}

void RateLimitedLog::write(std::string message, std::uint64_t suppressed) {
  if (suppressed > 0) message += fmt::format(" ({} similar lines suppressed)", suppressed);
  logger_->write(log::Level::warn, message);
}

}  // namespace qf::transformers
