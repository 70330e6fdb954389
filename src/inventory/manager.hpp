#pragma once
// The delivery queue's active side: the manager task that stores queued
// events, the redelivery passes that hand them back to their shipper, and
// the writer of delivery outcomes.
//
// A handed-back event stays Pending in the store until its shipper confirms
// it (then Delivered) or reports it failed (attempts + 1 on the same
// message); meanwhile it is held in memory as handed back, so no pass hands
// it back twice. After a crash it is simply Pending again: an event may come
// twice, it is never lost.
//
// Each kind has its own pass task: passes are coalesced per kind, at most
// one runs per kind, and one runs every `flush_interval_secs` while the
// kind's shipper runs (set_active_kinds). Beside them an expiry sweep ends
// messages past their ttl or out of retries, for every kind, also while a
// pass waits for room in its shipper's channel.
//
// Limits: with `backpressure_on_limit`, a running sink's offer (offer_batch)
// is refused at once while the queue is at its limit, counted when offered,
// so the limit holds; events handed over at a stop (enqueue, enqueue_batch)
// are never refused and may be stored beyond it. Without back-pressure every
// event is stored, and a drop pass removes complete messages to make room.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/inventory.hpp"
#include "config/shipper_type.hpp"
#include "inventory/delivery.hpp"
#include "inventory/inventory_handle.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "storage/store.hpp"
#include "types/log_event.hpp"

namespace qf::inventory {

inline constexpr std::string_view kManagerTarget = "inventory::manager";
inline constexpr std::string_view kBridgeTarget = "orchestrator::orchestrator::inventory_bridge";

// The room left on the store's disk, as the queue sees it after each write
// and once per `room_interval`.
struct StoreRoom {
  // Free on the store's file system, less the reserve the store keeps for
  // its own page copies and the outcomes of deliveries.
  std::uint64_t free_bytes = 0;
  // At most what one more queued message takes there (from the average
  // payload stored so far).
  std::uint64_t bytes_per_message = 0;
};

struct ManagerOptions {
  runtime::TimeSourcePtr clock = runtime::real_time();
  // Requests waiting for the manager at most; enqueue waits beyond that.
  // Small: what waits here is read and not stored, and a slower store
  // should slow the sinks (and through them the inputs), not pile up.
  std::size_t request_capacity = 8192;
  // And at most so many bytes of payloads: long events wait here by their
  // bytes, not by the thousand (what waits, and the batch the manager holds
  // while it stores, stays within it).
  std::size_t request_bytes = std::size_t{32} << 20;
  // Requests stored per transaction at most.
  std::size_t store_batch = 4096;
  // Outcomes written per transaction at most, and ids read per group of a pass.
  std::size_t outcome_batch = 4096;
  std::size_t pass_group = 1024;
  // Handed back and not answered yet, per kind, at most: a pass waits for
  // its sink beyond that, so a large queue is read as it is delivered.
  std::size_t hand_back_limit = 16384;
  // After this many payload bytes were removed (and at most once per
  // interval), the store gives the space of its free pages back to the
  // file system, so a drained queue does not keep its peak on disk.
  std::uint64_t give_back_after_bytes = std::uint64_t{64} << 20;
  std::chrono::milliseconds give_back_interval{30000};
  // A failure that repeats (the store's disk full) is logged once per this.
  std::chrono::milliseconds error_line_interval{10000};
  // The expiry sweep (ttl) of every kind: it reads from the oldest message
  // until one is within its ttl.
  std::chrono::seconds expiry_sweep_interval{60};
  // Without back-pressure: the drop pass runs at most this often, and the
  // over-limit warning is written at most this often.
  std::chrono::milliseconds drop_pass_interval{1000};
  std::chrono::milliseconds limit_warning_interval{10000};
  // Told the store's room after each write and once per `room_interval`:
  // the owner bounds what the inputs may read by it, so that what they have
  // read can still be stored when the disk fills.
  std::function<void(StoreRoom)> on_room;
  std::chrono::milliseconds room_interval{1000};
  std::uint64_t room_reserve = std::uint64_t{4} << 20;
  // How long a graceful stop waits for passes in flight before cutting them.
  std::chrono::milliseconds pass_stop_deadline{5000};
  // How long a graceful stop may take in all (the store phase included)
  // when stop() is given none; what is not stored by then is counted.
  std::chrono::milliseconds stop_deadline{30000};
};

struct ManagerStats {
  std::uint64_t count = 0;      // messages stored (counted from the store at start)
  std::uint64_t bytes = 0;      // their payload bytes
  std::size_t handed_back = 0;  // awaiting their shipper's answer
  std::uint64_t passes = 0;     // passes run, every kind
  bool finding_complete = false;  // the walk after the start is still looking for complete messages
};

namespace detail {
struct ManagerState;
}

class InventoryManager {
 public:
  // Opens the queue's trees, counts what is stored and starts the tasks on
  // the current runtime. A queue that cannot be opened is an error that
  // says so, with the store's cause.
  static runtime::Task<Result<std::shared_ptr<InventoryManager>>> start(storage::Store store,
                                                                       config::InventoryConfig config,
                                                                       InventoryBridge bridge,
                                                                       ManagerOptions options = {});
  // The same with a bridge told the sink each message is owed to.
  static runtime::Task<Result<std::shared_ptr<InventoryManager>>> start(storage::Store store,
                                                                       config::InventoryConfig config,
                                                                       RoutedInventoryBridge bridge,
                                                                       ManagerOptions options = {});

