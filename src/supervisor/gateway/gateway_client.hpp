#pragma once
// The registry's REST client: join a device, fetch this device's record,
// push this device's configuration.
//
// One client is copied freely; copies share one HTTP transport (its
// connection pool and its I/O thread), so a registry that stalls holds
// neither a runtime worker nor a thread of the blocking pool. Every call is a
// coroutine that keeps what it needs: it may outlive the client object it was
// started from.
//
// Each call has one deadline, the request timeout, for all its attempts and
// the back-off between them. An attempt is retried, with exponential
// back-off and full jitter on the client's clock, when it cannot connect,
// times out, or is answered 408, 429 or 5xx, as long as another attempt
// fits before the deadline.
// Redirects are never followed; only http and https are spoken.

#include "config/registry.hpp"
#include "http/client.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "types/runtime_context.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::config {
struct Config;
}

namespace qf::gateway {

namespace detail {
struct ClientState;
}

// The kind of device as the registry knows it.
enum class DeviceType : uint8_t { Agent, Forwarder, Security, Unknown };

// "agent", "forwarder", "security", "unknown".
std::string_view as_str(DeviceType t);

// A join's answer: the record read from it, and its body unchanged.
struct JoinAnswer {
  types::RuntimeContext record;
  std::string body;
};

// What a join sends besides the API key.
struct JoinRequest {
  std::string name;
  std::string ip_address;
  std::string version;
  std::optional<std::string> forwarder_id;  // sent as null when absent
  types::Platform platform = types::Platform::Linux;
  DeviceType type = DeviceType::Security;

  bool operator==(const JoinRequest&) const = default;
};

struct RetryPolicy {
  unsigned max_retries = 3;  // attempts after the first
  std::chrono::milliseconds min_interval{1000};
  std::chrono::milliseconds max_interval{1'800'000};
  uint32_t growth = 2;
};

// Settings of the transport; the defaults are the agent's.
struct GatewayOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole call: every attempt (connect, send, read the answer) and the
  // back-off sleeps between them.
  std::chrono::milliseconds request_timeout{30'000};
  RetryPolicy retry;
  // The clock of the back-off sleeps; none: real time.
  runtime::TimeSourcePtr clock;
  // The jitter draw: a fraction in [0, 1] of the back-off ceiling. Empty: a
  // uniform random draw.
  std::function<double()> jitter;
  // Answers longer than this are refused rather than held in memory.
  std::size_t max_answer_bytes = std::size_t{32} << 20;
  // The default trusted roots (a PEM bundle); none: the system's. The
  // `ca_cert_path` certificates are trusted besides these.
  std::optional<std::string> default_roots_file;
};

using HttpHeaders = http::Headers;

// One request to the registry, for callers that relay their own (the REST
// forwarder, the alert shipper). `target` is resolved against the base
// address like the client's own paths ("client/config", "devices/join?x=1").
struct HttpRequest {
  std::string method = "GET";
  std::string target;
  HttpHeaders headers;  // sent in this order after the transport's own
  std::optional<std::string> body;
};

// Status, headers in the order received (names as sent), body.
using HttpResponse = http::Response;

// "404 Not Found"; a code without a standard phrase gives
// "599 <unknown status code>".
std::string status_text(unsigned status);

// An answer body as it may appear in a log line or an error text: at most
// about 512 bytes, control characters escaped, a cut marked.
std::string body_excerpt(std::string_view body);

class GatewayClient {
 public:
  // Builds the client from the registry settings. Fails on an `api_url` that
  // is not an absolute http or https URL, an unreadable or unparsable CA
  // bundle, or a proxy the transport refuses.
  static Result<GatewayClient> create(std::string_view api_url,
                                      const std::optional<config::ProxyConnectionConfig>& proxy,
                                      const config::RegistryTlsConfig& tls, GatewayOptions options = {});
  // The same from a whole `registry` section; its
  // `http_server.request_timeout_sec`, when the section has one, is the
  // request timeout.
  static Result<GatewayClient> create(const config::RegistryConfig& registry, GatewayOptions options = {});

  // GET client/config: this device's record.
  runtime::Task<Result<types::RuntimeContext>> fetch_config(std::string device_token, std::string ip_address,
                                                            DeviceType device_type,
                                                            std::optional<std::string> name) const;
  // PATCH client/config with {"config": ...} in the form that leaves the host.
  runtime::Task<Result<void>> push_config(std::string device_token, std::string ip_address,
                                          config::Config config) const;
  // POST devices/join: the joined device's record, its token included.
  runtime::Task<Result<types::RuntimeContext>> join(std::string api_key, JoinRequest request) const;
  // The same with the answer's body as the registry sent it, for those that
  // hand the answer on.
  runtime::Task<Result<JoinAnswer>> join_answer(std::string api_key, JoinRequest request) const;

  // One request through the same transport, timeouts and retries. Any
  // status is an answer; an error is a refused request (bad header value,
  // bad target) or a transport failure after the retries.
  runtime::Task<Result<HttpResponse>> send(HttpRequest request) const;

  // The base address; its text always ends with "/".
  const std::string& base_url() const;
  // `target` resolved against the base address.
  Result<std::string> url_for(std::string_view target) const;

  explicit GatewayClient(std::shared_ptr<const detail::ClientState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<const detail::ClientState> state_;
};

}  // namespace qf::gateway
