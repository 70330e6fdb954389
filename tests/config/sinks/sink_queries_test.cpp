// Per-kind queries over the sinks map.

#include "config/serde/family.hpp"
#include "config/serde/identifier_map.hpp"
#include "config/serde/io.hpp"
#include "config/sinks/sink_config.hpp"

#include <gtest/gtest.h>

namespace qf::config {
namespace {

// Checks the per-kind queries that SinkConfig offers over its map of named sinks, such as
// file_sinks() and has_file_sink(). read_sinks turns JSON text into a SinkConfig, and the tests
// compare what the queries return with what find() gives for the same key. A failed read is
// recorded as a test failure and yields an empty SinkConfig, so the calling test still runs on.
SinkConfig read_sinks(const char* json) {
  auto r = serde::from_json<SinkConfig>(json);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
  // ASSERT macros need a function returning void, so a failure here can't stop the test and an
  // empty config stands in.
  return r.ok() ? std::move(r).value() : SinkConfig{};
}

TEST(SinkQueries, EmptyMapHasNothing) {
  const SinkConfig s;
  EXPECT_TRUE(s.file_sinks().empty() && s.grpc_sinks().empty() && s.mqtt_sinks().empty());
  EXPECT_TRUE(s.kafka_sinks().empty() && s.quorlen_sinks().empty() && s.alert_sinks().empty());
  EXPECT_FALSE(s.has_file_sink() || s.has_grpc_sink() || s.has_mqtt_sink() || s.has_kafka_sink() ||
               s.has_quorlen_sink() || s.has_alert_sink());
}

TEST(SinkQueries, OneOfEachKindTakesTheMapKeyAsIdentifier) {
  const SinkConfig s = read_sinks(R"({
    "f": {"type": "file", "identifier": "other"},
    "m": {"type": "mqtt", "url": "mqtt://127.0.0.1:1883", "auth": {"type": "none"}},
    "k": {"type": "kafka", "bootstrap_servers": ["127.0.0.1:9092"]},
    "g": {"type": "grpc", "url": "http://127.0.0.1:50051"},
    "q": {"type": "quorlen", "url": "http://127.0.0.1:9200"},
    "a1": {"type": "alert"},
    "a2": {"type": "alert", "max_retry": 3}})");
  // The size is asserted, not just expected, because indexing [0] into an empty vector would be
  // undefined behaviour.
  ASSERT_EQ(s.file_sinks().size(), 1u);
  EXPECT_EQ(s.file_sinks()[0].identifier, "f");
  EXPECT_EQ(std::get<FileSinkConfig>(*s.find("f")).identifier, "other");  // the map keeps its own value
  ASSERT_EQ(s.mqtt_sinks().size(), 1u);
  EXPECT_EQ(s.mqtt_sinks()[0].identifier, "m");
  ASSERT_EQ(s.kafka_sinks().size(), 1u);
  EXPECT_EQ(s.kafka_sinks()[0].identifier, "k");
  ASSERT_EQ(s.grpc_sinks().size(), 1u);
  EXPECT_EQ(s.grpc_sinks()[0].identifier, "g");
  ASSERT_EQ(s.quorlen_sinks().size(), 1u);
  EXPECT_EQ(s.quorlen_sinks()[0].identifier, "q");
  auto alerts = s.alert_sinks();
  ASSERT_EQ(alerts.size(), 2u);
  // Alerts are compared whole with the stored values, a1 before a2, while the other kinds are
  // checked by identifier.
  EXPECT_EQ(alerts[0], std::get<SinkAlertConfig>(*s.find("a1")));
  EXPECT_EQ(alerts[1], std::get<SinkAlertConfig>(*s.find("a2")));
  EXPECT_TRUE(s.has_file_sink() && s.has_grpc_sink() && s.has_mqtt_sink() && s.has_kafka_sink() &&
              s.has_quorlen_sink() && s.has_alert_sink());
}

TEST(SinkQueries, OnlyTheAskedKindAndCopiesAreIndependent) {
  const SinkConfig s = read_sinks(R"({"a": {"type": "file"}, "b": {"type": "file"}, "c": {"type": "file"}})");
  auto files = s.file_sinks();
  EXPECT_EQ(files.size(), 3u);
  EXPECT_FALSE(s.has_kafka_sink());
  EXPECT_TRUE(s.kafka_sinks().empty());
  // auto holds the result by value, so this write lands in files and the const s keeps its own
  // path.
  files[0].path = "/elsewhere";
  EXPECT_NE(std::get<FileSinkConfig>(*s.find("a")).path, "/elsewhere");
}

}  // namespace
}  // namespace qf::config
