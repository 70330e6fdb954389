#pragma once
// The broker's shared state: sessions by client id, their subscriptions
// and outgoing queues, and the retained messages. Connections on any
// thread call in directly; every operation is short and never waits, and
// the waiting is done outside.
//
// A publish finds its subscribers through an index of topic filters, so
// clients with no matching subscription cost it nothing, and it locks only
// the sessions it reaches. Locks, always taken in this order: the sessions'
// table (connects, disconnects), the filter index (shared by publishes,
// exclusive for subscription changes), the retained messages, one session.
//
// A message is in a subscriber's queue before its publisher is answered.
// Queues are bounded in bytes, each and all together. A full queue makes
// its publisher wait while the subscriber still takes messages (a reader
// slower than a burst loses nothing); a subscriber whose queue is full and
// that took nothing for the stall wait has stopped reading: its QoS 0
// copies are dropped from then on (counted) until it has caught up half
// its queue, and one owed a QoS 1 or 2 copy is closed. Every other
// subscriber has its copy at once.

#include "mqtt/packet.hpp"
#include "runtime/clock.hpp"
#include "servers/mqtt/filter_index.hpp"
#include "servers/mqtt/settings.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qf::servers::mqtt {

struct Message {
  std::string topic;
  std::string payload;
  qf::mqtt::Qos qos = qf::mqtt::Qos::at_most_once;
  bool retain = false;

  // What it costs to hold, for the byte caps.
  std::size_t cost() const { return topic.size() + payload.size() + 64; }
};
using MessagePtr = std::shared_ptr<const Message>;

// The connection a session is online through. The calls come from any
// thread, under the router's locks: they only post work to the connection.
class Link {
 public:
  virtual ~Link() = default;
  // Its queue has something to send (said only to a writer that ran dry).
  virtual void wake() = 0;
  // A session it waits for has room again.
  virtual void room() = 0;
  // Close it (taken over, or stalled).
  virtual void kick() = 0;
};

struct Session;
using SessionPtr = std::shared_ptr<Session>;

// One PUBLISH (or PUBREL) for the writer to encode.
struct Outbound {
  MessagePtr message;  // null for a PUBREL
  qf::mqtt::Qos qos = qf::mqtt::Qos::at_most_once;
  bool retain = false;
  bool dup = false;
  uint16_t packet_id = 0;
};

struct RouterStats {
  std::size_t sessions = 0;
  std::size_t offline_sessions = 0;
  std::size_t subscriptions = 0;
  std::size_t retained = 0;
  std::size_t stored_bytes = 0;
  std::size_t queued_bytes = 0;      // in the queues of connected sessions
  uint64_t retained_unstored = 0;    // new retained topics beyond the byte budget
  uint64_t offline_dropped = 0;      // messages for offline sessions beyond it
  uint64_t offline_sessions_dropped = 0;
  uint64_t stalled_dropped = 0;      // messages for sessions being closed as stalled
  uint64_t forced_dropped = 0;       // wills and retained copies beyond a queue's hard bound
  uint64_t full_dropped = 0;         // QoS 0 copies for subscribers that stopped reading
  uint64_t stuck_closed = 0;         // subscribers closed for not reading
  // The fullest session, for checks of the bounds above.
  std::size_t largest_queue = 0;  // messages
  std::size_t largest_queue_bytes = 0;
  std::size_t largest_inflight = 0;
  std::size_t largest_unreleased = 0;
};

class Router {
 public:
  Router(const BrokerSettings& settings, const BrokerLimits& limits,
         runtime::TimeSourcePtr clock = runtime::real_time());
  ~Router();

  enum class ConnectStatus : uint8_t { accepted, identifier_taken };
  struct ConnectResult {
    ConnectStatus status = ConnectStatus::accepted;
    SessionPtr session;
    bool session_present = false;
  };
  // Takes the session of the client id: a new one, the stored one, or the
  // one of a live connection, which is kicked. Only the same user name (or
  // the same absence of one) may take over a session.
  ConnectResult connect(const std::string& client_id, const std::optional<std::string>& username, bool clean,
                        std::shared_ptr<Link> link);
  // The connection is gone: a clean session ends, a persistent one stays
  // for its client (within the offline bounds).
  void disconnect(const SessionPtr& session, const Link* link);

  struct RouteResult {
    // Sessions with a full queue, still reading, owed a copy: the publisher
    // offers it again once they have room (or have stopped reading). Every
    // other matching session has its copy.
    std::vector<SessionPtr> blocked;
    // Client ids of subscribers that stopped reading whose QoS 0 copy was
    // dropped (counted).
    std::vector<std::string> dropped_for;
    // Subscribers closed now for not reading: owed a QoS 1 or 2 copy past
    // the stall wait, or stuck past the close wait.
    struct Closed {
      std::string client_id;
      std::chrono::milliseconds after;  // the wait it was closed after
    };
    std::vector<Closed> closed_for;
  };
  // Puts the message into the queue of every session with a matching
  // subscription that has room. `force` skips the room check (wills and
  // retained copies: one each, never waited for) but not the hard bound of
  // a queue (its cap plus the store's budget): beyond, the copy is
  // dropped. `waiter` is told when a blocked session has room.
  RouteResult route(const MessagePtr& message, bool force, const std::shared_ptr<Link>& waiter);

