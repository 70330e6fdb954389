// The MQTT sink's messages and client settings, without a broker.

#include "shippers/mqtt/payload.hpp"
#include "shippers/mqtt/sink_options.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace qf::shippers::mqtt {
namespace {

TEST(MqttPayloadCut, FillsEachArrayUpToTheLimitAndSetsALoneOversizedEventApart) {
  struct Case {
    const char* name;
    std::vector<size_t> lens;
    size_t limit;
    std::vector<PayloadPiece> pieces;
  };
  // An array of n events of length L takes n * L + (n - 1) + 2 bytes.
  const Case cases[] = {
      {"all in one", {10, 10, 10}, 34, {{0, 3, true}}},
      {"one byte short of three", {10, 10, 10}, 33, {{0, 2, true}, {2, 3, true}}},
      {"one each", {10, 10}, 12, {{0, 1, true}, {1, 2, true}}},
      {"lone event over the limit", {5, 40, 5}, 20, {{0, 1, true}, {1, 2, false}, {2, 3, true}}},
      {"exactly at the limit alone", {18}, 20, {{0, 1, true}}},
      {"one over it alone", {19}, 20, {{0, 1, false}}},
      {"nothing", {}, 20, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_payloads(c.lens, c.limit), c.pieces);
  }
}

TEST(MqttPayloadCut, TheLimitIsTheSmallerOfTheSinkBytesAndWhatThePacketLeaves) {
  EXPECT_EQ(payload_limit(1000, "t", 1'000'000), 1000u);
  // 5 header bytes at most, 2 + 1 for the topic, 2 for the packet id.
  EXPECT_EQ(payload_limit(1000, "t", 500), 490u);
  EXPECT_EQ(payload_limit(0, "t", 500), 1u);
  EXPECT_EQ(payload_limit(1000, std::string(600, 't'), 500), 0u);
}

TEST(MqttPayload, TopicIsThePrefixedIndexAndTheArrayReadsBackAsTheEvents) {
  auto make = [](std::optional<std::string> index, std::optional<std::string> prefix) {
    types::LogEventBuilder b;
    std::move(b).raw(types::SharedBytes(std::string("x")));
    if (index) std::move(b).index(types::SharedText(*index));
    if (prefix) std::move(b).tenant_prefix(types::SharedText(*prefix));
    return std::move(b).build_shared().value();
  };
  EXPECT_EQ(topic_of(*make("logs", "acme")), "acme_logs");
  EXPECT_EQ(topic_of(*make("logs", "")), "logs");
  EXPECT_EQ(topic_of(*make("logs", std::nullopt)), "logs");
  EXPECT_EQ(topic_of(*make(std::nullopt, "acme")), "acme_");
  EXPECT_EQ(topic_of(*make(std::nullopt, std::nullopt)), "");
  // The in-place match agrees with the built text, near misses included.
  const std::pair<std::optional<std::string>, std::optional<std::string>> events[] = {
      {"logs", "acme"}, {"logs", ""}, {"logs", std::nullopt}, {std::nullopt, "acme"},
      {std::nullopt, std::nullopt}, {"b_logs", "acme"}, {"logs", "acme_b"}};
  const std::string topics[] = {"acme_logs", "logs", "acme_", "", "acme_b_logs", "acmeXlogs", "acme_logsx", "ogs"};
  for (const auto& [index, prefix] : events) {
    const auto e = make(index, prefix);
    for (const auto& t : topics) EXPECT_EQ(has_topic(*e, t), topic_of(*e) == t) << topic_of(*e) << " vs " << t;
  }

  auto a = make("a", std::nullopt);
  auto b = make("b", std::nullopt);
  std::string out;
  const types::LogEvent* both[] = {a.get(), b.get()};
  write_payload(out, both);
  EXPECT_EQ(out.size(), a->json_len() + b->json_len() + 3);
  auto back = types::LogEvent::from_json_list(out);
  ASSERT_TRUE(back.ok()) << out;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].id(), a->id());
  EXPECT_EQ((*back)[1].id(), b->id());

  // Events written once as gathered, and others written at the send (put
  // back by a failed publish), give the same array in the order asked for.
  auto c = make("c", "t");
  const types::LogEvent* all[] = {a.get(), b.get(), c.get()};
  GatheredJson json;
  EXPECT_EQ(json.add(*a), a->json_len());
  EXPECT_EQ(json.add(*b), b->json_len());
  const size_t order[] = {2, 0, 1};
  std::string mixed;
  write_payload(mixed, order, a->json_len() + b->json_len() + c->json_len(), json,
                [&](size_t p) -> const types::LogEvent& { return *all[p]; });
  std::string plain;
  const types::LogEvent* ordered[] = {c.get(), a.get(), b.get()};
  write_payload(plain, ordered);
  EXPECT_EQ(mixed, plain);
}

