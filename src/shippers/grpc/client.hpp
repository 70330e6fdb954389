#pragma once
// A gRPC sink's client of its peer's ingest service, and its two calls.
// Private to the gRPC shipper: the only place that includes gRPC.

#include "config/sinks/grpc_sink.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "shippers/grpc/sink_setup.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace qf::shippers::grpc {

class GrpcClient;

struct ClientSetup {
  std::shared_ptr<GrpcClient> client;
  bool tls = false;
  std::vector<std::string> warnings;  // to be logged by the caller, naming the sink
};

// Makes the sink's channel (no I/O towards the peer: gRPC connects on the
// first call, and again after a failure). Reads the TLS files, so it runs
// on the blocking pool. A bad url, user agent or TLS file fails naming it.
Result<ClientSetup> connect_grpc_sink(const config::GrpcSinkConfig& sink);

// One request: a topic and the event's JSON text.
struct OutRequest {
  std::string topic;
  std::string log;
};

struct CallOutcome {
  // Only `refused` and `invalid` say something of the events: the others
  // are about the peer, which took nothing.
  enum class Kind {
    sent,       // answered with accepted true
    refused,    // answered with accepted false: the peer did not take them
    invalid,    // INVALID_ARGUMENT: the peer refused them for what they hold
    temporary,  // the peer cannot be reached, timed out, is overloaded (UNAVAILABLE,
                // DEADLINE_EXCEEDED, RESOURCE_EXHAUSTED, UNKNOWN, ...)
    permanent,  // the sink's calls are refused (UNAUTHENTICATED, PERMISSION_DENIED,
                // UNIMPLEMENTED, NOT_FOUND, FAILED_PRECONDITION): until its settings
                // or the peer's change
    too_large,  // the peer cut the call at a message over its limit (`limit`)
  };
  CallOutcome() = default;
  CallOutcome(Kind k, std::string d, std::optional<uint64_t> l = std::nullopt)
      : kind(k), detail(std::move(d)), limit(l) {}

  Kind kind = Kind::sent;
  std::string detail;  // the status or the answer's message
  std::optional<uint64_t> limit;  // too_large: the peer's message limit in bytes
};

// The bytes `r` takes as a LogRequest message: what a peer's message limit
// is held against.
uint64_t encoded_request_size(const OutRequest& r);

// The peer's limit from a status text of gRPC's own ("Received message
// larger than max (5000000 vs. 4194304)"), if it is one.
std::optional<uint64_t> peer_limit_of(std::string_view status_message);

// Makes afresh the client's channels whose last connection attempt failed,
// so that the next call tries the peer at once instead of meeting that
// attempt's error again. How many it made.
std::size_t renew_failed_channels(GrpcClient& client);

// One PublishStream call carrying `requests` (at least one) in order,
// ended by `deadline`; its answer is read. Aborted, it cancels the call.
runtime::Task<CallOutcome> publish_stream_chunk(std::shared_ptr<GrpcClient> client, std::vector<OutRequest> requests,
                                                Metadata metadata, std::chrono::system_clock::time_point deadline);

// One Publish call per request, all at once; one outcome per request.
runtime::Task<std::vector<CallOutcome>> publish_each(std::shared_ptr<GrpcClient> client,
                                                     std::vector<OutRequest> requests, Metadata metadata,
                                                     std::chrono::system_clock::time_point deadline);

}  // namespace qf::shippers::grpc
