#pragma once
// The syslog collector: lines over UDP and TCP become events on the channel
// of the source their sender belongs to, each sending device joined first.

#include "collectors/collector.hpp"
#include "collectors/rsyslog/join_gate.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qf::runtime {
class TaskSet;
}

namespace qf::collectors::rsyslog {

struct ListenerState;

// What a collector has counted since its last start (after a stop: until it).
struct RsyslogCounters {
  uint64_t lines = 0;               // handed on to a source channel
  uint64_t dropped_full = 0;        // UDP lines that found their channel full
  uint64_t dropped_join = 0;        // lines of senders whose join was refused (or in back-off)
  uint64_t dropped_no_channel = 0;  // lines of a source without a channel
  uint64_t dropped_held = 0;        // UDP lines beyond what is held during a join
  uint64_t lost_at_stop = 0;        // cut but cut off by the stop deadline
  uint64_t overlong = 0;            // lines cut at the length cap
  uint64_t refused_connections = 0;
  uint64_t closed_partial = 0;  // TCP connections closed for an unfinished line too old or too big
  uint64_t dropped_kernel = 0;  // UDP datagrams lost in the socket for want of room
  uint64_t evicted_connections = 0;  // TCP connections closed at the cap to make room for a new one
};

class RsyslogCollector final : public Collector {
 public:
  explicit RsyslogCollector(const types::RuntimeContext& context, CollectorContext services = {});
  ~RsyslogCollector() override;

  ContextGuard context() override;
  runtime::Task<Result<void>> start(std::shared_ptr<types::ChannelRegistry> channels, std::size_t capacity,
                                    TicketSender ticket_sender) override;
  runtime::Task<Result<runtime::UpdateOutcome>> update_context(types::RuntimeContext context) override;
  runtime::Task<void> stop() override;
  CollectorStatus status() const override;
  std::vector<std::string> active_tasks() const override;
  bool is_running() const override;
  CollectorType collector_type() const override { return CollectorType::Rsyslog; }

  // The ports the listeners are bound to (0 when not listening): a listen
  // address with port 0 gets one from the system.
  uint16_t udp_port() const { return udp_port_; }
  uint16_t tcp_port() const { return tcp_port_; }
  RsyslogCounters counters() const;
  std::size_t open_connections() const;
  // Bytes of unfinished TCP lines held across connections.
  std::size_t partial_bytes() const;
  // The joins shared by every start of this collector.
  JoinGate& join_gate() { return *gate_; }

 private:
  // A listener of the current start (its address, socket and retire flag).
  struct Listening;

  void stop_now();
  runtime::Task<Result<std::shared_ptr<Listening>>> bind(bool udp, const std::string& addr);
  void spawn(std::shared_ptr<Listening> listening);
  runtime::Task<void> retire(std::shared_ptr<Listening> old, runtime::TaskHandle task);
  runtime::Task<void> follow_address(bool udp, std::optional<std::string> addr, std::vector<std::string>& failed);

  CollectorContext services_;
  mutable std::mutex ctx_mu_;
  types::RuntimeContext context_;
  CollectorStatus status_;
  std::shared_ptr<JoinGate> gate_;
  std::shared_ptr<ListenerState> state_;
  std::unique_ptr<runtime::TaskSet> tasks_;
  runtime::TaskHandle udp_task_, tcp_task_;
  std::shared_ptr<Listening> udp_, tcp_;
  std::shared_ptr<types::ChannelRegistry> channels_;  // of the current start
  std::size_t capacity_ = 1;
  uint16_t udp_port_ = 0, tcp_port_ = 0;
  RsyslogCounters last_counters_;  // of the last start, once stopped
};

}  // namespace qf::collectors::rsyslog
