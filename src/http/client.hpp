#pragma once
// The agent's one HTTP client engine, shared by the registry client and the
// OpenSearch shipper: libcurl's multi interface run by one I/O thread per
// client, which hands every answer back to the waiting task through a
// oneshot channel. A stalled peer therefore holds neither a runtime worker
// nor a thread of the blocking pool, and a task aborted while it waits
// takes its transfer off the I/O thread.
//
// One attempt per call: retries are the caller's (they sleep on the
// caller's clock). Redirects are never followed; only http and https are
// spoken; the environment's proxy variables are not read. libcurl and
// OpenSSL stay behind this header.
//
// Credentials (the client certificate's password, the basic password, the
// SigV4 secret, header values) never appear in an error text or log line.

#include "http/tls_roots.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::http {

// TLS client authentication from a PKCS#12 bundle (certificate and key).
struct ClientCertificate {
  std::string p12_path;
  std::string password;  // never logged
};

// Every request signed with AWS Signature Version 4 by libcurl. For the
// "aoss" service the body's hash is sent as "x-amz-content-sha256" too.
struct AwsSigV4 {
  std::string provider;  // "aws:amz:<region>:<service>"
  std::string access_key;
  std::string secret_key;  // never logged
  // Temporary credentials: sent (and signed) as "x-amz-security-token".
  std::optional<std::string> session_token;
};

struct ClientSettings {
  // Names the client in error texts and its I/O thread ("registry",
  // "opensearch").
  std::string name = "http";
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole exchange of one attempt: connect, send, and read the answer.
  std::chrono::milliseconds request_timeout{30'000};
  // "http://host:port" or "https://host:port"; none: a direct connection.
  std::optional<std::string> proxy_url;
  std::optional<std::string> proxy_username;  // decoded
  std::optional<std::string> proxy_password;
  bool verify_tls = true;
  // Trusted besides the default roots.
  std::shared_ptr<const RootCertificates> extra_roots;
  // The default roots (a PEM bundle); none: the library's own bundle.
  std::optional<std::string> default_roots_file;
  // Longer answers are an error rather than held in memory, or with
  // `truncate_long_answers` cut to this length (the rest is read and
  // dropped, so the status still counts).
  std::size_t max_answer_bytes = std::size_t{32} << 20;
  bool truncate_long_answers = false;
  std::optional<ClientCertificate> client_certificate;
  std::optional<AwsSigV4> aws_sigv4;
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;   // absolute http or https
  Headers headers;   // sent in this order; each checked by check_header
  std::optional<std::string> body;
  // Replaces the settings' request timeout for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
  unsigned status = 0;
  Headers headers;  // in the order received, names as sent
  std::string body;
  bool truncated = false;  // only with truncate_long_answers

  bool operator==(const Response&) const = default;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Starts the I/O thread. Fails on extra roots with a TLS library other
  // than OpenSSL.
  static Result<std::shared_ptr<Client>> create(ClientSettings settings);
  // Ends the I/O thread; transfers still running end with a `closed` error.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. A transport failure is an error whose kind tells whether
  // it may heal (unavailable, timed out) or not (refused certificate,
  // answer too long, a protocol other than http or https, a refused
  // header). Any status is an answer. The task keeps the client alive.
  static runtime::Task<Result<Response>> perform(std::shared_ptr<Client> self, Request request);

  const ClientSettings& settings() const { return settings_; }

  struct Reactor;

 private:
  explicit Client(ClientSettings settings);
  ClientSettings settings_;
  std::unique_ptr<Reactor> reactor_;
};

// A header name must be an HTTP token; a value must hold no CR, LF or NUL,
// which would end the header early or smuggle another one in. The value is
// never repeated in the error: it may be a credential.
Result<void> check_header(std::string_view name, std::string_view value);

// 408, 429 and 5xx: the same request may be answered later.
bool is_retry_status(unsigned status);

// The kind an unsuccessful status reads as.
ErrorKind status_kind(unsigned status);

// Opens the PKCS#12 bundle with its password, so that a missing file, a
// wrong password or a bundle without a certificate and key is an error at
// start rather than at the first request. Reads the file: call it on the
// blocking pool. The password never appears in the error.
Result<void> check_client_certificate(const ClientCertificate& certificate);

// "%41b%2f" -> "Ab/"; a '%' without two hex digits stays as it is.
std::string percent_decoded(std::string_view text);

// The address as log lines and error texts show it: without any user
// information ("https://user:pw@host/x" -> "https://host/x").
std::string shown_url(std::string_view url);

}  // namespace qf::http
