#pragma once
// The `quorlen` sink kind: bulk indexing into an OpenSearch (or
// Elasticsearch) cluster, with its authentication, TLS, timeout and
// compatibility settings.

#include "config/common/proxy_connect.hpp"
#include "config/common/rate_limit.hpp"
#include "config/shipper_type.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qf::config::serde {
template <typename R>
class Record;
template <typename F>
class Family;
template <typename E>
class Enumeration;
}  // namespace qf::config::serde

namespace qf::config {

// The service name used in SigV4 signing.
enum class AwsService : uint8_t { Es, Aoss };
const serde::Enumeration<AwsService>& serde_enumeration(AwsService);

struct OpenSearchAuthNone {
  bool operator==(const OpenSearchAuthNone&) const = default;
};

struct OpenSearchAuthBasic {
  std::string username;
  std::string password;  // masked in debug text

  bool operator==(const OpenSearchAuthBasic&) const = default;
  static const serde::Record<OpenSearchAuthBasic>& record();
};

// Mutual TLS from a PKCS#12/PFX file.
struct OpenSearchAuthClientCert {
  std::string pkcs12_path;
  std::string pkcs12_password;  // masked in debug text

  bool operator==(const OpenSearchAuthClientCert&) const = default;
  static const serde::Record<OpenSearchAuthClientCert>& record();
};

struct OpenSearchAuthJwt {
  std::string token;  // masked in debug text
  std::string header_name = "Authorization";

  bool operator==(const OpenSearchAuthJwt&) const = default;
  static const serde::Record<OpenSearchAuthJwt>& record();
};

struct OpenSearchAuthAwsSigV4 {
  std::string region;
  std::optional<std::string> profile;   // none: the default credential chain
  std::optional<std::string> role_arn;  // role to assume, if any
  AwsService service = AwsService::Es;

  bool operator==(const OpenSearchAuthAwsSigV4&) const = default;
  static const serde::Record<OpenSearchAuthAwsSigV4>& record();
};

// How the shipper authenticates to the cluster; the default is None.
struct OpenSearchAuth
    : std::variant<OpenSearchAuthNone, OpenSearchAuthBasic, OpenSearchAuthClientCert, OpenSearchAuthJwt,
                   OpenSearchAuthAwsSigV4> {
  using variant::variant;
  using None = OpenSearchAuthNone;
  using Basic = OpenSearchAuthBasic;
  using ClientCert = OpenSearchAuthClientCert;
  using Jwt = OpenSearchAuthJwt;
  using AwsSigV4 = OpenSearchAuthAwsSigV4;

  static OpenSearchAuth defaults() { return None{}; }
  static const serde::Family<OpenSearchAuth>& family();
};

struct TlsConfig {
  std::optional<std::string> ca_cert_path;  // PEM bundle; none: the system roots
  bool insecure_skip_verify = false;

  static TlsConfig defaults() { return TlsConfig{}; }
  bool operator==(const TlsConfig&) const = default;
  static const serde::Record<TlsConfig>& record();
};

struct TimeoutConfig {
  uint64_t request_timeout_secs = 30;
  uint64_t connect_timeout_secs = 10;

  // A file may say 0, which an HTTP client takes as "wait forever": the
  // values to hand to the client are raised to at least one second.
  uint64_t effective_request_timeout_secs() const;
  uint64_t effective_connect_timeout_secs() const;

  static TimeoutConfig defaults() { return TimeoutConfig{}; }
  bool operator==(const TimeoutConfig&) const = default;
  static const serde::Record<TimeoutConfig>& record();
};

// Keys of older configurations, read and written back unchanged.
struct CompatRequestConfig {
  std::optional<uint32_t> retry_attempts;
  std::optional<uint64_t> timeout_secs;

  static CompatRequestConfig defaults() { return CompatRequestConfig{}; }
  bool operator==(const CompatRequestConfig&) const = default;
  static const serde::Record<CompatRequestConfig>& record();
};

struct OpenSearchSinkConfig {
  static constexpr std::string_view kind_tag = "quorlen";
  static constexpr std::string_view kind_debug_name = "OpenSearch";
  static constexpr ShipperType shipper_type = ShipperType::QuorLen;

  std::string identifier = "quorlen";  // read, never written
  std::string url = "http://localhost:9200";  // required when read
  std::optional<std::vector<std::string>> inputs = std::vector<std::string>{"*"};
  bool healthcheck = false;
  std::optional<CompatRequestConfig> request;
  OpenSearchAuth auth;
  TlsConfig tls;
  std::optional<ProxyConnectionConfig> proxy;
  std::map<std::string, std::string> headers;  // values masked in debug text
  RateLimitConfig rate_limit;                  // flattened
  uint64_t bulk_doc_metadata_overhead_bytes = 128;
  uint64_t bulk_max_docs_hard_cap = 5000;
  uint64_t bulk_max_bytes_hard_cap = 67108864;
  TimeoutConfig timeouts;

  // Documents per bulk request: the smaller of the batch size and the hard
  // cap, at least 1 (either may be 0 in a file, and a chunk of 0 documents
  // would never drain a batch).
  uint64_t effective_bulk_max_docs() const;
  // Payload bytes per bulk request: the smaller of batch_max_bytes and the
  // hard cap, at least 1 (a larger document is still sent on its own).
  uint64_t effective_bulk_max_bytes() const;

  // The starter record: every default, with a local plain-HTTP cluster.
  static OpenSearchSinkConfig defaults() { return OpenSearchSinkConfig{}; }

  bool operator==(const OpenSearchSinkConfig&) const = default;
  static const serde::Record<OpenSearchSinkConfig>& record();
};

}  // namespace qf::config