  ~InventoryManager();
  InventoryManager(const InventoryManager&) = delete;
  InventoryManager& operator=(const InventoryManager&) = delete;

  InventoryHandle handle() const;

  // The kinds whose shipper runs: they get a pass every flush interval;
  // the others only the expiry sweep. A kind that stops running forgets its
  // unanswered hand-backs, so they are handed back again later.
  void set_active_kinds(const std::vector<config::ShipperType>& kinds);

  // The sinks of `kind` that are configured. Once called for a kind, a
  // message owed to a sink not in the list is not handed back: it stays
  // queued for that sink (handed back once it is configured again, or ended
  // by its ttl; no attempt is counted). Messages owed to no sink go as ever.
  void set_configured_sinks(config::ShipperType kind, std::vector<std::string> sinks);

  // Requests a pass of `kind` and waits until a pass that began after the
  // request has ended; its result (a store error ends a pass). Kind `closed`
  // once the manager stops.
  runtime::Task<Result<void>> flush(config::ShipperType kind) const;

  // Graceful stop: no new requests; passes end (cut after the pass
  // deadline); the requests already accepted are stored, in batches, until
  // `deadline` (default ManagerOptions::stop_deadline) has passed: the rest
  // is counted in one error line. Every outcome already reported is
  // written. Idempotent.
  runtime::Task<void> stop(std::optional<std::chrono::milliseconds> deadline = std::nullopt) const;

  ManagerStats stats() const;

 private:
  explicit InventoryManager(std::shared_ptr<detail::ManagerState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ManagerState> state_;
};

// The orchestrator's pass over the kinds whose shipper runs, one after the
// other; an error is logged per kind and the next kind goes on. Nothing to
// do without a manager.
runtime::Task<void> flush_all_inventory(std::shared_ptr<InventoryManager> manager,
                                        std::vector<config::ShipperType> kinds);

// Sets `key` in the event's extra map to `value` as a JSON string (a map
// shared with other copies of the event is copied first).
void stamp_extra(types::LogEvent& event, std::string_view key, std::string_view value);

// "YYYY-MM-DD HH:MM:SS[.fff|.ffffff|.fffffffff] UTC": the shortest fraction
// that shows the sub-second part exactly, none when it is zero.
std::string utc_stamp(runtime::SystemClock::time_point t);

}  // namespace qf::inventory
