#pragma once
// What the listeners of one start share with their connection and join
// tasks. Made by start, immutable but for the counters and the stop; every
// task holds it by shared pointer.

#include "collectors/collector_context.hpp"
#include "collectors/rsyslog/event_route.hpp"
#include "collectors/rsyslog/join_gate.hpp"
#include "collectors/rsyslog/limits.hpp"
#include "collectors/rsyslog/source_resolver.hpp"
#include "runtime/clock.hpp"
#include "runtime/rate_report.hpp"
#include "runtime/stop.hpp"
#include "runtime/task.hpp"
#include "types/channel_registry.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace boost::asio {
class thread_pool;
}

namespace qf::runtime {
class TaskSet;
class AdmissionGauge;
}

namespace qf::collectors::rsyslog {

// A socket that stop (or the idle watch) may interrupt. `cancel` posts the
// cancellation to the socket's task, which alone touches the socket.
struct Interruptible {
  std::function<void()> cancel;
  std::atomic<int64_t> last_active{0};  // the clock's steady reading, in ns
  std::atomic<bool> idle_closed{false};
  bool is_connection = false;
  std::string peer;  // address with port, for what is logged about it
  // Since when bytes have come without an event (steady ns, 0: none): an
  // unfinished line, or lines with no content, which are no progress.
  std::atomic<int64_t> partial_since{0};
  // What it holds of the cap across connections (LineCutter::held).
  std::atomic<std::size_t> partial_bytes{0};
  std::atomic<bool> partial_closed{false};
  // When it was accepted and when it last sent an event (0: never).
  std::atomic<int64_t> accepted_at{0};
  std::atomic<int64_t> last_event{0};
  // Closed to make room for a new connection at the cap.
  std::atomic<bool> evicted{false};
  // Held back by the agent (its admission is at the bound): not idle.
  std::atomic<bool> held_back{false};
};

class InterruptList {
 public:
  // Adds an entry; one added after the stop is interrupted at once.
  uint64_t add(std::shared_ptr<Interruptible> item);
  void remove(uint64_t id);
  // Interrupts every entry, now and from now on.
  void interrupt_all();
  template <typename F>
  void for_each(F&& f) {
    std::lock_guard lock(mu_);
    for (auto& [id, item] : items_) f(*item);
  }
  template <typename F>
  void with_items(F&& f) {
    std::lock_guard lock(mu_);
    f(items_);
  }

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Interruptible>> items_;
  uint64_t next_ = 1;
  bool interrupted_ = false;
};

using runtime::RateReport;

// Rate reports kept per sender address, shared by all its connections: a
// sender that reconnects per line gets no fresh allowance each time.
class SenderReports {
 public:
  bool hit(const std::string& ip, runtime::Clock::time_point now, runtime::Clock::duration interval, uint64_t& count,
           uint64_t n = 1);

 private:
  static constexpr std::size_t kMaxSenders = 4096;
  std::mutex mu_;
  std::unordered_map<std::string, RateReport> reports_;
};

struct ListenerCounters {
  std::atomic<uint64_t> lines{0};               // handed on to a channel
  std::atomic<uint64_t> dropped_full{0};        // UDP: the source channel was full
  std::atomic<uint64_t> dropped_join{0};        // the sender's join was refused or is in back-off
  std::atomic<uint64_t> dropped_no_channel{0};  // the source has no channel
  std::atomic<uint64_t> dropped_held{0};        // UDP: more bytes than allowed held during a join
  std::atomic<uint64_t> lost_at_stop{0};        // cut but not handed on before the stop deadline
  std::atomic<uint64_t> overlong{0};            // lines cut at the cap
  std::atomic<uint64_t> refused_connections{0};
  std::atomic<uint64_t> closed_partial{0};
  std::atomic<uint64_t> udp_dropped_join{0};    // the UDP share of dropped_join
  std::atomic<uint64_t> dropped_kernel{0};      // UDP datagrams the socket had no room for
  std::atomic<uint64_t> evicted{0};             // TCP: closed at the cap to make room for a new one
};

struct ListenerState {
  runtime::Executor executor;
  boost::asio::thread_pool* blocking = nullptr;
  runtime::TimeSourcePtr clock;
  RsyslogLimits limits;
  RoutingCell routing;
  std::shared_ptr<JoinGate> gate;
  TicketSender tickets;
  std::shared_ptr<IdentityCell> identity;
  std::function<bool()> may_send;
  // The bound TCP connections wait on before they read (null: none).
  std::shared_ptr<runtime::AdmissionGauge> admission;
  runtime::StopSource stop;
  // Set for a listener replaced by one on another address: it ends, its
  // connections go on.
  struct Retire {
    std::atomic<bool> requested{false};
  };
  InterruptList interrupts;
  runtime::TaskSet* tasks = nullptr;  // the collector's; outlives every task in it
  std::atomic<std::size_t> open_connections{0};
  // max_connections, lowered by the open-files limit less the reserve.
  std::size_t connection_cap = 0;
  std::atomic<std::size_t> partial_bytes{0};  // held by every connection's line cutter
  std::atomic<std::size_t> held_bytes{0};     // UDP lines held while their senders join
  std::atomic<std::size_t> evicting{0};       // connections closed to make room, not yet gone
  ListenerCounters counters;
  SenderReports join_reports;
  // UDP drop counts as last logged.
  struct UdpReported {
    std::mutex mu;
    uint64_t kernel = 0, full = 0, join = 0, held = 0;
  } udp_reported;
  std::atomic<bool> udp_reporting{false};
  std::atomic<bool> tcp_reporting{false};
  // TCP refusals and closures: the first of an interval is logged at once,
  // the rest by the timer (and the stop).
  std::mutex report_mu;
  RateReport partial_report, refused_report, evict_report;

  SenderRoute route_for(const IpAddress& sender) const;
  bool may_send_now() const { return !may_send || may_send(); }
  // Closes connections, oldest unfinished line first, until the held
  // partial bytes are within the cap again.
  void enforce_partial_cap();
  // Closes connections that have sent bytes but no event for longer than
  // the limit.
  void close_stale_partials();
  // At the connection cap: closes the connection that has made no progress
  // for the longest (sent no event yet, or only bytes without one since its
  // last) to make room. False when none may go: the new one is refused.
  bool make_room(const std::string& for_peer);
  // Counts a refused connection; true when a warning is due, with the count.
  bool count_refusal(uint64_t& count, uint64_t n = 1);
  // Logs the refusals and closures not yet logged: by the timer, and once
  // at the stop.
  void report_tcp();
  // Counts one connection closed for its unfinished line; true when a
  // warning is due, with the count since the last one.
  bool count_partial_close(uint64_t& count);
  void request_stop() {
    stop.request_stop();
    interrupts.interrupt_all();
  }
};

}  // namespace qf::collectors::rsyslog
