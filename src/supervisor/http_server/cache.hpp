#pragma once
// Recent successful answers to GET client/config, per device address.
//
// Every entry lives the same time, so insertion order is expiry order: one
// list in that order plus a map into it make lookup, insertion, expiry and
// eviction O(1). Bounded by entries and by the bytes of the bodies held;
// the oldest entry goes first when either is full.

#include "runtime/clock.hpp"
#include "supervisor/http_server/core.hpp"

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qf::forwarder {

class ResponseCache {
 public:
  ResponseCache(std::size_t max_entries, std::size_t max_bytes, std::size_t max_body_bytes,
                runtime::Clock::duration ttl, runtime::TimeSourcePtr clock);

  std::optional<UpstreamResponse> get(std::string_view ip);
  // A body over the body limit is not kept, and drops the entry of `ip`.
  void put(const std::string& ip, UpstreamResponse answer);
  void remove(std::string_view ip);

  std::size_t size() const;
  std::size_t bytes() const;
  std::size_t max_body_bytes() const { return max_body_; }

 private:
  struct Entry {
    std::string ip;
    UpstreamResponse answer;
    runtime::Clock::time_point expires;
  };
  using List = std::list<Entry>;

  static std::size_t weight(const Entry& e) { return e.answer.body.size() + e.ip.size() + 64; }
  void erase_locked(List::iterator it);
  void expire_locked(runtime::Clock::time_point now);

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  const std::size_t max_body_;
  const runtime::Clock::duration ttl_;
  runtime::TimeSourcePtr clock_;
  mutable std::mutex mu_;
  List order_;  // oldest first
  std::unordered_map<std::string_view, List::iterator> index_;  // views into the entries' ip
  std::size_t bytes_ = 0;
};

}  // namespace qf::forwarder
