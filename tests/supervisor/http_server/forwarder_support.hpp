/*
 * Drives a real forwarder over loopback TCP and gives tests its answers as a client would see
 * them. ForwarderHarness opens a token store in a temporary directory, builds the forwarder's
 * state around the caller's fake registry and listens before its constructor returns, so port()
 * can be used at once. The exchange helper opens a Conn, writes a raw request, reads until the
 * peer closes and has the bytes split by parse_reply, while the curl helper leaves the protocol to
 * an outside process. The fake registry is borrowed and must outlive the harness.
 */
#pragma once
// The forwarder under test on 127.0.0.1 (or [::]) port 0, relaying to a
// fake registry, with its device tokens in a store of a temporary
// directory; and small blocking clients: raw sockets (from any loopback
// source address) and the curl command.

#include "runtime/runtime.hpp"
#include "storage/device_tokens.hpp"
#include "storage/store.hpp"
#include "supervisor/http_server/core.hpp"
#include "supervisor/http_server/forwarder.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace qf::forwarder::testing {

using namespace std::chrono_literals;

// Tests search log lines and reply bodies for this exact text, so it must not occur in ordinary
// output.
inline constexpr const char* kApiKey = "secret-api-key-123";
inline constexpr const char* kAgentId = "agent-42";

// A connected TCP socket, closed with the object.
class Conn {
 public:
  // From `source` (a loopback address) to 127.0.0.1 or ::1 at `port`.
  static Conn open(uint16_t port, const std::string& source = "127.0.0.1", const std::string& dest = "127.0.0.1") {
    Conn c;
    // Only IPv6 text contains a colon, so "::1" selects the v6 branch, where `source` is not used.
    const bool v6 = dest.find(':') != std::string::npos;
    c.fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (v6) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(port);
      ::inet_pton(AF_INET6, dest.c_str(), &to.sin6_addr);
      // A failed connect leaves the descriptor at -1, which the caller sees through ok().
      if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) c.close();
      return c;
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::bind(c.fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, dest.c_str(), &to.sin_addr);
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) c.close();
    return c;
  }
  Conn() = default;
  // The moved-from object gives up its descriptor, so just one of the two closes it.
  Conn(Conn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swapping hands the old descriptor to the other object, whose destructor closes it.
  Conn& operator=(Conn&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Conn() { close(); }
  // Resetting to -1 makes a second call harmless, as when the destructor follows an explicit
  // close.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error; a SIGPIPE would end the whole test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Bytes until the peer closes or `limit` passes.
  std::string read_all(std::chrono::milliseconds limit = 10s) {
    std::string out;
    // One deadline covers the whole read, so a peer that trickles bytes cannot extend it.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed, while a timeout returns above and leaves the flag false.
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Whether the peer closed (or reset) within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    read_all(limit);
    return closed_;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

struct HttpReply {
  unsigned status = 0;
  std::string head;
  std::string body;
  bool has_header(std::string_view name) const {
    std::string lower_head = head;
    for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break and the colon tie the match to a whole field name: "location" is not
    // found inside "content-location" or in a value.
    std::string n = "\r\n" + std::string(name) + ":";
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower_head.find(n) != std::string::npos;
  }
};

inline HttpReply parse_reply(const std::string& raw) {
  HttpReply r;
  const auto end = raw.find("\r\n\r\n");
  // In "HTTP/1.1 200" the code is the three characters from offset 9, hence at least 12 bytes. An
  // incomplete head yields status 0.
  if (end == std::string::npos || raw.size() < 12) return r;
  r.head = raw.substr(0, end + 2);
  r.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
  r.body = raw.substr(end + 4);
  return r;
}

// One request on a connection of its own ("Connection: close" is added).
inline HttpReply exchange(uint16_t port, const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::string& body = {}, const std::string& source = "127.0.0.1") {
  Conn c = Conn::open(port, source);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: fwd\r\nConnection: close\r\n";
  for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
  // POST and PATCH declare a length even when the body is empty; other methods do so only with a
  // body.
  if (!body.empty() || method == "POST" || method == "PATCH") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.send(req);
  return parse_reply(c.read_all());
}

// The curl command's answer: status and body ("-w" appends the status).
inline HttpReply curl(const std::string& args) {
  const std::string cmd = "curl -s -m 10 -o - -w '\\n%{http_code}' " + args + " 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  HttpReply r;
  // The body may hold newlines itself, so the last one is the separator: "a\nb\n200" gives body
  // "a\nb" and status 200.
  const auto nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.body = out.substr(0, nl);
  r.status = static_cast<unsigned>(std::atoi(out.c_str() + nl + 1));
  return r;
}

// `listen` replaces settings.listen_addr, so an address set in `settings` has no effect.
struct ForwarderSetup {
  config::HttpServer settings;
  ForwarderLimits limits;
  std::string listen = "127.0.0.1:0";
  runtime::TimeSourcePtr clock;
};

class ForwarderHarness {
 public:
  explicit ForwarderHarness(testing_support::FakeRegistry& reg, ForwarderSetup setup = {}) : reg_(reg) {
    auto s = storage::Store::open(dir_.path() / "store");
    if (!s.ok()) throw std::runtime_error(s.error().full());
    store_ = std::make_unique<storage::Store>(std::move(s).value());
    auto idx = storage::DeviceTokenIndex::open(*store_);
    index_ = *idx;
    config::RegistryConfig registry;
    registry.api_url = reg.url("/api");
    registry.api_key = kApiKey;
    setup.settings.listen_addr = setup.listen;
    registry.http_server = setup.settings;
    auto client = gateway::GatewayClient::create(registry);
    if (!client.ok()) throw std::runtime_error(client.error().full());
    // A configured timeout of 0 becomes 30 seconds for the upstream client.
    const auto timeout = std::chrono::seconds(setup.settings.request_timeout_sec ? setup.settings.request_timeout_sec : 30);
    state_ = ForwarderState::create(setup.settings, kAgentId, gateway_upstream(*client, kApiKey, timeout),
                                    index_token_store(index_), setup.limits, setup.clock,
                                    [] { return std::string("Debian 12"); });
    fwd_ = std::make_unique<RestForwarder>(setup.listen, setup.settings.tls, state_);
    auto listened = rt_.block_on(fwd_->listen());
    if (!listened.ok()) throw std::runtime_error(listened.error().full());
  }
  ~ForwarderHarness() { stop(); }
  // Dropping the forwarder makes a second call do nothing, so a test may stop early and still run
  // the destructor. After it, port() and forwarder() must not be called, as they dereference the
  // pointer.
  void stop() {
    if (fwd_) rt_.block_on(fwd_->stop());
    fwd_.reset();
  }

  uint16_t port() const { return fwd_->port(); }
  RestForwarder& forwarder() { return *fwd_; }
  ForwarderState& state() { return *state_; }
  storage::DeviceTokenIndex& tokens() { return *index_; }
  runtime::Runtime& rt() { return rt_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  testing_support::FakeRegistry& reg_;
  // Members are destroyed in reverse order: the forwarder, state, index and store go before the
  // runtime, and the directory after them.
  testing_support::TempDir dir_;
  runtime::Runtime rt_{runtime::Runtime::Options{4, 4}};
  std::unique_ptr<storage::Store> store_;
  std::shared_ptr<storage::DeviceTokenIndex> index_;
  std::shared_ptr<ForwarderState> state_;
  std::unique_ptr<RestForwarder> fwd_;
};

}  // namespace qf::forwarder::testing
