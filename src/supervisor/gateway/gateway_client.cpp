#include "supervisor/gateway/gateway_client.hpp"

#include "config/config.hpp"
#include "runtime/log.hpp"
#include "http/client.hpp"
#include "supervisor/gateway/http_text.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>

namespace qf::gateway {

namespace urls = boost::urls;

namespace detail {

struct ClientState {
  std::string base_text;  // ends with "/"
  urls::url base;
  std::shared_ptr<http::Client> transport;
  RetryPolicy retry;
  std::chrono::milliseconds request_timeout{30'000};
  runtime::TimeSourcePtr clock;
  std::function<double()> jitter;
};

}  // namespace detail

namespace {

using detail::ClientState;

constexpr std::string_view kApiTarget = "supervisor::gateway::api";
constexpr std::string_view kClientTarget = "supervisor::gateway::http_client";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_loopback_host(const urls::url_view& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case urls::host_type::name: {
      std::string host = u.host();
      for (auto& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!host.empty() && host.back() == '.') host.pop_back();
      return host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"));
    }
    default:
      return false;
  }
}

// A start builds several clients of one registry section (the supervisor,
// the join manager, a command): the same warning once per process.
bool first_warning(std::string_view kind, std::string_view url) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> given;
  std::lock_guard lock(mu);
  return given.insert(fmt::format("{} {}", kind, url)).second;
}

double random_fraction() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

Result<urls::url> resolve_target(const ClientState& st, std::string_view target) {
  auto ref = urls::parse_relative_ref(target);
  if (!ref)
    return Error(ErrorKind::invalid_input, fmt::format("invalid registry request target '{}': {}", target,
                                                       ref.error().message()));
  urls::url dest;
  auto r = urls::resolve(st.base, *ref, dest);
  if (!r)
    return Error(ErrorKind::invalid_input,
                 fmt::format("invalid registry request target '{}': {}", target, r.error().message()));
  // A target naming another host ("//elsewhere/x") would carry the
  // registry's credentials there.
  if (dest.encoded_host_and_port() != st.base.encoded_host_and_port())
    return Error(ErrorKind::invalid_input,
                 fmt::format("registry request target '{}' leaves the registry's address", target));
  return dest;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

runtime::Task<Result<HttpResponse>> send_with_retries(std::shared_ptr<const ClientState> st, HttpRequest request) {
  auto& log = log::get(kApiTarget);
  for (const auto& [name, value] : request.headers) {
    auto checked = http::check_header(name, value);
    if (!checked.ok()) co_return std::move(checked).error();
  }
  auto url = resolve_target(*st, request.target);
  if (!url.ok()) co_return std::move(url).error();
  const std::string url_text(url->buffer());
  const std::string shown_url = http::shown_url(url->buffer());
  // One deadline for the call, its attempts and back-off sleeps together:
  // the callers (a start, a join a collector waits for) count on a call
  // ending within the request timeout. The back-off runs on the client's
  // clock, the transfers on real time: both bound the call.
  const auto limit = st->request_timeout;
  const auto deadline = st->clock->deadline_after(limit);
  const auto real_deadline = std::chrono::steady_clock::now() + limit;
  auto remaining = [&] {
    auto on_clock = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - st->clock->now());
    auto on_real = std::chrono::duration_cast<std::chrono::milliseconds>(real_deadline - std::chrono::steady_clock::now());
    return std::min({on_clock, on_real, limit});
  };
  for (unsigned attempt = 0;; ++attempt) {
    const auto left = remaining();
    http::Request exchange{request.method, url_text, request.headers, request.body,
                           std::max(left, std::chrono::milliseconds(1))};
    Result<HttpResponse> r = co_await http::Client::perform(st->transport, std::move(exchange));
    const bool again = r.ok() ? http::is_retry_status(r->status) : r.error().is_retryable();
    if (!again || attempt >= st->retry.max_retries) co_return r;
    if (r.ok()) {
      log.debug("{} {} answered {}", request.method, shown_url, status_text(r->status));
    } else {
      log.debug("{} {}: {}", request.method, shown_url, r.error().full());
    }
    auto delay = detail::backoff_delay(st->retry, attempt, st->jitter ? st->jitter() : random_fraction());
    // No attempt would fit after the sleep: the last outcome is the call's.
    if (delay >= remaining()) {
      log.debug("{} {}: no time left for another attempt within {}", request.method, shown_url,
                detail::duration_text(limit));
      co_return r;
    }
    log.warn("Retry attempt #{}. Sleeping {} before the next attempt", attempt + 1, detail::duration_text(delay));
    co_await st->clock->sleep_until(st->clock->deadline_after(delay));
  }
}

Result<types::RuntimeContext> read_record(const HttpResponse& answer) {
  auto record = types::RuntimeContext::from_json(answer.body);
  // The decoder may quote the answer back: bounded and escaped like a body.
  if (!record.ok()) return Error(ErrorKind::invalid_input, body_excerpt(record.error().full()));
  return record;
}

runtime::Task<Result<types::RuntimeContext>> fetch(std::shared_ptr<const ClientState> st, std::string token,
                                                   std::string ip, DeviceType type, std::optional<std::string> name) {
  log::get(kApiTarget).debug("fetching remote config with device token ip={} device_token_present=true", ip);
  HttpRequest request;
  request.method = "GET";
  request.target = "client/config";
  request.headers = {{"x-device-token", std::move(token)},
                     {"x-device-ip-address", std::move(ip)},
                     {"x-device-type", std::string(as_str(type))},
                     {"x-device-name", name.value_or(std::string())}};
  auto answer = co_await send_with_retries(st, std::move(request));
  if (!answer.ok()) co_return std::move(answer).error();
  if (!is_success(answer->status))
    co_return Error(http::status_kind(answer->status),
                    fmt::format("client/config failed: {}", status_text(answer->status)));
  co_return read_record(*answer);
}

runtime::Task<Result<void>> push(std::shared_ptr<const ClientState> st, std::string token, std::string ip,
                                 config::Config config) {
  log::get(kApiTarget).debug("pushing remote config with device token ip={} device_token_present=true", ip);
  HttpRequest request;
  request.method = "PATCH";
  request.target = "client/config";
  request.headers = {{"x-device-token", std::move(token)},
                     {"x-device-ip-address", std::move(ip)},
                     {"content-type", "application/json"}};
  // The form that leaves the host: no SNMPv3 key material.
  request.body = "{\"config\":" + config.to_registry_json() + "}";
  auto answer = co_await send_with_retries(st, std::move(request));
  if (!answer.ok()) co_return std::move(answer).error();
  if (!is_success(answer->status))
    co_return Error(http::status_kind(answer->status),
                    fmt::format("push config failed ({}): {}", status_text(answer->status),
                                body_excerpt(answer->body)));
  co_return ok();
}

std::string join_body(const std::string& api_key, const JoinRequest& r) {
  boost::json::object o;
  o["name"] = r.name;
  o["ip_address"] = r.ip_address;
  o["api_key"] = api_key;
  o["type"] = as_str(r.type);
  o["platform"] = types::text_value(r.platform);
  o["version"] = r.version;
  if (r.forwarder_id) {
    o["forwarder_id"] = *r.forwarder_id;
  } else {
    o["forwarder_id"] = nullptr;
  }
  return boost::json::serialize(o);
}

runtime::Task<Result<types::RuntimeContext>> join_device(std::shared_ptr<const ClientState> st, std::string api_key,
                                                         JoinRequest join) {
  HttpRequest request;
  request.method = "POST";
  request.target = "devices/join";
  request.headers = {{"content-type", "application/json"}};
  request.body = join_body(api_key, join);
  auto answer = co_await send_with_retries(st, std::move(request));
  if (!answer.ok()) co_return std::move(answer).error();
  if (!is_success(answer->status))
    co_return Error(http::status_kind(answer->status),
                    fmt::format("join device failed: {} {}", status_text(answer->status), body_excerpt(answer->body)));
  co_return read_record(*answer);
}

}  // namespace

