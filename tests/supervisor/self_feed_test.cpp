/*
 * Checks how the agent finds sinks that send to its own gRPC ingest server or MQTT broker while
 * taking events those servers feed. Host and port matching is tried first by itself; whole
 * configurations then go through the search, which follows a sink's inputs back through transforms
 * to the sources. The last test splits the loops found into those refused and those only warned
 * about. A fixed host description is passed wherever a function takes one, so that those results
 * don't depend on the machine running the tests.
 */
#include "supervisor/self_feed.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using qf::supervisor::find_self_feeds;
using qf::supervisor::reaches_listener;
using qf::supervisor::SelfFeed;
using qf::supervisor::ThisHost;

// A parse failure is reported together with the YAML text and yields an empty configuration, so
// the caller goes on instead of dereferencing an error.
qf::config::Config yaml_config(const std::string& yaml) {
  auto c = qf::config::Config::from_yaml(yaml);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().full()) << "\n" << yaml;
  return c.ok() ? *c : qf::config::Config{};
}

ThisHost box() {
  ThisHost h;
  h.names = {"box", "box.example"};
  h.addresses = {*qf::net::IpAddress::parse("10.1.2.3"), *qf::net::IpAddress::parse("fd00::3")};
  return h;
}

// Drops the certain flag and keeps the order in which the feeds were found, so a comparison with a
// list depends on that order too.
std::vector<std::tuple<std::string, std::string, std::string>> pairs(const std::vector<SelfFeed>& feeds) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& f : feeds) out.emplace_back(f.sink, f.server, f.source);
  return out;
}

TEST(SelfFeed, ClientAddressReachesListener) {
  struct Case {
    const char* host;
    uint16_t port;
    const char* listen;
    uint16_t listen_port;
    bool want;
  };
  const Case cases[] = {
      {"localhost", 50051, "127.0.0.1", 50051, true},
      {"LOCALHOST.", 50051, "localhost", 50051, true},
      {"localhost", 50051, "0.0.0.0", 50051, true},
      {"127.0.0.1", 1883, "::", 1883, true},
      {"0.0.0.0", 1883, "127.0.0.1", 1883, true},
      {"box", 50051, "0.0.0.0", 50051, true},
      {"Box.Example", 50051, "10.1.2.3", 50051, true},
      {"10.1.2.3", 50051, "0.0.0.0", 50051, true},
      {"fd00::3", 50051, "fd00::3", 50051, true},
      {"box", 50051, "127.0.0.1", 50051, true},
      // Elsewhere, another port, or an address the listener does not take.
      {"localhost", 50052, "127.0.0.1", 50051, false},
      {"10.1.2.3", 50051, "127.0.0.1", 50051, false},
      {"localhost", 50051, "10.1.2.3", 50051, false},
      {"other.example", 50051, "0.0.0.0", 50051, false},
      {"192.0.2.7", 50051, "0.0.0.0", 50051, false},
      {"192.0.2.7", 50051, "192.0.2.8", 50051, false},
  };
  const ThisHost self = box();
  for (const auto& c : cases)
    EXPECT_EQ(reaches_listener(c.host, c.port, c.listen, c.listen_port, self), c.want)
        << c.host << ":" << c.port << " -> " << c.listen << ":" << c.listen_port;
}

TEST(SelfFeed, StarterConfigurationFeedsNoServerItsOwnEvents) {
  // The empty result has to be checked first, as the same object is altered below to make the
  // loops.
  auto t = qf::config::Config::template_config();
  EXPECT_TRUE(find_self_feeds(t, box()).empty());
  // With every input, as the sample had it, both self-aimed sinks loop; the
  // gRPC source takes every topic, so that loop is sure. The MQTT source
  // subscribes to no topic yet.
  std::get<qf::config::GrpcSinkConfig>(t.sinks.entries.at("grpc-sink")).inputs = std::vector<std::string>{"*"};
  std::get<qf::config::MqttSinkConfig>(t.sinks.entries.at("mqtt-sink")).inputs = std::vector<std::string>{"*"};
  using P = std::tuple<std::string, std::string, std::string>;
  const auto feeds = find_self_feeds(t, box());
  EXPECT_EQ(pairs(feeds), (std::vector<P>{{"grpc-sink", "gRPC ingest server", "grpc_default"},
                                          {"mqtt-sink", "MQTT broker", "mqtt_default"}}));
  ASSERT_EQ(feeds.size(), 2u);
  EXPECT_TRUE(feeds[0].certain);
  EXPECT_FALSE(feeds[1].certain);
}

