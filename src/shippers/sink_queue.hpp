#pragma once
// Handing a sink's undelivered events to the delivery queue.

#include "config/shipper_type.hpp"
#include "inventory/inventory_handle.hpp"
#include "runtime/task.hpp"
#include "shippers/sink_lane.hpp"
#include "types/log_event.hpp"

#include <string>
#include <vector>

namespace qf::shippers {

// Queues fresh events owed to `sink` (handed back, they go to it alone),
// waiting for the queue as enqueue_batch does. A failure is logged
// ("Failed to persist event to inventory: …", naming the count and the
// sink): those events are lost. True when queued.
runtime::Task<bool> queue_for_sink(inventory::InventoryHandle queue, std::vector<types::LogEventPtr> fresh,
                                   config::ShipperType kind, std::string sink, std::string target);

// What a stopped sink still held: fresh events are queued as above and
// logged ("{} pending events of {label} sink {} persisted to inventory");
// handed-back ones are released (still stored, handed back later).
runtime::Task<void> queue_rest(inventory::InventoryHandle queue, std::vector<SinkItem> rest, config::ShipperType kind,
                               std::string label, std::string sink, std::string target);

}  // namespace qf::shippers
