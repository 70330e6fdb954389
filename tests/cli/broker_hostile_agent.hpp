#pragma once
// The agent binary running only its embedded MQTT broker, on a loopback
// port of the test's own, for the tests of what hostile clients can do to
// it. Clients connect from other loopback addresses (127.0.0.x) where a
// test needs a second host.

#include "cli/agent_process.hpp"
#include "cli/proc_checks.hpp"
#include "servers/mqtt/broker_support.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf::cli::testing {

namespace mq = qf::mqtt;

class BrokerAgent {
 public:
  // `mqtt_server` is the YAML under the section, beside the listener the
  // fixture adds (two-space indented keys: "  router:\n    ..."). `port`:
  // the listener's (0: a free one).
  explicit BrokerAgent(const std::string& mqtt_server = "", uint16_t port = 0)
      : port_(port ? port : qf::testing_support::free_port(SOCK_STREAM)) {
    const std::string config = agent_preamble(false) + "mqtt_server:\n" + mqtt_server + "  server:\n    listen: \"127.0.0.1:" +
                               std::to_string(port_) + "\"\n    next_connection_delay_ms: 0\n";
    agent_.emplace(dir_.path(), dir_.write("config.yml", config));
  }
  bool started() {
    return agent_->wait_for_log(log(), "Entering main processing loop") &&
           qf::testing_support::read_file(log()).find("Embedded MQTT broker listening on 127.0.0.1:" +
                                                      std::to_string(port_)) != std::string::npos;
  }
  std::filesystem::path log() const { return dir_ / "logs/default.log"; }
  std::string log_text() const { return qf::testing_support::read_file(log()); }
  std::string out() const { return qf::testing_support::read_file(dir_ / "agent.out") + log_text(); }
  uint16_t port() const { return port_; }
  Agent& agent() { return *agent_; }

 private:
  qf::testing_support::TempDir dir_{"qf-broker-hostile"};
  uint16_t port_;
  std::optional<Agent> agent_;
};

}  // namespace qf::cli::testing
