#include "kafka/queue_bridge.hpp"

#include "runtime/timeout.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qf::kafka {

namespace {
// What the library writes to the eventfd: one 8-byte count.
const uint64_t kWakeValue = 1;
}  // namespace

Result<std::unique_ptr<QueueBridge>> QueueBridge::open(const runtime::Executor& ex, rd_kafka_queue_t* queue,
                                                       runtime::TimeSourcePtr clock) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    rd_kafka_queue_destroy(queue);
    return Error::format(ErrorKind::internal, "cannot create an eventfd for the Kafka client queue: {}",
                         std::strerror(e));
  }
  return std::unique_ptr<QueueBridge>(new QueueBridge(ex, queue, fd, std::move(clock)));
}

QueueBridge::QueueBridge(const runtime::Executor& ex, rd_kafka_queue_t* queue, int fd, runtime::TimeSourcePtr clock)
    : queue_(queue), fd_(ex, fd), clock_(std::move(clock)) {
  rd_kafka_queue_io_event_enable(queue_, fd, &kWakeValue, sizeof kWakeValue);
}

QueueBridge::~QueueBridge() { close(); }

void QueueBridge::close() {
  if (!queue_) return;
  // The library must stop writing before the descriptor is closed, or it
  // would write to whatever reuses the number.
  rd_kafka_queue_io_event_enable(queue_, -1, nullptr, 0);
  rd_kafka_queue_destroy(queue_);
  queue_ = nullptr;
  boost::system::error_code ec;
  fd_.cancel(ec);
  fd_.close(ec);
}

void QueueBridge::drain() {
  uint64_t count;
  while (::read(fd_.native_handle(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
  }
}

runtime::Task<bool> QueueBridge::readable() {
  // A wait ended by close() ends quietly; the caller reads the queue state.
  boost::system::error_code ec;
  co_await fd_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return !ec;
}

// The wake-up is cleared before the length is read: an event that arrives
// after the read writes again (the library re-arms each time the queue is
// served), so no wake-up is lost between the check and the wait.
runtime::Task<bool> QueueBridge::wait(runtime::Clock::duration limit) {
  if (!queue_) co_return false;
  drain();
  if (rd_kafka_queue_length(queue_) > 0) co_return true;
  const std::optional<bool> woke = co_await runtime::timeout(*clock_, limit, readable());
  if (!queue_) co_return false;
  co_return woke.value_or(false) || rd_kafka_queue_length(queue_) > 0;
}

}  // namespace qf::kafka
