#pragma once
// The broker's shared state: sessions by client id, their subscriptions and
// outgoing queues, and the retained messages. One mutex guards it all; every
// operation is short and never waits, so connections on any thread call in
// directly and do their waiting outside.
//
// A message is in a subscriber's queue before its publisher is answered, and
// a full queue is never overfilled by a publisher. A QoS 0 copy for a full
// queue is dropped for that subscriber alone; for a QoS 1 or 2 copy `route`
// tells the caller which sessions to wait for, every other subscriber has
// its copy at once.

#include "mqtt/packet.hpp"
#include "servers/mqtt/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

// The connection a session is online through. Both calls come from any
// thread, under the router's lock: they only post work to the connection.
class Link {
 public:
  virtual ~Link() = default;
  // Its queue has something to send.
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
  uint64_t retained_unstored = 0;    // new retained topics beyond the byte budget
  uint64_t offline_dropped = 0;      // messages for offline sessions beyond it
  uint64_t offline_sessions_dropped = 0;
  uint64_t stalled_dropped = 0;      // messages for sessions being closed as stalled
  uint64_t forced_dropped = 0;       // wills and retained copies beyond a queue's hard bound
  uint64_t full_dropped = 0;         // QoS 0 copies for subscribers whose queue was full
  // The fullest session, for checks of the bounds above.
  std::size_t largest_queue = 0;  // messages
  std::size_t largest_queue_bytes = 0;
  std::size_t largest_inflight = 0;
  std::size_t largest_unreleased = 0;
};

class Router {
 public:
  Router(const BrokerSettings& settings, const BrokerLimits& limits);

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
    // Sessions with a full queue that are owed a QoS 1 or 2 copy: the
    // publisher offers it again once they have room. Every other matching
    // session has its copy.
    std::vector<SessionPtr> blocked;
    // Client ids of full sessions whose QoS 0 copy was dropped (counted).
    std::vector<std::string> dropped_for;
  };
  // Puts the message into the queue of every session with a matching
  // subscription that has room. `force` skips the room check (wills and
  // retained copies: one each, never waited for) but not the hard bound of
  // a queue (its caps plus the store's budget): beyond, the copy is
  // dropped. `waiter` is told when a blocked session has room.
  RouteResult route(const MessagePtr& message, bool force, const std::shared_ptr<Link>& waiter);
  // Offers a blocked session its copy again: true once it is placed (or no
  // longer owed: the session went or unsubscribed); false while the queue
  // is full, and `waiter` is told when that may have changed.
  bool offer(const SessionPtr& session, const MessagePtr& message, const std::shared_ptr<Link>& waiter);
  // A publisher waited too long for this session: close it. Until it is
  // gone, a persistent session keeps its QoS 1 and 2 copies (within a
  // queue's hard bound, and the store's budget once offline); other copies
  // are dropped (counted). False when it had room after all (the copy is
  // placed) or is already being closed.
  bool kick_stalled(const SessionPtr& session, const MessagePtr& message);
  // The client id of a session (fixed for its life).
  static const std::string& client_id(const SessionPtr& session);

  // Return codes per filter, and the retained messages are queued.
  std::vector<qf::mqtt::SubackCode> subscribe(const SessionPtr& session,
                                              const std::vector<qf::mqtt::Subscription>& subscriptions);
  void unsubscribe(const SessionPtr& session, const std::vector<std::string_view>& filters);

  // What the writer sends next: in-flight copies to resend first (after a
  // reconnect), then queued messages while the in-flight window has room.
  void take(const SessionPtr& session, std::vector<Outbound>& out, std::size_t max);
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
  bool room_locked(const Session& s, std::size_t cost) const;
  bool forced_room_locked(const Session& s, std::size_t cost) const;
  void enqueue_locked(Session& s, const MessagePtr& m, qf::mqtt::Qos qos, bool retain);
  // A copy for a session being closed as stalled.
  void stalled_copy_locked(Session& s, const MessagePtr& m, qf::mqtt::Qos qos);
  // The QoS of the copy a session is owed, none when it has no matching filter.
  static std::optional<qf::mqtt::Qos> owed_locked(const Session& s, const MessagePtr& m);
  void retain_locked(const MessagePtr& m);
  void go_offline_locked(const SessionPtr& s);
  void drop_session_locked(const SessionPtr& s);
  bool filter_allowed(std::string_view filter) const;

  const BrokerSettings settings_;
  const BrokerLimits limits_;
  const std::size_t budget_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, SessionPtr> sessions_;
  std::map<std::string, MessagePtr, std::less<>> retained_;
  std::size_t stored_bytes_ = 0;  // retained plus offline queues
  std::size_t offline_ = 0;
  uint64_t offline_seq_ = 0;
  RouterStats counts_;
};

}  // namespace qf::servers::mqtt
