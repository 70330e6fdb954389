/*
 * Takes SNMP events from the run's queue, builds log events from them and sends each to the
 * channel its route names, while counting what was delivered and what was lost. Losses come from
 * the dispatcher, from decode failures mapped by count_of and from the kernel's drop counts of
 * watched sockets; a periodic task logs their growth. The producers, dispatcher and report share
 * one SnmpRun, whose mu guards the socket list, the last seen kernel counts and the reported
 * values. The dispatcher ends when the queue is closed and drained, the report task when the run's
 * stop is requested.
 */
#include "collectors/snmp/dispatcher.hpp"

#include "runtime/log.hpp"
#include "runtime/time.hpp"
#include "types/extra_map.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace qf::collectors::snmp {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("snmp");
  return l;
}

// Also bounds how long one snapshot of identity and senders is used, since the dispatcher fetches
// both once per batch.
constexpr std::size_t kBatch = 256;

}  // namespace

// There is no default case, so a compiler with switch warnings points out a count that was added
// without a name.
std::string_view count_name(SnmpCount c) {
  switch (c) {
    case SnmpCount::traps: return "traps";
    case SnmpCount::events: return "events";
    case SnmpCount::informs_answered: return "informs_answered";
    case SnmpCount::v3_informs: return "v3_informs";
    case SnmpCount::dropped_malformed: return "dropped_malformed";
    case SnmpCount::dropped_unsupported_version: return "dropped_unsupported_version";
    case SnmpCount::dropped_unsupported_security_model: return "dropped_unsupported_security_model";
    case SnmpCount::dropped_unknown_user: return "dropped_unknown_user";
    case SnmpCount::dropped_unsupported_level: return "dropped_unsupported_level";
    case SnmpCount::dropped_level_below_user: return "dropped_level_below_user";
    case SnmpCount::dropped_wrong_digest: return "dropped_wrong_digest";
    case SnmpCount::dropped_not_in_time_window: return "dropped_not_in_time_window";
    case SnmpCount::dropped_undecryptable: return "dropped_undecryptable";
    case SnmpCount::dropped_no_security: return "dropped_no_security";
    case SnmpCount::dropped_discovery: return "dropped_discovery";
    case SnmpCount::dropped_wrong_community: return "dropped_wrong_community";
    case SnmpCount::dropped_not_v3: return "dropped_not_v3";
    case SnmpCount::dropped_oversized: return "dropped_oversized";
    case SnmpCount::dropped_kernel: return "dropped_kernel";
    case SnmpCount::dropped_no_channel: return "dropped_no_channel";
    case SnmpCount::dropped_closed: return "dropped_closed";
    case SnmpCount::dropped_build: return "dropped_build";
    case SnmpCount::response_failed: return "response_failed";
    case SnmpCount::receive_errors: return "receive_errors";
    case SnmpCount::lost_at_stop: return "lost_at_stop";
    case SnmpCount::count_: break;
  }
  return "unknown";
}

// Each decode failure has its count, in the same order.
static_assert(static_cast<std::size_t>(SnmpCount::dropped_not_v3) - static_cast<std::size_t>(SnmpCount::dropped_malformed) ==
              static_cast<std::size_t>(DecodeFailure::not_v3));
// not_v3 must stay the last failure. Together with the assert above this pins both ends of the
// range only; the order in between has to be kept by hand in both enums.
static_assert(static_cast<std::size_t>(DecodeFailure::not_v3) + 1 == kDecodeFailureCount);

// Maps by offset: a failure with value 3 becomes the third count after dropped_malformed.
// Inserting or moving an enumerator on one side alone would shift the names in the report.
SnmpCount count_of(DecodeFailure reason) {
  return static_cast<SnmpCount>(static_cast<std::size_t>(SnmpCount::dropped_malformed) +
                                static_cast<std::size_t>(reason));
}

bool is_drop(SnmpCount c) {
  switch (c) {
    case SnmpCount::traps:
    case SnmpCount::events:
    case SnmpCount::informs_answered:
    case SnmpCount::v3_informs:
    case SnmpCount::count_: return false;
    // Failed responses, receive errors and losses at stop count as drops as well. A new count
    // lands here by default and so appears in the drop warning unless it is listed above.
    default: return true;
  }
}

