#pragma once
// What a gRPC sink's settings say about its calls, checked before any
// channel is made: the peer's address, whether it is reached over TLS, and
// the metadata every call carries. No gRPC headers here.

#include "config/sinks/grpc_sink.hpp"
#include "runtime/error.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::shippers::grpc {

using Metadata = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kDeviceTokenHeader = "x-device-token";

// The topic of an event's request: "{tenant_prefix}_{index}" when the
// prefix is present and not empty, else the index (the empty text when it
// has none).
std::string grpc_topic_name(std::optional<std::string_view> tenant_prefix, std::string_view index);

// Whether `value` can travel as the value of a text metadata entry: printable
// ASCII (space to tilde) only, so no CR or LF.
bool valid_metadata_value(std::string_view value);

// The sink's `headers` as call metadata, names lower-cased (metadata names
// are case-insensitive), in name order. An entry gRPC cannot carry (a name
// outside [0-9a-z_.-], one of gRPC's own, a value with CR, LF or another
// control character) fails naming the header, never its value.
Result<Metadata> build_grpc_metadata(const std::map<std::string, std::string>& headers);

struct GrpcTarget {
  std::string address;  // host:port as gRPC resolves it
  std::string host;     // for the TLS name check when no domain_name is set
  bool https = false;
  bool loopback = false;  // every address the host stands for is a loopback one
};

// The url: "http://" or "https://", a host and an optional port (80 or 443
// by default); nothing after the authority but an optional "/". Anything
// else fails naming the text.
Result<GrpcTarget> parse_grpc_url(const std::string& url);

}  // namespace qf::shippers::grpc
