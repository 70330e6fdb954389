// The forwarder's routes and handlers, on plain request values.

#include "device_guard/device_guard.hpp"
#include "runtime/log.hpp"
#include "runtime/rate_report.hpp"
#include "supervisor/http_server/cache.hpp"
#include "supervisor/http_server/core.hpp"
#include "supervisor/http_server/forward.hpp"
#include "types/host_facts.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <array>
#include <exception>
#include <mutex>

namespace qf::forwarder {

namespace json = boost::json;

namespace {

constexpr std::string_view kServerTarget = "supervisor::http_server::server";
constexpr std::string_view kForwardTarget = "supervisor::http_server::forward";
constexpr std::string_view kMissingIp = "missing required header x-device-ip-address";

// The logger is looked up on the first call and the reference reused afterwards.
log::Logger& server_log() {
  static log::Logger& l = log::get(kServerTarget);
  return l;
}

// Folds only A to Z, so the result does not depend on the locale. Bytes outside ASCII must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Reply refused(const Refusal& r) { return Reply::error(r.status, r.message); }

enum class Route { health, join, config_get, config_patch, alerts };

// The route of a head, or the server's own 404 / 405.
std::variant<Route, Reply> route_of(const RequestHead& head) {
  // The path must match exactly and the method is case-sensitive. "/health?x=1" is the health
  // route because the query is cut off, "/health/" is a 404, and GET on "/devices/join" is a 405
  // because the path is known.
  const std::string_view path = head.path();
  const std::string_view m = head.method;
  auto only = [&](std::initializer_list<std::pair<std::string_view, Route>> methods) -> std::variant<Route, Reply> {
    for (const auto& [method, route] : methods)
      if (m == method) return route;
    return Reply{405, std::nullopt, {}, {}};
  };
  if (path == "/health") return only({{"GET", Route::health}});
  if (path == "/devices/join") return only({{"POST", Route::join}});
  if (path == "/client/config") return only({{"GET", Route::config_get}, {"PATCH", Route::config_patch}});
  if (path == "/client/alerts") return only({{"POST", Route::alerts}});
  return Reply{404, std::nullopt, {}, {}};
}

// A value with other bytes counts as absent, so a malformed address header gets the same 400 as a
// missing one. Only the first header of the name is looked at.
std::optional<std::string> text_header(const RequestHead& head, std::string_view name) {
  auto v = head.header(name);
  if (!v || !is_header_text(*v)) return std::nullopt;
  return std::string(*v);
}

// The device acts only for itself: the address it names must be the
// connection's peer, compared as addresses (an IPv4 peer of a dual-stack
// listener arrives mapped, and is compared as IPv4).
std::optional<Reply> check_sender(const RequestHead& head, std::string_view named) {
  auto addr = net::IpAddress::parse(named);
  if (!addr) return Reply::error(403, fmt::format("device address {} is not an IP address", named));
  // Compared as parsed values, so a different spelling of the peer's address still passes.
  if (!(*addr == head.peer))
    return Reply::error(403, fmt::format("device address {} is not the address of this connection", named));
  return std::nullopt;
}

// Unknown text is passed on as Unknown instead of being refused. The header says "security" where
// a join body says "security-device", so the two parsers are not interchangeable.
gateway::DeviceType parse_device_type(std::string_view s) {
  if (s == "agent") return gateway::DeviceType::Agent;
  if (s == "forwarder") return gateway::DeviceType::Forwarder;
  if (s == "security") return gateway::DeviceType::Security;
  return gateway::DeviceType::Unknown;
}

bool is_retry_status(const ForwarderState& state, unsigned status) {
  // Configured values that are not three digits are skipped.
  for (uint16_t s : state.settings.retry_on_statuses)
    if (s >= 100 && s <= 999 && s == status) return true;
  return false;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

bool active_of(const types::RuntimeContext& record) {
  return record.device_status == types::DeviceStatus::Active;
}

// GET client/config.
runtime::Task<Reply> config_get(std::shared_ptr<ForwarderState> state, const RequestHead& head) {
  // The address is settled before anything else, since the cache, the token store and the registry
  // request all use it.
  auto ip = text_header(head, "x-device-ip-address");
  if (!ip) co_return Reply::error(400, kMissingIp);
  if (auto no = check_sender(head, *ip)) co_return *no;
  ForwardRequest request;
  request.path = "client/config";
  request.method = "GET";
  request.ip = *ip;
  request.name = text_header(head, "x-device-name");
  auto type_text = text_header(head, "x-device-type");
  const gateway::DeviceType type = type_text ? parse_device_type(*type_text) : gateway::DeviceType::Unknown;
  request.device_type = type;

  // Looked up only after the sender check, so a cached record goes back only to a connection from
  // that address. A hit skips the token store and the registry, and leaves the device guard as it
  // was.
  if (state->cache) {
    if (auto hit = state->cache->get(*ip)) co_return hit->into_reply();
  }
  auto stored = co_await state->tokens->load(*ip);
  if (!stored.ok()) co_return Reply::error(502, stored.error().message());
  // A missing token is not an error here. The request goes out without one, and the registry's
  // status decides whether a join follows.
  std::optional<std::string> token;
  if (*stored) token = (*stored)->token;

  // The request is copied, not moved, because its name is needed again if a join follows.
  auto relayed = co_await forward_to_upstream(state, request, token);
  if (auto* r = std::get_if<Refusal>(&relayed)) co_return refused(*r);
  UpstreamResponse answer = std::move(std::get<UpstreamResponse>(relayed));

  if (is_success(answer.status) && token) {
    // A body that does not parse as a record leaves the guard unchanged and is still relayed to
    // the device.
    auto record = types::RuntimeContext::from_json(answer.body);
    if (record.ok()) device_guard::set_enabled(*token, active_of(*record));
  }
  // A configured status leads to a join in place of the registry's answer. If 401 is listed, for
  // example, a 401 makes the forwarder join the device and return the joined record with a 200;
  // the first request is not sent again. The device name is required only here, so a nameless
  // request works as long as no join is needed.
  if (is_retry_status(*state, answer.status)) {
    if (!request.name) co_return Reply::error(502, "missing device name for auto-join (x-device-name)");
    auto joined = co_await forward_join(state, *request.name, *ip, type, state->device_id);
    if (auto* r = std::get_if<Refusal>(&joined)) co_return refused(*r);
    gateway::JoinAnswer& answered = std::get<gateway::JoinAnswer>(joined);
    types::RuntimeContext& record = answered.record;
    // A join without a token is a failure here, since later requests would again have nothing to
    // send.
    if (!record.device_token) co_return Reply::error(502, "registry join response missing device token");
    log::get(kForwardTarget).debug("registry join returned device token ip={} device_token_present=true", *ip);
    // Stored before the reply, so the device's next request finds the token. If storing fails the
    // device gets a 502, even though the registry has already joined it.
    auto put = co_await state->tokens->store(*ip, request.name, *record.device_token);
    if (!put.ok()) co_return Reply::error(502, put.error().message());
    device_guard::set_enabled(*record.device_token, active_of(record));
    // The registry's own answer: a record written back here would carry
    // members (a default base configuration) it never sent.
    answer = UpstreamResponse{200, "application/json", std::move(answered.body)};
  }
  // Only 2xx answers are kept, including one that came from a join. A failure is not cached, so
  // the next request asks the registry again.
  if (state->cache && is_success(answer.status)) state->cache->put(*ip, answer);
  co_return answer.into_reply();
}

// PATCH client/config.
runtime::Task<Reply> config_patch(std::shared_ptr<ForwarderState> state, const RequestHead& head, std::string body) {
  // Unlike the GET, a retry status is relayed as it came and does not start a join.
  auto ip = text_header(head, "x-device-ip-address");
  if (!ip) co_return Reply::error(400, kMissingIp);
  if (auto no = check_sender(head, *ip)) co_return *no;
  ForwardRequest request;
  request.path = "client/config";
  request.method = "PATCH";
  request.ip = *ip;
  request.content_type = text_header(head, "content-type");
  request.body = std::move(body);
  auto stored = co_await state->tokens->load(*ip);
  if (!stored.ok()) co_return Reply::error(502, stored.error().message());
  std::optional<std::string> token;
  if (*stored) token = (*stored)->token;
  auto relayed = co_await forward_to_upstream(state, std::move(request), std::move(token));
  if (auto* r = std::get_if<Refusal>(&relayed)) co_return refused(*r);
  const UpstreamResponse& answer = std::get<UpstreamResponse>(relayed);
  // The cached record is the one from before the change.
  if (state->cache && is_success(answer.status)) state->cache->remove(*ip);
  co_return answer.into_reply();
}

// The fields read from a join body; others are ignored. The type is optional only while parsing,
// and the handler refuses a join without one.
struct JoinBody {
  std::string name;
  std::string ip_address;
  std::optional<std::string> type;
  std::optional<std::string> forwarder_id;
};

Result<std::string> required_text(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return Error::format(ErrorKind::invalid_input, "missing field `{}`", key);
  // A null is a wrong type here, whereas the optional reader below takes it as absent.
  if (!it->value().is_string())
    return Error::format(ErrorKind::invalid_input, "invalid type for field `{}`: expected a string", key);
  return std::string(it->value().get_string());
}

Result<std::optional<std::string>> optional_text(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::optional<std::string>();
  if (!it->value().is_string())
    return Error::format(ErrorKind::invalid_input, "invalid type for field `{}`: expected a string", key);
  return std::optional<std::string>(std::string(it->value().get_string()));
}

Result<JoinBody> read_join_body(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Error::format(ErrorKind::invalid_input, "invalid join body: {}", ec.message());
  if (!v.is_object()) return Error(ErrorKind::invalid_input, "invalid join body: expected a JSON object");
  const json::object& o = v.get_object();
  JoinBody b;
  QF_TRY(b.name, required_text(o, "name"));
  QF_TRY(b.ip_address, required_text(o, "ip_address"));
  QF_TRY(b.type, optional_text(o, "type"));
  QF_TRY(b.forwarder_id, optional_text(o, "forwarder_id"));
  return b;
}

// Absent and unrecognized types both give nothing, and the caller words the error. An absent type
// is reported as "unknown".
std::optional<gateway::DeviceType> join_type(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  if (*t == "agent") return gateway::DeviceType::Agent;
  if (*t == "forwarder") return gateway::DeviceType::Forwarder;
  if (*t == "security-device") return gateway::DeviceType::Security;
  return std::nullopt;
}

Reply join_failed(unsigned status, std::string_view message) {
  // A join refused for its rate is a refusal, logged with the others.
  if (status != 429) server_log().warn("join failed: {}", message);
  return Reply::error(status, message);
}

// POST devices/join.
runtime::Task<Reply> join(std::shared_ptr<ForwarderState> state, const RequestHead& head, std::string body) {
  // The body is parsed before the sender is checked, because the address is inside it. A body that
  // does not parse is answered with 502, like the other failures of this route.
  auto parsed = read_join_body(body);
  if (!parsed.ok()) co_return join_failed(502, parsed.error().message());
  JoinBody& b = *parsed;
  if (auto no = check_sender(head, b.ip_address)) co_return *no;
  auto type = join_type(b.type);
  if (!type) co_return join_failed(502, fmt::format("invalid join type: {}", b.type.value_or("unknown")));
  // An empty forwarder_id counts as absent, so the join names this agent instead.
  std::string forwarder_id = b.forwarder_id && !b.forwarder_id->empty() ? *b.forwarder_id : state->device_id;
  auto joined = co_await forward_join(state, b.name, b.ip_address, *type, std::move(forwarder_id));
  if (auto* r = std::get_if<Refusal>(&joined)) co_return join_failed(r->status, r->message);
  gateway::JoinAnswer& answered = std::get<gateway::JoinAnswer>(joined);
  const types::RuntimeContext& record = answered.record;
  // A record without a token still succeeds here, with nothing stored. The GET route's own join
  // treats that as an error.
  if (record.device_token) {
    auto put = co_await state->tokens->store(b.ip_address, b.name, *record.device_token);
    if (!put.ok()) co_return join_failed(502, put.error().message());
  }
  // A record cached before the join may no longer match what the registry holds.
  if (state->cache) state->cache->remove(b.ip_address);
  // What the registry sent, as it sent it.
  co_return Reply::json(200, std::move(answered.body));
}

// POST client/alerts, once admit has checked the head and loaded the token.
runtime::Task<Reply> alerts(std::shared_ptr<ForwarderState> state, const RequestHead& head, std::string body,
                            BodyPlan plan) {
  ForwardRequest request;
  request.path = "client/alerts";
  request.method = "POST";
  // Dereferenced without a check because admit has already refused a head without this header.
  // Calling this handler without admit breaks that precondition.
  request.ip = std::string(*head.header("x-device-ip-address"));
  request.content_type = text_header(head, "content-type");
  request.body = std::move(body);
  std::optional<std::string> token;
  if (plan.token) token = plan.token->token;
  auto relayed = co_await forward_to_upstream(state, std::move(request), std::move(token));
  if (auto* r = std::get_if<Refusal>(&relayed)) co_return refused(*r);
  co_return std::get<UpstreamResponse>(relayed).into_reply();
}

}  // namespace

bool is_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

// The view points into this head's storage, so it must not outlive the head or a change to its
// headers.
std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::string_view RequestHead::path() const {
  std::string_view t = target;
  // Without a '?' the search gives npos and the whole target is the path.
  return t.substr(0, t.find('?'));
}

Reply Reply::json(unsigned status, std::string body) {
  return Reply{status, "application/json", std::move(body), {}};
}

Reply Reply::error(unsigned status, std::string_view message) {
  json::object o;
  // Serializing through the JSON library escapes quotes and control characters, so client text in
  // the message cannot break the body. The plain message is kept apart for the log.
  o["error"] = message;
  Reply r = json(status, json::serialize(o));
  r.message = std::string(message);
  return r;
}

// One line per status and interval: the first refusal at once, later ones
// counted into the next line.
class RefusalLog {
 public:
  RefusalLog(runtime::Clock::duration interval, runtime::TimeSourcePtr clock)
      : interval_(interval), clock_(std::move(clock)) {}

