/*
 * Supplies the code behind the proxy section's settings: two default strings, the starter section
 * and the table that ties configuration keys to struct members. Two paths lead to a filled struct.
 * The starter path takes its address from a default function, while the reading path goes through
 * the table, which has no default for the address. The remaining settings start from the member
 * initializers in the header, so both paths share them. The code only describes settings; it opens
 * no socket and checks no address.
 */
#include "config/servers/proxy_server.hpp"

#include "config/serde/record.hpp"

namespace qf::config {

// The header uses this as the member initializer of `realm`, so a changed text reaches newly built
// structs as well as the starter section.
std::string default_proxy_realm() { return "Proxy Authentication Required"; }
// Not a member initializer: `addr` starts as an empty string, and only `defaults()` puts this
// value in.
std::string default_proxy_addr() { return "0.0.0.0:8080"; }

ProxyServerConfig ProxyServerConfig::defaults() {
  ProxyServerConfig p;
  // Without this assignment the starter section would carry an empty address, because plain
  // construction leaves `addr` blank. Username and password stay unset, so the result has Basic
  // authentication off.
  p.addr = default_proxy_addr();
  return p;
}

// Pairs key names with member pointers, so one table can serve any instance of the struct. A new
// setting needs an entry here besides its member; the defaulted `operator==` would compare the
// member even if the entry were forgotten. Add it at the end, since the order of entries gives the
// positions in the sequence form.
const serde::Record<ProxyServerConfig>& ProxyServerConfig::record() {
  using R = ProxyServerConfig;
  // Built once, on the first call, and the language makes that initialization thread-safe. Later
  // calls return the same object, so callers can hold the reference while the program runs.
  static const auto r =
      serde::Record<R>("ProxyServerConfig",
                       "Proxy server configuration for running a high-performance HTTP proxy server\n"
                       "Enables the MEVO agent to act as an HTTP proxy for other applications")
          .field("addr", &R::addr,
                 {.no_default = true,
                  .doc = "Proxy server listening address and port\n"
                         "Format: \"host:port\" or \"0.0.0.0:port\" for all interfaces\n"
                         "Example: \"0.0.0.0:3128\", \"192.168.1.100:8080\""})
          .field("username", &R::username,
                 {.doc = "Optional username for proxy authentication\n"
                         "When set together with password, enables HTTP Basic authentication\n"
                         "Example: \"proxyuser\", None (no authentication)"})
          .field("password", &R::password,
                 {.doc = "Optional password for proxy authentication\n"
                         "Required when username is set\n"
                         "Example: \"secret123\", None (no authentication)",
                  .secret = true})
          .field<serde::UsizeCodec>("max_connections", &R::max_connections,
                                    {.doc = "Maximum concurrent connections (0 = unlimited)\n"
                                            "Limits the number of simultaneous proxy connections\n"
                                            "Example: 1000, 100, 0 (unlimited)"})
          .field("connect_timeout_sec", &R::connect_timeout_sec,
                 {.doc = "Connect timeout in seconds for establishing proxy connections\n"
                         "Time to wait when connecting to upstream servers\n"
                         "Example: 10, 30, 60"})
          .field("idle_timeout_sec", &R::idle_timeout_sec,
                 {.doc = "Idle timeout per connection in seconds (0 = disabled)\n"
                         "Idle connections are closed after this many seconds\n"
                         "Example: 300, 600, 0 (disabled)"})
          .field("auth_timeout_sec", &R::auth_timeout_sec,
                 {.doc = "Authentication timeout in seconds\n"
                         "Clients that do not authenticate within this time are disconnected\n"
                         "Example: 30, 60, 120"})
          .field("keepalive_sec", &R::keepalive_sec,
                 {.doc = "TCP keepalive interval in seconds (0 = disabled)\n"
                         "Keepalive packets detect dead connections\n"
                         "Example: 60, 120, 0 (disabled)"})
          .field("nodelay", &R::nodelay,
                 {.doc = "Enable TCP_NODELAY on sockets\n"
                         "Lowers latency by disabling Nagle's algorithm\n"
                         "Example: true (low latency), false (better throughput)"})
          .field("realm", &R::realm,
                 {.doc = "Authentication realm for HTTP Basic authentication\n"
                         "Shown to clients when authentication is required\n"
                         "Example: \"Proxy Authentication Required\", \"Secure Proxy Access\""})
          .field<serde::UsizeCodec>("buffer_size", &R::buffer_size,
                                    {.doc = "Buffer size for I/O operations in bytes\n"
                                            "Larger buffers raise throughput at the cost of memory\n"
                                            "Example: 8192, 16384, 32768"});
  return r;
}

}  // namespace qf::config
