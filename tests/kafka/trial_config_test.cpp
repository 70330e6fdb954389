// The trial of a source's or a sink's client settings: what librdkafka
// would refuse when the client is made, found without making one, in the
// client's own words, with secrets masked.

#include "kafka/trial_config.hpp"

#include "config/sinks/kafka_security.hpp"
#include "config/sinks/kafka_sink.hpp"
#include "config/sources/kafka_source.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qf::kafka {
namespace {

using qf::testing_support::TempDir;

TEST(TrialConfig, RefusesWhatTheLibraryWouldAndPassesTheRest) {
  TempDir dir("qf-kafka-trial");
  // Just the opening line of a certificate. The case that uses it passes, so the trial asks
  // whether the file can be read, not whether it holds a usable certificate.
  const std::string ca = dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\n").string();
  struct Case {
    const char* what;
    std::map<std::string, std::string> extra;
    std::optional<std::string> ca_location;
    std::string text;  // empty: passes
  };
  // "probe" is a word librdkafka itself understands, telling it to look for the system's CA files.
  // It must not be taken for a path, or the trial would refuse a file that was never meant.
  const Case cases[] = {
      {"defaults", {}, std::nullopt, ""},
      {"a known property", {{"fetch.wait.max.ms", "50"}}, std::nullopt, ""},
      {"a readable CA file", {}, ca, ""},
      {"the system's roots", {}, std::string("probe"), ""},
      {"an unknown property", {{"no.such.prop", "1"}}, std::nullopt,
       "Kafka client property \"no.such.prop\": No such configuration property"},
      {"a value out of range", {{"fetch.wait.max.ms", "-5"}}, std::nullopt, "Kafka client property \"fetch.wait.max.ms\""},
      {"a missing CA file", {}, (dir / "none.pem").string(),
       "Kafka client property \"ssl.ca.location\": cannot read " + (dir / "none.pem").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::KafkaSourceConfig source;
    source.topics = {"t"};
    source.extra = c.extra;
    config::KafkaSinkConfig sink;
    for (const auto& [k, v] : c.extra) sink.extra[k] = v;
    if (c.ca_location) {
      config::KafkaSecurityTls tls;
      tls.tls.ca_location = c.ca_location;
      source.security = tls;
      sink.security = tls;
    }
    // Both trials share one expected text. That works even for fetch.wait.max.ms, a consumer
    // property, because librdkafka's configuration takes the properties of either client type.
    for (const Result<void>& r : {check_consumer_settings(source), check_producer_settings(sink)}) {
      if (c.text.empty()) {
        EXPECT_TRUE(r.ok()) << r.error().full();
      } else {
        // ASSERT, since the lines below read an error that only a failed result has.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        EXPECT_NE(r.error().full().find(c.text), std::string::npos) << r.error().full();
      }
    }
  }
}

// A refused value that is a secret never shows in the text.
TEST(TrialConfig, MasksSecretsInWhatItRefuses) {
  config::KafkaSourceConfig source;
  source.topics = {"t"};
  config::KafkaSaslConfig sasl;
  sasl.username = "user";
  sasl.password = "hunter2-secret";
  config::KafkaSecuritySasl security;
  security.sasl = sasl;
  source.security = security;
  // The property wants a number, so the password's text is refused there. It sits under a name
  // that is no secret, which means masking has to go by the value and not by the property's name.
  source.extra = {{"batch.size", "hunter2-secret"}};
  auto r = check_consumer_settings(source);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full().find("hunter2-secret"), std::string::npos) << r.error().full();
}

}  // namespace
}  // namespace qf::kafka
