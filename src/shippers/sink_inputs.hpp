#pragma once
// Subscribing a shipper's sinks to their inputs, and the forwarding tasks
// that carry each input's events to the sinks that name it.
//
// Each sink gets the events of its own `inputs` and no other, each event
// once: an identifier named by several sinks (or twice by one) is subscribed
// once and its events go to each of those sinks. An input without a channel
// yet gets one, so a source that starts later still reaches its sinks; "*"
// means every channel, those created after the start included.

#include "runtime/channel.hpp"
#include "runtime/stop.hpp"
#include "runtime/task.hpp"
#include "runtime/task_set.hpp"
#include "shippers/sink_lane.hpp"
#include "types/channel_registry.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qf::shippers {

// One sink's name and its `inputs` as configured.
struct SinkInputs {
  std::string sink;
  std::optional<std::vector<std::string>> inputs;
};

// One subscribed identifier and the sinks (positions in the list given to
// subscribe_sink_inputs) that want its events.
struct InputSubscription {
  std::string identifier;
  types::EventReceiver receiver;
  std::vector<size_t> sinks;
};

struct SinkSubscriptions {
  std::vector<InputSubscription> inputs;
  // Present when a sink names "*": channels created from now on, each with a
  // receiver already subscribed.
  std::optional<runtime::Receiver<std::pair<std::string, types::EventReceiver>>> later;
  std::vector<size_t> every_channel_sinks;                      // sinks naming "*"
  std::unordered_map<std::string, std::vector<size_t>> named;  // identifier -> sinks naming it

  // The sinks that want a channel created after the start.
  std::vector<size_t> sinks_for(const std::string& identifier) const;
};

// Subscribes the inputs of every sink (see above). A sink without `inputs`
// is warned about ("No inputs specified for sink: {}") and gets nothing; an
// empty list gets nothing silently. Missing channels are created with
// `channel_capacity` slots.
runtime::Task<SinkSubscriptions> subscribe_sink_inputs(std::shared_ptr<types::ChannelRegistry> registry,
                                                       std::vector<SinkInputs> sinks, size_t channel_capacity);

// The events that forwarding gave up because a sink's channel was closed
// (counted, and logged by the owner).
struct ForwardingCounts {
  std::atomic<uint64_t> dropped_closed{0};
};

// The forwarding tasks of one start of a shipper. Each waits for room in a
// sink's channel (a slow sink slows its inputs, nothing is dropped for want
// of room). On a graceful stop (request_stop) a task stops taking new
// batches, closes its input and hands on what was buffered there, still
// waiting for room; aborted (a fast stop, or the stop's deadline), it leaves
// what it held with the sinks' lanes (SinkLane::spill). Every task ends with
// the set.
class Forwarding {
 public:
  // `target`: the owner's log target, for the drop counts.
  Forwarding(SinkLanes lanes, std::string_view target);
  ~Forwarding();
  Forwarding(const Forwarding&) = delete;
  Forwarding& operator=(const Forwarding&) = delete;

  // Starts one task per subscription, and with "*" one that follows the
  // channels created later.
  void start(SinkSubscriptions subscriptions);
  // Starts a task moving the shipper's own channel (hand-backs and direct
  // sends) to every sink. Handed-back events are acknowledged through
  // `queue` once each sink has settled them. With `sink_names` (the lanes'
  // sinks, in lane order), an event owed to one sink goes to that sink
  // alone; one owed to a sink no longer there goes to none and stays queued
  // (its hand-back is released). `former_names` (in lane order too) are
  // names a lane's sink had in stores written before; owed to one, an event
  // goes to that lane.
  void start_dispatcher(runtime::Receiver<inventory::ShipperEvent> own, inventory::InventoryHandle queue,
                        config::ShipperType kind, std::vector<std::string> sink_names = {},
                        std::vector<std::string> former_names = {});

  // Graceful end: see above. join() waits for it.
  void request_stop() { stop_.request_stop(); }
  runtime::Task<void> join() const;
  // Aborts what still runs and waits for it; then what the tasks held (or,
  // for one aborted before it ran, its whole input) is spilled.
  runtime::Task<size_t> abort();
  // The same from synchronous code: blocks (on a runtime worker it runs the
  // runtime's handlers meanwhile) until every task has ended.
  void abort_and_wait();

  const std::shared_ptr<ForwardingCounts>& counts() const { return counts_; }

  // What one forwarding task works on, kept beside it so that what it holds
  // outlives it.
  class State {
   public:
    virtual ~State() = default;
    // Once its task has ended: what it still held goes to its lanes' spill.
    virtual void spill_rest() = 0;
  };
  void adopt(std::shared_ptr<State> state);

 private:
  void spill_all();

  SinkLanes lanes_;
  std::string target_;
  runtime::StopSource stop_;
  std::shared_ptr<ForwardingCounts> counts_ = std::make_shared<ForwardingCounts>();
  std::mutex states_mu_;
  std::vector<std::shared_ptr<State>> states_;
  std::unique_ptr<runtime::TaskSet> tasks_;
};

}  // namespace qf::shippers
