#pragma once
// The ingest service's two methods. A message is routed where it arrives
// as long as every channel has room; one that must wait for room moves to
// the runtime, so no gRPC thread ever waits.
//
// Each message is routed through the route table, waiting for room in a
// full source channel. A stream's items are placed in batches (a batch is
// full at 256 items, or placed 1 ms after it began, or before the reply),
// so a channel's reader wakes once per batch; no item is taken while a
// batch waits for room, so HTTP/2 flow control slows the client instead of
// events being dropped. An item counts as accepted only when every matching
// source took its events. While routing is not available (collector
// stopped or paused), calls end with UNAVAILABLE, which a sender retries.
//
// Outside input does not flood the log: each call logs at debug level, and
// a summary with counts is written every 10 s when something happened.
//
// No one client holds the server: besides the limit of calls at once over
// every client, one address holds at most an eighth of the calls, one
// device token an eighth, and one API key half (a key may be shared by many
// devices, but even a leaked one leaves the other keys and devices room).
// A stream that sends no message for the stream time-out while the server
// waits for one is ended with DEADLINE_EXCEEDED; time spent waiting for
// room in a channel does not count, since then the server is not reading.

#include "collectors/grpc/routing.hpp"
#include "proto/ingest.hpp"
#include "runtime/clock.hpp"
#include "runtime/stop.hpp"
#include "runtime/task.hpp"
#include "servers/grpc/request_check.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace qf::servers::grpc {

// What the handlers counted; the summary takes and resets them.
struct IngestCounters {
  std::atomic<uint64_t> publish_calls{0};
  std::atomic<uint64_t> publish_accepted{0};
  std::atomic<uint64_t> publish_not_routed{0};
  std::atomic<uint64_t> streams{0};
  std::atomic<uint64_t> items_accepted{0};
  std::atomic<uint64_t> items_failed{0};
  std::atomic<uint64_t> refused_check{0};
  std::atomic<uint64_t> refused_busy{0};   // beyond the limit of calls at once
  std::atomic<uint64_t> refused_share{0};  // beyond one client's share of it
  std::atomic<uint64_t> idle{0};           // streams ended for sending nothing in time
  std::atomic<uint64_t> unavailable{0};    // calls ended because routing was not available or too slow
  std::atomic<uint64_t> unread{0};         // answered calls ended because the client did not take the answer
};

struct IngestHandlerOptions {
  std::shared_ptr<collectors::grpc::GrpcRouteTable> routes;  // null: the process's
  GrpcAuthInterceptor check;
  runtime::Executor executor;  // where the calls run
  runtime::TimeSourcePtr clock = runtime::real_time();
  // How long a Publish waits for room when the client set no earlier
  // deadline.
  std::chrono::milliseconds publish_timeout = std::chrono::seconds(30);
  // Calls served at once over every connection; further calls are refused
  // with RESOURCE_EXHAUSTED and counted. A call counts until its answer is
  // taken by the client (or the call is cancelled), not only until it is
  // answered: an answer waits for room in the client's flow-control window.
  std::size_t max_calls = 4096;
  // One client's share of `max_calls`: calls at once of one address, of one
  // device token, of one API key. 0: an eighth, an eighth and half of it.
  std::size_t calls_per_address = 0;
  std::size_t calls_per_device = 0;
  std::size_t calls_per_key = 0;
  // How long an answered call may wait for its client to take the answer;
  // then it is cancelled, so a client that reads nothing holds no memory.
  std::chrono::milliseconds reply_timeout = std::chrono::seconds(10);
  // How long a stream may leave the server waiting for its next message.
  std::chrono::milliseconds stream_idle_timeout = std::chrono::seconds(30);
};

class LogIngestHandler final : public proto::LogIngestImpl, public std::enable_shared_from_this<LogIngestHandler> {
 public:
  static std::shared_ptr<LogIngestHandler> create(IngestHandlerOptions options);

  void publish(proto::IngestRequest request, proto::CallInfo call, proto::IngestReply reply) override;
  void publish_stream(std::shared_ptr<proto::IngestRequestStream> stream, proto::CallInfo call,
                      proto::IngestReply reply) override;

  // Gives up every routing that still waits for room (the server is
  // gone); calls still open end with UNAVAILABLE.
  void cut();
  // Writes the summary every `interval` until `stop` (and once more then).
  runtime::Task<void> run_summary(runtime::StopToken stop, std::chrono::milliseconds interval);
  // Writes the summary of what was counted since the last one, if anything.
  void report();
  // Cancels the answered calls whose answer was not taken within the reply
  // timeout and ends the streams idle past the stream time-out, every
  // quarter of the shorter one (at most every second), until `stop`.
  runtime::Task<void> run_reaper(runtime::StopToken stop);
  // One pass of that; the number of calls cancelled for an answer not
  // taken.
  std::size_t reap();

  IngestCounters& counters() { return counters_; }
  std::size_t calls_in_flight() const { return calls_.load(); }
  const GrpcAuthInterceptor& check() const { return options_.check; }

  struct CallSlot;

 private:
  explicit LogIngestHandler(IngestHandlerOptions options);

  struct StreamRun;
  static runtime::Task<void> publish_rest(std::shared_ptr<LogIngestHandler> self,
                                          collectors::grpc::PendingRouting pending, runtime::Clock::time_point by,
                                          std::string topic, proto::IngestReply reply, std::shared_ptr<CallSlot> slot);
  // Takes a call slot, held until the call is over; null (and the call
  // ended) when none is free or the caller holds its share.
  std::shared_ptr<CallSlot> admit(const proto::IngestReply& reply, const CallerId& caller);
  void release(const CallSlot& slot);

  IngestHandlerOptions options_;
  std::mutex live_mu_;  // never held while a call is cancelled
  std::unordered_set<CallSlot*> live_;
  runtime::StopSource cut_;
  std::atomic<std::size_t> calls_{0};
  // Calls at once per address and per credential ("k" or "d" and the key or
  // token); entries go with their last call.
  std::mutex shares_mu_;
  std::unordered_map<net::IpAddress, std::size_t, net::IpAddressHash> per_address_;
  std::unordered_map<std::string, std::size_t> per_credential_;
  IngestCounters counters_;
};

}  // namespace qf::servers::grpc
