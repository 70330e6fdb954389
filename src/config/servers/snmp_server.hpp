#pragma once
// The optional `snmp_server` section: the SNMP trap listener and poll limits.

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct SnmpServerConfig {
  bool operator==(const SnmpServerConfig&) const = default;
  static const serde::Record<SnmpServerConfig>& record();
};

}  // namespace qf::config
