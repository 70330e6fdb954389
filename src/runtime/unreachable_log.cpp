/*
 * Turns repeated failures to reach a peer into few log lines. A peer has a map entry from its
 * first failure until it answers; `failed` and `reached` update it under the mutex and write the
 * log line after unlocking.
 */
#include "runtime/unreachable_log.hpp"

#include <optional>

namespace qf::runtime {

void UnreachableLog::failed(log::Logger& log, std::string_view peer, std::string_view reason, Clock::time_point now) {
  bool first = false;
  std::optional<uint64_t> count;
  Clock::duration since{};
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
      peers_.emplace(std::string(peer), Peer{now, now, 0});
      first = true;
    } else if (now - it->second.last >= kQuiet) {
      // Tested before the interval: a 60 s gap also exceeds the default 10 s and would otherwise
      // be logged as still out of reach.
      it->second = Peer{now, now, 0};
      first = true;
    } else if (now - it->second.since_report >= interval_) {
      // This attempt is not in `held` yet: 4 held and this one are reported as 5.
      count = it->second.held + 1;
      since = now - it->second.since_report;
      it->second = Peer{now, now, 0};
    } else {
      ++it->second.held;
      it->second.last = now;
    }
  }
  if (first) {
    log.error("{} cannot be reached: {}", peer, reason);
  } else if (count) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    log.warn("{} still cannot be reached: {} failed attempts in the last {} s; last: {}", peer, *count, secs, reason);
  }
}

void UnreachableLog::reached(log::Logger& log, std::string_view peer) {
  {
    std::lock_guard lock(mu_);
    if (peers_.empty()) return;
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    peers_.erase(it);
  }
  log.info("{} can be reached again", peer);
}

bool UnreachableLog::unreachable(std::string_view peer) const {
  std::lock_guard lock(mu_);
  return peers_.find(peer) != peers_.end();
}

UnreachableLog& unreachable_peers() {
  static UnreachableLog log;
  return log;
}

}  // namespace qf::runtime
