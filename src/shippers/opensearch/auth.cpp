/*
 * Builds the default headers and HTTP client settings of an OpenSearch sink. Configured headers
 * come first, then timeouts, TLS and proxy, and the credentials last, because they depend on the
 * headers already there: basic and SigV4 refuse a configured Authorization, while a JWT replaces a
 * header of its own name. The auth variant selects an `apply` overload by type. AWS keys come from
 * the environment pair or from a profile in the shared credentials file. The first failing step
 * returns its error, so the caller never gets a half-built setup.
 */
#include "shippers/opensearch/auth.hpp"

#include "runtime/debug_text.hpp"
#include "runtime/os_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qf::shippers::opensearch {

namespace {

// Folds ASCII letters only, whatever the locale. The sizes are compared first because std::equal
// reads as many characters of `b` as `a` has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

// Replaces a header of the same name (any case) in place, or appends.
void set_header(http::Headers& headers, std::string name, std::string value) {
  for (auto& h : headers) {
    if (iequals(h.first, name)) {
      h = {std::move(name), std::move(value)};
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// A given lookup replaces the process environment entirely: a name it does not know is not tried
// with getenv.
std::optional<std::string> lookup(const EnvLookup& env, const std::string& name) {
  if (env) return env(name);
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Makes a variable that is set but empty count as unset, so the search goes on to the next source;
// an empty AWS_PROFILE, for example, leads to "default".
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// '\r' is stripped as well, so a credentials file with CRLF line ends reads the same as one with
// LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The region becomes one field of a colon-separated signing string, so a ':' in it would shift the
// fields after it.
bool is_region(std::string_view r) {
  return !r.empty() && std::all_of(r.begin(), r.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A configured Authorization header would take the place of the
// credentials the client computes (libcurl sends the caller's header and
// signs nothing), so the sink would send without them.
Result<void> no_authorization_header(const http::Headers& headers, std::string_view kind) {
  for (const auto& h : headers)
    if (iequals(h.first, "Authorization"))
      return Error(ErrorKind::invalid_input,
                   fmt::format("headers entry {} conflicts with the {} credentials", h.first, kind));
  return ok();
}

Result<void> apply(const config::OpenSearchAuthNone&, http::Headers&, http::ClientSettings&, const EnvLookup&) {
  return ok();
}

Result<void> apply(const config::OpenSearchAuthBasic& a, http::Headers& headers, http::ClientSettings& s,
                   const EnvLookup&) {
  if (auto clash = no_authorization_header(headers, "basic"); !clash.ok()) return clash;
  // Basic credentials are "user:password": a colon in the user name would
  // move its tail into the password.
  if (a.username.find(':') != std::string::npos)
    return Error(ErrorKind::invalid_input, "basic auth username must not hold ':'");
  s.basic_auth = std::make_pair(a.username, a.password);
  return ok();
}

Result<void> apply(const config::OpenSearchAuthJwt& a, http::Headers& headers, http::ClientSettings&,
                   const EnvLookup&) {
  // An empty or unusable header name falls back to the standard one.
  std::string name = a.header_name;
  // The empty value makes this a test of the name alone; the value is tested below together with
  // the name finally chosen.
  if (name.empty() || !http::check_header(name, "").ok()) name = "Authorization";
  if (a.token.empty()) return Error(ErrorKind::invalid_input, "jwt auth token is empty");
  std::string value = fmt::format("Bearer {}", a.token);
  if (!http::check_header(name, value).ok())
    return Error(ErrorKind::invalid_input, "jwt auth token is not a valid header value (it holds a CR, LF or NUL character)");
  // The token wins over a configured header of the same name. With a custom header name, a
  // configured Authorization header stays and is sent too.
  set_header(headers, std::move(name), std::move(value));
  return ok();
}

Result<void> apply(const config::OpenSearchAuthClientCert& a, http::Headers&, http::ClientSettings& s,
                   const EnvLookup&) {
  http::ClientCertificate cert{a.pkcs12_path, a.pkcs12_password};
  // Opening the bundle here makes a wrong path or password fail at setup instead of at the first
  // request.
  auto checked = http::check_client_certificate(cert);
  if (!checked.ok()) return std::move(checked).error();
  s.client_certificate = std::move(cert);
  return ok();
}

Result<void> apply(const config::OpenSearchAuthAwsSigV4& a, http::Headers& headers, http::ClientSettings& s,
                   const EnvLookup& env) {
  if (auto clash = no_authorization_header(headers, "awssigv4"); !clash.ok()) return clash;
  if (a.role_arn)
    return Error(ErrorKind::invalid_input,
                 "awssigv4 role_arn is not supported: assuming a role needs STS, which this agent does not include");
  if (!is_region(a.region))
    return Error(ErrorKind::invalid_input,
                 fmt::format("awssigv4 region {} is not a region name", debug_quoted(a.region)));
  // Reached only once the header, role and region checks have passed, so those errors come before
  // any credentials file is read.
  auto creds = aws_credentials(a.profile, env);
  if (!creds.ok()) return std::move(creds).error();
  const std::string_view service = a.service == config::AwsService::Aoss ? "aoss" : "es";
  // For region us-east-1 and service es the first field is "aws:amz:us-east-1:es".
  s.aws_sigv4 = http::AwsSigV4{fmt::format("aws:amz:{}:{}", a.region, service), std::move(creds->access_key),
                               std::move(creds->secret_key), std::move(creds->session_token)};
  return ok();
}

}  // namespace

// The map's keys are case-sensitive, so "X-Id" and "x-id" can both be present. Upper case sorts
// first, so with values 1 and 2 the result is the single header "x-id: 2", at the place the first
// one took.
Result<http::Headers> default_headers(const std::map<std::string, std::string>& headers) {
  http::Headers out;
  for (const auto& [name, value] : headers) {
    auto checked = http::check_header(name, value);
    if (!checked.ok()) return std::move(checked).error().context("invalid entry of headers");
    set_header(out, name, value);
  }
  return out;
}

Result<void> apply_auth(const config::OpenSearchAuth& auth, http::Headers& headers, http::ClientSettings& settings,
                        const EnvLookup& env) {
  const config::OpenSearchAuth::variant& v = auth;
  // Each alternative of the variant needs an `apply` overload that accepts it, also those that
  // have nothing to do.
  return std::visit([&](const auto& a) { return apply(a, headers, settings, env); }, v);
}

// A single pass over the lines, with `in_profile` telling whether the current section is the
// wanted one. If a profile's section appears twice, both are read and a later key overwrites an
// earlier one.
Result<AwsCredentials> parse_aws_credentials(std::string_view text, const std::string& profile,
                                             const std::string& path) {
  bool in_profile = false, found = false;
  AwsCredentials creds;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // The last line may lack a newline; then all that is left is consumed, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      auto close = line.find(']');
      // For "[ dev ]" the bracket is at 6, so 5 characters from 1 are taken and trimmed to "dev".
      // Without a closing bracket the rest of the line is the name. The comparison is exact:
      // "[profile dev]" does not match "dev".
      std::string_view name = trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      in_profile = name == profile;
      found = found || in_profile;
      continue;
    }
    if (!in_profile) continue;
    // Splits at the first '=', so a value that itself holds '=', as base64 padding does, stays
    // whole.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = std::string(trim(line.substr(0, eq)));
    std::string value(trim(line.substr(eq + 1)));
    if (key == "aws_access_key_id") creds.access_key = std::move(value);
    else if (key == "aws_secret_access_key") creds.secret_key = std::move(value);
    else if (key == "aws_session_token") creds.session_token = std::move(value);
  }
  // Kept apart from the check below so that a missing profile and an incomplete one give different
  // error kinds.
  if (!found)
    return Error(ErrorKind::not_found, fmt::format("AWS profile '{}' not found in '{}'", profile, path));
  if (creds.access_key.empty() || creds.secret_key.empty())
    return Error(ErrorKind::invalid_input,
                 fmt::format("AWS profile '{}' in '{}' lacks aws_access_key_id or aws_secret_access_key", profile, path));
  // An empty token line means the same as no line at all.
  if (creds.session_token && creds.session_token->empty()) creds.session_token.reset();
  return creds;
}

// An explicit profile skips the key variables, even when both are set. Without one, a lone access
// key or secret is not enough: the pair is ignored and the file is used.
Result<AwsCredentials> aws_credentials(const std::optional<std::string>& profile, const EnvLookup& env) {
  if (!profile) {
    auto key = non_empty(lookup(env, "AWS_ACCESS_KEY_ID"));
    auto secret = non_empty(lookup(env, "AWS_SECRET_ACCESS_KEY"));
    if (key && secret) return AwsCredentials{*key, *secret, non_empty(lookup(env, "AWS_SESSION_TOKEN"))};
  }
  const std::string name = profile ? *profile : non_empty(lookup(env, "AWS_PROFILE")).value_or("default");
  std::string path;
  if (auto file = non_empty(lookup(env, "AWS_SHARED_CREDENTIALS_FILE"))) {
    path = *file;
  } else if (auto home = non_empty(lookup(env, "HOME"))) {
    path = *home + "/.aws/credentials";
  } else {
    return Error(ErrorKind::not_found,
                 fmt::format("no AWS credentials for profile '{}': neither AWS_SHARED_CREDENTIALS_FILE nor HOME is set",
                             name));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, since the calls that build the message may change errno.
    int err = errno;
    return Error(err == ENOENT ? ErrorKind::not_found : ErrorKind::invalid_input,
                 fmt::format("failed to read the AWS shared credentials file '{}' for profile '{}': {}", path, name,
                             os_error_text(err ? err : ENOENT)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_aws_credentials(text.str(), name, path);
}

Result<ClientSetup> client_setup(const config::OpenSearchSinkConfig& sink, const EnvLookup& env) {
  ClientSetup out;
  auto headers = default_headers(sink.headers);
  if (!headers.ok()) return std::move(headers).error();
  out.headers = std::move(headers).value();

  // A reference into `out`, so what is set through it, also by apply_auth, is part of the result.
  http::ClientSettings& s = out.settings;
  s.name = "opensearch";
  s.connect_timeout = std::chrono::seconds(sink.timeouts.effective_connect_timeout_secs());
  s.request_timeout = std::chrono::seconds(sink.timeouts.effective_request_timeout_secs());
  s.verify_tls = !sink.tls.insecure_skip_verify;
  if (sink.tls.ca_cert_path) {
    auto roots = http::RootCertificates::load(*sink.tls.ca_cert_path, "OpenSearch sink TLS ca_cert_path");
    if (!roots.ok()) return std::move(roots).error();
    s.extra_roots = std::move(roots).value();
  }
  if (sink.proxy && sink.proxy->enable) {
    // The reverse of the MQTT sink's order: here resolve(true) is asked first and resolve(false)
    // is the fallback.
    std::optional<config::ResolvedProxy> chosen = sink.proxy->resolve(true);
    if (!chosen) chosen = sink.proxy->resolve(false);
    if (chosen) {
      s.proxy_url = config::format_endpoint_url(*chosen);
      if (chosen->credentials) {
        // The client takes the login as plain text, so "p%40ss" has to become "p@ss" first.
        s.proxy_username = http::percent_decoded(chosen->credentials->username);
        s.proxy_password = http::percent_decoded(chosen->credentials->password);
      }
    }
  }
  auto applied = apply_auth(sink.auth, out.headers, s, env);
  if (!applied.ok()) return std::move(applied).error();
  return out;
}

}  // namespace qf::shippers::opensearch
