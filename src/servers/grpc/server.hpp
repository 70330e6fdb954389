#pragma once
// The embedded gRPC ingest server: orvk.mevo.LogIngestService with the
// request check, v1 reflection and health, as the `grpc_server` section
// asks. Started once by the start command (before the pipeline starts) and
// stopped before the pipeline stops.
//
// - `listen_addr` is "host:port"; a name binds the first of its addresses
//   that can be bound ("localhost:0" binds loopback only), anything else
//   fails naming the text. A port that is taken is an error, never shared.
//   The listener is the server's own: it counts each connection and hands
//   it to gRPC, and waits out a shortage of descriptors.
// - TLS: client certificates are required and verified when
//   `require_client_cert` or `ca_cert_path` is set; requiring them without
//   `ca_cert_path` is a setup error (the system roots would admit any
//   public certificate).
// - Bounds: 100 streams per connection unless set, a memory quota, a
//   receive limit of `max_decoding_message_size` (4 MiB unset), a limit of
//   calls at once with each client's share of it, connections per address
//   and in all (counted as they are accepted, before any authentication),
//   and a time for the HTTP/2 handshake. A stream sending nothing for
//   `timeout_secs` (30 s unset) is ended.
// - `stop` drains: no new calls, open calls get 5 s to end, then are cut.

#include "config/servers/grpc_server.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "servers/grpc/connection_guard.hpp"
#include "servers/grpc/request_check.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qf::runtime {
class Runtime;
}

namespace qf::collectors::grpc {
class GrpcRouteTable;
}

namespace qf::servers::grpc {

class LogIngestHandler;

struct GrpcServerServices {
  std::shared_ptr<collectors::grpc::GrpcRouteTable> routes;  // null: the process's
  IssuedTokenLookup issued_token;                            // null: no token is issued yet
  runtime::Runtime* runtime = nullptr;                       // null: the current one
  runtime::TimeSourcePtr clock = runtime::real_time();
  std::chrono::milliseconds shutdown_deadline = std::chrono::seconds(5);
  std::chrono::milliseconds summary_interval = std::chrono::seconds(10);
  // How long an answered call may wait for its client to take the answer.
  std::chrono::milliseconds reply_timeout = std::chrono::seconds(10);
  // Calls at once over every connection, counted until their answer is taken.
  std::size_t max_calls = 4096;
  // One client's share of those (0: see LogIngestHandler).
  std::size_t calls_per_address = 0;
  std::size_t calls_per_device = 0;
  std::size_t calls_per_key = 0;
  // Connections at once and the handshake time; the total is cut to a
  // quarter of `open_files_limit` (0: the process's soft limit at start).
  ConnectionLimits connections;
  std::size_t open_files_limit = 0;
};

// "host:port" checked without resolving: a host (a name, an IPv4 address or
// a bracketed IPv6 address) and a decimal port up to 65535.
Result<void> check_listen_address(const std::string& text);
// Whether every address the host can stand for is a loopback one.
bool is_loopback_host(const std::string& listen_addr);

class GrpcIngestServer {
 public:
  // Builds and binds the server (on the blocking pool: names resolve
  // there); a failure says what and names the address.
  static runtime::Task<Result<std::unique_ptr<GrpcIngestServer>>> start(config::GrpcServerConfig config,
                                                                        GrpcServerServices services = {});
  ~GrpcIngestServer();
  GrpcIngestServer(const GrpcIngestServer&) = delete;
  GrpcIngestServer& operator=(const GrpcIngestServer&) = delete;

  // Drains (see above); idempotent.
  runtime::Task<void> stop();

  // The bound port (a port 0 in the address gets one from the system).
  uint16_t port() const;
  const std::string& listen_addr() const;
  LogIngestHandler& handler();
  // The listener's connections as counted.
  ConnectionGuard& connections();

  struct Impl;

 private:
  explicit GrpcIngestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::servers::grpc
