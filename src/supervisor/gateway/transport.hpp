#pragma once
// The HTTP transport under the registry client: libcurl's multi interface
// run by one I/O thread of its own, which hands every answer back to the
// waiting task through a oneshot channel. A stalled peer therefore holds
// neither a runtime worker nor a thread of the blocking pool, and a task
// aborted while it waits takes its transfer off the I/O thread.
//
// One attempt per call: retries are the caller's (they sleep on the
// caller's clock). libcurl stays behind this header.

#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "supervisor/gateway/gateway_client.hpp"
#include "supervisor/gateway/tls_roots.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qf::gateway::detail {

struct TransportSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  // "http://host:port" or "https://host:port"; none: a direct connection
  // (the environment's proxy variables are not read).
  std::optional<std::string> proxy_url;
  std::optional<std::string> proxy_username;  // decoded
  std::optional<std::string> proxy_password;
  bool verify_tls = true;
  std::shared_ptr<const RootCertificates> extra_roots;
  // The default roots; none: the library's own bundle.
  std::optional<std::string> default_roots_file;
  std::size_t max_answer_bytes = std::size_t{32} << 20;
};

// One attempt, ready to send: headers already checked.
struct Exchange {
  std::string method;
  std::string url;
  std::string shown_url;  // for error texts: no user information
  HttpHeaders headers;
  std::optional<std::string> body;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // Starts the I/O thread.
  static Result<std::shared_ptr<Transport>> create(TransportSettings settings);
  // Ends the I/O thread; transfers still running end with a `closed` error.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange. A transport failure is an error whose kind tells whether
  // it may heal (unavailable, timed out) or not (refused certificate,
  // answer too long, a protocol other than http or https). Any status is an
  // answer. The task keeps the transport alive.
  static runtime::Task<Result<HttpResponse>> perform(std::shared_ptr<Transport> self, Exchange exchange);

  const TransportSettings& settings() const { return settings_; }

  struct Reactor;

 private:
  explicit Transport(TransportSettings settings);
  TransportSettings settings_;
  std::unique_ptr<Reactor> reactor_;
};

}  // namespace qf::gateway::detail