std::string_view as_str(DeviceType t) {
  switch (t) {
    case DeviceType::Agent: return "agent";
    case DeviceType::Forwarder: return "forwarder";
    case DeviceType::Security: return "security";
    case DeviceType::Unknown: break;
  }
  return "unknown";
}

Result<GatewayClient> GatewayClient::create(std::string_view api_url,
                                            const std::optional<config::ProxyConnectionConfig>& proxy,
                                            const config::RegistryTlsConfig& tls, GatewayOptions options) {
  auto& log = log::get(kClientTarget);
  auto st = std::make_shared<ClientState>();
  // The address may carry credentials: every text shows it masked.
  const std::string shown = http::shown_url(api_url);
  if (auto problem = config::api_url_problem(api_url))
    return Error(ErrorKind::invalid_input, fmt::format("invalid registry api_url '{}': {}", shown, *problem));
  st->base_text = std::string(api_url);
  if (st->base_text.empty() || st->base_text.back() != '/') st->base_text += '/';
  auto parsed = urls::parse_uri(st->base_text);
  if (!parsed)
    return Error(ErrorKind::invalid_input,
                 fmt::format("invalid registry api_url '{}': {}", shown, parsed.error().message()));
  st->base = *parsed;
  const std::string scheme(st->base.scheme());
  const bool https = iequals(scheme, "https");
  if (!https && !iequals(scheme, "http"))
    return Error(ErrorKind::invalid_input,
                 fmt::format("invalid registry api_url '{}': only http and https are allowed, not '{}'", shown, scheme));
  if (!st->base.has_authority() || st->base.encoded_host().empty())
    return Error(ErrorKind::invalid_input, fmt::format("invalid registry api_url '{}': no host", shown));

  http::ClientSettings settings;
  settings.name = "registry";
  settings.connect_timeout = options.connect_timeout;
  settings.request_timeout = options.request_timeout;
  settings.max_answer_bytes = options.max_answer_bytes;
  settings.default_roots_file = options.default_roots_file;

  if (https) {
    if (tls.insecure_skip_verify_https) {
      settings.verify_tls = false;
      if (first_warning("insecure", st->base.buffer()))
        log.warn("TLS certificate verification is switched off for the registry at {} "
                 "(tls.insecure_skip_verify_https): anyone on the path can read and change its traffic",
                 http::shown_url(st->base.buffer()));
    }
    if (tls.ca_cert_path) {
      auto roots = http::RootCertificates::load(*tls.ca_cert_path, "registry TLS ca_cert_path");
      if (!roots.ok()) return std::move(roots).error();
      log.info("adding {} root certificate(s)", (*roots)->size());
      settings.extra_roots = std::move(roots).value();
    }
  } else if (!is_loopback_host(st->base) && first_warning("plain", st->base.buffer())) {
    log.warn("The registry at {} is reached over plain HTTP: device tokens and API keys travel unencrypted",
             http::shown_url(st->base.buffer()));
  }

  if (proxy) {
    // The http entry first; the first one resolved carries every request.
    std::optional<config::ResolvedProxy> chosen = proxy->resolve(false);
    if (!chosen) chosen = proxy->resolve(true);
    if (chosen) {
      settings.proxy_url = config::format_endpoint_url(*chosen);
      if (chosen->credentials) {
        settings.proxy_username = http::percent_decoded(chosen->credentials->username);
        settings.proxy_password = http::percent_decoded(chosen->credentials->password);
      }
      log.info("registry requests go through the proxy {}", http::shown_url(*settings.proxy_url));
    }
  }

  auto transport = http::Client::create(std::move(settings));
  if (!transport.ok()) return std::move(transport).error();
  st->transport = std::move(transport).value();
  st->retry = options.retry;
  st->request_timeout = std::max(options.request_timeout, std::chrono::milliseconds(1));
  st->clock = options.clock ? std::move(options.clock) : runtime::real_time();
  st->jitter = std::move(options.jitter);
  return GatewayClient(std::move(st));
}

