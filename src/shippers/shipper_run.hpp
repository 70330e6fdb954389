#pragma once
// What the start and the graceful stop of every lane-fed shipper do alike:
// feeding the sinks' lanes, and draining them within the stop's deadline.

#include "config/channel_buffers.hpp"
#include "config/shipper_type.hpp"
#include "inventory/inventory_handle.hpp"
#include "runtime/clock.hpp"
#include "runtime/stop.hpp"
#include "runtime/task.hpp"
#include "shippers/shipper.hpp"
#include "shippers/sink_inputs.hpp"
#include "shippers/sink_lane.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qf::runtime {
class TaskSet;
}

namespace qf::shippers {

struct FedLanes {
  std::unique_ptr<Forwarding> forwarding;
  ShipperSender sender;  // the shipper's own channel, returned by its start
};

// Subscribes the sinks' inputs (sink i feeds lane i) and starts forwarding
// them, and the dispatcher of the shipper's own channel: handed-back events
// owed to a sink go to its lane alone and are acknowledged through `queue`
// (see Forwarding::start_dispatcher for `former_names`).
runtime::Task<FedLanes> feed_lanes(std::shared_ptr<types::ChannelRegistry> registry, SinkLanes lanes,
                                   std::vector<SinkInputs> sinks, config::ChannelBufferConfig buffers,
                                   inventory::InventoryHandle queue, config::ShipperType kind, std::string target,
                                   std::vector<std::string> former_names = {});

// The draining part of a graceful stop, within `deadline`: the forwarders
// stop taking input and hand on what they buffered; then `drain` is
// requested (`on_drain` runs right after, to wake what waits on the peer)
// and the sink tasks work off their lanes. When the deadline cuts it, the
// sink tasks and the sets in `also_cut` are stopped, and the count is
// logged ("{label} shipper stop deadline reached: …"). True when all
// drained in time.
runtime::Task<bool> drain_within(Forwarding& forwarding, runtime::StopSource& drain, runtime::TaskSet& sink_tasks,
                                 std::vector<runtime::TaskSet*> also_cut, const runtime::TimeSource& clock,
                                 runtime::Clock::time_point deadline, std::string label, std::string target,
                                 std::function<void()> on_drain = {});

}  // namespace qf::shippers
