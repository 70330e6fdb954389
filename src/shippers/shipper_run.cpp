/*
 * Connects a shipper's inputs to its sinks' lanes, and later empties that chain from front to
 * back. feed_lanes subscribes first and then starts the input forwarders and the dispatcher on one
 * Forwarding, so joining or aborting it covers handed-back events as well. drain_within ends those
 * tasks before it requests the drain, so that nothing more enters a lane once its sink task is
 * told to finish.
 */
#include "shippers/shipper_run.hpp"

#include "runtime/log.hpp"
#include "runtime/task_set.hpp"
#include "runtime/timeout.hpp"

#include <algorithm>

namespace qf::shippers {

runtime::Task<FedLanes> feed_lanes(std::shared_ptr<types::ChannelRegistry> registry, SinkLanes lanes,
                                   std::vector<SinkInputs> sinks, config::ChannelBufferConfig buffers,
                                   inventory::InventoryHandle queue, config::ShipperType kind, std::string target,
                                   std::vector<std::string> former_names) {
  std::vector<std::string> names;
  for (const auto& s : sinks) {
    // Collected before `sinks` is moved into the subscription. A name's position is its lane
    // index, which is how the dispatcher finds the lane for an event owed to one sink.
    names.push_back(s.sink);
    // A sink starts as reachable: the queue forgets what an earlier
    // shipper of the kind told it about a sink of that name.
    queue.set_away(kind, s.sink, false);
  }
  auto subscriptions =
      co_await subscribe_sink_inputs(std::move(registry), std::move(sinks), buffers.effective_orchestrator_capacity());
  // Hand-backs of long stored events fill it by their bytes, as the lanes.
  const runtime::ByteBound<inventory::ShipperEvent> bytes{
      buffers.effective_shipper_capacity_bytes(),
      [](const inventory::ShipperEvent& e) { return types::channel_bytes_of(e.event); }};
  auto [tx, rx] = runtime::channel<inventory::ShipperEvent>(buffers.effective_shipper_capacity(), bytes);
  FedLanes fed;
  fed.forwarding = std::make_unique<Forwarding>(std::move(lanes), target);
  fed.forwarding->start(std::move(subscriptions));
  fed.forwarding->start_dispatcher(std::move(rx), std::move(queue), kind, std::move(names), std::move(former_names));
  fed.sender = std::move(tx);
  co_return fed;
}

runtime::Task<bool> drain_within(Forwarding& forwarding, runtime::StopSource& drain, runtime::TaskSet& sink_tasks,
                                 std::vector<runtime::TaskSet*> also_cut, const runtime::TimeSource& clock,
                                 runtime::Clock::time_point deadline, std::string label, std::string target,
                                 std::function<void()> on_drain) {
  using Duration = runtime::Clock::duration;
  // Recomputed for each stage, so both share one deadline: with 10 s in all and 4 s spent
  // forwarding, the sink tasks get 6 s. Past the deadline it is zero, never negative.
  auto left = [&] { return std::max<Duration>(deadline - clock.now(), Duration::zero()); };
  forwarding.request_stop();
  const bool forwarded = co_await runtime::timeout(clock, left(), forwarding.join());
  // The abort also spills what the forwarders still held into their lanes, so those events stay
  // with the sinks that had not got them.
  if (!forwarded) co_await forwarding.abort();
  drain.request_stop();
  if (on_drain) on_drain();
  // After a cut in forwarding the deadline is used up, so the sink tasks are not waited for,
  // though they were asked to drain.
  const bool drained = forwarded && co_await runtime::timeout(clock, left(), sink_tasks.join_all());
  if (drained) co_return true;
  size_t cut = co_await sink_tasks.stop();
  for (auto* set : also_cut) cut += co_await set->stop();
  log::get(target).warn("{} shipper stop deadline reached: {} sink tasks cut short, their events go to the queue",
                        label, cut);
  co_return false;
}

}  // namespace qf::shippers
