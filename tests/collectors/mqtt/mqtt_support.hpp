#pragma once
// Shared by the MQTT collector's tests against mosquitto: a collector made
// from YAML sources, a subscriber of its channels, a publishing client and
// waiting for conditions.

#include "collectors/collector.hpp"
#include "collectors/mqtt/collector.hpp"
#include "config/config.hpp"
#include "mqtt/client.hpp"
#include "runtime/admission.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto/mosquitto.hpp"
#include "types/channel_registry.hpp"
#include "types/log_event.hpp"
#include "types/runtime_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qf::collectors::mqtt::testing {

using namespace std::chrono_literals;
namespace mq = ::qf::mqtt;

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether one log line holds every text.
inline bool has_line(const testing_support::LogCapture& logs, const std::vector<std::string>& texts) {
  for (const auto& line : logs.lines()) {
    bool all = true;
    for (const auto& t : texts) all = all && line.find(t) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// A client of the broker that publishes; its back-off on `clock`.
class Publisher {
 public:
  Publisher(runtime::Runtime& rt, const testing_support::Mosquitto& broker, std::string id,
            runtime::TimeSourcePtr clock = runtime::real_time()) {
    mq::MqttOptions o;
    o.transport.host = broker.host();
    o.transport.port = broker.port();
    o.transport.connect_timeout = 2s;
    o.url = broker.url();
    o.client_id = std::move(id);
    o.min_backoff = 100ms;
    o.max_backoff = 200ms;
    mq::SessionHooks h;
    h.on_connected = [this](bool) { ++up; };
    mq::ClientContext c;
    c.clock = std::move(clock);
    client_ = std::make_unique<mq::Client>(std::move(o), std::move(c), std::move(h));
    client_->start(rt.executor());
    if (!eventually([&] { return up > 0; })) throw std::runtime_error("publisher did not connect:\n" + broker.log());
  }

  void publish(const std::string& topic, const std::string& payload, mq::Qos qos = mq::Qos::at_least_once,
               bool retain = false) {
    auto refused = client_->publish(mq::OutgoingMessage{topic, payload, qos, retain}, [this](mq::MqttStatus s) {
      if (!s) ++done;
    });
    if (refused) throw std::runtime_error("publish refused: " + refused->message);
  }
  void stop(runtime::Runtime& rt) { rt.block_on(client_->stop(1s)); }

  std::atomic<int> up{0};
  std::atomic<int> done{0};

 private:
  std::unique_ptr<mq::Client> client_;
};

class MqttCollectorTest : public ::testing::Test {
 protected:
  CollectorContext services() {
    CollectorContext s;
    s.runtime = &rt;
    s.device_identity = [](const types::RuntimeContext&) {
      return DeviceIdentity{"dev-1", std::string("acme"), std::string("ac")};
    };
    s.mqtt = limits;
    s.admission = admission;
    return s;
  }

  static types::RuntimeContext context_from_yaml(const std::string& yaml) {
    auto cfg = config::Config::from_yaml(yaml);
    if (!cfg) throw std::runtime_error(cfg.error().full());
    types::RuntimeContext ctx;
    ctx.base_config = std::move(*cfg);
    return ctx;
  }

  // A collector of the sources in `yaml` (a `sources:` document).
  std::unique_ptr<MqttCollector> collector(const std::string& yaml) {
    return std::make_unique<MqttCollector>(context_from_yaml(yaml), services());
  }

  Result<void> start(MqttCollector& c, std::size_t capacity = 1000) {
    return rt.block_on(c.start(channels, capacity, TicketSender{}));
  }
  void stop(MqttCollector& c) { rt.block_on(c.stop()); }

  // Made before the start, so that nothing sent meets a channel without
  // subscriber; the start then finds the channel (and its capacity).
  types::EventReceiver subscribe(const std::string& identifier, std::size_t capacity = 1000) {
    (void)rt.block_on(channels->get_or_create_sender(identifier, capacity));
    auto rx = rt.block_on(channels->subscribe(identifier));
    if (!rx) throw std::runtime_error("no channel for " + identifier);
    return std::move(*rx);
  }

  // The next `n` events, fewer when `limit` passes first.
  std::vector<types::LogEventPtr> take(types::EventReceiver& rx, std::size_t n,
                                       runtime::Clock::duration limit = 5s) {
    std::vector<types::LogEventPtr> out;
    const auto end = runtime::Clock::now() + limit;
    while (out.size() < n) {
      const auto left = end - runtime::Clock::now();
      if (left <= runtime::Clock::duration::zero()) break;
      auto got = rt.block_on(runtime::timeout(left, rx.recv()));
      if (!got || !*got) break;
      out.push_back(std::move(**got));
    }
    return out;
  }

  static uint64_t count(const MqttCollector& c, const std::string& name) {
    auto counts = c.status().counts;
    auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
  }
  // Once every source subscribed (a SUBACK each).
  static bool subscribed(const MqttCollector& c, uint64_t n = 1) {
    return eventually([&] { return count(c, "subscribed") >= n; });
  }

  static std::vector<std::string> raws(const std::vector<types::LogEventPtr>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e->raw_text().str());
    return out;
  }

  // The sources' reconnections and stop drain, shortened.
  static MqttSourceLimits short_limits() {
    MqttSourceLimits l;
    l.min_backoff = 100ms;
    l.max_backoff = 200ms;
    l.stop_deadline = 2s;
    return l;
  }

  MqttSourceLimits limits = short_limits();
  std::shared_ptr<runtime::AdmissionGauge> admission;  // none: no bound
  runtime::Runtime rt{runtime::Runtime::Options{2, 2}};
  std::shared_ptr<types::ChannelRegistry> channels = types::ChannelRegistry::create();
};

// One entry of `sources:`; `more` holds source keys (4 spaces in),
// `broker_more` keys of its broker block (6 spaces in).
inline std::string source_yaml(const std::string& id, const std::string& url, const std::string& topics,
                               const std::string& more = "", const std::string& broker_more = "") {
  return "  " + id + ":\n    type: mqtt\n    topics: " + topics + "\n" + more + "    broker:\n      url: \"" + url +
         "\"\n" + broker_more;
}

}  // namespace qf::collectors::mqtt::testing
