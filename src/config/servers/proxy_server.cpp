#include "config/servers/proxy_server.hpp"

#include "config/serde/record.hpp"

namespace qf::config {

const serde::Record<ProxyServerConfig>& ProxyServerConfig::record() {
  static const auto r = serde::Record<ProxyServerConfig>("ProxyServerConfig", "");
  return r;
}

}  // namespace qf::config
