#pragma once
// What every connection of one broker shares. Private to the broker.

#include "net/ip_address.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "servers/mqtt/router.hpp"
#include "servers/mqtt/settings.hpp"

#include <algorithm>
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

// Connections per source address (an IPv6 address by its /64, which one
// host commonly holds whole).
class AddressTable {
 public:
  static net::IpAddress key_of(const net::IpAddress& peer) {
    if (!peer.is_v6()) return peer;
    auto b = peer.bytes();
    std::fill(b.begin() + 8, b.end(), uint8_t{0});
    return net::IpAddress::v6(b);
  }
  // False when `key` holds `cap` already.
  bool acquire(const net::IpAddress& key, std::size_t cap) {
    std::lock_guard lock(mu_);
    auto& n = counts_[key];
    if (n >= cap) {
      if (n == 0) counts_.erase(key);
      return false;
    }
    ++n;
    return true;
  }
  void release(const net::IpAddress& key) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    if (it == counts_.end()) return;
    if (--it->second == 0) counts_.erase(it);
  }
 private:
  std::mutex mu_;
  std::unordered_map<net::IpAddress, std::size_t, net::IpAddressHash> counts_;
};

// One connection's place in the table, given back when it goes.
class AddressLease {
 public:
  AddressLease() = default;
  AddressLease(std::shared_ptr<AddressTable> table, net::IpAddress key) : table_(std::move(table)), key_(key) {}
  AddressLease(AddressLease&& o) noexcept : table_(std::move(o.table_)), key_(o.key_) {}
  AddressLease& operator=(AddressLease&&) = delete;
  ~AddressLease() {
    if (table_) table_->release(key_);
  }

 private:
  std::shared_ptr<AddressTable> table_;
  net::IpAddress key_;
};

// The bytes of packets still arriving, counted for every connection
// together: a packet beyond the small size any connection may buffer on
// its own first takes its whole size from here.
class UnfinishedBudget {
 public:
  explicit UnfinishedBudget(std::size_t cap) : cap_(cap) {}
  bool try_take(std::size_t n) {
    // Sequentially consistent with give and wait: a taker that registered
    // before trying again misses no room given meanwhile.
    std::size_t have = used_.load();
    do {
      if (n > cap_ || have > cap_ - n) return false;
    } while (!used_.compare_exchange_weak(have, have + n));
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (have + n > peak && !peak_.compare_exchange_weak(peak, have + n, std::memory_order_relaxed)) {
    }
    return true;
  }
  // Gives back; those waiting for room are told.
  void give(std::size_t n) {
    used_.fetch_sub(n);
    if (!waiting_.load()) return;
    std::vector<std::weak_ptr<Link>> told;
    {
      std::lock_guard lock(mu_);
      told.swap(waiters_);
      waiting_ = false;
    }
    for (auto& w : told)
      if (auto l = w.lock()) l->room();
  }
  // `waiter` is told (Link::room) at the next give; a caller tries again
  // after this, so that room given just before is not missed.
  void wait(const std::shared_ptr<Link>& waiter) {
    std::lock_guard lock(mu_);
    waiters_.push_back(waiter);
    waiting_ = true;
  }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
  std::size_t cap() const { return cap_; }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> waiting_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<Link>> waiters_;
};

struct BrokerCore {
  BrokerCore(BrokerSettings s, BrokerLimits l, runtime::TimeSourcePtr c)
      : settings(std::move(s)),
        limits(l),
        clock(std::move(c)),
        router(settings, limits, clock),
        limiter(clock, limits.log_interval),
        per_address(connections_per_address(settings, limits)),
        addresses(std::make_shared<AddressTable>()),
        unfinished(unfinished_bytes_budget(settings, limits)) {}

  const BrokerSettings settings;
  const BrokerLimits limits;
  const runtime::TimeSourcePtr clock;
  Router router;
  LogLimiter limiter;
  const std::size_t per_address;
  std::shared_ptr<AddressTable> addresses;
  UnfinishedBudget unfinished;
  std::atomic<std::size_t> connections{0};
  std::atomic<uint64_t> next_auto_id{1};
};

// Key prefix of the warning about QoS 0 copies dropped for a full subscriber.
inline constexpr std::string_view kFullQueueKey = "full:";
// That warning, with the subscriber's client id and how many were dropped.
void warn_full_queue(std::string_view client_id, uint64_t dropped);

// Serves one accepted connection until it ends; its address's place in the
// table goes with it.
runtime::Task<void> run_connection(std::shared_ptr<BrokerCore> core, std::unique_ptr<Stream> stream,
                                   net::IpAddress peer, uint16_t port, AddressLease lease = {});

}  // namespace qf::servers::mqtt
