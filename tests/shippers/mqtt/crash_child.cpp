// A process whose MQTT sink takes its events from the delivery queue, for
// the crash test:
//   mqtt_sink_crash_child <store dir> <broker port> hold <count>
//     queues <count> events, prints "ready" and hands them to the sink until
//     killed (the test's broker never acknowledges them);
//   mqtt_sink_crash_child <store dir> <broker port> deliver
//     hands back what is queued, prints "delivered" once the queue is empty
//     and stops.

#include "config/sinks/mqtt_sink.hpp"
#include "inventory/manager.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "shippers/mqtt/mqtt_shipper.hpp"
#include "storage/store.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qf;
using namespace std::chrono_literals;

void say(const std::string& line) {
  const std::string l = line + "\n";
  if (::write(STDOUT_FILENO, l.data(), l.size()) < 0) std::_Exit(3);
}

config::MqttSinkConfig sink_of(const std::string& port) {
  config::MqttSinkConfig s;
  s.identifier = "main";
  s.url = "mqtt://127.0.0.1:" + port + "?client_id=crash-sink";
  s.inputs = {"in"};
  s.rate_limit.batch_size = 10;
  s.rate_limit.batch_interval = 20;
  return s;
}

runtime::Task<int> body(std::string dir, std::string port, std::string mode, int count) {
  auto store = storage::Store::open(dir);
  if (!store.ok()) {
    say("store: " + store.error().full());
    co_return 2;
  }
  // The bridge runs before the shipper's sender exists; until then a pass
  // finds no shipper, as in the agent.
  auto sender = std::make_shared<std::optional<shippers::ShipperSender>>();
  inventory::RoutedInventoryBridge bridge = [sender](config::ShipperType, inventory::MessageId id, std::string payload,
                                                     std::optional<std::string> sink) -> runtime::Task<Result<void>> {
    if (!*sender) co_return Error(ErrorKind::not_found, "no shipper yet");
    auto decoded = types::LogEvent::from_queue_json(payload);
    if (!decoded.ok()) co_return Error(ErrorKind::invalid_input, "undecodable");
    inventory::ShipperEvent item{std::make_shared<const types::LogEvent>(std::move(decoded).value()), id,
                                 std::move(sink)};
    if (!co_await (*sender)->send(std::move(item))) co_return Error(ErrorKind::closed, "closed");
    co_return ok();
  };
  config::InventoryConfig inventory_config;
  auto started = inventory::InventoryManager::start(std::move(store).value(), inventory_config, bridge);
  auto m = co_await std::move(started);
  if (!m.ok()) co_return 4;
  auto manager = *m;

  if (mode == "hold") {
    std::vector<types::LogEventPtr> events;
    for (int i = 0; i < count; ++i)
      events.push_back(
          types::LogEventBuilder().raw("event " + std::to_string(i)).index(types::SharedText("crash")).build_shared().value());
    auto enq = manager->handle().enqueue_batch(std::move(events), config::ShipperType::Mqtt);
    if (!(co_await std::move(enq)).ok()) co_return 5;
    while (manager->stats().count < static_cast<std::uint64_t>(count)) co_await runtime::sleep_for(5ms);
  }

  shippers::mqtt::MqttShipper shipper({sink_of(port)}, config::ChannelBufferConfig{});
  shipper.set_inventory(manager->handle());
  auto tx = co_await shipper.start(types::ChannelRegistry::create());
  if (!tx.ok()) co_return 6;
  *sender = *tx;
  manager->set_active_kinds({config::ShipperType::Mqtt});

  if (mode == "hold") {
    // The passes hand the events over; the test's broker takes what the
    // sink sends and acknowledges none. Killed somewhere in here.
    say("ready");
    for (;;) {
      auto pass = manager->flush(config::ShipperType::Mqtt);
      co_await std::move(pass);
      co_await runtime::sleep_for(50ms);
    }
  }

  while (manager->stats().count > 0) {
    auto pass = manager->flush(config::ShipperType::Mqtt);
    co_await std::move(pass);
    co_await runtime::sleep_for(20ms);
  }
  say("delivered");
  auto stopping = shipper.stop();
  co_await std::move(stopping);
  auto ending = manager->stop();
  co_await std::move(ending);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  const int count = argc > 4 ? std::atoi(argv[4]) : 0;
  qf::runtime::Runtime rt(qf::runtime::Runtime::Options{2, 2});
  return rt.block_on(body(argv[1], argv[2], argv[3], count));
}
