// The agent's embedded MQTT broker whose listen address another program
// holds at start: the agent keeps trying, says so at each attempt, and
// serves clients once the address is free.

#include "cli/broker_hostile_agent.hpp"
#include "cli/run_checks.hpp"

#include <unistd.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using qf::cli::testing::BrokerAgent;
using qf::cli::testing::count_of;
using qf::cli::testing::wait_for;
using qf::servers::mqtt::testing::hold_port;
using qf::servers::mqtt::testing::RawClient;
namespace mq = qf::mqtt;

TEST(BrokerBindRetry, TakenAddressIsRetriedUntilFree) {
  const uint16_t port = qf::testing_support::free_port(SOCK_STREAM);
  int holder = hold_port(port);
  ASSERT_GE(holder, 0);
  BrokerAgent b("", port);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const std::string retrying = "Embedded MQTT broker cannot listen on " + where;
  ASSERT_TRUE(b.agent().wait_for_log(b.log(), "Entering main processing loop")) << b.out();
  // Said at the first attempt and again at the next.
  ASSERT_TRUE(wait_for([&] { return count_of(b.log_text(), retrying) >= 2; }, 10s)) << b.out();
  EXPECT_NE(b.log_text().find("(attempt 2, retrying in "), std::string::npos) << b.out();
  EXPECT_EQ(b.log_text().find("Embedded MQTT broker stopped with error"), std::string::npos) << b.out();
  ASSERT_TRUE(b.agent().alive());

  ::close(holder);
  ASSERT_TRUE(wait_for([&] { return b.log_text().find("Embedded MQTT broker listening on " + where) != std::string::npos; },
                       15s))
      << b.out();
  RawClient client(port);
  const auto ack = client.connect("after-retry");
  ASSERT_TRUE(ack) << b.out();
  EXPECT_EQ(ack->return_code, mq::ConnectReturnCode::accepted);
  const std::size_t attempts = count_of(b.log_text(), retrying);

  b.agent().signal(SIGTERM);
  EXPECT_EQ(b.agent().wait(), 0) << b.out();
  // Nothing tried the address again once the broker had it.
  EXPECT_EQ(count_of(b.log_text(), retrying), attempts);
}

}  // namespace
