#pragma once
// An HTTP CONNECT proxy on loopback for the tests of tunnelling clients:
// plain or TLS in front (a TestPki certificate for 127.0.0.1 and
// localhost), an optional Basic credentials check, and misbehaving modes.
// It runs on a thread of its own; the destructor closes every connection.

#include "support/fake_registry/fake_registry.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qf::testing_support {

class TestConnectProxy {
 public:
  enum class Mode {
    tunnel,         // 200, then bytes both ways
    auth_required,  // always 407
    stall,          // reads the request and never answers
    server_error,   // 500
    oversize_head,  // a 200 whose head is over 8 KiB
  };
  struct BasicLogin {
    std::string username;
    std::string password;
    bool operator==(const BasicLogin&) const = default;
  };
  struct Options {
    Mode mode = Mode::tunnel;
    // Required Basic credentials: missing or other ones get a 407.
    std::optional<BasicLogin> require_login;
    std::optional<TestPki> tls;  // none: plain HTTP
    // Sent behind the 200 head in the same write, before anything of the
    // target: the first bytes of the tunnel.
    std::string after_head;
  };
  struct Request {
    std::string target;                  // as in the request line: "host:port"
    std::optional<std::string> host;     // the Host header
    std::optional<BasicLogin> login;     // decoded Proxy-Authorization Basic
  };

  TestConnectProxy();
  explicit TestConnectProxy(Options options);
  ~TestConnectProxy();
  TestConnectProxy(const TestConnectProxy&) = delete;
  TestConnectProxy& operator=(const TestConnectProxy&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:{port}" (https with tls).
  std::string url() const;
  std::vector<Request> requests() const;
  // What it has read once it holds at least n requests, or at the limit:
  // its thread may read a head after the client has given up.
  std::vector<Request> wait_for_requests(std::size_t n,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::size_t connections() const;
  // Stops accepting and closes every connection; idempotent.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf::testing_support
