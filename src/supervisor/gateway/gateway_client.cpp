/*
 * Turns device operations into HTTP requests to the registry and its answers into records or
 * errors. The create functions build one state, which is shared as const afterwards by copies of
 * the client and by running calls. Fetch, push and join each prepare a request and pass it to one
 * retry loop, which checks headers, resolves the target, and repeats attempts under a single
 * deadline. That loop treats any final status as an answer; the operations above it turn a status
 * outside 200 to 299 into an error.
 */
#include "supervisor/gateway/gateway_client.hpp"

#include "config/config.hpp"
#include "runtime/log.hpp"
#include "http/client.hpp"
#include "http/registry_settings.hpp"
#include "supervisor/gateway/http_text.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace qf::gateway {

namespace urls = boost::urls;

namespace detail {

// Filled in by GatewayClient::create, then reached only through pointers to const, so concurrent
// calls read it without a lock. An empty jitter selects random_fraction.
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

// One generator per thread, seeded on that thread's first draw, so calls on different workers need
// no lock. The result lies in [0, 1).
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

// Holds its own reference to the state and its own request, so both last through every suspension.
// Headers and target are checked before the first attempt; a refusal there sends nothing and is
// not retried.
runtime::Task<Result<HttpResponse>> send_with_retries(std::shared_ptr<const ClientState> st, HttpRequest request) {
  auto& log = log::get(kApiTarget);
  for (const auto& [name, value] : request.headers) {
    auto checked = http::check_header(name, value);
    if (!checked.ok()) co_return std::move(checked).error();
  }
  auto url = resolve_target(*st, request.target);
  if (!url.ok()) co_return std::move(url).error();
  const std::string url_text(url->buffer());
  // Log lines use this form; url_text, the complete address, goes only to the transport.
  const std::string shown_url = http::shown_url(url->buffer());
  // One deadline for the call, its attempts and back-off sleeps together:
  // the callers (a start, a join a collector waits for) count on a call
  // ending within the request timeout. The back-off runs on the client's
  // clock, the transfers on real time: both bound the call.
  const auto limit = st->request_timeout;
  const auto deadline = st->clock->deadline_after(limit);
  const auto real_deadline = std::chrono::steady_clock::now() + limit;
  // Gives the smaller of the two times left, and never more than the limit even if a clock steps
  // back. It turns negative once a deadline has passed.
  auto remaining = [&] {
    auto on_clock = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - st->clock->now());
    auto on_real = std::chrono::duration_cast<std::chrono::milliseconds>(real_deadline - std::chrono::steady_clock::now());
    return std::min({on_clock, on_real, limit});
  };
  // `attempt` counts from 0, so max_retries = 3 allows four attempts. The method plays no part in
  // the decision: a POST or PATCH is repeated on the same conditions as a GET.
  for (unsigned attempt = 0;; ++attempt) {
    const auto left = remaining();
    // Headers and body are copied, not moved, since a later attempt needs them again. The floor of
    // 1 ms keeps a spent deadline from passing a zero or negative timeout to the transport.
    http::Request exchange{request.method, url_text, request.headers, request.body,
                           std::max(left, std::chrono::milliseconds(1))};
    Result<HttpResponse> r = co_await http::Client::perform(st->transport, std::move(exchange));
    const bool again = r.ok() ? http::is_retry_status(r->status) : r.error().is_retryable();
    // Covers three ends: a final answer, an error that another attempt would not heal, and retries
    // used up. In the last case a 503, for instance, comes back as an ordinary answer and not as
    // an error.
    if (!again || attempt >= st->retry.max_retries) co_return r;
    if (r.ok()) {
      log.debug("{} {} answered {}", request.method, shown_url, status_text(r->status));
    } else {
      log.debug("{} {}: {}", request.method, shown_url, r.error().full());
    }
    // With the default policy the ceilings before the three retries are 1 s, 2 s and 4 s; a draw
    // of 0.5 before the second one sleeps 1 s.
    auto delay = detail::backoff_delay(st->retry, attempt, st->jitter ? st->jitter() : random_fraction());
    // No attempt would fit after the sleep: the last outcome is the call's.
    if (delay >= remaining()) {
      log.debug("{} {}: no time left for another attempt within {}", request.method, shown_url,
                detail::duration_text(limit));
      co_return r;
    }
    log.warn("Retry attempt #{}. Sleeping {} before the next attempt", attempt + 1, detail::duration_text(delay));
    // Sleeps on the client's clock, so a supplied time source controls the wait; the next pass
    // recomputes the time left.
    co_await st->clock->sleep_until(st->clock->deadline_after(delay));
  }
}

