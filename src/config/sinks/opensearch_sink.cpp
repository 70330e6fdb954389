/*
 * Describes to the serde layer how the OpenSearch sink's settings are keyed, documented and
 * masked, and works out the limits to hand to the HTTP client and the bulk sender. Each descriptor
 * is a function-local static, built on the first call and returned by const reference, so callers
 * share one immutable instance and no initialization order between translation units matters. The
 * sink's record refers to members by pointer, and the nested auth, TLS, timeout and request types
 * bring descriptors of their own. The effective_* methods clamp on the way out and leave the
 * stored fields alone, so a configured value can be written back as it stood.
 */
#include "config/sinks/opensearch_sink.hpp"

#include "config/serde/enumeration.hpp"
#include "config/serde/family.hpp"
#include "config/serde/record.hpp"
#include "config/sinks/sink_common.hpp"

#include <algorithm>

namespace qf::config {

namespace {
using OptText = std::optional<std::string>;
using Inputs = std::optional<std::vector<std::string>>;
}  // namespace

// The parameter is unnamed because its value is ignored: it only selects this overload by type,
// and either enumerator yields the same table.
const serde::Enumeration<AwsService>& serde_enumeration(AwsService) {
  // Both enumerators have a row. One added to AwsService needs a row here too, since this table is
  // where its text form is defined.
  static const auto e = serde::Enumeration<AwsService>("AwsService", "")
                            .value(AwsService::Es, "es", {}, "Es", "Amazon OpenSearch Service / legacy \"es\" service name")
                            .value(AwsService::Aoss, "aoss", {}, "Aoss", "OpenSearch Serverless service name")
                            .one_of_schema();
  return e;
}

// Neither key falls back to the member's empty string: no_default makes both required, so an
// incomplete entry is not taken for blank credentials. Only the password is marked secret; the
// username stays readable in debug text.
const serde::Record<OpenSearchAuthBasic>& OpenSearchAuthBasic::record() {
  using R = OpenSearchAuthBasic;
  // The record's own description is empty; the text for this method stands with its tag in
  // OpenSearchAuth::family().
  static const auto r = serde::Record<R>("OpenSearchAuth::Basic", "")
                            .expecting("struct variant OpenSearchAuth::Basic")
                            .field("username", &R::username, {.no_default = true})
                            .field("password", &R::password, {.no_default = true, .secret = true});
  return r;
}

// The password key is required along with the path, so a bundle that has no password still needs
// the key in the entry. The path is not secret and remains visible in debug text, which helps to
// tell which file was configured.
const serde::Record<OpenSearchAuthClientCert>& OpenSearchAuthClientCert::record() {
  using R = OpenSearchAuthClientCert;
  static const auto r = serde::Record<R>("OpenSearchAuth::ClientCert", "")
                            .expecting("struct variant OpenSearchAuth::ClientCert")
                            .field("pkcs12_path", &R::pkcs12_path, {.no_default = true})
                            .field("pkcs12_password", &R::pkcs12_password, {.no_default = true, .secret = true});
  return r;
}

// Only the token is required. With {"type": "jwt", "token": "abc"} the header name comes from the
// member initializer and is "Authorization"; a gateway that expects another header needs
// header_name set.
const serde::Record<OpenSearchAuthJwt>& OpenSearchAuthJwt::record() {
  using R = OpenSearchAuthJwt;
  static const auto r = serde::Record<R>("OpenSearchAuth::Jwt", "")
                            .expecting("struct variant OpenSearchAuth::Jwt")
                            .field("token", &R::token, {.no_default = true, .secret = true})
                            .field("header_name", &R::header_name);
  return r;
}

// Region is the one required key. {"type": "awssigv4", "region": "us-east-1"} gives service Es, no
// profile and no role. Nothing here derives the service from the region or the URL, so a
// Serverless collection has to say "aoss" itself.
const serde::Record<OpenSearchAuthAwsSigV4>& OpenSearchAuthAwsSigV4::record() {
  using R = OpenSearchAuthAwsSigV4;
  static const auto r =
      serde::Record<R>("OpenSearchAuth::AwsSigV4", "")
          .expecting("struct variant OpenSearchAuth::AwsSigV4")
          .field("region", &R::region, {.no_default = true, .doc = "AWS region of the cluster\n\nExample: \"us-east-1\""})
          .field("profile", &R::profile,
                 {.doc = "Optional AWS profile to load credentials from\n\n"
                         "When absent, the default AWS credential chain is used."})
          .field("role_arn", &R::role_arn,
                 {.doc = "Optional IAM role to assume\n\nFor cross-account access or temporary credentials."})
          .field("service", &R::service,
                 {.doc = "Service name used in signing\n\n"
                         "\"es\" for Amazon OpenSearch Service, \"aoss\" for OpenSearch Serverless."});
  return r;
}

// Ties each alternative of the variant to the tag that selects it. None is a unit kind with no
// keys beyond the tag, while the other four take their keys from their own record(). A new
// authentication method needs an alternative in the variant, a record and an entry here.
const serde::Family<OpenSearchAuth>& OpenSearchAuth::family() {
  // The lowercase tags are what configuration files contain, as the examples show, so changing one
  // stops existing files from being read. The second spelling, such as "ClientCert", follows the
  // type's name.
  static const auto f =
      serde::Family<OpenSearchAuth>("OpenSearchAuth", "Authentication methods for OpenSearch cluster connections")
          .unit<None>("none", "None",
                      "No authentication required\n\n"
                      "For development or internal clusters without security.")
          .struct_kind<Basic>("basic", {}, "Basic",
                              "Basic username/password authentication\n\n"
                              "The most common method for OpenSearch clusters.\n\n"
                              "Example: {\"type\": \"basic\", \"username\": \"admin\", \"password\": \"your-password\"}")
          .struct_kind<ClientCert>(
              "clientcert", {}, "ClientCert",
              "Client certificate (mTLS) authentication using PKCS#12/PFX format\n\n"
              "Authenticates with an X.509 client certificate and key read from a PKCS#12/PFX file "
              "protected by its password.\n\n"
              "Example: {\"type\": \"clientcert\", \"pkcs12_path\": \"/etc/opensearch/client.p12\", "
              "\"pkcs12_password\": \"your-p12-password\"}")
          .struct_kind<Jwt>("jwt", {}, "Jwt",
                            "JWT/OIDC bearer token authentication\n\n"
                            "The token is sent in the header named by `header_name`.\n\n"
                            "Example: {\"type\": \"jwt\", \"token\": \"your-jwt-token\", "
                            "\"header_name\": \"Authorization\"}")
          .struct_kind<AwsSigV4>("awssigv4", {}, "AwsSigV4",
                                 "AWS SigV4 signing for AWS OpenSearch Service and Serverless\n\n"
                                 "Signs every request for the AWS OpenSearch Service or OpenSearch Serverless; "
                                 "AWS credentials are handled automatically.\n\n"
                                 "Example: {\"type\": \"awssigv4\", \"region\": \"us-east-1\", \"service\": \"es\"}");
  return f;
}

// Both keys may be left out. An empty object leaves ca_cert_path unset and insecure_skip_verify
// false, so certificates are verified unless a file asks otherwise.
const serde::Record<TlsConfig>& TlsConfig::record() {
  using R = TlsConfig;
  static const auto r =
      serde::Record<R>("TlsConfig", "TLS settings for the connection to the cluster")
          .field("ca_cert_path", &R::ca_cert_path,
                 {.doc = "Optional custom CA bundle file in PEM format"})
          .field("insecure_skip_verify", &R::insecure_skip_verify,
                 {.doc = "Accept invalid TLS certs (NOT recommended in production)"});
  return r;
}

// 0 becomes 1 and 30 stays 30; there is no upper bound. The explicit template argument is needed
// because the field and the literal 1 differ in type, and std::max could not deduce a common one.
uint64_t TimeoutConfig::effective_request_timeout_secs() const { return std::max<uint64_t>(request_timeout_secs, 1); }
// Clamped independently of the request timeout: a connect timeout of 60 beside a request timeout
// of 5 comes out as 60 and 5.
uint64_t TimeoutConfig::effective_connect_timeout_secs() const { return std::max<uint64_t>(connect_timeout_secs, 1); }

// Registers the raw fields, so a 0 from a file is kept in the record. Code that sets up a client
// has to go through the effective_* methods to get the floor of one second.
const serde::Record<TimeoutConfig>& TimeoutConfig::record() {
  using R = TimeoutConfig;
  static const auto r = serde::Record<R>("TimeoutConfig", "Timeouts of the requests to the cluster")
                            .field("request_timeout_secs", &R::request_timeout_secs,
                                   {.doc = "Request timeout seconds"})
                            .field("connect_timeout_secs", &R::connect_timeout_secs,
                                   {.doc = "TCP connect timeout seconds"});
  return r;
}

// Both members are optional, which keeps an absent key distinct from an explicit 0. The effective
// timeouts above do not consult timeout_secs; they come from TimeoutConfig alone.
const serde::Record<CompatRequestConfig>& CompatRequestConfig::record() {
  using R = CompatRequestConfig;
  static const auto r = serde::Record<R>("CompatRequestConfig", "")
                            .field("retry_attempts", &R::retry_attempts)
                            .field("timeout_secs", &R::timeout_secs);
  return r;
}

// A batch_size of 10000 with a cap of 5000 gives 5000, and 500 with the same cap gives 500. The
// floor must be applied last: raising batch_size first and then taking the minimum with a cap of 0
// would still return 0.
uint64_t OpenSearchSinkConfig::effective_bulk_max_docs() const {
  return std::max<uint64_t>(std::min(rate_limit.batch_size, bulk_max_docs_hard_cap), 1);
}

// A batch_max_bytes of 104857600 with the default cap gives 67108864. If either value is 0 the
// result is 1, which puts each document in a request of its own. The per-document metadata
// overhead is not subtracted here, so it has to be counted while a chunk is being filled.
uint64_t OpenSearchSinkConfig::effective_bulk_max_bytes() const {
  return std::max<uint64_t>(std::min(rate_limit.batch_max_bytes, bulk_max_bytes_hard_cap), 1);
}

// The key names and aliases form the file format: "endpoint" is accepted for url and "includes"
// for inputs, so removing either breaks files that use it.
const serde::Record<OpenSearchSinkConfig>& OpenSearchSinkConfig::record() {
  using R = OpenSearchSinkConfig;
  // The url and headers have their own debug printers because part of each should stay readable:
  // the host and the header names. flatten puts the rate-limit keys at the same level as the
  // sink's own, so a new key here must not share a name with one of them. The three bulk sizes
  // name UsizeCodec explicitly instead of leaving the codec to be chosen from the member type.
  static const auto r =
      serde::Record<R>("OpenSearchSinkConfig",
                       "OpenSearch sink configuration for indexing data into OpenSearch/Elasticsearch clusters\n"
                       "Supports various authentication methods, TLS encryption, and performance tuning options")
          .field("identifier", &R::identifier,
                 {.doc = "Unique identifier for this OpenSearch sink instance\n\n"
                         "Used for internal routing and management.",
                  .skip_write = true})
          .field("url", &R::url,
                 {.aliases = {"endpoint"},
                  .no_default = true, .doc = "OpenSearch cluster endpoint URL\n\n"
                         "Both HTTP and HTTPS are supported.\n\n"
                         "Example: \"https://opensearch.example.com:9200\", \"http://localhost:9200\"",
                  .debug = debug_masked_url})
          .field("inputs", &R::inputs,
                 {.aliases = {"includes"},
                  .doc = "List of source identifiers this sink consumes\n\n"
                         "\"*\" means all sources.\n\n"
                         "Example: [\"*\"], [\"rsyslog_default\", \"snmp_default\"]"})
          .field("healthcheck", &R::healthcheck,
                 {.doc = "Send health-check requests to the cluster\n\n"
                         "Verifies the cluster's connectivity and status."})
          .field("request", &R::request,
                 {.doc = "Compatibility settings for legacy systems\n\n"
                         "Retry attempts and a timeout kept for backward compatibility."})
          .field("auth", &R::auth,
                 {.doc = "Authentication method for the OpenSearch cluster\n\n"
                         "No authentication, basic, client certificate (mTLS), JWT/OIDC bearer token "
                         "or AWS SigV4 signing."})
          .field("tls", &R::tls,
                 {.doc = "TLS settings\n\nCertificate validation and a custom CA bundle."})
          .field("proxy", &R::proxy,
                 {.no_default = true,
                  .doc = "Proxy for reaching the cluster\n\n"
                         "A direct connection is used when it is not given."})
          .field("headers", &R::headers,
                 {.doc = "Custom HTTP headers added to every request to the cluster\n\n"
                         "Example: {\"X-Tenant\": \"security\"}",
                  .secret = true,
                  .debug = debug_masked_headers})
          .flatten("rate_limit", &R::rate_limit)
          .field<serde::UsizeCodec>(
              "bulk_doc_metadata_overhead_bytes", &R::bulk_doc_metadata_overhead_bytes,
              {.doc = "Estimated per-document metadata overhead in bytes used to size bulk payloads\n\n"
                      "Covers the action line and the JSON framing of a `_bulk` request.\n\n"
                      "Example: 128 (default)"})
          .field<serde::UsizeCodec>(
              "bulk_max_docs_hard_cap", &R::bulk_max_docs_hard_cap,
              {.doc = "Hard cap on the number of documents in one bulk request\n\n"
                      "The effective chunk size is the smaller of `batch_size` and this cap.\n\n"
                      "Example: 5000 (default)"})
          .field<serde::UsizeCodec>(
              "bulk_max_bytes_hard_cap", &R::bulk_max_bytes_hard_cap,
              {.doc = "Hard cap on the payload bytes of one bulk request\n\n"
                      "The effective chunk size in bytes is the smaller of `batch_max_bytes` and this cap.\n\n"
                      "Example: 67108864 (64MB, default)"})
          .field("timeouts", &R::timeouts,
                 {.doc = "How long to wait for the cluster\n\n"
                         "Request and TCP connect timeouts in seconds."});
  return r;
}

}  // namespace qf::config
