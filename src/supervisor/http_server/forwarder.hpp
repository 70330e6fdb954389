#pragma once
// The REST forwarder: a small HTTP/1.x (or HTTPS) server through which
// downstream devices reach the registry, each acting only for itself.
//
//   auto fwd = co_await RestForwarder::create(registry_section, device_id);
//   fwd->start();          // binds and serves in a task of its own
//   ...
//   co_await fwd->stop();  // listener closed, requests finished (5 s at most)
//
// Clients are bounded: a connection cap (accept pauses there), deadlines
// for the TLS handshake, each head, body and idle keep-alive, a header size
// limit, per-route body limits, a cap on registry requests in flight, one
// join in flight per address and a global join rate.

#include "config/registry.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qf::forwarder {

struct ForwarderState;
struct ForwarderLimits;

struct ForwarderServices {
  runtime::TimeSourcePtr clock;  // cache expiry and the join rate; null: real time
  std::function<std::string()> os_version;  // null: this host's
  std::shared_ptr<const ForwarderLimits> limits;  // null: the agent's
};

class RestForwarder {
 public:
  // The forwarder of a `registry` section with an `http_server` record:
  // its registry client (from the section) and the process's device-token
  // index. A client or store that cannot be had is the error.
  static runtime::Task<Result<std::unique_ptr<RestForwarder>>> create(const config::RegistryConfig& registry,
                                                                      std::string device_id,
                                                                      ForwarderServices services = {});

  RestForwarder(std::string listen_addr, std::optional<config::HttpServerTlsConfig> tls,
                std::shared_ptr<ForwarderState> state);
  ~RestForwarder();
  RestForwarder(const RestForwarder&) = delete;
  RestForwarder& operator=(const RestForwarder&) = delete;

  // Resolves, binds, loads the TLS files and starts accepting; the error of
  // any of them.
  runtime::Task<Result<void>> listen();
  // listen() in a task of its own; a failure logs "Registry REST forwarder
  // exited: {}" and the agent runs on without it.
  void start();
  // Closes the listener, lets requests under way finish (idle connections
  // close at once) and cuts what is left after the drain time.
  runtime::Task<void> stop();

  // The bound port; 0 before listen() has bound.
  uint16_t port() const;
  std::size_t connections() const;
  const std::shared_ptr<ForwarderState>& state() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qf::forwarder
