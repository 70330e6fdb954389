#pragma once
// Where the messages of the ingest service go: the route table the gRPC
// collector fills (one route per gRPC source, with its compiled topic
// patterns and the sender of its channel), and the routing of one message.
//
// Routing waits for room in a full channel instead of dropping, so a slow
// pipeline slows the caller (through HTTP/2 flow control); so does an
// admission over its bound (the agent holds as much read and not yet
// stored as it may): the events wait with the call until it has room. A routing holds
// the table's generation while it runs; clearing the table (the collector's
// stop) refuses new routings, waits for those in flight up to a deadline,
// then cuts the ones still waiting for room.

#include "collectors/common/payload_events.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/stop.hpp"
#include "runtime/task.hpp"
#include "types/channel_registry.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace re2 {
class RE2;
}

namespace qf::runtime {
class AdmissionGauge;
}

namespace qf::collectors::grpc {

using Pattern = std::shared_ptr<const re2::RE2>;

// The longest part of a topic that reaches a log line.
inline constexpr std::size_t kLoggedTopicBytes = 200;
// `topic` cut to kLoggedTopicBytes (on a UTF-8 boundary).
std::string_view logged_topic(std::string_view topic);

struct GrpcRoute {
  std::string identifier;
  std::string device_id;
  std::vector<Pattern> patterns;
  std::optional<std::string> index;
  std::optional<std::string> sourcetype;
  std::optional<std::string> tenant_prefix;
  types::EventSender sender;
  bool source_override = false;
  // payload_source(), made once when the route is installed.
  common::PayloadSource source;

  // Whether a pattern matches somewhere in the topic.
  bool matches(std::string_view topic) const;
  // What payload decoding takes of the route.
  common::PayloadSource payload_source() const;
};

// The includes of a source, compiled in order: "*" alone is ".*", any
// other text is searched as written (unanchored); a text that does not
// compile is left out with a warning.
std::vector<Pattern> compile_include_patterns(const std::vector<std::string>& includes);

class GrpcRouteTable {
 public:
  explicit GrpcRouteTable(std::chrono::milliseconds drain_deadline = std::chrono::seconds(5),
                          runtime::TimeSourcePtr clock = runtime::real_time());
  GrpcRouteTable(const GrpcRouteTable&) = delete;
  GrpcRouteTable& operator=(const GrpcRouteTable&) = delete;

  // Replaces the routes; routings already under way finish on the old list.
  // Their events count against `admission` and wait for it (null: no bound).
  void install(std::vector<GrpcRoute> routes, std::shared_ptr<runtime::AdmissionGauge> admission = nullptr);
  // Refuses new routings, waits up to the drain deadline for those in
  // flight, then cuts those still waiting (they fail, nothing counted).
  runtime::Task<void> clear();
  bool installed() const;
  // Routings under way, over every generation.
  std::size_t in_flight() const;

  struct Generation;
  // One routing's hold on the current routes; releasing it lets a clear go
  // on.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(std::shared_ptr<Generation> g) : g_(std::move(g)) {}
    Lease(Lease&& o) noexcept : g_(std::move(o.g_)) {}
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    void release();
    bool same_routes(const Lease& o) const { return g_ == o.g_; }
    const std::vector<GrpcRoute>& routes() const;
    const std::shared_ptr<runtime::AdmissionGauge>& admission() const;
    // Requested once a clear gave up waiting.
    runtime::StopToken cut() const;

   private:
    std::shared_ptr<Generation> g_;
  };
  // None while no routes are installed.
  std::optional<Lease> enter();

