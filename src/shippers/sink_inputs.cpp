#include "shippers/sink_inputs.hpp"

#include "runtime/log.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <set>

namespace qf::shippers {

using runtime::Task;
using types::EventReceiver;
using types::LogEventPtr;

namespace {

constexpr std::string_view kTarget = "shippers::shipper_trait";

// The most events a forwarding task takes from its input at once.
constexpr size_t kForwardBatch = 1024;

void add_unique(std::vector<size_t>& v, size_t i) {
  if (std::find(v.begin(), v.end(), i) == v.end()) v.push_back(i);
}

// Where one batch stands in being handed to the lanes: lanes before `lane`
// have all of it; once `taken`, `batch` holds lane `lane`'s part of it and
// the items before `pos` are that lane's already.
struct Progress {
  size_t lane = 0;
  bool taken = false;
  std::vector<SinkItem> batch;
  size_t pos = 0;
};

// Hands `items` to every lane, in lane order, a lane's part in one waiting
// batch send. The last lane gets the items themselves, the others copies. A
// lane whose channel is closed gets nothing more (counted). An abort leaves
// `at` exact: the channel takes an item only as it moves `pos` past it.
Task<void> hand_on(std::vector<SinkItem>& items, const std::vector<std::shared_ptr<SinkLane>>& lanes, Progress& at,
                   ForwardingCounts& counts) {
  for (; at.lane < lanes.size(); ++at.lane) {
    if (!at.taken) {
      const bool last = at.lane + 1 == lanes.size();
      at.batch.clear();
      at.pos = 0;
      // Mostly the whole batch goes on to the one (last) lane: handed as
      // it is, not item by item.
      const auto mine = [&](const SinkItem& i) { return i.for_lane(at.lane); };
      if (last && std::all_of(items.begin(), items.end(), mine)) {
        at.batch.swap(items);
      } else {
        for (auto& item : items) {
          if (!mine(item)) continue;
          if (last) at.batch.push_back(std::move(item));
          else at.batch.push_back(item);
        }
      }
      at.taken = true;
    }
    const size_t total = at.batch.size();
    auto send = lanes[at.lane]->sender().send_from(at.batch, at.pos);
    if (!co_await std::move(send)) {
      counts.dropped_closed.fetch_add(total - at.pos, std::memory_order_relaxed);
      for (size_t i = at.pos; i < total; ++i)
        if (at.batch[i].hand_back) at.batch[i].hand_back->settle(Settled::untried);
    }
    at.taken = false;
  }
  at = {};
}

// What a cut-short task held: the rest of its batch and what its input still
// buffered, left with each lane that had not got it.
void spill(std::vector<SinkItem>& items, Progress& at, std::vector<SinkItem> buffered,
           const std::vector<std::shared_ptr<SinkLane>>& lanes) {
  for (size_t l = at.lane; l < lanes.size(); ++l) {
    std::vector<SinkItem> part;
    if (l == at.lane && at.taken) {
      // The lane's own part, from what it has not taken on.
      for (size_t i = at.pos; i < at.batch.size(); ++i) part.push_back(std::move(at.batch[i]));
    } else {
      // Lanes after the one being served still have the whole items.
      for (const auto& item : items)
        if (item.for_lane(l)) part.push_back(item);
    }
    for (const auto& item : buffered)
      if (item.for_lane(l)) part.push_back(item);
    lanes[l]->spill(std::move(part));
  }
}

template <typename In>
struct ForwardState final : Forwarding::State {
  runtime::Receiver<In> rx;
  std::vector<std::shared_ptr<SinkLane>> lanes;
  std::function<SinkItem(In)> convert;
  std::vector<SinkItem> items;  // the batch being handed on
  Progress at;

  void take(std::vector<In>& from) {
    items.clear();
    items.reserve(from.size());
    for (auto& v : from) items.push_back(convert(std::move(v)));
    from.clear();
  }

