#include "servers/grpc/ingest_handler.hpp"

#include "device_guard/device_guard.hpp"
#include "runtime/channel.hpp"
#include "runtime/log.hpp"
#include "runtime/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <string>

namespace qf::servers::grpc {

namespace {

namespace cg = collectors::grpc;
using proto::IngestStatus;
using proto::StatusCode;
using namespace std::chrono_literals;

log::Logger& logger() {
  static log::Logger& l = log::get("servers::grpc::server");
  return l;
}

const IngestStatus kTopicRequired{StatusCode::invalid_argument, "topic is required"};
const IngestStatus kDisabled{StatusCode::permission_denied, "device is disabled by supervisor guard"};
const IngestStatus kRoutingUnavailable{StatusCode::unavailable, "gRPC routing not available"};
const IngestStatus kBusy{StatusCode::resource_exhausted, "too many calls at once; try again later"};
const IngestStatus kShuttingDown{StatusCode::unavailable, "gRPC server is shutting down"};

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Where a routing error leaves the call.
IngestStatus status_of(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::timed_out: return IngestStatus{StatusCode::unavailable, "gRPC source channel full until the deadline"};
    case ErrorKind::closed: return kShuttingDown;
    default: return kRoutingUnavailable;
  }
}

// The steady time by which a call must be answered: the client's deadline,
// a little before it so the answer still reaches the client, and never
// later than `fallback` from now.
runtime::Clock::time_point answer_by(const runtime::TimeSource& clock, const proto::CallInfo& call,
                                     std::chrono::milliseconds fallback) {
  auto limit = std::chrono::duration_cast<runtime::Clock::duration>(fallback);
  if (call.deadline) {
    auto left = std::chrono::duration_cast<runtime::Clock::duration>(*call.deadline - std::chrono::system_clock::now());
    left -= std::min<runtime::Clock::duration>(left / 10, 200ms);
    limit = std::clamp<runtime::Clock::duration>(left, runtime::Clock::duration::zero(), limit);
  }
  return clock.deadline_after(limit);
}

}  // namespace

struct LogIngestHandler::CallSlot {
  explicit CallSlot(LogIngestHandler& h) : h_(h) {}
  ~CallSlot() { h_.calls_.fetch_sub(1); }
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
  LogIngestHandler& h_;
};

std::shared_ptr<LogIngestHandler> LogIngestHandler::create(IngestHandlerOptions options) {
  return std::shared_ptr<LogIngestHandler>(new LogIngestHandler(std::move(options)));
}

LogIngestHandler::LogIngestHandler(IngestHandlerOptions options) : options_(std::move(options)) {
  if (!options_.routes) options_.routes = cg::default_grpc_route_table();
  if (!options_.clock) options_.clock = runtime::real_time();
}

bool LogIngestHandler::admit(const proto::IngestReply& reply) {
  if (calls_.fetch_add(1) >= options_.max_calls) {
    calls_.fetch_sub(1);
    counters_.refused_busy.fetch_add(1);
    reply.fail(kBusy);
    return false;
  }
  return true;
}

void LogIngestHandler::publish(proto::IngestRequest request, proto::CallInfo call, proto::IngestReply reply) {
  if (auto refused = options_.check.check(call)) {
    counters_.refused_check.fetch_add(1);
    reply.fail(std::move(*refused));
    return;
  }
  if (!admit(reply)) return;
  boost::asio::co_spawn(options_.executor,
                        publish_call(shared_from_this(), std::move(request), std::move(call), std::move(reply)),
                        boost::asio::detached);
}

void LogIngestHandler::publish_stream(std::shared_ptr<proto::IngestRequestStream> stream, proto::CallInfo call,
                                      proto::IngestReply reply) {
  if (auto refused = options_.check.check(call)) {
    counters_.refused_check.fetch_add(1);
    reply.fail(std::move(*refused));
    return;
  }
  if (!admit(reply)) return;
  boost::asio::co_spawn(options_.executor,
                        stream_call(shared_from_this(), std::move(stream), std::move(call), std::move(reply)),
                        boost::asio::detached);
}

runtime::Task<void> LogIngestHandler::publish_call(std::shared_ptr<LogIngestHandler> self, proto::IngestRequest request,
                                                   proto::CallInfo call, proto::IngestReply reply) {
  CallSlot slot(*self);
  auto& n = self->counters_;
  n.publish_calls.fetch_add(1);
  if (blank(request.topic)) {
    reply.fail(kTopicRequired);
    co_return;
  }
  const std::string_view topic = cg::logged_topic(request.topic);
  if (request.log.empty()) logger().debug("Received gRPC log event with empty payload on topic {}", topic);
  cg::RouteWait wait;
  wait.cancel.push_back(self->cut_.token());
  wait.clock = self->options_.clock;
  wait.deadline = answer_by(*wait.clock, call, self->options_.publish_timeout);
  auto routed = co_await cg::route_grpc_message(*self->options_.routes, request.topic, request.log, wait);
  if (!routed) {
    logger().debug("Failed to route gRPC log event: {}", routed.error().message());
    n.unavailable.fetch_add(1);
    reply.fail(status_of(routed.error()));
    co_return;
  }
  if (!routed->accepted()) {
    logger().debug("No matching gRPC sources for topic {}; event not routed", topic);
    n.publish_not_routed.fetch_add(1);
    reply.respond({false, "no matching gRPC source for topic"});
    co_return;
  }
  logger().debug("Routed gRPC log event on topic {} to {} source(s)", topic, routed->events);
  n.publish_accepted.fetch_add(1);
  reply.respond({true, "ok"});
}