 private:
  std::chrono::milliseconds drain_deadline_;
  runtime::TimeSourcePtr clock_;
  mutable std::shared_mutex mu_;  // held only to copy or replace `current_`
  std::shared_ptr<Generation> current_;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The table of the process, for callers that were handed none.
const std::shared_ptr<GrpcRouteTable>& default_grpc_route_table();

// What a routing may wait for: room in a channel, until one of the tokens
// is stopped or the deadline passes.
struct RouteWait {
  std::vector<runtime::StopToken> cancel;
  std::optional<runtime::Clock::time_point> deadline;
  runtime::TimeSourcePtr clock = runtime::real_time();
};

struct RouteOutcome {
  std::size_t matched = 0;  // routes whose patterns matched the topic
  std::size_t events = 0;   // events the channels took
  std::size_t refused = 0;  // matching routes whose channel is closed
  // Every matching route took every event, and there was one at least.
  bool accepted() const { return matched > 0 && refused == 0 && events > 0; }
  // Of a batch: its messages that were accepted so, and the others.
  std::size_t taken = 0;
  std::size_t not_taken = 0;
};

// Errors, by kind: unavailable (no table: "gRPC routing table is not
// installed; gRPC collector is not running"; or cut by a clear), timed_out
// (the deadline passed), closed (a cancel token stopped). An error means the
// message is not to be counted as taken, although routes before the one that
// waited may hold some of its events.
inline constexpr std::string_view kNotInstalled = "gRPC routing table is not installed; gRPC collector is not running";
inline constexpr std::string_view kRoutingCut = "gRPC routing cut: the gRPC collector stopped";

// A routing that found a channel full: what is left to place. It holds
// the table's generation (a clear waits for it) and owns its events, so
// the message need not outlive it.
class PendingRouting {
 public:
  struct State;
  explicit PendingRouting(std::unique_ptr<State> s);
  PendingRouting(PendingRouting&&) noexcept;
  PendingRouting& operator=(PendingRouting&&) noexcept;
  ~PendingRouting();
  // Places the rest, waiting for room; `wait` must outlive the task.
  runtime::Task<Result<RouteOutcome>> finish(const RouteWait& wait);

 private:
  std::unique_ptr<State> s_;
};

// The matching messages of one stream placed together: each channel takes
// their events in one send, so its reader wakes once for all of them. The
// batch holds the routes of its first message; a message that finds others
// installed waits for the next batch.
class RoutingBatch {
 public:
  explicit RoutingBatch(GrpcRouteTable& table);
  RoutingBatch(RoutingBatch&&) noexcept;
  RoutingBatch& operator=(RoutingBatch&&) noexcept;
  ~RoutingBatch();

  enum class Added { added, unmatched, other_routes };
  // Makes the message's events; unmatched: no route wants it (nothing is
  // kept); other_routes: place this batch first. Fails (unavailable)
  // without a table.
  Result<Added> add(std::string_view topic, std::string_view payload);
  std::size_t size() const { return messages_; }
  // Places what was added without waiting and starts a new batch: the
  // outcome (`taken`, `not_taken`) when every event found room, else what
  // is left to place.
  std::variant<Result<RouteOutcome>, PendingRouting> place();

 private:
  GrpcRouteTable* table_;
  std::unique_ptr<PendingRouting::State> st_;
  std::size_t messages_ = 0;
  std::vector<const GrpcRoute*> matching_;  // kept for its room
  // The topic `matching_` was found for, within the batch's routes: a
  // stream's items mostly share one.
  std::string matched_topic_;
};

// Routes without waiting: the outcome when every event found room at once
// (or the routing failed), else what is left to place. Callable from any
// thread; it never blocks.
std::variant<Result<RouteOutcome>, PendingRouting> try_route_grpc_message(GrpcRouteTable& table,
                                                                          std::string_view topic,
                                                                          std::string_view payload);

// The caller keeps `topic`, `payload` and `wait` alive until the task ends
// (a named variable: g++ 12 destroys an aggregate built in the argument
// list of a coroutine call twice).
runtime::Task<Result<RouteOutcome>> route_grpc_message(GrpcRouteTable& table, std::string_view topic,
                                                       std::string_view payload, const RouteWait& wait);
// The same, waiting for room without limit.
runtime::Task<Result<RouteOutcome>> route_grpc_message(GrpcRouteTable& table, std::string_view topic,
                                                       std::string_view payload);

}  // namespace qf::collectors::grpc