  void spill_rest() override {
    rx.close();
    std::vector<In> rest;
    while (rx.try_recv_many(rest) == runtime::RecvStatus::ok) {
    }
    std::vector<SinkItem> buffered;
    buffered.reserve(rest.size());
    for (auto& v : rest) buffered.push_back(convert(std::move(v)));
    spill(items, at, std::move(buffered), lanes);
    items.clear();
    at = {};
  }
};

// Cut short (a fast stop or the stop's deadline), the task leaves its state
// as it was; its owner spills it once every task has ended.
template <typename In>
Task<void> forward(std::shared_ptr<ForwardState<In>> st, runtime::StopToken stop,
                   std::shared_ptr<ForwardingCounts> counts) {
  std::vector<In> raw;
  for (;;) {
    auto n = co_await runtime::until_stopped(stop, st->rx.recv_many(raw, kForwardBatch));
    if (!n || *n == 0) break;  // stopped, or the input ended
    st->take(raw);
    co_await hand_on(st->items, st->lanes, st->at, *counts);
    st->items.clear();  // handed on: not to be spilled again
  }
  if (!stop.stop_requested()) co_return;
  // Nothing new comes in; what the input buffered is handed on.
  st->rx.close();
  while (st->rx.try_recv_many(raw, kForwardBatch) == runtime::RecvStatus::ok) {
    st->take(raw);
    co_await hand_on(st->items, st->lanes, st->at, *counts);
    st->items.clear();
  }
}

template <typename In>
std::shared_ptr<ForwardState<In>> make_state(runtime::Receiver<In> rx, std::vector<std::shared_ptr<SinkLane>> lanes,
                                             std::function<SinkItem(In)> convert) {
  auto st = std::make_shared<ForwardState<In>>();
  st->rx = std::move(rx);
  st->lanes = std::move(lanes);
  st->convert = std::move(convert);
  return st;
}

SinkItem fresh(LogEventPtr ev) { return SinkItem{std::move(ev), nullptr}; }

// Follows the channels created after the start, for the "*" sinks.
Task<void> follow(runtime::Receiver<std::pair<std::string, EventReceiver>> later, SinkSubscriptions plan,
                  std::vector<std::shared_ptr<SinkLane>> lanes, runtime::StopToken stop,
                  std::shared_ptr<ForwardingCounts> counts, Forwarding* owner, runtime::TaskSet* tasks,
                  std::string target) {
  for (;;) {
    auto next = co_await runtime::until_stopped(stop, later.recv());
    if (!next || !*next) co_return;
    auto [identifier, rx] = std::move(**next);
    std::vector<std::shared_ptr<SinkLane>> to;
    for (size_t i : plan.sinks_for(identifier)) to.push_back(lanes[i]);
    log::get(kTarget).debug("Following new channel {} for {} sink(s)", identifier, to.size());
    if (to.empty()) continue;
    auto st = make_state<LogEventPtr>(std::move(rx), std::move(to), fresh);
    owner->adopt(st);
    tasks->spawn(forward<LogEventPtr>(std::move(st), stop, counts), target);
  }
}

}  // namespace

std::vector<size_t> SinkSubscriptions::sinks_for(const std::string& identifier) const {
  std::vector<size_t> out = every_channel_sinks;
  if (auto it = named.find(identifier); it != named.end())
    for (size_t i : it->second) add_unique(out, i);
  std::sort(out.begin(), out.end());
  return out;
}

Task<SinkSubscriptions> subscribe_sink_inputs(std::shared_ptr<types::ChannelRegistry> registry,
                                              std::vector<SinkInputs> sinks, size_t channel_capacity) {
  SinkSubscriptions plan;
  std::vector<std::string> order;  // named identifiers, first mention first
  for (size_t i = 0; i < sinks.size(); ++i) {
    const auto& s = sinks[i];
    if (!s.inputs) {
      log::get(kTarget).warn("No inputs specified for sink: {}", s.sink);
      continue;
    }
    if (std::find(s.inputs->begin(), s.inputs->end(), "*") != s.inputs->end()) {
      plan.every_channel_sinks.push_back(i);
      continue;
    }
    for (const auto& id : *s.inputs) {
      auto [it, fresh] = plan.named.try_emplace(id);
      if (fresh) order.push_back(id);
      add_unique(it->second, i);
    }
  }

  // A named input gets its channel now, so that a source starting later
  // publishes into the channel these sinks read.
  for (const auto& id : order) {
    auto tx = co_await registry->get_or_create_sender(id, channel_capacity);
    (void)tx;
  }

  if (!plan.every_channel_sinks.empty()) {
    auto following = co_await registry->subscribe_all_following();
    for (auto& [id, rx] : following.current)
      plan.inputs.push_back(InputSubscription{id, std::move(rx), plan.sinks_for(id)});
    plan.later = std::move(following.added);
  } else {
    for (const auto& id : order) {
      auto rx = co_await registry->subscribe(id);
      if (!rx) continue;  // cleared in between
      auto sinks_of = plan.named[id];
      std::sort(sinks_of.begin(), sinks_of.end());
      plan.inputs.push_back(InputSubscription{id, std::move(*rx), std::move(sinks_of)});
    }
  }
  co_return plan;
}

Forwarding::Forwarding(SinkLanes lanes, std::string_view target)
    : lanes_(std::move(lanes)), target_(target), tasks_(std::make_unique<runtime::TaskSet>()) {}

Forwarding::~Forwarding() { abort_and_wait(); }

void Forwarding::adopt(std::shared_ptr<State> state) {
  std::lock_guard lock(states_mu_);
  states_.push_back(std::move(state));
}

void Forwarding::spill_all() {
  std::vector<std::shared_ptr<State>> states;
  {
    std::lock_guard lock(states_mu_);
    states = states_;
  }
  for (auto& st : states) st->spill_rest();
}

void Forwarding::start(SinkSubscriptions subscriptions) {
  for (auto& input : subscriptions.inputs) {
    std::vector<std::shared_ptr<SinkLane>> to;
    for (size_t i : input.sinks) to.push_back(lanes_[i]);
    if (to.empty()) continue;
    auto st = make_state<LogEventPtr>(std::move(input.receiver), std::move(to), fresh);
    adopt(st);
    tasks_->spawn(forward<LogEventPtr>(std::move(st), stop_.token(), counts_), target_);
  }
  subscriptions.inputs.clear();
  if (subscriptions.later) {
    auto later = std::move(*subscriptions.later);
    subscriptions.later.reset();
    tasks_->spawn(follow(std::move(later), std::move(subscriptions), lanes_, stop_.token(), counts_, this,
                         tasks_.get(), target_),
                  target_);
  }
}

void Forwarding::start_dispatcher(runtime::Receiver<inventory::ShipperEvent> own, inventory::InventoryHandle queue,
                                  config::ShipperType kind, std::vector<std::string> sink_names,
                                  std::vector<std::string> former_names) {
  const size_t sinks = lanes_.size();
  auto warned = std::make_shared<std::atomic<bool>>(false);
  std::function<SinkItem(inventory::ShipperEvent)> convert = [queue = std::move(queue), kind, sinks, warned,
                                                              target = target_,
                                                              names = std::move(sink_names),
                                                              former = std::move(former_names)](inventory::ShipperEvent ev) {
    std::optional<size_t> lane;
    if (ev.sink && !names.empty()) {
      auto position = [&](const std::vector<std::string>& in) {
        return static_cast<size_t>(std::find(in.begin(), in.end(), *ev.sink) - in.begin());
      };
      size_t at = position(names);
      if (at >= names.size()) {
        at = position(former);
        if (at >= former.size()) at = sinks;
      }
      if (at < sinks) {
        lane = at;
      } else {
        // Owed to a sink this shipper does not have (renamed or removed):
        // no other sink may take it. Its hand-back is released unsettled,
        // so it stays queued for its own sink.
        lane = HandBack::kNoLane;
        if (!warned->exchange(true))
          log::get(target).warn("Queued events owed to sink '{}', which this shipper does not have, stay queued for it",
                                *ev.sink);
      }
    }
    SinkItem item{std::move(ev.event), nullptr};
    if (ev.queued_id)
      item.hand_back = HandBackRef::make(queue, kind, *ev.queued_id, lane ? 1 : sinks, lane.value_or(HandBack::kEveryLane));
    else if (lane)
      item.hand_back = HandBackRef::lane_only(*lane);
    return item;
  };
  auto st = make_state<inventory::ShipperEvent>(std::move(own), lanes_, std::move(convert));
  adopt(st);
  tasks_->spawn(forward<inventory::ShipperEvent>(std::move(st), stop_.token(), counts_), target_);
}

namespace {
Task<void> nothing() { co_return; }
}  // namespace

Task<void> Forwarding::join() const { return tasks_ ? tasks_->join_all() : nothing(); }

Task<size_t> Forwarding::abort() {
  size_t n = 0;
  if (tasks_) n = co_await tasks_->abort_all();
  spill_all();
  co_return n;
}

void Forwarding::abort_and_wait() {
  // The set's destructor aborts every task and waits until each has ended.
  tasks_.reset();
  spill_all();
}

}  // namespace qf::shippers
