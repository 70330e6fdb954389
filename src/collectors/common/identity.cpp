/*
 * Asks for the device's identity once a second, off the coroutine's thread, and ends once an id
 * has been put in the cell.
 */
#include "collectors/common/identity.hpp"

#include "runtime/blocking.hpp"
#include "types/runtime_context.hpp"

#include <chrono>

namespace qf::collectors {

using namespace std::chrono_literals;

runtime::Task<void> refresh_identity(std::shared_ptr<IdentityCell> cell, IdentityFn fn,
                                     std::shared_ptr<const types::RuntimeContext> ctx, runtime::TimeSourcePtr clock,
                                     runtime::StopToken stop, boost::asio::thread_pool& blocking) {
  for (;;) {
    auto sleep = clock->sleep_until(clock->deadline_after(1s));
    if (!co_await runtime::until_stopped(stop, std::move(sleep))) co_return;
    // Both are captured by value, so the call on the blocking pool keeps its own hold on the
    // context.
    auto call = [fn, ctx] { return fn(*ctx); };
    DeviceIdentity id = co_await runtime::spawn_blocking(blocking, call);
    if (!id.device_id.empty()) {
      cell->set(std::move(id));
      co_return;
    }
  }
}

}  // namespace qf::collectors
