#pragma once
// From an OpenSearch sink's record to what its HTTP client needs: the
// default headers sent with every request and the client settings
// (timeouts, TLS, proxy and credentials).
//
// A sink never sends without the credentials its configuration asks for:
// whatever cannot be applied as configured is a connect error (an invalid
// header entry or JWT, a PKCS#12 bundle that does not open, AWS credentials
// that cannot be found, a role to assume). Error texts never hold a
// password, token, secret or header value.

#include "config/sinks/opensearch_sink.hpp"
#include "http/client.hpp"
#include "runtime/error.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qf::shippers::opensearch {

// The environment the AWS credentials are looked up in; empty: the
// process's own variables.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct ClientSetup {
  http::Headers headers;  // in the configuration's key order, the JWT header last
  http::ClientSettings settings;
};

// Reads files (the CA bundle, the PKCS#12 bundle, the AWS shared credentials
// file): call it on the blocking pool. Leaves the URL to the caller.
Result<ClientSetup> client_setup(const config::OpenSearchSinkConfig& sink, const EnvLookup& env = {});

// The configured headers, names compared without regard to case (a later
// entry replaces an earlier one). A name that is not an HTTP token or a
// value with CR, LF or NUL is an error.
Result<http::Headers> default_headers(const std::map<std::string, std::string>& headers);

// Adds the credentials of `auth` to the headers and settings.
Result<void> apply_auth(const config::OpenSearchAuth& auth, http::Headers& headers, http::ClientSettings& settings,
                        const EnvLookup& env = {});

struct AwsCredentials {
  std::string access_key;
  std::string secret_key;  // never logged
  std::optional<std::string> session_token;
};

// The credentials of `profile` (none: AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY when both are set, else the profile AWS_PROFILE or
// "default") in the shared credentials file (AWS_SHARED_CREDENTIALS_FILE,
// else ~/.aws/credentials).
Result<AwsCredentials> aws_credentials(const std::optional<std::string>& profile, const EnvLookup& env = {});

// One profile of a shared credentials file's text (INI: "[name]" sections,
// "key = value" lines, '#' and ';' comments); `path` names it in errors.
Result<AwsCredentials> parse_aws_credentials(std::string_view text, const std::string& profile,
                                             const std::string& path);

}  // namespace qf::shippers::opensearch
