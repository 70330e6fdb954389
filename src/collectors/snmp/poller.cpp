/*
 * Polls one device per coroutine and sends each complete answer as an event. run_snmp_poller
 * derives the v3 keys, waits out the jitter, opens a session and then loops: sleep until due, run
 * poll_cycle, react to its result, compute the next due time. poll_cycle cuts the OIDs into
 * requests and get_chunk adapts each one to the device's refusals. All of them work on one
 * PollState, whose session is null whenever the last attempt to open it failed; the next cycle
 * then reports a failure, and that triggers another attempt.
 */
#include "collectors/snmp/poller.hpp"

#include "collectors/snmp/session.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace qf::collectors::snmp {

namespace {

// The function-local static looks the logger up on first use and keeps the reference.
log::Logger& logger() {
  static log::Logger& l = log::get("snmp");
  return l;
}

// About a century: far beyond any useful interval, and far from the
// clock's end, so `now + period` cannot overflow.
constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;

// A tick taken later than this after its due time is late: the next one is
// due a period after it was taken, so a slow cycle never causes a burst.
constexpr auto kLateTick = std::chrono::milliseconds(5);

// The position in the table is the status number, so entries must keep their order: status 2 gives
// "noSuchName". Negative or larger numbers come straight from the device and give "unknown".
std::string_view error_status_name(std::int32_t status) {
  static constexpr std::string_view names[] = {
      "noError",    "tooBig",        "noSuchName",   "badValue",     "readOnly",          "genErr",
      "noAccess",   "wrongType",     "wrongLength",  "wrongEncoding", "wrongValue",       "noCreation",
      "inconsistentValue", "resourceUnavailable", "commitFailed", "undoFailed", "authorizationError",
      "notWritable", "inconsistentName"};
  if (status >= 0 && static_cast<std::size_t>(status) < std::size(names)) return names[status];
  return "unknown";
}

SnmpWireVersion wire_version(config::SnmpVersion v) {
  switch (v) {
    case config::SnmpVersion::V1: return SnmpWireVersion::V1;
    case config::SnmpVersion::V2c: return SnmpWireVersion::V2C;
    case config::SnmpVersion::V3: return SnmpWireVersion::V3;
  }
  // Reached only by a value outside the enumerators, which is treated as v3.
  return SnmpWireVersion::V3;
}

// Why a cycle produced no event.
struct CycleFailure {
  // Text for the log; whether status is set decides if run_snmp_poller keeps the session or
  // rebuilds it.
  Error error;
  // The device answered with this error-status: the session works, only
  // the request was refused.
  std::optional<std::int32_t> status;
};

// Lives in the frame of run_snmp_poller for the poller's whole life, so the helper coroutines may
// hold a reference to it across their waits.
struct PollState {
  std::shared_ptr<const SnmpDevice> device;
  std::string endpoint;
  // Keyed by the text form of the OID, as snmp_event_json looks names up.
  OidNames names;
  std::vector<Oid> oids;
  // Null when the device has no v3 credentials or the derivation failed; rebuild_session refuses a
  // v3 device without them.
  std::shared_ptr<const UserKeys> keys;
  SnmpEnginePtr engine;
  runtime::TimeSourcePtr clock;
  std::unique_ptr<SnmpSession> session;
  // error-statuses already logged for this device
  std::set<std::int32_t> logged_statuses;
};

// Assembles the settings afresh for each rebuild, from the unchanging device and the keys derived
// at the start.
SessionTarget target_of(const PollState& st) {
  const SnmpDevice& d = *st.device;
  SessionTarget t;
  t.device = fmt::format("{} ({})", d.identifier, st.endpoint);
  t.host = d.host;
  t.port = d.port;
  t.version = wire_version(d.version);
  if (const auto* c = d.credentials.community()) t.community = std::string(c->community.view());
  if (const auto* v3 = d.credentials.v3(); v3 && v3->engine_id) t.engine_id = *v3->engine_id;
  t.keys = st.keys;
  // A timeout below one second is raised to one: 300 configured becomes 1000 ms. saturated_millis
  // then caps the other end before the cast.
  t.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      saturated_millis(std::max<std::uint64_t>(d.timeout_ms, 1000)));
  t.retries = d.retries;
  return t;
}

// Failure is logged, not returned; the caller sees it only as a null session, which the next
// poll_cycle turns into a failure and so into a new attempt one tick later.
runtime::Task<void> rebuild_session(PollState& st) {
  // Dropping the old session first ensures that no early return below leaves a failed one in use.
  st.session.reset();
  const SnmpDevice& d = *st.device;
  if (d.version == config::SnmpVersion::V3 && !st.keys) {
    logger().warn("Failed to create SNMP session device={} error={}", d.identifier,
                  "SNMPv3 requires security credentials");
    co_return;
  }
  SessionTarget target = target_of(st);
  auto opened = co_await open_snmp_session(st.engine, std::move(target), st.clock);
  if (opened) {
    st.session = std::move(*opened);
    co_return;
  }
  // Resolving and discovery are part of initialising a v3 session; for
  // v1/v2c only resolving can fail.
  const char* what = d.version == config::SnmpVersion::V3 ? "Failed to initialize SNMP session"
                                                          : "Failed to create SNMP session";
  logger().warn("{} device={} error={}", what, d.identifier, opened.error().full());
}

