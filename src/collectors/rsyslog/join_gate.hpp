#pragma once
// Device joins of syslog senders, shared by a collector's listeners and kept
// across its restarts.
//
// Joins are needed only where a registry takes them (set_required): without
// one every sender counts as joined at once and no ticket is sent.
//
// One join is in flight per sender address: the first to ask leads it (sends
// the ticket and waits for the answer, under a time limit), later askers
// follow the leader's result. A refused or timed-out sender is in back-off
// for a while, during which its lines are dropped without another ticket. At
// most `max_pending_joins` joins wait at once. The ticket's waiter leaves the
// pending table on every way out of the wait (answer, time-out, stop, abort).

#include "collectors/collector_context.hpp"
#include "collectors/rsyslog/limits.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/stop.hpp"
#include "runtime/task.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qf::collectors::rsyslog {

enum class JoinVerdict : uint8_t {
  joined,
  refused,  // refused, timed out or no supervisor: in back-off
  busy,     // too many joins pending; ask again later
  stopped,  // the wait was ended by a stop
};

class JoinGate {
 public:
  JoinGate(runtime::TimeSourcePtr clock, RsyslogLimits limits);

  // Whether senders must join at all (true until told otherwise).
  void set_required(bool required) { required_.store(required, std::memory_order_relaxed); }
  bool required() const { return required_.load(std::memory_order_relaxed); }

  // What is known of a sender without waiting.
  enum class Known : uint8_t { joined, backoff, unknown };
  Known lookup(const std::string& ip, runtime::Clock::time_point* backoff_until = nullptr);

  // Joins the sender, or follows the join already in flight for it.
  runtime::Task<JoinVerdict> join(std::string ip, TicketSender tickets, runtime::StopToken stop);

  // Diagnostics: senders joined, joins in flight, senders in back-off.
  std::size_t joined_count();
  std::size_t pending_count();
  std::size_t backoff_count();

 private:
  struct InFlight {
    std::vector<runtime::OneshotSender<JoinVerdict>> followers;
  };
  enum class Role { done, lead, follow };

  runtime::Task<JoinVerdict> lead(std::string ip, TicketSender tickets, runtime::StopToken stop);
  void finish(const std::string& ip, JoinVerdict v);

  runtime::TimeSourcePtr clock_;
  RsyslogLimits limits_;
  std::atomic<bool> required_{true};
  std::mutex mu_;
  std::unordered_set<std::string> joined_;
  std::unordered_map<std::string, runtime::Clock::time_point> backoff_;
  std::unordered_map<std::string, InFlight> inflight_;
  // Join-failure lines of all senders together, at most a burst per interval.
  runtime::Clock::time_point log_window_{};
  uint64_t logged_in_window_ = 0;
  uint64_t unlogged_ = 0;

 public:
  // True when one more join-failure line may be written now; otherwise it is
  // counted and the count reported with the next one.
  bool may_log_failure(uint64_t* skipped);
};

}  // namespace qf::collectors::rsyslog
