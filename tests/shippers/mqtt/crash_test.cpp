// The MQTT sink killed while its messages wait for the broker's
// acknowledgement: the delivery queue still holds every event, and the next
// run delivers them all.

#include "shippers/mqtt/silent_broker.hpp"
#include "support/mosquitto/child_process.hpp"
#include "support/mosquitto/mosquitto.hpp"
#include "support/temp_dir.hpp"
#include "types/log_event.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace qf::shippers::mqtt {
namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::Mosquitto;
using testing_support::MosquittoSubscriber;
using testing_support::read_file;
using testing_support::SilentBroker;
using testing_support::TempDir;

// Polls on the calling thread, testing the condition before the clock: it runs at least once, and
// one that is already true wins even past the limit. It may run many times, so it must bear
// repeating.
template <typename Cond>
bool wait_until(Cond cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(MqttSinkCrash, KilledBeforePubackLosesNothing) {
  constexpr int kEvents = 50;
  TempDir tmp("qf-mqtt-crash");
  const std::string store = (tmp.path() / "db").string();
  {
    // This scope ends the first child before the second opens the same store.
    SilentBroker silent;
    ChildProcess child({QF_MQTT_SINK_CRASH_CHILD, store, std::to_string(silent.port()), "hold",
                        std::to_string(kEvents)},
                       tmp.path() / "hold.out", tmp.path() / "hold.err");
    // The child's exit ends the wait too, so a failed start shows its output at once through the
    // next assertion instead of after 20 s.
    ASSERT_TRUE(wait_until([&] { return silent.publishes() >= 2 || !child.running(); }, 20s));
    ASSERT_TRUE(child.running()) << read_file(tmp.path() / "hold.out") << read_file(tmp.path() / "hold.err");
    ::kill(child.pid(), SIGKILL);
    // 128 + 9 = 137 tells death by the signal from the child's own exit codes, 0 to 6.
    EXPECT_EQ(child.wait(5s), 128 + SIGKILL);
  }

  Mosquitto broker;
  testing_support::MqttClientOptions qos1;
  qos1.qos = 1;
  // Subscribed before the second child starts, so that its first messages are not missed.
  MosquittoSubscriber sub(broker, {"#"}, qos1);
  ChildProcess child({QF_MQTT_SINK_CRASH_CHILD, store, std::to_string(broker.port()), "deliver"},
                     tmp.path() / "deliver.out", tmp.path() / "deliver.err");
  // The child returns 0 only after its queue's count has reached zero.
  ASSERT_EQ(child.wait(30s), 0) << read_file(tmp.path() / "deliver.out") << read_file(tmp.path() / "deliver.err");

  // A set, since redelivery may bring an event twice: the test counts distinct texts, so
  // duplicates pass and a loss does not.
  std::set<std::string> got;
  ASSERT_TRUE(wait_until(
      [&] {
        got.clear();
        for (const auto& m : sub.messages()) {
          auto events = types::LogEvent::from_json_list(m.payload);
          if (events)
            for (const auto& e : *events) got.insert(std::string(e.raw_text().view()));
        }
        return got.size() == kEvents;
      },
      10s))
      << got.size();
  EXPECT_TRUE(got.contains("event 0"));
  EXPECT_TRUE(got.contains("event " + std::to_string(kEvents - 1)));
}

}  // namespace
}  // namespace qf::shippers::mqtt