  // True when a line is due, with the refusals of that status it covers.
  bool due(unsigned status, uint64_t& count) {
    std::lock_guard lock(mu_);
    // Only statuses in the fixed table can produce a line, so any other reply gives false and the
    // table does not grow with traffic.
    for (auto& [s, report] : reports_)
      if (s == status) return report.hit(clock_->now(), interval_, count);
    return false;
  }

 private:
  const runtime::Clock::duration interval_;
  runtime::TimeSourcePtr clock_;
  std::mutex mu_;
  std::array<std::pair<unsigned, runtime::RateReport>, 4> reports_{
      {{403, {}}, {413, {}}, {429, {}}, {431, {}}}};
};

namespace {

// Client bytes as a log line may carry them: printable ASCII only, cut short.
std::string loggable(std::string_view text, std::size_t max = 160) {
  std::string out;
  // Line breaks become '?', so client text cannot start a log line of its own. A text of 200 bytes
  // comes out as 160 characters and "...".
  for (unsigned char c : text.substr(0, max)) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  if (text.size() > max) out += "...";
  return out;
}

}  // namespace

void log_refusal(ForwarderState& state, const net::IpAddress& peer, const Reply& reply, std::string_view request) {
  if (!state.refusals) return;
  uint64_t count = 0;
  // Asked before any text is built, so a flood of refusals costs little formatting.
  if (!state.refusals->due(reply.status, count)) return;
  const std::string what = request.empty() ? std::string() : " (" + loggable(request) + ")";
  if (count > 1) {
    server_log().warn("Refused a request from {} with {}{}: {} ({} refused with {} since the last report)",
                      peer.to_string(), reply.status, what, loggable(reply.message), count, reply.status);
  } else {
    server_log().warn("Refused a request from {} with {}{}: {}", peer.to_string(), reply.status, what,
                      loggable(reply.message));
  }
}

Reply UpstreamResponse::into_reply() const {
  // An interim status such as 101, or one such as 700, becomes a 502 because it cannot end an
  // exchange with the client.
  if (status < 200 || status > 599)
    return Reply::error(502, fmt::format("registry answered with status {}, which cannot be relayed", status));
  Reply r{status, content_type, body, {}};
  // The body is dropped even if the registry sent one, since these statuses do not allow it. The
  // content type stays.
  if (status == 204 || status == 304) r.body.clear();
  return r;
}

Reply body_too_large(const BodyPlan& plan) { return Reply::error(413, plan.limit_message); }

std::shared_ptr<ForwarderState> ForwarderState::create(config::HttpServer settings, std::string device_id,
                                                       std::shared_ptr<Upstream> upstream,
                                                       std::shared_ptr<TokenStore> tokens, ForwarderLimits limits,
                                                       runtime::TimeSourcePtr clock,
                                                       std::function<std::string()> os_version) {
  auto s = std::make_shared<ForwarderState>();
  // Settled first because the cache, the join gate and the refusal log all share this clock.
  s->clock = clock ? std::move(clock) : runtime::real_time();
  // The lifetime and cache sizes are read from `settings` before it is moved into the state below.
  const auto ttl = config::cache_ttl(settings);
  if (settings.cache_max_entries != 0 && settings.cache_max_body_bytes != 0 && ttl.count() != 0) {
    s->cache = std::make_shared<ResponseCache>(static_cast<std::size_t>(settings.cache_max_entries),
                                               limits.cache_max_bytes,
                                               static_cast<std::size_t>(settings.cache_max_body_bytes),
                                               std::chrono::duration_cast<runtime::Clock::duration>(ttl), s->clock);
  }
  s->settings = std::move(settings);
  s->device_id = std::move(device_id);
  s->limits = limits;
  s->upstream = std::move(upstream);
  s->tokens = std::move(tokens);
  s->joins = std::make_shared<JoinGate>(limits.joins_per_minute, limits.joins_per_minute_all, s->clock);
  s->refusals = std::make_shared<RefusalLog>(limits.refusal_log_interval, s->clock);
  s->os_version = os_version ? std::move(os_version) : std::function<std::string()>(&types::os_version_string);
  return s;
}

// Decides on the head alone whether to reply or read a body. Most routes only get a size limit
// here, with their headers checked in the handler; alerts are checked in full first.
runtime::Task<Admission> admit(std::shared_ptr<ForwarderState> state, const RequestHead& head) {
  auto route = route_of(head);
  if (auto* r = std::get_if<Reply>(&route)) co_return std::move(*r);
  const ForwarderLimits& lim = state->limits;
  // A declared length over the route's limit is refused on its head alone:
  // nothing of the body is read, buffered or relayed.
  auto sized = [&](BodyPlan plan) -> Admission {
    // A length equal to the limit passes: with 65536 bytes allowed, 65537 is the first refused. A
    // request that declares no length gets the plan, whose limit is then for the reader of the
    // body to apply.
    if (head.content_length && *head.content_length > plan.body_limit) return body_too_large(plan);
    return plan;
  };
  switch (std::get<Route>(route)) {
    // The handlers of these routes do not use a body, so the limit only bounds what is read and
    // dropped.
    case Route::health:
    case Route::config_get:
      co_return sized(BodyPlan{lim.discarded_body_limit,
                               fmt::format("request body exceeds {} byte limit", lim.discarded_body_limit),
                               std::nullopt});
    case Route::join:
      co_return sized(BodyPlan{lim.join_body_limit,
                               fmt::format("join body exceeds {} byte limit", lim.join_body_limit), std::nullopt});
    case Route::config_patch:
      co_return sized(BodyPlan{lim.patch_body_limit,
                               fmt::format("request body exceeds {} byte limit", lim.patch_body_limit),
                               std::nullopt});
    case Route::alerts:
      break;
  }
  // Alerts: the head's checks first, in order, then the size, before a
  // byte of the body is read.
  auto ip = text_header(head, "x-device-ip-address");
  if (!ip) co_return Reply::error(400, kMissingIp);
  if (auto no = check_sender(head, *ip)) co_return std::move(*no);
  auto stored = co_await state->tokens->load(*ip);
  if (!stored.ok()) co_return Reply::error(502, stored.error().message());
  // Without a token an alert is refused before its body is read, and no join is tried on this
  // route.
  if (!*stored) co_return Reply::error(502, fmt::format("no device token for ip {} (device not joined)", *ip));
  // The loaded token travels in the plan, so the handler does not read the store a second time.
  // The limit is a constant, not one of the configurable limits.
  BodyPlan plan{kAlertBodyLimit, fmt::format("alert body exceeds {} byte limit", kAlertBodyLimit), std::move(*stored)};
  if (head.content_length && *head.content_length > kAlertBodyLimit) co_return body_too_large(plan);
  co_return plan;
}

runtime::Task<Reply> handle(std::shared_ptr<ForwarderState> state, RequestHead head, std::string body,
                            BodyPlan plan) {
  // The plan does not carry the route, so it is worked out again from the same head and comes out
  // the same.
  auto route = route_of(head);
  if (auto* r = std::get_if<Reply>(&route)) co_return std::move(*r);
  // The handlers are awaited inside the try, so what they throw after a wait is caught as well.
  // They take the head by reference, which stays valid because this coroutine owns it until they
  // finish.
  try {
    switch (std::get<Route>(route)) {
      case Route::health:
        co_return Reply::json(200, R"({"status":"ok"})");
      case Route::join:
        co_return co_await join(state, head, std::move(body));
      case Route::config_get:
        co_return co_await config_get(state, head);
      case Route::config_patch:
        co_return co_await config_patch(state, head, std::move(body));
      case Route::alerts:
        co_return co_await alerts(state, head, std::move(body), std::move(plan));
    }
  } catch (const std::exception& e) {
    // An abort reaches the next wait all the same; anything else is this
    // request's failure, not the connection's.
    server_log().warn("forwarder handler failed: {}", e.what());
  }
  co_return Reply::error(502, "internal forwarder error");
}

}  // namespace qf::forwarder
