#include "collectors/snmp/dispatcher.hpp"

#include "runtime/log.hpp"
#include "runtime/time.hpp"
#include "types/extra_map.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <vector>

namespace qf::collectors::snmp {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get("snmp");
  return l;
}

constexpr std::size_t kBatch = 256;

}  // namespace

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
    default: return true;
  }
}

void report_snmp_drops(SnmpRun& run) {
  std::string parts;
  uint64_t total = 0;
  {
    std::lock_guard lock(run.mu);
    for (std::size_t i = 0; i < kSnmpCountSize; ++i) {
      const auto c = static_cast<SnmpCount>(i);
      if (!is_drop(c)) continue;
      const uint64_t now = run.counters.get(c);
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
    if (!co_await runtime::until_stopped(run->stop.token(), every.tick())) co_return;
    report_snmp_drops(*run);
  }
}

Result<types::LogEventPtr> make_snmp_log_event(SnmpEvent& ev, const DeviceIdentity& identity) {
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
  runtime::Clock::time_point next_unknown_report{};
  for (;;) {
    batch.clear();
    const std::size_t n = co_await run->events.recv_many(batch, kBatch);
    if (n == 0) break;  // every producer gone and nothing left
    run->in_hand.store(n, std::memory_order_relaxed);
    const auto identity = run->identity->get();
    for (auto& ev : batch) {
      auto it = run->senders->find(ev.route.identifier);
      if (it == run->senders->end()) {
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
      run->counters.add(sent ? SnmpCount::events : SnmpCount::dropped_closed);
      run->in_hand.fetch_sub(1, std::memory_order_relaxed);
    }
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
