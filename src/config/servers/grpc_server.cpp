#include "config/servers/grpc_server.hpp"

#include "config/serde/record.hpp"

namespace qf::config {

const serde::Record<GrpcServerConfig>& GrpcServerConfig::record() {
  static const auto r = serde::Record<GrpcServerConfig>("GrpcServerConfig", "");
  return r;
}

}  // namespace qf::config
