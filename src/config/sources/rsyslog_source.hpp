#pragma once
// The `rsyslog` source kind: one group of syslog senders, selected by address.

#include "config/servers/rsyslog_server.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct RsyslogSourceConfig {
  static constexpr std::string_view kind_tag = "rsyslog";

  std::vector<std::string> includes;  // IP addresses and CIDR ranges
  std::optional<std::string> index;
  std::optional<std::string> sourcetype;
  // Read, never written: the map key takes its place (SourceConfig::rsyslog_sources).
  std::string identifier = default_rsyslog_identifier();

  // The starter entry; the same as an entry read from a map without keys.
  static RsyslogSourceConfig defaults() { return RsyslogSourceConfig{}; }

  bool operator==(const RsyslogSourceConfig&) const = default;
  static const serde::Record<RsyslogSourceConfig>& record();
};

}  // namespace qf::config
