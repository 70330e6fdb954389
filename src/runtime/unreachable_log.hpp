#pragma once
// Failures to reach a peer (a broker, a cluster, the registry), logged once
// per peer when it first cannot be reached and then as a count per interval
// while it stays away, however many clients of the agent try it. A peer
// that answers again is told once and forgotten.

#include "runtime/clock.hpp"
#include "runtime/log.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qf::runtime {

class UnreachableLog {
 public:
  static constexpr std::chrono::seconds kInterval{10};
  // Longer than the longest back-off between attempts.
  static constexpr std::chrono::seconds kQuiet{60};

  explicit UnreachableLog(Clock::duration interval = kInterval) : interval_(interval) {}

  // One more failed attempt on `peer` (a text such as "Kafka broker
  // localhost:9092", the same for every client of that peer). The first
  // logs at error "{peer} cannot be reached: {reason}"; later ones are
  // counted and, once per interval, logged at warn as "{peer} still cannot
  // be reached: {n} failed attempts in the last {s} s; last: {reason}". A
  // peer that failed nothing for kQuiet is out of reach anew.
  void failed(log::Logger& log, std::string_view peer, std::string_view reason, Clock::time_point now);

  // `peer` answered: when it was out of reach, info "{peer} can be reached
  // again" and it is forgotten. Cheap when it was not.
  void reached(log::Logger& log, std::string_view peer);

  bool unreachable(std::string_view peer) const;

 private:
  struct Peer {
    Clock::time_point since_report{};
    Clock::time_point last{};
    uint64_t held = 0;
  };
  Clock::duration interval_;
  mutable std::mutex mu_;
  std::map<std::string, Peer, std::less<>> peers_;
};

// The process's, shared by every kind that reaches out.
UnreachableLog& unreachable_peers();

}  // namespace qf::runtime
