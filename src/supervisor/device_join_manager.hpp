#pragma once
// Joins the devices that collectors hear from with the registry, on their
// behalf: at most once per address, across every agent process that shares
// the store (a lease in the tree "locks" per address, a record
// "device_join:{ip}" once joined).
//
// Tickets come from `join_ticket_processor`, one at a time per address.
// Every ticket is answered, with a failure when anything goes wrong. Tickets are cheap to
// send, so a flood from one (possibly spoofed) address must stay cheap to
// answer: a ticket nobody waits for any more is skipped, an address whose
// join failed within the hold-off is answered from that failure without a
// registry call, and the in-memory table is a bounded cache in front of the
// store record, which stays the authority.
//
// A flood of (spoofable) new addresses must stay cheap too: registry joins
// go at a bounded rate (a burst, then so many a second; a ticket waits for
// its turn while someone waits for its answer), and the store keeps at most
// `max_join_records` records; a device joined beyond them is remembered in
// the table only (and joins again after a restart). Without a registry
// nothing is joined and nothing stored: every ticket is answered at once,
// the device may send, and the answer says no join took place.

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/task.hpp"
#include "storage/store.hpp"
#include "runtime/rate_report.hpp"
#include "supervisor/registry_api.hpp"
#include "transformers/common/gcra.hpp"
#include "types/device_join_ticket.hpp"
#include "types/runtime_context.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qf::supervisor {

// The answer to a ticket.
using JoinOutcome = types::DeviceJoinResponse;

enum class JoinState : uint8_t {
  joined,   // known to the registry (joined here, found in the store, or by another process)
  joining,  // a join of this address is under way in this process
  failed,   // the last attempt failed or timed out
};

std::string_view text_value(JoinState s);

inline constexpr std::string_view kJoinRecordPrefix = "device_join:";
// "device_join:{ip}".
std::string join_record_key(std::string_view ip);
// {"ip":..,"joined_at":..,"status":"joined"}.
std::string join_record_value(std::string_view ip, runtime::SystemClock::time_point at);
// RFC 3339 in UTC with the offset "+00:00" and a fraction of 3, 6 or 9
// digits only when it is not zero.
std::string rfc3339_utc(runtime::SystemClock::time_point at);

inline constexpr std::string_view kJoinFailed = "Device join operation failed";
inline constexpr std::string_view kJoinWaitFailed = "Join operation failed";

struct JoinManagerOptions {
  std::chrono::milliseconds lease{30'000};
  // How long a ticket waits for a join that another lease holder runs.
  std::chrono::milliseconds wait_limit{60'000};
  std::chrono::milliseconds wait_step{100};
  // An address that failed this recently is answered from its failure.
  std::chrono::milliseconds failed_hold_off{60'000};
  // Entries of the in-memory table; the oldest go first.
  std::size_t cache_capacity = 65'536;
  // Registry joins let through at once, then per second (0: no limit).
  std::size_t join_burst = 50;
  std::size_t joins_per_second = 10;
  // Join records the store keeps; none is written beyond them.
  std::size_t max_join_records = 65'536;
};

class DeviceJoinManager {
 public:
  // From the store and this agent's device record: the registry client of
  // the record's `registry` section (which then needs an `api_key`: "missing
  // api_key in registry config"), none without one. `forwarder_id` is this
  // agent's device id, absent when empty.
  static Result<std::shared_ptr<DeviceJoinManager>> create(storage::Store store, const types::RuntimeContext& context,
                                                           std::optional<std::string> forwarder_id,
                                                           const SupervisorServices& services,
                                                           JoinManagerOptions options = {});

  // Joins the ticket's device and answers the ticket on every path: success
  // when it counts as joined, else a failure. The error (store, lease) is
  // returned after the ticket was answered with it.
  runtime::Task<Result<JoinOutcome>> join_device(types::DeviceJoinTicket ticket);

  // Enters the state of an address in the table (the write lock).
  runtime::Task<void> remember_joined(std::string ip, JoinState state);
  // The table's entry; none when the address is not there.
  runtime::Task<std::optional<JoinState>> state_of(std::string ip);
  runtime::Task<std::size_t> cached_entries();

  // Whether the join record exists (on the blocking pool).
  runtime::Task<Result<bool>> is_recorded(std::string ip) const;

  bool has_registry() const { return registry_ != nullptr; }
  const std::optional<std::string>& forwarder_id() const { return forwarder_id_; }

  // Join records in the store as this manager counts them (read once, on
  // the first join that would write one); none before.
  std::optional<std::size_t> recorded_count() const;

  struct Entry {
    JoinState state;
    runtime::Clock::time_point since;
    std::list<std::string>::iterator order;
  };
  struct Table {
    std::unordered_map<std::string, Entry> map;
    std::list<std::string> order;  // oldest first
  };

  DeviceJoinManager(storage::Store store, RegistryApiPtr registry, std::optional<std::string> api_key,
                    std::optional<std::string> forwarder_id, SupervisorServices services, JoinManagerOptions options);

 private:
  struct Attempt;
  struct Verdict {
    bool success = false;
    std::string_view error;  // the answer's text on failure
  };

  runtime::Task<Result<Verdict>> join_uncached(const types::DeviceJoinTicket& ticket, Attempt& attempt);
  runtime::Task<Result<Verdict>> wait_for_other_holder(const types::DeviceJoinTicket& ticket, Attempt& attempt);
  runtime::Task<bool> register_device(const std::string& ip);
  // Waits for the ticket's turn at the registry; false when nobody waits
  // for its answer any more.
  runtime::Task<bool> wait_join_turn(const types::DeviceJoinTicket& ticket);
  // Writes the address's join record unless the store holds as many as it
  // may: true when written.
  runtime::Task<Result<bool>> write_record(const std::string& ip);
  runtime::Task<void> release(Attempt& attempt);
  runtime::Task<JoinOutcome> answer(const std::string& ticket_id, bool success, std::optional<std::string> error);

  storage::Store store_;
  RegistryApiPtr registry_;
  std::optional<std::string> api_key_;
  std::optional<std::string> forwarder_id_;
  SupervisorServices services_;
  JoinManagerOptions options_;
  runtime::RwLock<Table> joined_;

  // The registry's pace and the count of stored records.
  mutable std::mutex pace_mu_;
  transformers::Gcra pace_;
  transformers::Gcra::Bucket pace_bucket_;
  std::optional<std::size_t> records_;  // under pace_mu_
  runtime::RateReport records_full_;     // under pace_mu_
  runtime::RateReport no_registry_;      // under pace_mu_
};

// The task that takes the tickets and hands each to the manager: one join at
// a time per address, up to `max_concurrent_joins` addresses at once, so a
// join that stalls at the registry holds no other address's ticket. Ends
// when the channel closes and its joins have ended. Without a manager every
// ticket is answered with a failure.
inline constexpr std::size_t kConcurrentJoins = 16;
runtime::Task<void> join_ticket_processor(runtime::Receiver<types::DeviceJoinTicket> tickets,
                                          std::shared_ptr<DeviceJoinManager> manager,
                                          std::size_t max_concurrent_joins = kConcurrentJoins);

}  // namespace qf::supervisor