// Runs after the retry loop has ended, so a successful status with an undecodable body fails at
// once as invalid_input and is not requested again.
Result<types::RuntimeContext> read_record(const HttpResponse& answer) {
  auto record = types::RuntimeContext::from_json(answer.body);
  // The decoder may quote the answer back: bounded and escaped like a body.
  if (!record.ok()) return Error(ErrorKind::invalid_input, body_excerpt(record.error().full()));
  return record;
}

runtime::Task<Result<types::RuntimeContext>> fetch(std::shared_ptr<const ClientState> st, std::string token,
                                                   std::string ip, DeviceType type, std::optional<std::string> name) {
  // Logs only that a token is present, never its value; keep it that way when adding fields.
  log::get(kApiTarget).debug("fetching remote config with device token ip={} device_token_present=true", ip);
  HttpRequest request;
  request.method = "GET";
  request.target = "client/config";
  // All four headers are sent each time: without a name, x-device-name goes out with an empty
  // value.
  request.headers = {{"x-device-token", std::move(token)},
                     {"x-device-ip-address", std::move(ip)},
                     {"x-device-type", std::string(as_str(type))},
                     {"x-device-name", name.value_or(std::string())}};
  auto answer = co_await send_with_retries(st, std::move(request));
  if (!answer.ok()) co_return std::move(answer).error();
  // The status decides the error kind, which lets callers tell failures apart without reading the
  // text. The answer's body is left out of this message.
  if (!is_success(answer->status))
    co_return Error(http::status_kind(answer->status),
                    fmt::format("client/config failed: {}", status_text(answer->status)));
  co_return read_record(*answer);
}

// Any 2xx counts as accepted and its body is ignored; on another status an excerpt of the body
// goes into the error text.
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

// The result contains the API key in clear text, so it belongs in the request body and not in a
// log line or error text.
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
    // Written as an explicit null so that the key is present in the object either way.
    o["forwarder_id"] = nullptr;
  }
  return boost::json::serialize(o);
}

runtime::Task<Result<JoinAnswer>> join_device(std::shared_ptr<const ClientState> st, std::string api_key,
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
  // Decode before the move below: read_record needs the body that JoinAnswer then takes over. A
  // body that gives no record fails the whole join, so a JoinAnswer has both parts.
  auto record = read_record(*answer);
  if (!record.ok()) co_return std::move(record).error();
  co_return JoinAnswer{std::move(record).value(), std::move(answer->body)};
}

}  // namespace

// These strings go over the wire, in x-device-type and in the join's "type", so changing one
// changes the protocol. With no default case, compilers that check enum switches can point out a
// new enumerator; a value outside the enum ends as "unknown".
std::string_view as_str(DeviceType t) {
  switch (t) {
    case DeviceType::Agent: return "agent";
    case DeviceType::Forwarder: return "forwarder";
    case DeviceType::Security: return "security";
    case DeviceType::Unknown: break;
  }
  return "unknown";
}

