// The agent's embedded MQTT broker fanning a burst out to a subscriber
// that reads, only slower than ten publishers send, and to one beside it
// that stopped reading: the slow one receives every QoS 0 message (its
// publishers wait for it), the stopped one loses its own copies only, and
// what it lost is counted and told in the log, to the message.

#include "cli/broker_hostile_agent.hpp"
#include "cli/run_checks.hpp"

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qf::cli::testing::BrokerAgent;
using qf::cli::testing::wait_for;
using qf::servers::mqtt::testing::publish_packet;
using qf::servers::mqtt::testing::RawClient;
namespace mq = qf::mqtt;

TEST(BrokerHostileFanout, SlowReaderGetsEveryQos0MessageAndAStoppedOnesLossIsCounted) {
  // A queue of 1 MiB per subscriber (the key's default is 8 MiB), so the
  // burst is many queues long.
  BrokerAgent b("  router:\n    max_outgoing_bytes: 1048576\n");
  ASSERT_TRUE(b.started()) << b.out();
  RawClient stuck(b.port(), 4096);
  ASSERT_TRUE(stuck.connect("stuck"));
  ASSERT_EQ(stuck.subscribe({{"burst/#", mq::Qos::at_most_once}}).size(), 1u);
  RawClient slow(b.port(), 16 * 1024);
  ASSERT_TRUE(slow.connect("slow"));
  ASSERT_EQ(slow.subscribe({{"burst/#", mq::Qos::at_most_once}}).size(), 1u);

  constexpr int kPublishers = 10;
  constexpr int kEach = 2000;
  const std::string payload(1000, 'p');
  std::atomic<int> received{0}, markers{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    const auto until = std::chrono::steady_clock::now() + 50s;
    int since_pause = 0;
    while (!done && std::chrono::steady_clock::now() < until) {
      auto g = slow.recv(200ms);
      if (!g) continue;
      const auto* p = g->as<mq::Publish>();
      if (!p) continue;
      if (p->topic.rfind("burst/end/", 0) == 0) ++markers;
      else ++received;
      // About 20 MB/s at most: slower than the publishers.
      if (++since_pause == 20) {
        since_pause = 0;
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  std::vector<std::thread> publishers;
  std::atomic<int> acked{0};
  for (int i = 0; i < kPublishers; ++i)
    publishers.emplace_back([&, i] {
      RawClient pub(b.port());
      if (!pub.connect("pub-" + std::to_string(i))) return;
      std::string batch;
      for (int k = 0; k < kEach; ++k)
        (void)mq::encode(batch, publish_packet("burst/data", payload, mq::Qos::at_most_once));
      if (!pub.send_bytes(batch)) return;
      // Its PUBACK says the broker has read and routed all before it.
      if (!pub.send(publish_packet("burst/end/" + std::to_string(i), "done", mq::Qos::at_least_once, 1))) return;
      while (auto g = pub.recv(30s))
        if (g->as<mq::Puback>()) {
          ++acked;
          return;
        }
    });
  for (auto& t : publishers) t.join();
  EXPECT_EQ(acked.load(), kPublishers) << b.out();
  EXPECT_TRUE(wait_for([&] { return received.load() + markers.load() == kPublishers * (kEach + 1); }, 30s))
      << received.load() << " data and " << markers.load() << " markers";
  done = true;
  reader.join();
  EXPECT_EQ(received.load(), kPublishers * kEach);
  EXPECT_EQ(markers.load(), kPublishers);

  // The stopped one kept what its queue held, and lost the rest, told.
  int kept = 0;
  while (auto g = stuck.recv(1000ms))
    if (g->as<mq::Publish>()) ++kept;
  EXPECT_LT(kept, kPublishers * (kEach + 1));
  b.agent().signal(SIGTERM);
  ASSERT_EQ(b.agent().wait(), 0) << b.out();
  const std::string text = b.log_text();
  static const std::regex told_re(R"(MQTT subscriber "stuck" does not keep up.*\((\d+) since the last report\))");
  int told = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), told_re); it != std::sregex_iterator(); ++it)
    told += std::stoi((*it)[1]);
  EXPECT_EQ(kept + told, kPublishers * (kEach + 1)) << text;
  EXPECT_EQ(text.find("MQTT subscriber \"slow\""), std::string::npos) << text;
}

}  // namespace
