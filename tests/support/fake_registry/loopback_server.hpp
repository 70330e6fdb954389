#pragma once
// The HTTP/1.1 server under the test peers (the fake registry, the
// OpenSearch emulator): loopback, an ephemeral port, plain or TLS, one
// thread of its own. Each request goes to the handler, which returns the
// answer; the answer may wait, stall until release_stalls(), or close the
// connection without a word.

#include "support/fake_registry/fake_registry.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qf::testing_support {

struct IncomingRequest : RecordedRequest {
  std::optional<std::string> client_subject;  // a TLS client certificate's subject
};

class LoopbackServer {
 public:
  struct Options {
    std::optional<TestPki> tls;        // none: plain HTTP
    bool require_client_cert = false;  // with tls: a certificate of the test CA is required
    uint16_t port = 0;                 // 0: an ephemeral one
  };
  // Called on the server's thread, one request at a time per connection;
  // may take the request's parts.
  using Handler = std::function<Answer(IncomingRequest&)>;

  LoopbackServer(Options options, Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:{port}{path}" (https with TLS).
  std::string url(std::string_view path) const;
  // Connections accepted so far (a TLS handshake that failed counts).
  std::size_t connections() const;
  // CPU time the server's thread has used, so that a benchmark can tell
  // the client's share of the process's time from the peer's.
  std::chrono::nanoseconds cpu_time() const;
  // Ends every stalled answer by closing its connection.
  void release_stalls();
  // Stops accepting and closes every connection; idempotent.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf::testing_support