Result<GatewayClient> GatewayClient::create(const config::RegistryConfig& registry, GatewayOptions options) {
  // The section's one time limit of a registry request, the forwarder's
  // relayed ones and the agent's own calls alike.
  if (registry.http_server && registry.http_server->request_timeout_sec > 0) {
    const uint64_t secs = std::min<uint64_t>(registry.http_server->request_timeout_sec, 24 * 3600);
    options.request_timeout = std::chrono::seconds(secs);
  }
  return create(registry.api_url, registry.proxy, registry.tls, std::move(options));
}

runtime::Task<Result<types::RuntimeContext>> GatewayClient::fetch_config(std::string device_token,
                                                                         std::string ip_address,
                                                                         DeviceType device_type,
                                                                         std::optional<std::string> name) const {
  return fetch(state_, std::move(device_token), std::move(ip_address), device_type, std::move(name));
}

runtime::Task<Result<void>> GatewayClient::push_config(std::string device_token, std::string ip_address,
                                                       config::Config config) const {
  return push(state_, std::move(device_token), std::move(ip_address), std::move(config));
}

runtime::Task<Result<types::RuntimeContext>> GatewayClient::join(std::string api_key, JoinRequest request) const {
  return join_device(state_, std::move(api_key), std::move(request));
}

runtime::Task<Result<HttpResponse>> GatewayClient::send(HttpRequest request) const {
  return send_with_retries(state_, std::move(request));
}

const std::string& GatewayClient::base_url() const { return state_->base_text; }

Result<std::string> GatewayClient::url_for(std::string_view target) const {
  auto u = resolve_target(*state_, target);
  if (!u.ok()) return std::move(u).error();
  return std::string(u->buffer());
}

}  // namespace qf::gateway
