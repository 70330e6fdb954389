#pragma once
// Named event channels: producers get a sender for an identifier, consumers
// subscribe to it, and one fan-out task per identifier hands every event to
// every subscriber.
//
// Each identifier has one bounded channel. Its fan-out task takes what is
// queued in batches of at most kFanOutBatch events and hands each batch to
// every subscriber in turn (in the order they subscribed), waiting while a
// subscriber is full; every subscriber gets the events in sending order.
// Events are shared references and are never copied; handles are moved into
// the subscriber channels, the last subscriber getting the batch itself. A
// slow subscriber holds up the subscribers after it by at most one batch
// and, once the identifier's channel has filled as well, the producers:
// back-pressure runs from the slowest consumer to the source. Besides the
// identifier's channel, the fan-out task holds at most one batch in hand.
//
// Every channel of the registry (an identifier's and its subscribers') is
// bounded in bytes as well as in events (channel_bytes_of), so that a
// stalled consumer of long events holds no more memory than one of short
// ones; a producer waits for room in bytes as it does for slots.
//
// A subscriber whose receiver is gone is removed after the pass in which a
// send to it failed. A subscriber added during a pass receives events from
// the next pass on; events that find no subscriber are dropped (counted
// once the channel has had a subscriber: they were meant for one).

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/task.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qf::types {

class LogEvent;
using LogEventPtr = std::shared_ptr<const LogEvent>;

using EventSender = runtime::Sender<LogEventPtr>;
using EventReceiver = runtime::Receiver<LogEventPtr>;

// What an event counts for in a channel's byte bound: its payload, trace
// path and extra fields (two levels deep) with an allowance for the record
// around them. The same for the event all its life (events are immutable
// once shared).
std::size_t channel_bytes_of(const LogEvent& event) noexcept;
std::size_t channel_bytes_of(const LogEventPtr& event) noexcept;
// A byte bound of `bytes` on channels of events (SIZE_MAX: none).
runtime::ByteBound<LogEventPtr> event_byte_bound(std::size_t bytes) noexcept;

class ChannelRegistry : public std::enable_shared_from_this<ChannelRegistry> {
 public:
  // The most events the fan-out task takes from an identifier's channel at
  // once.
  static constexpr size_t kFanOutBatch = 1024;

  // `channel_bytes`: the byte bound of every channel it creates (0 counts
  // as 1); none by default.
  static std::shared_ptr<ChannelRegistry> create(std::size_t channel_bytes = SIZE_MAX);

  // The byte bound of the channels created from now on; those created
  // before keep theirs, as they keep their capacity.
  void set_channel_bytes(std::size_t bytes) noexcept { channel_bytes_.store(bytes, std::memory_order_relaxed); }
  std::size_t channel_bytes() const noexcept { return channel_bytes_.load(std::memory_order_relaxed); }

  ChannelRegistry(const ChannelRegistry&) = delete;
  ChannelRegistry& operator=(const ChannelRegistry&) = delete;
  ~ChannelRegistry();

  // A sender for the identifier's channel. The first call for an identifier
  // creates the channel with `capacity` slots (0 counts as 1) and the
  // registry's byte bound, and starts its fan-out task on the caller's
  // executor; later calls ignore `capacity`.
  runtime::Task<EventSender> get_or_create_sender(std::string identifier, size_t capacity);

  // A new subscriber channel (with the identifier channel's capacity and
  // byte bound), or none when the identifier has no channel. Never creates
  // one.
  runtime::Task<std::optional<EventReceiver>> subscribe(std::string identifier);

  // One subscription per identifier present at the time of the call.
  runtime::Task<std::vector<std::pair<std::string, EventReceiver>>> subscribe_all();

  // A subscription to every identifier, those created later included: one
  // receiver per identifier present now, and a feed that announces each
  // identifier created afterwards with a receiver subscribed before its
  // channel's first event could be sent. No identifier is missed between
  // the two and none is given twice. The feed ends with the registry (or a
  // clear); dropping it ends the following, and receivers announced to a
  // dropped feed leave their channel at its next pass.
  struct Following {
    std::vector<std::pair<std::string, EventReceiver>> current;
    runtime::Receiver<std::pair<std::string, EventReceiver>> added;
  };
  runtime::Task<Following> subscribe_all_following();

  // Waits until no event is on its way through the registry: every
  // identifier's channel empty and its fan-out task between passes, twice
  // in a row a millisecond apart. Polls on the real clock; false when
  // `bound` passed first. A stage that stops consumers calls it after the
  // producers before it stopped, so their last events reach the consumers'
  // own inputs (which a consumer's stop works off) instead of meeting a
  // closed subscription.
  runtime::Task<bool> wait_drained(std::chrono::milliseconds bound);

  // Events queued in the identifiers' channels now, for the fan-out.
  runtime::Task<size_t> queued();
  // What those events weigh (channel_bytes_of).
  runtime::Task<size_t> queued_bytes();

  // Events the fan-out gave up because a subscriber they were for had gone
  // (its consumer stopped, or was removed), since the registry was made: a
  // stop counts the events it loses between its stages with it.
  std::uint64_t dropped() const { return dropped_->load(std::memory_order_acquire); }

  // Holds the fan-out of the given identifiers (none: of every channel, those
  // created meanwhile too) until the returned hold is released: their events
  // stay in their channels (producers wait once those are full) instead of
  // meeting a consumer that is being replaced, or no consumer at all. Returns
  // once no pass of a held channel is under way, so a consumer stopped after
  // it gets nothing more from those channels; the next consumer subscribed
  // before the release gets what was held back.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept { *this = std::move(other); }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    void release();
    bool active() const { return table_ != nullptr; }

   private:
    friend class ChannelRegistry;
    struct Table;
    std::shared_ptr<Table> table_;
    std::optional<std::vector<std::string>> identifiers_;
  };
  runtime::Task<Hold> hold(std::optional<std::vector<std::string>> identifiers);

  // Forgets every identifier. A channel closes once its producers have let go
  // of their senders too; its subscribers get what was queued before that.
  runtime::Task<void> clear();

  // Diagnostics: the number of identifiers, and the number of subscribers of
  // one identifier (none without a channel).
  runtime::Task<size_t> size();
  runtime::Task<std::optional<size_t>> subscriber_count(std::string identifier);

 private:
  // Copy-on-write: the fan-out task takes a reference to the current list per
  // pass instead of copying every sender.
  using SubscriberList = std::shared_ptr<const std::vector<EventSender>>;
  using Subscribers = runtime::RwLock<SubscriberList>;

  // What the fan-out task tells of itself: inside a pass, and passes ended.
  struct FanOutState {
    std::atomic<bool> working{false};
    std::atomic<std::uint64_t> passes{0};
    std::string identifier;
    std::shared_ptr<Hold::Table> holds;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped;
    bool had_subscribers = false;  // the fan-out task's own
  };

  struct Entry {
    EventSender sender;
    std::shared_ptr<Subscribers> subscribers;
    std::shared_ptr<FanOutState> fan_out;
  };

  explicit ChannelRegistry(std::size_t channel_bytes);

  static runtime::Task<void> fan_out_task(EventReceiver source, std::shared_ptr<Subscribers> subscribers,
                                          std::shared_ptr<FanOutState> state);

  using FollowSender = runtime::UnboundedSender<std::pair<std::string, EventReceiver>>;

  runtime::RwLock<std::unordered_map<std::string, Entry>> table_;
  std::shared_ptr<Hold::Table> holds_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::size_t> channel_bytes_;
  // The feeds of subscribe_all_following; touched only under table_'s write
  // lock, so a new identifier and the feeds' registration never cross.
  std::vector<FollowSender> followers_;
};

// Offers the event without waiting; when the channel is full (or closed)
// tries again up to `max_retries` times, sleeping `first_delay_ms` on `clock`
// before the first retry and twice as long before each further one. Returns
// whether the event was accepted. The shared event itself is offered, never
// a copy; the arguments are owned by the call, so nothing it was given needs
// to outlive it. A null event is never sent (false).
runtime::Task<bool> send_with_retry(EventSender sender, LogEventPtr event, uint32_t max_retries,
                                    uint64_t first_delay_ms, runtime::TimeSourcePtr clock = runtime::real_time());

}  // namespace qf::types
