// The delivery queue's way back into the pipeline: a stored event goes to
// the input of the running shipper of its kind, with its message id (and the
// sink it is owed to), so the shipper hands it to that sink alone and
// confirms it once the sink took it.

#include "inventory/manager.hpp"
#include "orchestrator/orchestrator.hpp"
#include "runtime/log.hpp"
#include "types/log_event.hpp"

#include <optional>

namespace qf::orchestrator {

namespace {

runtime::Task<Result<void>> forward(SharedShipperSenders senders, runtime::TimeSourcePtr clock,
                                    config::ShipperType kind, inventory::MessageId id, std::string payload,
                                    std::optional<std::string> sink) {
  auto decoded = types::LogEvent::from_queue_json(payload);
  if (!decoded.ok())
    co_return Error::format(ErrorKind::invalid_input, "Failed to decode LogEvent: {}", decoded.error().full());
  types::LogEvent event = std::move(decoded).value();
  if (log::get(inventory::kBridgeTarget).enabled(log::Level::debug))
    inventory::stamp_extra(event, "orchestrator_send_at", inventory::utc_stamp(clock->system_now()));
  inventory::ShipperEvent item{std::make_shared<const types::LogEvent>(std::move(event)), id, std::move(sink)};

  // The sender is copied out and the wait for room happens without the
  // lock: a stop or an update taking the sender out must not wait on a
  // shipper that cannot take more (its sink down and the queue full). A
  // shipper that stops closes its input, which ends this wait; the message
  // stays stored either way.
  std::optional<shippers::ShipperSender> sender;
  {
    auto map = co_await senders->read();
    auto it = map->find(kind);
    if (it == map->end()) co_return Error(ErrorKind::not_found, "No active sender for shipper");
    sender = it->second;
  }
  if (!co_await sender->send(std::move(item))) co_return Error(ErrorKind::closed, "channel send failed: channel closed");
  co_return ok();
}

}  // namespace

inventory::RoutedInventoryBridge make_inventory_bridge(SharedShipperSenders senders, runtime::TimeSourcePtr clock) {
  return [senders = std::move(senders), clock = std::move(clock)](config::ShipperType kind, inventory::MessageId id,
                                                                  std::string payload,
                                                                  std::optional<std::string> sink) {
    return forward(senders, clock, kind, id, std::move(payload), std::move(sink));
  };
}

}  // namespace qf::orchestrator
