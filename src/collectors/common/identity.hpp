#pragma once
// The agent's device identity as the collectors' tasks read it: replaced as a
// whole, and asked again while the device has no id yet.

#include "collectors/collector_context.hpp"
#include "runtime/clock.hpp"
#include "runtime/stop.hpp"
#include "runtime/task.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace boost::asio {
class thread_pool;
}

namespace qf::types {
struct RuntimeContext;
}

namespace qf::collectors {

// Readers notice a change by its generation, one relaxed load.
class IdentityCell {
 public:
  explicit IdentityCell(DeviceIdentity id) : id_(std::make_shared<const DeviceIdentity>(std::move(id))) {}
  uint64_t generation() const { return gen_.load(std::memory_order_acquire); }
  std::shared_ptr<const DeviceIdentity> get() const {
    std::lock_guard lock(mu_);
    return id_;
  }
  void set(DeviceIdentity id) {
    auto p = std::make_shared<const DeviceIdentity>(std::move(id));
    std::lock_guard lock(mu_);
    id_ = std::move(p);
    gen_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const DeviceIdentity> id_;
  std::atomic<uint64_t> gen_{1};
};

using IdentityFn = std::function<DeviceIdentity(const types::RuntimeContext&)>;

// While the device has no id yet, asks again once a second (on the blocking
// pool: the default asks the store) until it has one or the stop comes.
runtime::Task<void> refresh_identity(std::shared_ptr<IdentityCell> cell, IdentityFn fn,
                                     std::shared_ptr<const types::RuntimeContext> ctx, runtime::TimeSourcePtr clock,
                                     runtime::StopToken stop, boost::asio::thread_pool& blocking);

}  // namespace qf::collectors
