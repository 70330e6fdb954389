#pragma once
// The configuration of a binary test's agent that takes gRPC calls: what
// follows agent_preamble.

#include <cstdint>
#include <string>

namespace qf::cli::testing {

// A gRPC source taking "app" lines into a file sink under ./out, its server
// on 127.0.0.1:`port`; `extra`: more keys of the grpc_server section
// ("  key: value\n").
inline std::string grpc_file_config(uint16_t port, const std::string& extra = "") {
  return R"(sources:
  ingest:
    type: grpc
    includes: ["^app"]
sinks:
  out:
    type: file
    inputs: ["ingest"]
    path: ./out
    max_size_mb: 200
grpc_server:
  listen_addr: "127.0.0.1:)" +
         std::to_string(port) + "\"\n" + extra;
}

}  // namespace qf::cli::testing
