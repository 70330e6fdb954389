/*
 * Defines the default identifier of a gRPC source and the descriptor that maps its keys to
 * members. The descriptor is built on the first call and shared by later ones.
 */
#include "config/sources/grpc_source.hpp"

#include "config/serde/record.hpp"
#include "config/sinks/sink_common.hpp"

namespace qf::config {

// Used by the member initializer of `identifier`, so a default-constructed config and defaults()
// both carry this name until a map key replaces it.
std::string default_grpc_identifier() { return "grpc"; }

// No key is marked no_default, so an entry may be empty: includes becomes ["*"], source_override
// false, and index and sourcetype stay unset, which is distinct from an empty string.
const serde::Record<GrpcSourceConfig>& GrpcSourceConfig::record() {
  using R = GrpcSourceConfig;
  // The identifier is accepted on reading but skipped on writing, because the key of the
  // surrounding map already names the entry and a second copy could disagree with it. Defaults are
  // not repeated in this table; they live in the member initializers, so a changed default belongs
  // there.
  static const auto r =
      serde::Record<R>("GrpcSourceConfig",
                       "gRPC source configuration for accepting incoming gRPC requests\n"
                       "from the embedded gRPC server.\n\n"
                       "This configuration is source- and routing-focused: transport-level\n"
                       "settings (listener, TLS, HTTP/2 tuning) are defined on `GrpcServerConfig`.")
          .field("includes", &R::includes,
                 {.doc = "Patterns for filtering incoming gRPC requests based on the \"topic\" field.\n\n"
                         "Supports regular expressions (regex) to match topic names.\n\n"
                         "Example: [\"logs.*\", \"metrics.*\"] matches all messages with \"logs\" or\n"
                         "\"metrics\" in the topic."})
          .field("index", &R::index,
                 {.doc = "Optional index name for categorizing collected gRPC data\n\n"
                         "Used by downstream systems for data organization and routing.\n\n"
                         "Example: \"grpc\", \"service_logs\""})
          .field("sourcetype", &R::sourcetype,
                 {.doc = "Optional sourcetype for gRPC data parsing and processing\n\n"
                         "Helps downstream systems understand the message format and structure.\n\n"
                         "Example: \"grpc_json\", \"rpc_telemetry\""})
          .field("identifier", &R::identifier,
                 {.doc = "Unique identifier for this gRPC source instance\n\n"
                         "Used for internal routing and management.",
                  .skip_write = true})
          .field("source_override", &R::source_override,
                 {.doc = "Whether to override downstream index/sourcetype with the values\n"
                         "from this source.\n\n"
                         "When true, the collector replaces an existing index and sourcetype with\n"
                         "this source's values; when false, this source's values are used only where\n"
                         "the downstream values are not set."})
          .field("extra", &R::extra,
                 {.doc = "Additional source-level options for advanced tuning.\n\n"
                         "Keys and values can be interpreted by the collector implementation\n"
                         "to enable features not explicitly modeled above."});
  return r;
}

}  // namespace qf::config