namespace {

// Ends the stream with PERMISSION_DENIED once the guard disables its
// device, and gives up its routing; ends itself with the stream.
runtime::Task<void> watch_device(std::string token, runtime::BroadcastReceiver<device_guard::DeviceGuardEvent> rx,
                                 runtime::StopToken done, runtime::StopSource disabled, proto::IngestReply reply) {
  // A token disabled between the check and the subscription.
  bool off = !device_guard::is_enabled(token);
  while (!off) {
    auto got = co_await runtime::until_stopped(done, rx.recv());
    if (!got || got->status == runtime::BroadcastRecv<device_guard::DeviceGuardEvent>::Status::closed) co_return;
    if (got->ok()) {
      off = got->value->disabled && got->value->device_token == token;
    } else {
      off = !device_guard::is_enabled(token);  // missed notices: look again
    }
  }
  logger().warn("Terminating gRPC stream because device token {} was disabled by supervisor guard",
                masked_token(token));
  disabled.request_stop();
  reply.fail(kDisabled);
}

}  // namespace

runtime::Task<void> LogIngestHandler::stream_call(std::shared_ptr<LogIngestHandler> self,
                                                  std::shared_ptr<proto::IngestRequestStream> stream,
                                                  proto::CallInfo call, proto::IngestReply reply) {
  CallSlot slot(*self);
  auto& n = self->counters_;
  n.streams.fetch_add(1);

  runtime::StopSource done;
  runtime::StopSource disabled;
  if (auto token = device_token_of(call)) {
    if (auto rx = device_guard::subscribe()) {
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                            watch_device(std::string(*token), std::move(*rx), done.token(), disabled, reply),
                            boost::asio::detached);
    }
  }

  cg::RouteWait wait;
  wait.cancel.push_back(self->cut_.token());
  wait.cancel.push_back(disabled.token());
  wait.clock = self->options_.clock;
  if (call.deadline) wait.deadline = answer_by(*wait.clock, call, std::chrono::hours(24 * 365));

  // One item at a time: the next is asked for once this one is placed.
  auto [tx, rx] = runtime::channel<proto::StreamItem>(1);
  uint64_t accepted = 0, failed = 0;
  std::optional<IngestStatus> ended;
  for (;;) {
    stream->next([tx = tx](proto::StreamItem item) { (void)tx.try_send(std::move(item)); });
    std::optional<proto::StreamItem> item = co_await rx.recv();
    if (disabled.stop_requested()) break;
    if (!item || item->kind == proto::StreamItem::Kind::end) break;
    if (item->kind == proto::StreamItem::Kind::error) {
      logger().debug("Error reading gRPC stream: {}", item->error.message);
      ++failed;
      break;
    }
    const auto& msg = item->message;
    if (blank(msg.topic)) {
      logger().debug("Received gRPC stream item with empty topic; skipping");
      ++failed;
      continue;
    }
    if (msg.log.empty())
      logger().debug("Received gRPC stream item with empty payload on topic {}", cg::logged_topic(msg.topic));
    auto routed = co_await cg::route_grpc_message(*self->options_.routes, msg.topic, msg.log, wait);
    if (!routed) {
      if (disabled.stop_requested()) break;
      logger().debug("Failed to route gRPC stream item: {}", routed.error().message());
      ended = status_of(routed.error());
      break;
    }
    if (routed->accepted()) {
      ++accepted;
    } else {
      logger().debug("No matching gRPC sources for topic {}; event not routed", cg::logged_topic(msg.topic));
      ++failed;
    }
  }
  done.request_stop();
  n.items_accepted.fetch_add(accepted);
  n.items_failed.fetch_add(failed);
  // A disabled device's stream was ended by its watcher.
  if (disabled.stop_requested()) co_return;
  if (ended) {
    n.unavailable.fetch_add(1);
    reply.fail(std::move(*ended));
    co_return;
  }
  if (accepted > 0) {
    reply.respond({true, fmt::format("ok; accepted={} failed={}", accepted, failed)});
  } else if (failed > 0) {
    reply.respond({false, fmt::format("no matching gRPC sources; {} items not routed", failed)});
  } else {
    reply.respond({false, "ok"});
  }
}

void LogIngestHandler::cut() { cut_.request_stop(); }

void LogIngestHandler::report() {
  auto& n = counters_;
  const uint64_t pc = n.publish_calls.exchange(0), pa = n.publish_accepted.exchange(0),
                 pn = n.publish_not_routed.exchange(0), st = n.streams.exchange(0), ia = n.items_accepted.exchange(0),
                 ifl = n.items_failed.exchange(0), rc = n.refused_check.exchange(0), rb = n.refused_busy.exchange(0),
                 un = n.unavailable.exchange(0);
  if (pc + st + ia + ifl + rc + rb + un == 0) return;
  logger().info(
      "gRPC ingest: publish calls={} accepted={} not routed={}; streams={} items accepted={} failed={}; refused "
      "by the request check={}, over the call limit={}; ended unavailable={}",
      pc, pa, pn, st, ia, ifl, rc, rb, un);
}

runtime::Task<void> LogIngestHandler::run_summary(runtime::StopToken stop, std::chrono::milliseconds interval) {
  auto clock = options_.clock;
  for (;;) {
    auto sleep = clock->sleep_until(clock->deadline_after(interval));
    const bool slept = co_await runtime::until_stopped(stop, std::move(sleep));
    report();
    if (!slept) co_return;
  }
}

}  // namespace qf::servers::grpc
