#pragma once
// Sinks that feed the agent's own embedded servers with what those servers
// brought in: a gRPC sink aimed at the ingest server, or an MQTT sink aimed
// at the broker, that takes (directly or through transforms) a source the
// server feeds sends every event round again, without end.

#include "config/config.hpp"
#include "net/ip_address.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qf::orchestrator {

// The names and addresses that stand for this host besides the loopback
// ones.
struct ThisHost {
  std::vector<std::string> names;         // lower case
  std::vector<net::IpAddress> addresses;  // of its interfaces
  // The host name and the interface addresses (no resolver involved).
  static ThisHost probe();
};

// Whether a client connecting to `host`:`port` reaches a server listening
// on `listen_host`:`listen_port` of this host. Names are compared, never
// resolved: "localhost" (and "*.localhost") is the loopback, a name of
// `self` is any of its addresses.
bool reaches_listener(std::string_view host, uint16_t port, std::string_view listen_host, uint16_t listen_port,
                      const ThisHost& self);

struct SelfFeed {
  std::string sink;
  std::string server;  // "gRPC ingest server", "MQTT broker"
  std::string listen;  // the server's listen address as configured
  std::string source;
};

// Every (sink, source) pair of `config` in which the sink aims at one of the
// embedded servers of `config` and takes a source that server feeds. In sink
// and then source identifier order.
std::vector<SelfFeed> find_self_feeds(const config::Config& config, const ThisHost& self);

// Warns once per pair found in `config` on this host.
void warn_self_feeds(const config::Config& config);

}  // namespace qf::orchestrator
