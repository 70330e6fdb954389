#pragma once
// The `grpc` source kind: events pushed to the embedded gRPC ingest server
// and routed here by their topic. Opens no socket of its own.

#include "config/sinks/sink_common.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::config::serde {
template <typename R>
class Record;
}

namespace qf::config {

std::string default_grpc_identifier();  // "grpc"

struct GrpcSourceConfig {
  static constexpr std::string_view kind_tag = "grpc";

  std::vector<std::string> includes = default_wildcard_list();  // topic patterns; "*" matches every topic
  std::optional<std::string> index;
  std::optional<std::string> sourcetype;
  std::string identifier = default_grpc_identifier();  // read, never written; the map key wins
  bool source_override = false;
  std::map<std::string, std::string> extra;  // ordered by key; not read by the collector

  // The entry of the starter configuration; equal to what a reader gives an
  // entry with no keys.
  static GrpcSourceConfig defaults() { return GrpcSourceConfig{}; }

  bool operator==(const GrpcSourceConfig&) const = default;
  static const serde::Record<GrpcSourceConfig>& record();
};

}  // namespace qf::config