  enum class OfferStatus : uint8_t {
    placed,   // in its queue, or no longer owed (the session went or unsubscribed)
    waiting,  // still full and reading: `waiter` is told when it has room
    dropped,  // a QoS 0 copy for a subscriber that stopped reading
    closed,   // the subscriber stopped reading and is being closed
  };
  struct Offer {
    OfferStatus status = OfferStatus::placed;
    // While waiting: when it counts as stopped if it takes nothing more.
    runtime::Clock::time_point stalled_at{};
    // Once closed: the wait it was closed after.
    std::chrono::milliseconds closed_after{0};
  };
  // Offers a blocked session its copy again.
  Offer offer(const SessionPtr& session, const MessagePtr& message, const std::shared_ptr<Link>& waiter);
  // The client id of a session (fixed for its life).
  static const std::string& client_id(const SessionPtr& session);

  // Return codes per filter, and the retained messages are queued.
  std::vector<qf::mqtt::SubackCode> subscribe(const SessionPtr& session,
                                              const std::vector<qf::mqtt::Subscription>& subscriptions);
  void unsubscribe(const SessionPtr& session, const std::vector<std::string_view>& filters);

  // What the writer of `link` sends next: in-flight copies to resend first
  // (after a reconnect), then queued messages while the in-flight window
  // has room, at most `max` packets and, beyond the first, `max_bytes`.
  // Nothing for a link the session is no longer online through. With
  // nothing to give, the writer counts as dry: the next message wakes it.
  void take(const SessionPtr& session, const Link* link, std::vector<Outbound>& out, std::size_t max,
            std::size_t max_bytes = SIZE_MAX);
  // The writer of `link` moved bytes: the subscriber is reading.
  void progress(const SessionPtr& session, const Link* link);
  // Marks the in-flight copies for sending again (a resumed session).
  void requeue_inflight(const SessionPtr& session);

  // Acknowledgements from the subscriber. False for an id not in flight.
  bool puback(const SessionPtr& session, uint16_t id);
  bool pubrec(const SessionPtr& session, uint16_t id);
  bool pubcomp(const SessionPtr& session, uint16_t id);

  // Inbound QoS 2 ids not yet released by PUBREL: a duplicate is answered
  // without routing it again; a new id beyond the in-flight limit is
  // refused. An id is held once its message is routed.
  enum class Qos2 : uint8_t { fresh, duplicate, over_limit };
  Qos2 check_qos2(const SessionPtr& session, uint16_t id) const;
  void hold_qos2(const SessionPtr& session, uint16_t id);
  void release_qos2(const SessionPtr& session, uint16_t id);

  RouterStats stats() const;
  std::size_t retained_count() const;

 private:
  struct Counters;
  using Index = FilterIndex<Session*>;

  OfferStatus place_locked(Session& s, const MessagePtr& m, qf::mqtt::Qos qos, bool force,
                           const std::shared_ptr<Link>& waiter, runtime::Clock::time_point now,
                           std::chrono::milliseconds* closed_after);
  bool room_locked(const Session& s, std::size_t cost) const;
  bool forced_room_locked(const Session& s, std::size_t cost) const;
  void enqueue_locked(Session& s, const MessagePtr& m, qf::mqtt::Qos qos, bool retain);
  // A copy for a session being closed as stalled.
  void stalled_copy_locked(Session& s, const MessagePtr& m, qf::mqtt::Qos qos);
  void kick_locked(Session& s, const MessagePtr& m, qf::mqtt::Qos qos);
  // The QoS of the copy a session is owed, none when it has no matching filter.
  static std::optional<qf::mqtt::Qos> owed_locked(const Session& s, const MessagePtr& m);
  void retain_locked(const MessagePtr& m);
  // With the sessions' table held.
  void go_offline_locked(const SessionPtr& s);
  void drop_session_locked(const SessionPtr& s);
  bool filter_allowed(std::string_view filter) const;
  bool reserve_stored(std::size_t n);
  void release_stored(std::size_t n);

  const BrokerSettings settings_;
  const BrokerLimits limits_;
  const runtime::TimeSourcePtr clock_;
  const std::size_t budget_;       // retained messages and offline queues
  const std::size_t queue_cap_;    // one connected session's queue
  const std::size_t total_cap_;    // every connected session's queue
  const std::chrono::milliseconds stall_;
  const std::chrono::milliseconds stuck_close_;

  mutable std::mutex sessions_mu_;
  std::unordered_map<std::string, SessionPtr> sessions_;
  std::map<uint64_t, SessionPtr> offline_;  // by when they went, oldest first
  uint64_t offline_seq_ = 0;

  mutable std::shared_mutex index_mu_;
  Index index_;

  mutable std::mutex retained_mu_;
  std::map<std::string, MessagePtr, std::less<>> retained_;

  std::atomic<std::size_t> stored_bytes_{0};
  std::atomic<std::size_t> queued_bytes_{0};
  std::unique_ptr<Counters> counts_;
};

}  // namespace qf::servers::mqtt
