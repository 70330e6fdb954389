// Consumes a topic with the Kafka collector into a channel of 10 and prints
// the offset of every event its slow reader takes, "ready" after the
// first `ready_after`, until the crash test kills it.
//   kafka_crash_child <bootstraps> <topic> <group> <ready_after>

#include "collectors/kafka/collector.hpp"
#include "kafka_support.hpp"
#include "runtime/time.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

using namespace qf;
using namespace qf::collectors::kafka;
using namespace qf::collectors::kafka::testing;

namespace {

void say(const std::string& line) {
  const std::string l = line + "\n";
  if (::write(STDOUT_FILENO, l.data(), l.size()) < 0) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  SourceSpec spec = spec_on(argv[1]);
  spec.topic = argv[2];
  spec.group = argv[3];
  const std::size_t ready_after = std::stoul(argv[4]);
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  rt.block_on([&]() -> runtime::Task<void> {
    KafkaCollector c(context_of({spec}), services(rt));
    auto channels = types::ChannelRegistry::create();
    if (auto started = co_await c.start(channels, 10, {}); !started) {
      say("start failed: " + started.error().full());
      std::_Exit(4);
    }
    auto rx = co_await channels->subscribe("k1");
    std::size_t n = 0;
    for (;;) {
      auto e = co_await rx->recv();
      if (!e) std::_Exit(5);
      say(std::to_string(offset_of(**e)));
      if (++n == ready_after) say("ready");
      // Slow enough for several automatic commits (every 200 ms) before
      // the kill, and a full channel all along.
      co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
  }());
  return 0;
}
