#pragma once
// Wakes a runtime task when a librdkafka queue gets events, without a
// thread that waits inside the library: the queue writes to an eventfd when
// it goes from empty to non-empty (and after each time it was served), and
// an Asio descriptor waits for that. The owner then serves the queue with a
// zero time limit on the runtime.
//
// Pulls in Asio's descriptors: include it from sources only.

#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <librdkafka/rdkafka.h>

namespace qf::kafka {

class QueueBridge {
 public:
  // Takes over `queue` (a handle from rd_kafka_queue_get_*); its events
  // wake tasks on `ex`.
  static Result<std::unique_ptr<QueueBridge>> open(const runtime::Executor& ex, rd_kafka_queue_t* queue,
                                                   runtime::TimeSourcePtr clock);
  ~QueueBridge();
  QueueBridge(const QueueBridge&) = delete;
  QueueBridge& operator=(const QueueBridge&) = delete;

  rd_kafka_queue_t* queue() const { return queue_; }
  // True once the queue holds an event, false when `limit` passed first.
  // One waiter at a time.
  runtime::Task<bool> wait(runtime::Clock::duration limit);
  // Stops the wake-ups, ends a pending wait and gives the queue handle
  // back to the library. Idempotent.
  void close();

 private:
  QueueBridge(const runtime::Executor& ex, rd_kafka_queue_t* queue, int fd, runtime::TimeSourcePtr clock);
  void drain();
  runtime::Task<bool> readable();

  rd_kafka_queue_t* queue_;
  boost::asio::posix::stream_descriptor fd_;
  runtime::TimeSourcePtr clock_;
};

}  // namespace qf::kafka
