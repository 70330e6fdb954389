#pragma once
// The optional `rsyslog_server` section: the embedded syslog listeners (UDP and TCP).

#include <optional>
#include <string>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

// "rsyslog": the default source of received lines and the identifier of an
// rsyslog source entry.
std::string default_rsyslog_identifier();
// "0.0.0.0:514": both listen addresses of the starter section only.
std::string default_rsyslog_addr();

struct RsyslogServerConfig {
  // A section read without an address has no listener of that protocol.
  std::optional<std::string> udp_addr;  // "host:port"
  std::optional<std::string> tcp_addr;  // "host:port"
  std::string default_source = default_rsyslog_identifier();

  // The starter section: both listeners on "0.0.0.0:514".
  static RsyslogServerConfig defaults();

  bool operator==(const RsyslogServerConfig&) const = default;
  static const serde::Record<RsyslogServerConfig>& record();
};

}  // namespace qf::config
