#pragma once
// The server side of the ingest protocol (orvk.mevo.LogIngestService),
// without gRPC or protobuf headers.
//
// make_log_ingest_service() gives the gRPC service that decodes calls and
// hands them to a LogIngestImpl. The implementation answers each call once
// through its IngestReply, from any thread. Calls run on gRPC's threads; an
// implementation that works on the runtime posts them there and answers
// from there.
//
// Dispatch:
// - Publish: a call that ends without a request message gets INTERNAL
//   "Missing request message."; an undecodable message gets INTERNAL naming
//   the message and field; the implementation sees neither.
// - PublishStream: the implementation pulls the stream item by item while
//   it arrives; an undecodable message is an error item and ends the stream.
// - Any other path: UNIMPLEMENTED (gRPC's own answer for unknown methods).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace grpc {
class Service;
}

namespace qf::proto {

inline constexpr std::string_view kLogIngestServiceName = "orvk.mevo.LogIngestService";
inline constexpr std::string_view kPublishPath = "/orvk.mevo.LogIngestService/Publish";
inline constexpr std::string_view kPublishStreamPath = "/orvk.mevo.LogIngestService/PublishStream";

// gRPC status codes, numbered as gRPC numbers them.
enum class StatusCode : int {
  ok = 0,
  cancelled = 1,
  unknown = 2,
  invalid_argument = 3,
  deadline_exceeded = 4,
  not_found = 5,
  already_exists = 6,
  permission_denied = 7,
  resource_exhausted = 8,
  failed_precondition = 9,
  aborted = 10,
  out_of_range = 11,
  unimplemented = 12,
  internal = 13,
  unavailable = 14,
  data_loss = 15,
  unauthenticated = 16,
};

struct IngestStatus {
  StatusCode code = StatusCode::ok;
  std::string message;
  bool operator==(const IngestStatus&) const = default;
};

// A decoded LogRequest.
struct IngestRequest {
  std::string topic;
  std::string log;  // arbitrary bytes
  bool operator==(const IngestRequest&) const = default;
};

struct IngestResponse {
  bool accepted = false;
  std::string message;
  bool operator==(const IngestResponse&) const = default;
};

// What the call brings besides its messages.
struct CallInfo {
  // The client's metadata in arrival order; keys are lower case.
  std::vector<std::pair<std::string, std::string>> metadata;
  // The peer as gRPC names it, e.g. "ipv4:127.0.0.1:50000".
  std::string peer;
  // When the client gives up on the call; none when it set no deadline.
  std::optional<std::chrono::system_clock::time_point> deadline;

  // The first value of `key`, if any.
  std::optional<std::string_view> find(std::string_view key) const {
    for (const auto& [k, v] : metadata) {
      if (k == key) return std::string_view(v);
    }
    return std::nullopt;
  }
};

// A call's life past its answer: an answer is written when the client's
// flow-control window has room for it, so a client that reads nothing keeps
// the call open. Safe from any thread, also after the call is over.
class CallLife {
 public:
  virtual ~CallLife() = default;
  // Ends the call now (gRPC cancels it); nothing once it is over.
  virtual void cancel() = 0;
  // Keeps `holder` until the call is over (its answer taken, or the call
  // cancelled); drops it at once when it is over already.
  virtual void hold(std::shared_ptr<void> holder) = 0;
};

namespace detail {
// The end of one call that the reply writes to.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Only the first answer counts.
  virtual void answer(std::optional<IngestResponse> response, IngestStatus status) = 0;
  virtual std::shared_ptr<CallLife> life() const { return nullptr; }
};
}  // namespace detail

// Answers one call. Copies share the call; the first answer wins and later
// ones are ignored. When the last copy goes without an answer the call ends
// with INTERNAL, so a call can never hang on a lost reply.
class IngestReply {
 public:
  explicit IngestReply(std::shared_ptr<detail::ReplySink> sink) : sink_(std::move(sink)) {}

  // Status OK with this response.
  void respond(IngestResponse response) const { sink_->answer(std::move(response), IngestStatus{}); }
  // Ends the call with this status (an OK status sends an empty response).
  void fail(IngestStatus status) const { sink_->answer(std::nullopt, std::move(status)); }
  // The call's life (null for a reply without one); holding it does not
  // hold the reply.
  std::shared_ptr<CallLife> life() const { return sink_->life(); }

 private:
  std::shared_ptr<detail::ReplySink> sink_;
};

// One item of a request stream.
struct StreamItem {
  enum class Kind { message, error, end };
  Kind kind = Kind::end;
  IngestRequest message;  // kind message
  IngestStatus error;     // kind error: a message that did not decode, or the call was cancelled
};

// The requests of a client-streaming call, read one at a time.
class IngestRequestStream {
 public:
  virtual ~IngestRequestStream() = default;
  // Asks for the next item. `on_item` runs once: on a gRPC thread when the
  // item has to come from the client, or inside this call when the stream
  // is over (after an end or error item, or once the call was answered),
  // which gives an end item. One request at a time: asking again before
  // the item came gives an error item. A cancelled call gives an error item
  // (CANCELLED), or an end item when gRPC reports the cancel only after the
  // read that saw the stream stop; its answer reaches no one either way.
  virtual void next(std::function<void(StreamItem)> on_item) = 0;

  // The form for a reader that takes items in a loop, with one callback for
  // the whole stream (set once, before the first poll). poll() gives the
  // item at once when the stream is over (an end item), else none, and
  // `on_item` runs with the next item on a gRPC thread. One poll at a time;
  // do not mix with next().
  virtual void set_receiver(std::function<void(StreamItem)> on_item) = 0;
  virtual std::optional<StreamItem> poll() = 0;
};

// What the dispatch calls; shared by all calls, so it must be thread-safe.
class LogIngestImpl {
 public:
  virtual ~LogIngestImpl() = default;
  virtual void publish(IngestRequest request, CallInfo call, IngestReply reply) = 0;
  virtual void publish_stream(std::shared_ptr<IngestRequestStream> stream, CallInfo call, IngestReply reply) = 0;
};

// The service to register with a grpc::ServerBuilder; it must outlive the
// server.
std::unique_ptr<grpc::Service> make_log_ingest_service(std::shared_ptr<LogIngestImpl> impl);

}  // namespace qf::proto
