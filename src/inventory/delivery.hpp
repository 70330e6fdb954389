#pragma once
// What shippers and the delivery queue exchange: the item on a shipper's
// input channel, and the bridge through which the queue hands stored events
// back. Kept small so shippers include it without the queue's internals.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/shipper_type.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "types/log_event.hpp"

namespace qf::inventory {

// Identifier of a stored message; ids start at 1 and only grow.
using MessageId = std::uint64_t;

// An event entering a shipper. Fresh events from the inputs have no id; an
// event handed back by the queue carries its message id, which the shipper
// confirms through its InventoryHandle once the sink took it, or reports as
// failed. The id travels beside the event, never inside `extra` (sinks write
// `extra` out).
struct ShipperEvent {
  types::LogEventPtr event;
  std::optional<MessageId> queued_id;
  // The one sink a handed-back event is owed to (the sink that failed it);
  // none: every sink of the shipper whose inputs carry it.
  std::optional<std::string> sink = std::nullopt;
};

// Hands one stored message back to the running shipper of `kind`. Provided by
// the orchestrator (it owns the shippers' senders); it decodes `payload` (the
// event's queue form) and sends {event, id} on the shipper's channel, waiting
// for room. Its error kinds tell the pass what happened:
//   - not_found or closed: no shipper of that kind runs, or its channel has
//     ended (a pause or restart); the pass ends for that kind without
//     counting an attempt;
//   - invalid_input: the payload cannot be decoded; counted as a failed
//     attempt;
//   - anything else: counted as a failed attempt.
using InventoryBridge =
    std::function<runtime::Task<Result<void>>(config::ShipperType kind, MessageId id, std::string payload)>;

// The same, told the one sink the message is owed to (none: every sink of
// the kind), to be put in ShipperEvent::sink.
using RoutedInventoryBridge = std::function<runtime::Task<Result<void>>(
    config::ShipperType kind, MessageId id, std::string payload, std::optional<std::string> sink)>;

}  // namespace qf::inventory
