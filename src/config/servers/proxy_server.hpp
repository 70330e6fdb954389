#pragma once
// The optional `proxy_server` section: the embedded HTTP CONNECT proxy.

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct ProxyServerConfig {
  bool operator==(const ProxyServerConfig&) const = default;
  static const serde::Record<ProxyServerConfig>& record();
};

}  // namespace qf::config
