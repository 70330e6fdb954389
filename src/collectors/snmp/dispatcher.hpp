#pragma once
// The state one start of the SNMP collector shares with its tasks, and the
// dispatcher: the one reader of the event channel, which turns each
// SnmpEvent into a LogEvent on its source's channel.

#include "collectors/collector_context.hpp"
#include "collectors/common/identity.hpp"
#include "collectors/snmp/event.hpp"
#include "collectors/snmp/limits.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/stop.hpp"
#include "types/channel_registry.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::collectors::snmp {

// What a start counts, under the names status() shows.
enum class SnmpCount : std::uint8_t {
  traps,             // datagrams handed on to the event channel
  events,            // events placed on a source channel
  informs_answered,  // v2c informs answered with a Response
  v3_informs,        // v3 informs taken but not answered (no engine of our own)
  // decode failures, in DecodeFailure order
  dropped_malformed,
  dropped_unsupported_version,
  dropped_unsupported_security_model,
  dropped_unknown_user,
  dropped_unsupported_level,
  dropped_level_below_user,
  dropped_wrong_digest,
  dropped_not_in_time_window,
  dropped_undecryptable,
  dropped_no_security,
  dropped_discovery,        // v3 engine-discovery probes
  dropped_wrong_community,  // a community the sender's source does not name
  dropped_not_v3,           // v1/v2c traps to an SNMPv3 source
  dropped_oversized,     // longer than the receive buffer (MSG_TRUNC)
  dropped_kernel,        // lost in the socket for want of room (the socket's drop count)
  dropped_no_channel,    // events of a source without a channel
  dropped_closed,        // events whose channel was closed
  dropped_build,         // events that could not be built
  response_failed,       // inform answers that could not be sent
  receive_errors,
  lost_at_stop,  // taken in, but cut off by the stop deadline
  count_
};

inline constexpr std::size_t kSnmpCountSize = static_cast<std::size_t>(SnmpCount::count_);

std::string_view count_name(SnmpCount c);
SnmpCount count_of(DecodeFailure reason);
// The counts that are losses or refusals (summed up in the drop report).
bool is_drop(SnmpCount c);

struct SnmpCounters {
  std::array<std::atomic<std::uint64_t>, kSnmpCountSize> v{};

  void add(SnmpCount c, std::uint64_t n = 1) { v[static_cast<std::size_t>(c)].fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t get(SnmpCount c) const { return v[static_cast<std::size_t>(c)].load(std::memory_order_relaxed); }
};

using SnmpSenderMap = std::map<std::string, types::EventSender, std::less<>>;

// A trap socket whose kernel drop count the run reads at each report and at
// the stop: the count its datagrams carry (SO_RXQ_OVFL) says nothing of
// drops after the last datagram queued.
struct WatchedSocket {
  int fd = -1;
  std::shared_ptr<void> keep;  // holds the socket open while it is watched
  std::uint32_t seen = 0;      // drops counted so far, under SnmpRun::mu
};

// One start's shared state.
struct SnmpRun {
  runtime::TimeSourcePtr clock;
  SnmpLimits limits;
  runtime::StopSource stop;
  std::shared_ptr<IdentityCell> identity;
  SnmpCounters counters;
  // The event channel's reading end; the dispatcher reads it, the collector
  // counts what is left in it when the stop deadline cuts the dispatcher.
  runtime::Receiver<SnmpEvent> events;
  // The collector's sending end, cloned for the pollers and listeners an
  // update starts; dropped at the stop, so the dispatcher ends once the
  // producers have.
  runtime::Sender<SnmpEvent> producer;
  std::atomic<std::uint64_t> in_hand{0};  // taken by the dispatcher, not yet handed on

  // The listener's latest bind failure, for the collector's last_error.
  mutable std::mutex mu;
  std::optional<std::string> listener_error;  // under mu
  std::array<std::uint64_t, kSnmpCountSize> reported{};  // under mu
  std::shared_ptr<const SnmpSenderMap> senders_;          // under mu
  std::vector<std::shared_ptr<WatchedSocket>> sockets_;   // under mu

  // The senders by source identifier; an update replaces the map whole.
  std::shared_ptr<const SnmpSenderMap> senders() const {
    std::lock_guard lock(mu);
    return senders_;
  }
  void set_senders(std::shared_ptr<const SnmpSenderMap> m) {
    std::lock_guard lock(mu);
    senders_ = std::move(m);
  }

  // Kernel drops of the trap sockets: counted by how much each one's count
  // grew, whoever reads it.
  std::shared_ptr<WatchedSocket> watch_socket(int fd, std::shared_ptr<void> keep);
  void note_socket_drops(WatchedSocket& s, std::uint32_t total);
  // Reads the drop count of every watched socket (SO_MEMINFO).
  void count_socket_drops();
  // Reads it once more and lets the socket go; idempotent.
  void unwatch_socket(const std::shared_ptr<WatchedSocket>& s);
  // The same for every socket still watched (those of cut-off listeners).
  void unwatch_sockets();

  void set_listener_error(std::optional<std::string> e) {
    std::lock_guard lock(mu);
    listener_error = std::move(e);
  }
  std::optional<std::string> get_listener_error() const {
    std::lock_guard lock(mu);
    return listener_error;
  }
};

// One line with the drops counted since the last one (none when there were
// none), the sockets' kernel drops read first: counts and reasons only,
// never a byte of a message.
void report_snmp_drops(SnmpRun& run);
// Reports every report_interval until the stop.
runtime::Task<void> run_snmp_drop_report(std::shared_ptr<SnmpRun> run);

// Reads the event channel until every sender is gone and it is drained:
// stop ends the producers, and the dispatcher then works off what they
// handed on. Waits for room on a full source channel.
runtime::Task<void> run_snmp_dispatcher(std::shared_ptr<SnmpRun> run);

// The event made of one SnmpEvent, or why not.
Result<types::LogEventPtr> make_snmp_log_event(SnmpEvent& event, const DeviceIdentity& identity);

}  // namespace qf::collectors::snmp
