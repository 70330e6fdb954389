// A process that queues events and then waits to be killed: the crash
// tests kill it with SIGKILL at a chosen point and read its store after.
//   crash_child <store dir> stored|handed <count>
// Prints "ready" once the point is reached.

#include "inventory/manager.hpp"
#include "runtime/runtime.hpp"
#include "storage/store.hpp"
#include "types/log_event.hpp"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace qf;

runtime::Task<Result<void>> accept_all(inventory::MessageId, std::string) { co_return ok(); }

runtime::Task<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

runtime::Task<int> body(std::string dir, std::string mode, int count) {
  auto store = storage::Store::open(dir);
  if (!store.ok()) {
    std::fprintf(stderr, "store: %s\n", store.error().full().c_str());
    co_return 2;
  }
  inventory::InventoryBridge bridge = [](config::ShipperType, inventory::MessageId id, std::string payload) {
    return accept_all(id, std::move(payload));
  };
  auto started = inventory::InventoryManager::start(*store, {}, bridge);
  auto m = co_await std::move(started);
  if (!m.ok()) co_return 3;
  auto manager = *m;
  std::vector<types::LogEventPtr> events;
  for (int i = 0; i < count; ++i) {
    events.push_back(types::LogEventBuilder().raw("event " + std::to_string(i)).build_shared().value());
  }
  auto enq = manager->handle().enqueue_batch(std::move(events), config::ShipperType::Kafka);
  if (!(co_await std::move(enq)).ok()) co_return 4;
  while (manager->stats().count < static_cast<std::uint64_t>(count)) co_await yield();
  if (mode == "handed") {
    auto pass = manager->flush(config::ShipperType::Kafka);
    if (!(co_await std::move(pass)).ok()) co_return 5;
    if (manager->stats().handed_back != static_cast<std::size_t>(count)) co_return 6;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();  // killed here
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 1;
  qf::runtime::Runtime rt(qf::runtime::Runtime::Options{2, 2});
  return rt.block_on(body(argv[1], argv[2], std::atoi(argv[3])));
}
