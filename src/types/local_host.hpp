#pragma once
// The host record new event builders start from, and its cache.
//
// Asking the routing table and reading /etc/machine-info costs tens of
// microseconds, far more than building an event, so each thread keeps the
// record it last made and makes a new one when it is older than
// kLocalHostRefresh. Builders share the record until they change it.

#include "runtime/error.hpp"
#include "types/log_event.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qf::types {

inline constexpr std::chrono::seconds kLocalHostRefresh{5};

// ip from the address lookup, or "127.0.0.1" when it failed; the given host
// name; device_id empty; no tenant.
std::shared_ptr<const LogEventHost> make_local_host(const Result<std::string>& ip, std::string hostname);

// make_local_host over the live host facts.
std::shared_ptr<const LogEventHost> probe_local_host();

// Keeps one record and asks `probe` for a new one once `ttl` has passed.
// Not thread-safe: one per thread.
class LocalHostCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Probe = std::function<std::shared_ptr<const LogEventHost>()>;

  LocalHostCache(Probe probe, Clock::duration ttl) : probe_(std::move(probe)), ttl_(ttl) {}

  const std::shared_ptr<const LogEventHost>& get(Clock::time_point now) {
    if (!host_ || now >= next_refresh_) {
      host_ = probe_();
      next_refresh_ = now + ttl_;
    }
    return host_;
  }

 private:
  Probe probe_;
  Clock::duration ttl_;
  Clock::time_point next_refresh_{};
  std::shared_ptr<const LogEventHost> host_;
};

// The calling thread's cached record (what LogEventBuilder() starts from).
const std::shared_ptr<const LogEventHost>& current_local_host();

}  // namespace qf::types