// Any failing step returns before a client exists, so a GatewayClient made here has a parsed base
// and a working transport pointer.
Result<GatewayClient> GatewayClient::create(std::string_view api_url,
                                            const std::optional<config::ProxyConnectionConfig>& proxy,
                                            const config::RegistryTlsConfig& tls, GatewayOptions options) {
  auto st = std::make_shared<ClientState>();
  http::ClientSettings base;
  base.name = "registry";
  base.connect_timeout = options.connect_timeout;
  base.request_timeout = options.request_timeout;
  base.max_answer_bytes = options.max_answer_bytes;
  base.default_roots_file = options.default_roots_file;
  // Checks the address too: what is parsed below is a valid base.
  auto settings = http::registry_client_settings(api_url, proxy, tls, kClientTarget, std::move(base));
  if (!settings.ok()) return std::move(settings).error();
  st->base_text = std::string(api_url);
  if (st->base_text.empty() || st->base_text.back() != '/') st->base_text += '/';
  auto parsed = urls::parse_uri(st->base_text);
  if (!parsed)
    return Error(ErrorKind::invalid_input, fmt::format("invalid registry api_url '{}': {}", http::shown_url(api_url),
                                                       parsed.error().message()));
  st->base = *parsed;

  auto transport = http::Client::create(std::move(settings).value());
  if (!transport.ok()) return std::move(transport).error();
  st->transport = std::move(transport).value();
  st->retry = options.retry;
  // A zero or negative setting becomes 1 ms, so the retry loop starts with a positive limit.
  st->request_timeout = std::max(options.request_timeout, std::chrono::milliseconds(1));
  // The loop dereferences the clock without a check, so it must be set here.
  st->clock = options.clock ? std::move(options.clock) : runtime::real_time();
  st->jitter = std::move(options.jitter);
  return GatewayClient(std::move(st));
}

Result<GatewayClient> GatewayClient::create(const config::RegistryConfig& registry, GatewayOptions options) {
  // The section's one time limit of a registry request, the forwarder's
  // relayed ones and the agent's own calls alike.
  if (registry.http_server && registry.http_server->request_timeout_sec > 0) {
    // Capped at one day: 100000 s becomes 86400 s, which also keeps the conversion to milliseconds
    // far from overflow. A missing section or a 0 leaves the caller's request_timeout as it was.
    const uint64_t secs = std::min<uint64_t>(registry.http_server->request_timeout_sec, 24 * 3600);
    options.request_timeout = std::chrono::seconds(secs);
  }
  return create(registry.api_url, registry.proxy, registry.tls, std::move(options));
}

runtime::Task<Result<types::RuntimeContext>> GatewayClient::fetch_config(std::string device_token,
                                                                         std::string ip_address,
                                                                         DeviceType device_type,
                                                                         std::optional<std::string> name) const {
  // Not a coroutine itself: it copies state_ into the parameters of one, so the returned task does
  // not refer back to this client object.
  return fetch(state_, std::move(device_token), std::move(ip_address), device_type, std::move(name));
}

runtime::Task<Result<void>> GatewayClient::push_config(std::string device_token, std::string ip_address,
                                                       config::Config config) const {
  return push(state_, std::move(device_token), std::move(ip_address), std::move(config));
}

runtime::Task<Result<JoinAnswer>> GatewayClient::join_answer(std::string api_key, JoinRequest request) const {
  return join_device(state_, std::move(api_key), std::move(request));
}

// Same exchange as join_answer, but the raw body is dropped once the record has been read from it;
// errors pass through unchanged.
runtime::Task<Result<types::RuntimeContext>> GatewayClient::join(std::string api_key, JoinRequest request) const {
  auto answer = co_await join_device(state_, std::move(api_key), std::move(request));
  if (!answer.ok()) co_return std::move(answer).error();
  co_return std::move(answer->record);
}

runtime::Task<Result<HttpResponse>> GatewayClient::send(HttpRequest request) const {
  return send_with_retries(state_, std::move(request));
}

// The reference points into the shared state and stays valid only while some client copy or
// running call still holds that state.
const std::string& GatewayClient::base_url() const { return state_->base_text; }

// Applies the same checks as a request would, so a target refused here is refused by send too. The
// result is the full address, not the shown form used in logs.
Result<std::string> GatewayClient::url_for(std::string_view target) const {
  auto u = resolve_target(*state_, target);
  if (!u.ok()) return std::move(u).error();
  return std::string(u->buffer());
}

}  // namespace qf::gateway