config::MqttSinkConfig sink_with(std::string url) {
  config::MqttSinkConfig s;
  s.identifier = "s";
  s.url = std::move(url);
  return s;
}

TEST(MqttSinkOptions, TakesTheUrlsBrokerAndOptionsWithTheSinksOwnLimits) {
  auto s = sink_with("mqtts://User:pw@Broker.example:9999?client_id=agent-1&inflight_num=7&clean_session=false&keep_alive_secs=5");
  auto o = sink_options(s, 123);
  ASSERT_TRUE(o.ok()) << o.error().full();
  EXPECT_EQ(o->transport.host, "broker.example");
  EXPECT_EQ(o->transport.port, 9999);
  EXPECT_TRUE(o->transport.tls.has_value());
  EXPECT_EQ(o->client_id, "agent-1");
  EXPECT_EQ(o->inflight, 7);
  EXPECT_FALSE(o->clean_session);
  EXPECT_EQ(o->keep_alive_seconds, kKeepAliveSeconds);
  EXPECT_EQ(o->max_outgoing_packet_size, kMaxPacketBytes);
  EXPECT_EQ(o->max_queued, 123u);
  EXPECT_EQ(o->unacked_on_new_session, qf::mqtt::UnackedOnNewSession::resend);
  ASSERT_TRUE(o->credentials.has_value());
  EXPECT_EQ(o->credentials->username, "User");

  s.auth = config::MqttAuthBasic{"svc", "secret"};
  o = sink_options(s, 1);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->credentials, (qf::mqtt::MqttCredentials{"svc", "secret"}));
}

TEST(MqttSinkOptions, RefusesWhatCannotConnectAsConfigured) {
  testing_support::TempDir dir("qf-mqtt-sink-tls");
  // Characters mkdtemp never writes, so a temp path in a message cannot hold it.
  const std::string kPassword = "pass:word!%";
  const auto ca = (dir.path() / "ca.pem").string();
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
  struct Case {
    const char* name;
    config::MqttSinkConfig sink;
    std::string error;  // a part of the full error text
  };
  auto with_tls = [&](config::MqttTlsConfig tls) {
    auto s = sink_with("mqtt://b:1883?client_id=a");
    s.tls = std::move(tls);
    return s;
  };
  auto with_auth = [](config::MqttAuth auth) {
    auto s = sink_with("mqtt://b:1883?client_id=a");
    s.auth = std::move(auth);
    return s;
  };
  const Case cases[] = {
      {"no client id", sink_with("mqtt://b:1883"), "Failed to parse MQTT URL: Missing client ID."},
      {"scheme", sink_with("http://b?client_id=a"), "Failed to parse MQTT URL: Unsupported URL scheme."},
      {"unknown option", sink_with("mqtt://b?client_id=a&qos=1"), "Failed to parse MQTT URL: Unknown option:"},
      {"empty basic user", with_auth(config::MqttAuthBasic{"", kPassword}), "empty username"},
      {"no CA", with_tls({std::nullopt, std::nullopt, std::nullopt, true}), "Failed to configure TLS: CA certificate path is required"},
      {"CA unreadable", with_tls({"/nonexistent/ca.pem", std::nullopt, std::nullopt, false}),
       "Failed to load CA certificate from: /nonexistent/ca.pem"},
      {"certificate without key", with_tls({ca, ca, std::nullopt, false}),
       "Both client_cert_path and client_key_path must be provided for client authentication"},
      {"key unreadable", with_tls({ca, ca, "/nonexistent/key.pem", false}),
       "Failed to load client certificate/key from: " + ca + " / /nonexistent/key.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = sink_options(c.sink, 1);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().kind(), ErrorKind::invalid_input);
    EXPECT_NE(o.error().full().find(c.error), std::string::npos) << o.error().full();
    EXPECT_EQ(o.error().full().find(kPassword), std::string::npos) << "no credential in errors";
  }
}

TEST(MqttSinkOptions, ALaterSinkWithTheSameBrokerAndClientIdIsRefused) {
  std::vector<config::MqttSinkConfig> sinks = {
      sink_with("mqtt://b:1883?client_id=a"), sink_with("mqtt://B:1883/?client_id=a"),
      sink_with("mqtt://b:1884?client_id=a"), sink_with("mqtt://b:1883?client_id=z"),
      sink_with("mqtt://b:1883?client_id="),  sink_with("mqtt://b:1883?client_id="),
  };
  for (size_t i = 0; i < sinks.size(); ++i) sinks[i].identifier = "s" + std::to_string(i);
  auto refused = shared_client_ids(sinks);
  ASSERT_EQ(refused.size(), sinks.size());
  for (size_t i = 0; i < sinks.size(); ++i) EXPECT_EQ(refused[i].has_value(), i == 1) << i;
  EXPECT_NE(refused[1]->message().find("s0 and s1"), std::string::npos) << refused[1]->message();
}

}  // namespace
}  // namespace qf::shippers::mqtt