// GETs `oids` and appends the answer's bindings, splitting on tooBig and
// leaving out what noSuchName names.
runtime::Task<std::optional<CycleFailure>> get_chunk(const SnmpSession& session, std::vector<Oid> oids,
                                                     std::vector<Varbind>& out) {
  // Each further pass works on a shorter list, since a refusal either halves it or removes one
  // OID, so the loop ends. If noSuchName removes the last OID, the result is success with nothing
  // appended.
  while (!oids.empty()) {
    auto answer = co_await session.get(oids);
    // No answer at all carries no status, which makes the poller rebuild the session.
    if (!answer) co_return CycleFailure{std::move(answer).error(), std::nullopt};
    const std::int32_t status = answer->error_status;
    if (status == kErrorNoError) {
      for (auto& vb : answer->varbinds) out.push_back(std::move(vb));
      co_return std::nullopt;
    }
    if (status == kErrorTooBig && oids.size() > 1) {
      // Eight OIDs become four and four, and each half may split again. The first half is fetched
      // by recursion before the second, so bindings stay in request order. A single OID that is
      // still too big cannot be split and ends as a failure below.
      const auto half = static_cast<std::ptrdiff_t>(oids.size() / 2);
      std::vector<Oid> first(oids.begin(), oids.begin() + half);
      std::vector<Oid> second(oids.begin() + half, oids.end());
      if (auto f = co_await get_chunk(session, std::move(first), out)) co_return f;
      oids = std::move(second);
      continue;
    }
    const std::int32_t index = answer->error_index;
    // error-index counts from 1, so index 3 removes oids[2]. Zero or an index past the list names
    // no OID of this request and is reported as a failure.
    if (status == kErrorNoSuchName && index >= 1 && static_cast<std::size_t>(index) <= oids.size()) {
      oids.erase(oids.begin() + (index - 1));
      continue;
    }
    co_return CycleFailure{Error(ErrorKind::invalid_input,
                                 fmt::format("the device answered with error-status {} ({}) at index {}",
                                             error_status_name(status), status, index)),
                           status};
  }
  co_return std::nullopt;
}

// An empty failure means the event was handed to the channel. channel_closed comes with a failure
// too, so it must be tested first.
struct CycleResult {
  std::optional<CycleFailure> failure;
  bool channel_closed = false;
};

// All or nothing: if one chunk fails, the bindings gathered so far are discarded and no event is
// sent.
runtime::Task<CycleResult> poll_cycle(PollState& st, const runtime::Semaphore& semaphore,
                                      const runtime::Sender<SnmpEvent>& events) {
  if (!st.session) co_return CycleResult{CycleFailure{Error("SNMP session not initialized"), std::nullopt}};
  // Taken after the session check, so a device without a session uses no slot. The permit lives to
  // the end of the cycle and covers the requests as well as the send.
  runtime::Semaphore::Permit permit = co_await semaphore.acquire();
  const SnmpDevice& d = *st.device;
  // The lower bound of 1 matters: with 0 the loop below would never advance. With 25 OIDs and a
  // limit of 10 the chunks hold 10, 10 and 5.
  const std::size_t per_request = static_cast<std::size_t>(std::clamp<std::uint64_t>(d.max_oids_per_request, 1, 1u << 16));
  std::vector<Varbind> varbinds;
  varbinds.reserve(st.oids.size());
  for (std::size_t at = 0; at < st.oids.size(); at += per_request) {
    const std::size_t end = std::min(st.oids.size(), at + per_request);
    std::vector<Oid> chunk(st.oids.begin() + static_cast<std::ptrdiff_t>(at),
                           st.oids.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto f = co_await get_chunk(*st.session, std::move(chunk), varbinds)) co_return CycleResult{std::move(f)};
  }
  SnmpEvent ev;
  ev.route = d.route;
  ev.source_identifier = d.route.identifier;
  ev.address = st.session->address();
  ev.payload = std::make_shared<boost::json::object>(
      snmp_event_json(SnmpEventKind::Poll, st.endpoint, nullptr, varbinds, &st.names));
  if (!co_await events.send(std::move(ev)))
    co_return CycleResult{CycleFailure{Error(ErrorKind::closed, "Failed to enqueue SNMP poll result: channel closed"),
                                       std::nullopt},
                          true};
  co_return CycleResult{};
}

}  // namespace

// The cap is applied while the number is still unsigned; a configured value above 2^63 would
// otherwise turn negative in the cast.
runtime::Clock::duration saturated_seconds(std::uint64_t seconds) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)));
}

runtime::Clock::duration saturated_millis(std::uint64_t millis) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(millis, kMaxSeconds * 1000)));
}

