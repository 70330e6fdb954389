#pragma once
// The REST forwarder without its sockets: requests as plain values, the
// routes and their handlers, and the seams to the registry and the token
// store. The server (server.cpp) reads requests off connections with Beast
// and hands them here; the fuzz target and the tests drive this directly.

#include "config/http_server.hpp"
#include "net/ip_address.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "storage/device_tokens.hpp"
#include "supervisor/gateway/gateway_client.hpp"
#include "types/runtime_context.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qf::forwarder {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What bounds the forwarder's clients. The defaults are the agent's.
struct ForwarderLimits {
  std::size_t max_connections = 512;
  std::chrono::milliseconds head_timeout{10'000};  // TLS handshake, then each request's head
  std::chrono::milliseconds idle_timeout{60'000};  // between requests of a kept-alive connection
  std::size_t max_header_bytes = 8 * 1024;
  std::size_t max_upstream_in_flight = 64;  // registry requests (relays and joins) at once
  std::size_t joins_per_minute = 60;       // per device address
  std::size_t joins_per_minute_all = 600;  // every address together
  std::size_t cache_max_bytes = std::size_t{64} << 20;
  std::size_t join_body_limit = 64 * 1024;
  std::size_t discarded_body_limit = 64 * 1024;  // GET and the rest
  std::size_t patch_body_limit = std::size_t{4} << 20;
  std::chrono::milliseconds drain_timeout{5'000};
  // Refused requests (403, 413, 429, 431) are logged at most this often per
  // status, with how many were refused since.
  std::chrono::milliseconds refusal_log_interval{10'000};
};

inline constexpr std::size_t kAlertBodyLimit = 1'048'576;

// A request as the handlers see it: the head, the peer the socket names,
// and (once read) the body.
struct RequestHead {
  std::string method;
  std::string target;  // as sent: path and query
  Headers headers;     // names as sent
  net::IpAddress peer;
  std::optional<uint64_t> content_length;

  // The first header of that name (any case).
  std::optional<std::string_view> header(std::string_view name) const;
  std::string_view path() const;
};

// What goes back to the client.
struct Reply {
  unsigned status = 200;
  std::optional<std::string> content_type;
  std::string body;
  std::string message;  // an error reply's message, for the log; never sent

  static Reply json(unsigned status, std::string body);
  // {"error": message}, application/json.
  static Reply error(unsigned status, std::string_view message);
};

// The registry's answer as the forwarder keeps and replays it.
struct UpstreamResponse {
  unsigned status = 0;
  std::optional<std::string> content_type;  // only a visible-ASCII value
  std::string body;

  // Same status and body, the content type only. 204 and 304 carry no body;
  // a status that is not a final answer (below 200, above 599) gives 502.
  Reply into_reply() const;
};

// A request relayed to the registry.
struct ForwardRequest {
  std::string path;  // "client/config", "client/alerts"
  std::string ip;
  std::optional<std::string> name;
  std::optional<std::string> content_type;
  std::string method;
  std::optional<std::string> body;
  std::optional<gateway::DeviceType> device_type;
};

// The registry as the handlers use it. Implementations must allow
// concurrent calls.
class Upstream {
 public:
  virtual ~Upstream() = default;
  virtual runtime::Task<Result<UpstreamResponse>> forward(ForwardRequest request,
                                                          std::optional<std::string> device_token) = 0;
  // The joined record, and the registry's answer body as it came.
  virtual runtime::Task<Result<gateway::JoinAnswer>> join(gateway::JoinRequest request) = 0;
};

// The device-token records as the handlers use them.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual runtime::Task<Result<std::optional<storage::StoredDeviceToken>>> load(std::string address) = 0;
  virtual runtime::Task<Result<void>> store(std::string address, std::optional<std::string> name,
                                            std::string token) = 0;
};

// The registry through the agent's registry client: relays time out after
// `timeout` ("upstream request timeout"); the API key goes into joins only.
std::shared_ptr<Upstream> gateway_upstream(gateway::GatewayClient client, std::string api_key,
                                           std::chrono::milliseconds timeout);
// The records of the index, each call on the blocking pool.
std::shared_ptr<TokenStore> index_token_store(std::shared_ptr<storage::DeviceTokenIndex> index);

class ResponseCache;
class JoinGate;
class RefusalLog;

// Everything the handlers share; built once, read-only but for the cache,
// the join gate and the counters.
struct ForwarderState {
  config::HttpServer settings;
  std::string device_id;  // this agent's: the default forwarder_id
  ForwarderLimits limits;
  std::shared_ptr<Upstream> upstream;
  std::shared_ptr<TokenStore> tokens;
  std::shared_ptr<ResponseCache> cache;  // null: no cache
  std::shared_ptr<JoinGate> joins;
  std::shared_ptr<RefusalLog> refusals;
  std::function<std::string()> os_version;
  runtime::TimeSourcePtr clock;
  std::atomic<std::size_t> upstream_in_flight{0};

  // The cache exists when cache_max_entries, cache_max_body_bytes and the
  // parsed cache_ttl are all non-zero.
  static std::shared_ptr<ForwarderState> create(config::HttpServer settings, std::string device_id,
                                                std::shared_ptr<Upstream> upstream,
                                                std::shared_ptr<TokenStore> tokens, ForwarderLimits limits = {},
                                                runtime::TimeSourcePtr clock = nullptr,
                                                std::function<std::string()> os_version = nullptr);
};

// What to do with a request once its head is read: answer at once, or read
// its body up to `body_limit` (`limit_message` is the 413 text beyond it)
// and handle it. `token` carries what the head's check already loaded.
struct BodyPlan {
  std::size_t body_limit = 0;
  std::string limit_message;
  std::optional<storage::StoredDeviceToken> token;
};
using Admission = std::variant<Reply, BodyPlan>;

runtime::Task<Admission> admit(std::shared_ptr<ForwarderState> state, const RequestHead& head);
// Nothing escapes: a failure inside a handler is a 502 reply.
runtime::Task<Reply> handle(std::shared_ptr<ForwarderState> state, RequestHead head, std::string body,
                            BodyPlan plan);

// A refused request (403, 413, 429, 431) from `peer`, logged at WARN at
// most once per interval per status with the count since the last line;
// other replies are not logged here. `request` is "METHOD /path" when the
// head was read. Client text in the line is cut short and escaped.
void log_refusal(ForwarderState& state, const net::IpAddress& peer, const Reply& reply,
                 std::string_view request = {});

// {"error":"..."} for a body over the plan's limit.
Reply body_too_large(const BodyPlan& plan);

// Visible ASCII (0x20-0x7E) or tab.
bool is_header_text(std::string_view value);

}  // namespace qf::forwarder