// keep is an owner of whatever holds the descriptor open; it is stored with the entry until
// unwatch_socket has taken the last reading.
std::shared_ptr<WatchedSocket> SnmpRun::watch_socket(int fd, std::shared_ptr<void> keep) {
  auto s = std::make_shared<WatchedSocket>();
  s->fd = fd;
  s->keep = std::move(keep);
  std::lock_guard lock(mu);
  sockets_.push_back(s);
  return s;
}

void SnmpRun::note_socket_drops(WatchedSocket& s, std::uint32_t total) {
  // Takes mu itself, so callers must not hold it.
  std::lock_guard lock(mu);
  // The kernel's count only grows (it wraps at 2^32).
  const std::uint32_t grew = total - s.seen;
  // The unsigned difference survives the wrap: seen 4294967290 and total 4 give 10. A difference
  // above 2^31 means an older reading arrived late, for example 5 after 7 was noted; it is ignored
  // so that seen does not go backwards and the same drops are not counted twice.
  if (grew == 0 || grew > (1u << 31)) return;
  s.seen = total;
  counters.add(SnmpCount::dropped_kernel, grew);
}

namespace {

std::optional<std::uint32_t> socket_drops(int fd) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  // The kernel writes back the length it filled. An answer that ends before the drop field yields
  // no value, so it is not mistaken for a count of zero.
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof(std::uint32_t))
    return std::nullopt;
  return info[SK_MEMINFO_DROPS];
}

}  // namespace

void SnmpRun::count_socket_drops() {
  std::vector<std::shared_ptr<WatchedSocket>> all;
  {
    std::lock_guard lock(mu);
    // The list is copied so that the socket queries run outside the lock and note_socket_drops can
    // take mu for itself.
    all = sockets_;
  }
  for (const auto& s : all)
    if (auto n = socket_drops(s->fd)) note_socket_drops(*s, *n);
}

void SnmpRun::unwatch_socket(const std::shared_ptr<WatchedSocket>& s) {
  if (!s) return;
  // Declared outside the later lock's lifetime: locals are destroyed in reverse order, so the lock
  // is released first and the owner, whose destructor may close the socket, is let go without mu
  // held.
  std::shared_ptr<void> keep;
  {
    std::lock_guard lock(mu);
    auto it = std::find(sockets_.begin(), sockets_.end(), s);
    // Removal from the list decides who finishes the socket: a second call for the same entry
    // finds nothing and returns.
    if (it == sockets_.end()) return;
    sockets_.erase(it);
  }
  // The last reading must come before the owner is released, as the kernel's count is gone once
  // the socket is closed.
  if (auto n = socket_drops(s->fd)) note_socket_drops(*s, *n);
  std::lock_guard lock(mu);
  keep = std::move(s->keep);
  s->fd = -1;
}

void SnmpRun::unwatch_sockets() {
  std::vector<std::shared_ptr<WatchedSocket>> all;
  {
    std::lock_guard lock(mu);
    // Works on a copy because unwatch_socket locks mu and erases from sockets_, which would
    // invalidate an iteration over the list itself.
    all = sockets_;
  }
  for (const auto& s : all) unwatch_socket(s);
}

void report_snmp_drops(SnmpRun& run) {
  // Has to run before mu is taken below, since it locks mu too; it brings the kernel drops up to
  // date for this report.
  run.count_socket_drops();
  std::string parts;
  uint64_t total = 0;
  {
    std::lock_guard lock(run.mu);
    for (std::size_t i = 0; i < kSnmpCountSize; ++i) {
      const auto c = static_cast<SnmpCount>(i);
      if (!is_drop(c)) continue;
      const uint64_t now = run.counters.get(c);
      // Only the growth is reported: a count that stood at 12 last time and is 15 now shows as 3.
      // Storing the new value under the same lock keeps two callers from reporting the same drops.
      const uint64_t d = now - run.reported[i];
      run.reported[i] = now;
      if (d == 0) continue;
      total += d;
      if (!parts.empty()) parts += ", ";
      parts += fmt::format("{} {}", count_name(c), d);
    }
  }
  if (total > 0) logger().warn("SNMP dropped {} since the last report: {}", total, parts);
}