std::chrono::milliseconds poll_jitter(std::uint64_t interval_secs, std::optional<std::uint8_t> jitter_pct,
                                      std::mt19937_64& random) {
  if (!jitter_pct || *jitter_pct == 0) return std::chrono::milliseconds(0);
  const std::uint64_t pct = std::min<std::uint64_t>(*jitter_pct, 100);
  const std::uint64_t interval = std::clamp<std::uint64_t>(interval_secs, 1, kMaxSeconds);
  // An interval of 60 s at 10 percent gives 60 * 1000 * 10 / 100 = 6000, so the delay is 0 to 6000
  // ms, both ends included. Multiplying before dividing keeps the small percentages exact.
  const std::uint64_t bound = interval * 1000 * pct / 100;  // below 2^63: interval is capped
  std::uniform_int_distribution<std::uint64_t> pick(0, bound);
  return std::chrono::milliseconds(static_cast<std::int64_t>(pick(random)));
}

// Keys are the parsed OID's text, not the configured one, so an entry written with a leading dot
// still matches the bindings.
OidNames oid_name_map(std::span<const SnmpPollOid> oids) {
  OidNames names;
  for (const auto& o : oids) names.insert_or_assign(o.oid.text(), o.name);
  return names;
}

runtime::Task<void> run_snmp_poller(std::shared_ptr<const SnmpDevice> device, runtime::Sender<SnmpEvent> events,
                                    std::shared_ptr<const runtime::Semaphore> semaphore, runtime::StopToken stop,
                                    PollerServices services) {
  PollState st;
  st.device = device;
  st.endpoint = device->endpoint();
  st.names = oid_name_map(device->oids);
  for (const auto& o : device->oids) st.oids.push_back(o.oid);
  st.engine = services.engine ? services.engine : SnmpEngine::process();
  st.clock = services.clock ? services.clock : runtime::real_time();
  const runtime::TimeSource& clock = *st.clock;

  const auto period = saturated_seconds(std::max<std::uint64_t>(device->interval_secs, 1));
  auto due = clock.now();
  // The generator belongs to the current thread, so the jitter is drawn here, before the first
  // co_await could resume the coroutine elsewhere.
  thread_local std::mt19937_64 random{std::random_device{}()};
  const auto jitter = poll_jitter(device->interval_secs, device->jitter_pct, random);

  // The keys cost milliseconds of hashing each: once per device and start,
  // on the blocking pool.
  if (const auto* v3 = device->credentials.v3()) {
    // The lambda holds its own copy of the credentials because it runs on another thread. Missing
    // auth or privacy is passed on as nullopt with an empty key.
    auto derive = [v3 = *v3]() -> Result<UserKeys> {
      return derive_user_keys(v3.username, v3.auth ? std::optional(v3.auth->protocol) : std::nullopt,
                              v3.auth ? v3.auth->key.view() : std::string_view(),
                              v3.privacy ? std::optional(v3.privacy->protocol) : std::nullopt,
                              v3.privacy ? v3.privacy->key.view() : std::string_view());
    };
    auto keys = co_await runtime::spawn_blocking(derive);
    // A failed derivation does not end the poller: keys stay null, and each cycle fails and logs
    // until it is stopped.
    if (keys) st.keys = std::make_shared<const UserKeys>(std::move(*keys));
    else logger().warn("Failed to create SNMP session device={} error={}", device->identifier, keys.error().full());
  }

  if (jitter.count() > 0) {
    // The jitter moves due itself, so all later ticks keep the offset and devices with equal
    // intervals stay spread out.
    due = clock.deadline_after(jitter);
    if (!co_await runtime::until_stopped(stop, clock.sleep_until(due))) co_return;
  }
  if (!co_await runtime::until_stopped(stop, rebuild_session(st))) co_return;

  for (;;) {
    if (!co_await runtime::until_stopped(stop, clock.sleep_until(due))) break;
    const auto taken = clock.now();
    // Not wrapped in until_stopped, unlike the waits around it, so a stop request takes effect
    // only between cycles.
    CycleResult r = co_await poll_cycle(st, *semaphore, events);
    // Checked before the failure branches: a closed channel also sets failure without a status,
    // and would otherwise rebuild a session nobody reads from.
    if (r.channel_closed) {
      logger().debug("Poller ends: its event channel is closed device={}", device->identifier);
      co_return;
    }
    if (r.failure && r.failure->status) {
      // The session works; only this request was refused. Once per device
      // and status, or a refusing device would write a line per interval.
      if (st.logged_statuses.insert(*r.failure->status).second)
        logger().warn("SNMP poll refused by the device device={} error={}", st.endpoint, r.failure->error.full());
    } else if (r.failure) {
      logger().warn("SNMP poll failed, recreating session device={} error={}", st.endpoint, r.failure->error.full());
      if (!co_await runtime::until_stopped(stop, rebuild_session(st))) break;
    }
    // With a 60 s period and due at 100 s, a tick taken at 100.003 s leads to 160 s, so small
    // delays do not add up. After a cycle lasting until 230 s the tick due at 160 s is taken at
    // once, 70 s late, and the next follows at 290 s.
    due = taken - due > kLateTick ? runtime::saturating_add(taken, period) : runtime::saturating_add(due, period);
  }
  logger().debug("Shutting down poller device={}", device->identifier);
}

}  // namespace qf::collectors::snmp
