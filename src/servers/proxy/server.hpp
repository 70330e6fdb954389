#pragma once
// The embedded HTTP CONNECT proxy: one listener from the `proxy_server`
// section, a tunnel per accepted CONNECT (or one absolute-URI request) to a
// target that passed the address checks. It owns its tasks; `stop` closes
// the listener and every tunnel.

#include "config/servers/proxy_server.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qf::runtime {
class Runtime;
}

namespace qf::servers::proxy {

inline constexpr std::string_view kProxyTarget = "servers::proxy::server";

// Bounds of the proxy that are not settings: what one client, one address or
// a flood may cost. Generous defaults; tests shrink them.
struct ProxyLimits {
  // A request head is at most this long, whatever `buffer_size` says.
  std::size_t max_head_bytes = 64 * 1024;
  // Connections of one address still sending their head; one more is closed.
  std::size_t head_stage_per_address = 16;
  // Failed credential checks of one address within the window that lock it
  // out for the rest of the window.
  std::size_t lockout_failures = 10;
  std::chrono::milliseconds lockout_window{60000};
  // Addresses remembered for lockouts; the oldest goes first.
  std::size_t lockout_table = 4096;
  // Failures of clients not yet through the head are logged at most this
  // often per kind, with a count.
  std::chrono::milliseconds report_interval{1000};
  // With `max_connections` 0, accepting pauses while this share of the
  // open-files limit is in use.
  unsigned fd_pause_percent = 80;
  // Name lookups under way at once (each holds a blocking-pool thread).
  std::size_t concurrent_lookups = 4;
  // Bytes of one relay read; taken when a side is readable, freed when it
  // has nothing more.
  std::size_t relay_buffer = 64 * 1024;
  std::chrono::milliseconds accept_backoff_min{10};
  std::chrono::milliseconds accept_backoff_max{1000};
};

struct ProxyServices {
  runtime::Runtime* runtime = nullptr;  // null: the current one
  runtime::TimeSourcePtr clock;         // null: real time
  ProxyLimits limits;
  // Lets targets on loopback through, for tests against local peers. The
  // proxy's own listener stays refused.
  bool allow_loopback_targets = false;
  // Lists the host's addresses, read at every request; none: the host's
  // own, read again whenever the kernel reports a change.
  std::function<std::vector<boost::asio::ip::address>()> host_addresses;
};

struct ProxyStats {
  std::size_t open_connections = 0;
  uint64_t accepted = 0;
  uint64_t refused_targets = 0;
};

class ProxyServer {
 public:
  ProxyServer(config::ProxyServerConfig config, ProxyServices services = {});
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Parses `addr`, refuses an open relay, binds and starts accepting.
  // Errors: "Failed to parse proxy server address", "Failed to bind proxy
  // listener", or the refusal of the credentials.
  runtime::Task<Result<void>> start();
  // Closes the listener and every connection; the port is free afterwards.
  runtime::Task<void> stop();

  // The bound port (the configured one, or the kernel's choice for 0).
  uint16_t port() const;
  ProxyStats stats() const;

  struct Core;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Refuses credentials that would run an open relay: one of `username` and
// `password` without the other, or neither on an address off loopback.
Result<void> check_proxy_exposure(const config::ProxyServerConfig& config);

// The start command's step: logs "Starting HTTP CONNECT proxy on {}",
// starts the proxy; on failure logs the error and gives null, and the agent
// runs on without it.
runtime::Task<std::unique_ptr<ProxyServer>> start_proxy_server(const config::ProxyServerConfig& section,
                                                             ProxyServices services = {});

}  // namespace qf::servers::proxy
