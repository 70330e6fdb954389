#include "config/servers/snmp_server.hpp"

#include "config/serde/record.hpp"

namespace qf::config {

const serde::Record<SnmpServerConfig>& SnmpServerConfig::record() {
  static const auto r = serde::Record<SnmpServerConfig>("SnmpServerConfig", "");
  return r;
}

}  // namespace qf::config