runtime::Task<void> run_snmp_drop_report(std::shared_ptr<SnmpRun> run) {
  runtime::Interval every(run->limits.report_interval, run->clock);
  co_await every.tick();  // the first tick is at once
  for (;;) {
    // A stop ends the task without a closing report; whatever was counted since the last tick is
    // left for a caller of report_snmp_drops.
    if (!co_await runtime::until_stopped(run->stop.token(), every.tick())) co_return;
    report_snmp_drops(*run);
  }
}

// Consumes the event's payload, which must be set. The index falls back to the source identifier
// when the route names none, while sourcetype and the tenant fields stay unset if absent.
Result<types::LogEventPtr> make_snmp_log_event(SnmpEvent& ev, const DeviceIdentity& identity) {
  // Serialized first, because the payload is moved into the "snmp" extra further down and is no
  // longer usable after that.
  std::string raw = boost::json::serialize(*ev.payload);
  const std::string& id = ev.source_identifier;
  auto built = types::LogEventBuilder()
                   .raw(types::SharedBytes(raw))
                   .index(ev.route.index ? types::SharedText(*ev.route.index) : types::SharedText(id))
                   .source_identifier(types::SharedText(id))
                   .ip(types::SharedText(ev.address))
                   .sourcetype(ev.route.sourcetype ? std::optional<types::SharedText>(*ev.route.sourcetype)
                                                   : std::nullopt)
                   .tenant(identity.tenant ? std::optional<types::SharedText>(*identity.tenant) : std::nullopt)
                   .tenant_prefix(identity.tenant_prefix ? std::optional<types::SharedText>(*identity.tenant_prefix)
                                                         : std::nullopt)
                   .log_source(types::SharedText("snmp:" + id))
                   .device_id(types::SharedText(identity.device_id))
                   .insert_extra("snmp", boost::json::value(std::move(*ev.payload)))
                   .build_shared();
  if (!built) return Error::format("Failed to build log event: {}", built.error().message());
  return std::move(built).value();
}

runtime::Task<void> run_snmp_dispatcher(std::shared_ptr<SnmpRun> run) {
  std::vector<SnmpEvent> batch;
  batch.reserve(kBatch);
  // Unknown targets are counted and reported once per interval, by name.
  std::map<std::string, uint64_t, std::less<>> unknown;
  // Starts at the clock's epoch, so the first batch with an unknown target is normally reported at
  // once and later ones wait for the interval.
  runtime::Clock::time_point next_unknown_report{};
  for (;;) {
    batch.clear();
    const std::size_t n = co_await run->events.recv_many(batch, kBatch);
    if (n == 0) break;  // every producer gone and nothing left
    // Counts events taken from the queue whose fate is still open. Each way out of the loop body
    // below subtracts one, and a new one must do the same, or the number stays too high until the
    // next batch.
    run->in_hand.store(n, std::memory_order_relaxed);
    const auto identity = run->identity->get();
    // Both snapshots hold for the whole batch; a route or identity changed meanwhile takes effect
    // with the next one.
    const auto senders = run->senders();
    for (auto& ev : batch) {
      auto it = senders->find(ev.route.identifier);
      if (it == senders->end()) {
        run->counters.add(SnmpCount::dropped_no_channel);
        ++unknown[ev.route.identifier];
        run->in_hand.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      auto made = make_snmp_log_event(ev, *identity);
      if (!made) {
        run->counters.add(SnmpCount::dropped_build);
        logger().warn("Failed to dispatch SNMP event error={}", made.error().full());
        run->in_hand.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      // A slow sink holds the source back, it does not lose its events.
      const bool sent = co_await it->second.send(std::move(*made));
      // A false result means the channel was closed, so the event is lost and counted as such.
      run->counters.add(sent ? SnmpCount::events : SnmpCount::dropped_closed);
      run->in_hand.fetch_sub(1, std::memory_order_relaxed);
    }
    // Checked only after a batch, so names gathered before a quiet spell wait for the next events;
    // the loop after the end logs what is still pending.
    if (!unknown.empty() && run->clock->now() >= next_unknown_report) {
      for (const auto& [name, count] : unknown)
        logger().warn("Failed to dispatch SNMP event error=Unknown event target {} ({} events)", name, count);
      unknown.clear();
      next_unknown_report = run->clock->now() + run->limits.report_interval;
    }
  }
  for (const auto& [name, count] : unknown)
    logger().warn("Failed to dispatch SNMP event error=Unknown event target {} ({} events)", name, count);
}

}  // namespace qf::collectors::snmp
