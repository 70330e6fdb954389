#include "config/servers/rsyslog_server.hpp"

#include "config/serde/record.hpp"

namespace qf::config {

const serde::Record<RsyslogServerConfig>& RsyslogServerConfig::record() {
  static const auto r = serde::Record<RsyslogServerConfig>("RsyslogServerConfig", "");
  return r;
}

}  // namespace qf::config