TEST(SelfFeed, SourcesReachTheSinkThroughTransforms) {
  // Both servers are set up, on ports 7001 and 7002. The gRPC server feeds g, and the broker feeds
  // m_own through the name box; s and m_far get their events elsewhere. Each case appends only its
  // sinks.
  const std::string common = R"(grpc_server:
  listen_addr: "0.0.0.0:7001"
mqtt_server:
  server:
    listen: "127.0.0.1:7002"
sources:
  g: {type: grpc}
  s: {type: rsyslog}
  m_own: {type: mqtt, broker: {url: "mqtt://box:7002"}}
  m_far: {type: mqtt, broker: {url: "mqtt://broker.example:7002"}}
transforms:
  f: {type: filter, inputs: [g, s], condition: "true"}
  r: {type: route, inputs: [f], routes: {a: "true"}}
  mq: {type: filter, inputs: [m_own, m_far], condition: "true"}
)";
  using P = std::tuple<std::string, std::string, std::string>;
  struct Case {
    const char* name;
    std::string sinks;
    std::vector<P> want;
  };
  // In the first case out takes a, a route of r, which takes f, which takes g and s; only g is fed
  // by the gRPC server, so one loop is expected. "another port" aims a gRPC sink at 7002, where
  // the broker listens: the kind of server has to match as well as the port. Behind mq, m_far
  // drops out because its broker is another host.
  const std::vector<Case> cases = {
      {"through a route name", "  out: {type: grpc, inputs: [a], url: \"http://localhost:7001\"}\n",
       {{"out", "gRPC ingest server", "g"}}},
      {"sources only", "  out: {type: grpc, inputs: [s, m_own], url: \"http://localhost:7001\"}\n", {}},
      {"aimed elsewhere", "  out: {type: grpc, inputs: [\"*\"], url: \"http://192.0.2.1:7001\"}\n", {}},
      {"another port", "  out: {type: grpc, inputs: [\"*\"], url: \"http://localhost:7002\"}\n", {}},
      {"broker through a transform", "  out: {type: mqtt, inputs: [mq, g], auth: {type: none}, url: \"mqtt://127.0.0.1:7002?client_id=x\"}\n",
       {{"out", "MQTT broker", "m_own"}}},
      {"every sink checked",
       "  a1: {type: grpc, inputs: [f], url: \"https://box.example:7001\"}\n"
       "  b1: {type: mqtt, inputs: [\"*\"], auth: {type: none}, url: \"mqtt://localhost:7002?client_id=x\"}\n",
       {{"a1", "gRPC ingest server", "g"}, {"b1", "MQTT broker", "m_own"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pairs(find_self_feeds(yaml_config(common + "sinks:\n" + c.sinks), box())), c.want);
  }
  // Without a gRPC source the ingest server does not run, so nothing loops.
  auto no_grpc = yaml_config(
      "grpc_server: {listen_addr: \"0.0.0.0:7001\"}\nsources:\n  s: {type: rsyslog}\nsinks:\n"
      "  out: {type: grpc, inputs: [\"*\"], url: \"http://localhost:7001\"}\n");
  EXPECT_TRUE(find_self_feeds(no_grpc, box()).empty());
}

// A loop is sure when the sink takes the source itself and the source takes
// every topic: such a configuration is refused. Where a transform stands
// between them, or the source takes only some topics, the events may be
// kept out, and the agent only warns.
TEST(SelfFeed, SureLoopsAreRefusedTheOthersWarned) {
  const std::string servers = R"(grpc_server: {listen_addr: "127.0.0.1:7001"}
mqtt_server: {server: {listen: "127.0.0.1:7002"}}
)";
  struct Case {
    const char* name;
    std::string rest;
    std::string refusal;  // empty: accepted
    std::size_t warned;
  };
  // Refusal texts are matched as substrings, so only the first case spells the sentence out in
  // full. A refused loop is expected to give no warning, hence the 0 there; warnings are for the
  // loops that are let through.
  const std::vector<Case> cases = {
      {"every input, every topic",
       "sources:\n  in: {type: grpc}\nsinks:\n  back: {type: grpc, inputs: [\"*\"], url: \"http://localhost:7001\"}\n",
       "Sink 'back' sends to the agent's own gRPC ingest server on 127.0.0.1:7001 and takes source 'in', which that "
       "server feeds: its events would come back in and go out again without end",
       0},
      {"the source named, a pattern that matches everything",
       "sources:\n  in: {type: grpc, includes: [\".*\"]}\nsinks:\n  back: {type: grpc, inputs: [in], url: "
       "\"http://127.0.0.1:7001\"}\n",
       "Sink 'back' sends to the agent's own gRPC ingest server", 0},
      {"an MQTT source on every topic of the own broker",
       "sources:\n  m: {type: mqtt, topics: [\"#\"], broker: {url: \"mqtt://localhost:7002\"}}\nsinks:\n"
       "  back: {type: mqtt, inputs: [m], auth: {type: none}, url: \"mqtt://127.0.0.1:7002?client_id=x\"}\n",
       "Sink 'back' sends to the agent's own MQTT broker on 127.0.0.1:7002 and takes source 'm'", 0},
      {"through a transform",
       "sources:\n  in: {type: grpc}\ntransforms:\n  f: {type: filter, inputs: [in], condition: 'true'}\nsinks:\n"
       "  back: {type: grpc, inputs: [f], url: \"http://localhost:7001\"}\n",
       "", 1},
      {"some topics only",
       "sources:\n  in: {type: grpc, includes: [\"^fw$\"]}\nsinks:\n  back: {type: grpc, inputs: [\"*\"], url: "
       "\"http://localhost:7001\"}\n",
       "", 1},
      {"an MQTT source on some topics of the own broker",
       "sources:\n  m: {type: mqtt, topics: [\"dev/+\"], broker: {url: \"mqtt://localhost:7002\"}}\nsinks:\n"
       "  back: {type: mqtt, inputs: [m], auth: {type: none}, url: \"mqtt://127.0.0.1:7002?client_id=x\"}\n",
       "", 1},
      {"aimed at a peer",
       "sources:\n  in: {type: grpc}\nsinks:\n  fwd: {type: grpc, inputs: [\"*\"], url: \"http://192.0.2.1:7001\"}\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cfg = yaml_config(servers + c.rest);
    auto refused = qf::supervisor::refuse_certain_self_feeds(cfg, box());
    if (c.refusal.empty()) {
      EXPECT_TRUE(refused.ok()) << refused.error().full();
    } else {
      // This has to be an ASSERT, since error() is read next; a failure also skips the remaining
      // cases.
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().kind(), qf::ErrorKind::invalid_input);
      EXPECT_NE(refused.error().full().find(c.refusal), std::string::npos) << refused.error().full();
    }
    // Made new for each case, so that warnings of an earlier one are not counted.
    qf::testing_support::LogCapture logs;
    qf::supervisor::warn_self_feeds(cfg);
    // The text includes the sink's name, so a case that expects a warning has to call its sink
    // "back".
    EXPECT_EQ(logs.count("warning Sink 'back' sends to the agent's own"), c.warned);
  }
}

}  // namespace
