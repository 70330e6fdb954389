/*
 * Turns what a sink left undelivered into entries of the delivery queue: queue_rest picks the
 * fresh events out of a stopped sink's items and passes them to queue_for_sink, which queues them
 * as one batch and logs a failure as a loss.
 */
#include "shippers/sink_queue.hpp"

#include "runtime/log.hpp"

namespace qf::shippers {

runtime::Task<bool> queue_for_sink(inventory::InventoryHandle queue, std::vector<types::LogEventPtr> fresh,
                                   config::ShipperType kind, std::string sink, std::string target) {
  if (fresh.empty()) co_return true;
  // Counted before the move, because the failure message needs the number after `fresh` has been
  // given away.
  const size_t n = fresh.size();
  auto queued = co_await queue.enqueue_batch(std::move(fresh), kind, sink);
  if (queued) co_return true;
  log::get(target).error("Failed to persist event to inventory: {} ({} events of sink {} lost)",
                         queued.error().full(), n, sink);
  co_return false;
}

runtime::Task<void> queue_rest(inventory::InventoryHandle queue, std::vector<SinkItem> rest, config::ShipperType kind,
                               std::string label, std::string sink, std::string target) {
  std::vector<types::LogEventPtr> fresh;
  // A fresh event owed to one lane also reads as null here, so it is queued with the others.
  for (auto& item : rest)
    if (item.event && !item.hand_back) fresh.push_back(std::move(item.event));
  rest.clear();  // hand-backs released here
  if (fresh.empty()) co_return;
  const size_t n = fresh.size();
  if (co_await queue_for_sink(std::move(queue), std::move(fresh), kind, sink, target))
    log::get(target).info("{} pending events of {} sink {} persisted to inventory", n, label, sink);
}

}  // namespace qf::shippers
