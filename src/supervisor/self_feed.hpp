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

namespace qf::supervisor {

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
  // The loop is sure: the sink takes the source itself (named, or through
  // "*"), and the source takes every topic the server is given. Otherwise
  // what lies between may keep the events out: transforms that drop them,
  // or topics the source does not take.
  bool certain = false;
};

// Every (sink, source) pair of `config` in which the sink aims at one of the
// embedded servers of `config` and takes a source that server feeds. In sink
// and then source identifier order.
std::vector<SelfFeed> find_self_feeds(const config::Config& config, const ThisHost& self);

// Refuses `config` when one of its loops is certain, naming the first sink
// and source.
Result<void> refuse_certain_self_feeds(const config::Config& config, const ThisHost& self);

// Warns once per pair found in `config` on this host whose loop is not
// certain (a certain one is refused by the configuration check).
void warn_self_feeds(const config::Config& config);

}  // namespace qf::supervisor
