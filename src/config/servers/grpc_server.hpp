#pragma once
// The optional `grpc_server` section: the embedded gRPC ingest server.

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

struct GrpcServerConfig {
  bool operator==(const GrpcServerConfig&) const = default;
  static const serde::Record<GrpcServerConfig>& record();
};

}  // namespace qf::config
