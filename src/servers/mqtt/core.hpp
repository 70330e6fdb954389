#pragma once
// What every connection of one broker shares. Private to the broker.

#include "net/ip_address.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "servers/mqtt/router.hpp"
#include "servers/mqtt/settings.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qf::servers::mqtt {

inline constexpr std::string_view kBrokerTarget = "servers::mqtt::broker";

log::Logger& broker_logger();

// Says whether a line about `key` (a peer, a client id) may be logged now:
// once per interval, so a peer retrying in a loop cannot flood the log.
class LogLimiter {
 public:
  LogLimiter(runtime::TimeSourcePtr clock, std::chrono::seconds interval)
      : clock_(std::move(clock)), interval_(interval) {}
  // True when due; `suppressed` gets how many were held back since.
  bool allow(const std::string& key, uint64_t& suppressed);
  // The keys under `prefix` (without it) that held lines back, with how
  // many, each counted from zero again: those due, or with `all` every one.
  // What no later line would tell is told by a timer and at the stop.
  std::vector<std::pair<std::string, uint64_t>> take_held(std::string_view prefix, bool all);

 private:
  struct Entry {
    runtime::Clock::time_point last;
    uint64_t held = 0;
  };
  runtime::TimeSourcePtr clock_;
  std::chrono::seconds interval_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> seen_;
};

class Stream;

struct BrokerCore {
  BrokerCore(BrokerSettings s, BrokerLimits l, runtime::TimeSourcePtr c)
      : settings(std::move(s)), limits(l), clock(std::move(c)), router(settings, limits), limiter(clock, limits.log_interval) {}

  const BrokerSettings settings;
  const BrokerLimits limits;
  const runtime::TimeSourcePtr clock;
  Router router;
  LogLimiter limiter;
  std::atomic<std::size_t> connections{0};
  std::atomic<uint64_t> next_auto_id{1};
};

// Key prefix of the warning about QoS 0 copies dropped for a full subscriber.
inline constexpr std::string_view kFullQueueKey = "full:";
// That warning, with the subscriber's client id and how many were dropped.
void warn_full_queue(std::string_view client_id, uint64_t dropped);

// Serves one accepted connection until it ends.
runtime::Task<void> run_connection(std::shared_ptr<BrokerCore> core, std::unique_ptr<Stream> stream,
                                   net::IpAddress peer, uint16_t port);

}  // namespace qf::servers::mqtt
