/*
 * Tests how a message payload becomes log events for a source. Decoding comes first: text in the
 * event form yields its events, a list yields several or none, and anything else, or anything over
 * the limits, becomes one plain event holding the whole text. The result is then fitted to the
 * source and the message kind, either keeping the decoded fields or, with the override set,
 * rebuilding them. Tests that call payload_to_events cover both steps at once; the last test runs
 * decode_payload and events_for_source separately to share one decoding between two sources.
 */
#include "collectors/common/payload_events.hpp"

#include "runtime/channel.hpp"
#include "types/extra_map.hpp"
#include "types/local_host.hpp"
#include "types/log_event.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qf::collectors::common {
namespace {

namespace json = boost::json;
using types::LogEvent;
using types::LogEventPtr;
using types::SharedText;

// Same id as in the payload of DecodedEventsKeepTheirOwnFields, where it shows that a valid
// incoming id is kept and not replaced.
constexpr std::string_view kId = "6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80";

// Read before and after a call to bracket published_at, since the exact time stamped on an event
// can't be known in advance.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Keeps an absent value distinct from an empty one: nullopt never equals "", so a field that
// should be missing can't pass as blank.
std::optional<std::string> text_of(const std::optional<SharedText>& t) {
  if (!t) return std::nullopt;
  return t->str();
}

// Expected extras are compared as JSON objects, so the order of keys in the test's text does not
// matter. The text must be a valid JSON object; otherwise parsing or as_object fails the test.
json::object obj(std::string_view text) { return json::parse(text).as_object(); }

// Baseline source of these tests. Index and sourcetype stay unset unless a test sets them, which
// is what exercises the per-kind default index.
PayloadSource source(bool override_ = false, std::optional<std::string> index = std::nullopt) {
  PayloadSource s;
  s.identifier = "src_a";
  if (index) s.index = SharedText(*index);
  s.device_id = "agent-dev";
  s.tenant_prefix = SharedText("tp");
  s.source_override = override_;
  return s;
}

const MqttMessage kMqtt{};
const KafkaMessage kKafka{"T", 3, 42};
const GrpcMessage kGrpc{"t1"};

// ---- Payloads that are no events: one plain event of the whole text ----

TEST(PayloadToEvents, PlainEventFieldsPerKind) {
  // Taken from the same shared host record that the events are expected to use, so the test
  // doesn't depend on the machine it runs on.
  const std::string local_ip = types::current_local_host()->ip.str();
  const std::string local_name = types::current_local_host()->hostname.str();
  struct Case {
    const char* name;
    PayloadMessage message;
    PayloadSource source;
    std::string index;
    std::string log_source;
    // Empty for Kafka, while MQTT and gRPC events carry the local address. The hostname is the
    // local one for all three kinds.
    std::string ip;
    std::string extra;
  };
  PayloadSource typed = source(false, "idx");
  typed.sourcetype = SharedText("mqtt");
  const std::vector<Case> cases = {
      {"mqtt without index", kMqtt, source(), "default", "mqtt", local_ip, "{}"},
      {"mqtt with index and sourcetype", kMqtt, typed, "idx", "mqtt", local_ip, "{}"},
      {"kafka partition 3 offset 42 of topic T", kKafka, source(), "default", "kafka", "",
       R"({"kafka_topic":"T","kafka_partition":"3","kafka_offset":"42"})"},
      {"kafka extremes", KafkaMessage{"", -1, INT64_MAX}, source(), "default", "kafka", "",
       R"({"kafka_topic":"","kafka_partition":"-1","kafka_offset":"9223372036854775807"})"},
      {"grpc without index takes the identifier", kGrpc, source(), "src_a", "grpc", local_ip,
       R"({"grpc_topic":"t1","grpc_source_identifier":"src_a"})"},
      {"grpc with index", kGrpc, source(false, "g"), "g", "grpc", local_ip,
       R"({"grpc_topic":"t1","grpc_source_identifier":"src_a"})"},
  };
  // The index follows the source if it has one. Without it MQTT and Kafka fall back to "default",
  // but gRPC takes the source identifier, here "src_a".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = now_ms();
    auto events = payload_to_events("hello world", c.source, c.message);
    ASSERT_EQ(events.size(), 1u);
    const LogEvent& e = *events[0];
    EXPECT_EQ(e.raw().str(), "hello world");
    EXPECT_EQ(text_of(e.index()), c.index);
    EXPECT_EQ(text_of(e.source_identifier()), "src_a");
    // The source's sourcetype is passed on as it is, including when it is unset; no default is
    // filled in from the message kind.
    EXPECT_EQ(text_of(e.sourcetype()), text_of(c.source.sourcetype));
    EXPECT_EQ(text_of(e.log_source()), c.log_source);
    EXPECT_EQ(e.ip().str(), c.ip);
    EXPECT_EQ(e.hostname().str(), local_name);
    EXPECT_EQ(e.device_id().str(), "agent-dev");
    EXPECT_EQ(e.tenant(), std::nullopt);
    EXPECT_EQ(e.tenant_prefix(), "tp");
    EXPECT_EQ(e.extra(), obj(c.extra)) << json::serialize(e.extra());
    // Plain text brings no id of its own, so a random (version 4) one is expected.
    EXPECT_EQ(e.id().version(), 4);
    EXPECT_GE(e.published_at(), before);
    EXPECT_LE(e.published_at(), now_ms());
  }
}

TEST(PayloadToEvents, WhatIsNoEventStaysTheWholePayload) {
  // 200 levels of nested arrays, enough to pass the decoder's depth bound. The text is well-formed
  // JSON, so only the depth can make it a plain event.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // An event written as a bare array of values: id, text, nine nulls and a number make 12.
  // Decoding accepts objects only, so this stays text.
  const std::string array12 = R"(["6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80","line",null,null,null,null,null,null,null,)"
                              R"(null,null,7])";
  // Drops the closing bracket of the 12-value form and appends one object, which gives 13 values.
  const std::string array13 = array12.substr(0, array12.size() - 1) + R"(,{"k":"v"}])";
  struct Case {
    const char* name;
    std::string payload;
    // Equal to the payload except for invalid UTF-8: in a, FF, b, E2 82 the lone FF and the
    // cut-off sequence E2 82 each become a single U+FFFD.
    std::string raw;  // what the plain event holds
  };
  // A list is taken all or nothing: one element that is no event turns the whole list into a
  // single plain event, and the good element before it is not delivered separately.
  const std::vector<Case> cases = {
      {"empty payload", "", ""},
      {"blank payload", " \r\n", " \r\n"},
      {"syslog line", "<13>Oct 11 host app: msg", "<13>Oct 11 host app: msg"},
      {"object without a payload", R"({"msg":"x"})", R"({"msg":"x"})"},
      {"empty object", "{}", "{}"},
      {"payload that is null", R"({"raw":null,"ip":"1.2.3.4"})", R"({"raw":null,"ip":"1.2.3.4"})"},
      {"payload that is a number", R"({"raw":5})", R"({"raw":5})"},
      {"payload that is an object", R"({"_raw":{"a":1}})", R"({"_raw":{"a":1}})"},
      {"12 values in the array form", array12, array12},
      {"13 values in the array form", array13, array13},
      {"list of array-form events", "[" + array12 + "]", "[" + array12 + "]"},
      {"event then a number", R"([{"raw":"a"},5])", R"([{"raw":"a"},5])"},
      {"event then an object without a payload", R"([{"raw":"a"},{"msg":"b"}])", R"([{"raw":"a"},{"msg":"b"}])"},
      {"list of texts", R"(["a","b"])", R"(["a","b"])"},
      {"JSON text", R"("x")", R"("x")"},
      {"JSON number", "12", "12"},
      {"JSON literal", "true", "true"},
      {"truncated event", R"({"raw":"x")", R"({"raw":"x")"},
      {"trailing text", R"({"raw":"x"} y)", R"({"raw":"x"} y)"},
      {"two events without a list", R"({"raw":"x"}{"raw":"y"})", R"({"raw":"x"}{"raw":"y"})"},
      {"payload under both names", R"({"raw":"a","_raw":"b"})", R"({"raw":"a","_raw":"b"})"},
      {"field of the wrong type", R"({"raw":"a","ip":5})", R"({"raw":"a","ip":5})"},
      {"nesting too deep", R"({"raw":"a","x":)" + deep + "}", R"({"raw":"a","x":)" + deep + "}"},
      {"list nested too deep", "[" + deep + "]", "[" + deep + "]"},
      {"invalid UTF-8 replaced", "a\xFF" "b\xE2\x82", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"NUL bytes kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const PayloadMessage& m : {PayloadMessage(kMqtt), PayloadMessage(kKafka), PayloadMessage(kGrpc)}) {
      // The override is on to show that a plain event still holds the whole text when the source
      // asks for a rebuild.
      auto events = payload_to_events(c.payload, source(true), m);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]->raw().str(), c.raw);
      EXPECT_EQ(text_of(events[0]->source_identifier()), "src_a");
    }
  }
}

TEST(PayloadToEvents, LimitsMakeAPlainEventBeforeReading) {
  // Eleven bytes long. A byte limit of 11 still decodes it and a limit of 10 does not, so the
  // bound is inclusive.
  const std::string one = R"({"raw":"a"})";
  const std::string three = R"([{"raw":"a"},{"raw":"b"},{"raw":"c"}])";
  struct Case {
    const char* name;
    std::string payload;
    PayloadLimits limits;
    std::size_t events;  // 1 with raw == payload, or the decoded count
    // Needed because a single decoded event and a plain event both give a count of 1; only the raw
    // text tells them apart.
    bool plain;
  };
  const std::vector<Case> cases = {
      {"object at the byte limit", one, {one.size(), 10}, 1, false},
      {"object over the byte limit", one, {one.size() - 1, 10}, 1, true},
      {"list at the event limit", three, {1024, 3}, 3, false},
      {"list over the event limit", three, {1024, 2}, 1, true},
      {"empty list with no room for events", "[]", {1024, 0}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = payload_to_events(c.payload, source(), kMqtt, c.limits);
    ASSERT_EQ(events.size(), c.events);
    // An empty result has no events[0] to look at. "[]" passes a limit of 0 because zero events do
    // not exceed it.
    if (c.events == 0) continue;
    EXPECT_EQ(events[0]->raw().str(), c.plain ? c.payload : "a");
  }
}

// ---- Payloads in the event form ----

TEST(PayloadToEvents, EmptyListGivesNoEvent) {
  // An empty list is a valid list of no events, so nothing is produced. This differs from "{}" or
  // an empty payload, which each give one plain event.
  for (const PayloadMessage& m : {PayloadMessage(kMqtt), PayloadMessage(kKafka), PayloadMessage(kGrpc)}) {
    EXPECT_TRUE(payload_to_events("[]", source(), m).empty());
    EXPECT_TRUE(payload_to_events(" [ ] ", source(true), m).empty());
  }
}

TEST(PayloadToEvents, DecodedEventsKeepTheirOwnFields) {
  // Nearly every field differs from what the source or the local host would supply, so a value
  // wrongly filled in from there shows up. agent_id is read as the device id, and the members of
  // the nested extra object are lifted to the top level of the extras.
  const std::string payload =
      R"({"id":"6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80","raw":"line","published_at":1700000000123,"trace_path":"",)"
      R"("ip":"10.0.0.9","hostname":"gw","agent_id":"dev9","tenant":"t","tenant_prefix":"other",)"
      R"("sourcetype":"rsyslog","index":"idx","source_identifier":"elsewhere","log_source":"Rsyslog:10.0.0.9",)"
      R"("kafka_topic":"up","snmp":{"oid":[1,3]},"rule_id":7,"extra":{"nested":true}})";
  struct Case {
    const char* name;
    PayloadMessage message;
    std::string extra;
  };
  // Left without its closing brace so that each case can append its own additions and close the
  // object.
  const std::string kept = R"({"kafka_topic":"up","snmp":{"oid":[1,3]},"rule_id":7,"nested":true)";
  const std::vector<Case> cases = {
      {"mqtt", kMqtt, kept + "}"},
      {"kafka adds nothing", kKafka, kept + "}"},
      {"grpc names topic and source", kGrpc, kept + R"(,"grpc_topic":"t1","grpc_source_identifier":"src_a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index "mine" must lose to the event's own "idx", because the override is off.
    auto events = payload_to_events(payload, source(false, "mine"), c.message);
    ASSERT_EQ(events.size(), 1u);
    const LogEvent& e = *events[0];
    EXPECT_EQ(e.id().to_string(), kId);
    EXPECT_EQ(e.raw().str(), "line");
    EXPECT_EQ(e.published_at(), 1700000000123);
    EXPECT_EQ(e.ip().str(), "10.0.0.9");
    EXPECT_EQ(e.hostname().str(), "gw");
    EXPECT_EQ(e.device_id().str(), "dev9");
    EXPECT_EQ(e.tenant(), "t");
    EXPECT_EQ(e.tenant_prefix(), "other");
    EXPECT_EQ(text_of(e.sourcetype()), "rsyslog");
    EXPECT_EQ(text_of(e.index()), "idx");
    EXPECT_EQ(text_of(e.source_identifier()), "elsewhere");
    EXPECT_EQ(text_of(e.log_source()), "Rsyslog:10.0.0.9");
    EXPECT_EQ(e.extra(), obj(c.extra)) << json::serialize(e.extra());
    EXPECT_TRUE(e.trace_path().empty());
  }
}

TEST(PayloadToEvents, AnotherAgentsEventsComeThroughWhole) {
  // What the agent's own shippers publish: serialize() text, extra fields
  // flattened at the top level, one event or a list of them.
  types::LogEventParts p;
  p.raw = SharedText("a=1 \xC3\xA9");
  p.published_at = 1700000000999;
  auto h = std::make_shared<types::LogEventHost>();
  h->ip = "192.0.2.7";
  h->hostname = "edge";
  h->device_id = "d-1";
  p.host = h;
  p.sourcetype = SharedText("snmp");
  p.index = SharedText("net");
  p.extra = std::make_shared<types::ExtraMap>(
      obj(R"({"kafka_topic":"t","snmp":{"version":"v3","vars":[{"oid":"1.3.6","v":1}]},"rule_id":"r-9",)"
          R"("big":18446744073709551615,"f":0.5})"));
  const LogEvent sent(std::move(p));
  // Serialized once and used both as the input and as the expected output of writing the decoded
  // events again.
  const std::string one = sent.to_json_string();
  const std::string list = "[" + one + "," + one + "]";
  for (const std::string& payload : {one, list}) {
    SCOPED_TRACE(payload);
    auto events = payload_to_events(payload, source(), kKafka);
    // The list repeats the same event with the same id. Both copies are kept, so decoding does not
    // remove duplicates.
    ASSERT_EQ(events.size(), payload == one ? 1u : 2u);
    for (const auto& e : events) {
      EXPECT_EQ(e->id(), sent.id());
      EXPECT_EQ(e->raw(), sent.raw());
      EXPECT_EQ(e->published_at(), sent.published_at());
      EXPECT_EQ(e->host(), sent.host());
      EXPECT_EQ(e->index(), sent.index());
      EXPECT_EQ(e->sourcetype(), sent.sourcetype());
      EXPECT_EQ(e->extra(), sent.extra()) << json::serialize(e->extra());
      // Written again, it is the text that came in.
      EXPECT_EQ(e->to_json_string(), one);
    }
  }
}

TEST(PayloadToEvents, HostileValuesInsideAnEventHaveDefinedOutcomes) {
  struct Case {
    const char* name;
    std::string payload;
    std::string raw;
    // A number out of range or negative gives 0, whereas a value that is no number at all, such as
    // {}, counts as missing and gets the time of reading.
    std::optional<std::int64_t> published_at;  // none: the time of reading
    std::string extra;
  };
  // In a byte array, elements that fit no byte are dropped: [104,105,300,"x"] keeps 104 and 105
  // and gives "hi". Bytes that are no valid UTF-8, such as 255, stay as they are at this stage.
  const std::vector<Case> cases = {
      {"time beyond a double", R"({"raw":"x","published_at":1e400})", "x", 0, "{}"},
      {"time beyond 64 bits", R"({"raw":"x","published_at":184467440737095516160})", "x", 0, "{}"},
      {"negative time", R"({"raw":"x","published_at":-5})", "x", 0, "{}"},
      {"time as an object", R"({"raw":"x","published_at":{}})", "x", std::nullopt, "{}"},
      {"huge integer kept as a double", R"({"raw":"x","n":123456789012345678901234567890})", "x", std::nullopt,
       R"({"n":1.2345678901234568E29})"},
      {"payload as bytes", R"({"raw":[104,105,300,"x"]})", "hi", std::nullopt, "{}"},
      {"payload bytes that are no UTF-8", R"({"_raw":[97,255]})", "a\xFF", std::nullopt, "{}"},
      {"escaped text", R"({"raw":"\u00e9\n\"","k":"\ud83d\ude00"})", "\xC3\xA9\n\"", std::nullopt,
       "{\"k\":\"\xF0\x9F\x98\x80\"}"},
      {"invalid UTF-8 inside becomes U+FFFD", "{\"raw\":\"a\xFF\"}", "a\xEF\xBF\xBD", std::nullopt, "{}"},
      {"nesting inside extra within the bound", R"({"raw":"x","extra":{"a":[[[[1]]]]}})", "x", std::nullopt,
       R"({"a":[[[[1]]]]})"},
      {"extra that is no map is kept under its name", R"({"raw":"x","extra":5})", "x", std::nullopt,
       R"({"extra":5})"},
      {"a repeated unknown key keeps the later value", R"({"raw":"x","k":1,"k":2})", "x", std::nullopt,
       R"({"k":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = now_ms();
    auto events = payload_to_events(c.payload, source(), kMqtt);
    ASSERT_EQ(events.size(), 1u);
    const LogEvent& e = *events[0];
    EXPECT_EQ(e.raw().str(), c.raw);
    if (c.published_at) {
      EXPECT_EQ(e.published_at(), *c.published_at);
    } else {
      EXPECT_GE(e.published_at(), before);
      EXPECT_LE(e.published_at(), now_ms());
    }
    EXPECT_EQ(e.extra(), obj(c.extra)) << json::serialize(e.extra());
    // Decoded, so not rebuilt for this source.
    EXPECT_FALSE(e.source_identifier().has_value());
  }
}

TEST(PayloadToEvents, ListsKeepTheirOrder) {
  // The elements mix both payload names and carry different optional fields, so an index or device
  // id applied to the wrong element would be noticed.
  auto events = payload_to_events(R"([{"raw":"a"},{"_raw":"b","index":"i"},{"raw":"c","agent_id":"x"}])",
                                  source(), kMqtt);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->raw().str(), "a");
  EXPECT_EQ(events[1]->raw().str(), "b");
  EXPECT_EQ(text_of(events[1]->index()), "i");
  EXPECT_EQ(events[2]->raw().str(), "c");
  EXPECT_EQ(events[2]->device_id().str(), "x");
}

// ---- Source override ----

TEST(PayloadToEvents, OverrideRebuildsForTheSource) {
  struct Case {
    const char* name;
    std::string payload;
    PayloadMessage message;
    std::optional<std::string> source_index;
    std::string index;
    std::string log_source;
    std::optional<std::string> tenant_prefix;
    std::string extra;
  };
  // Has neither index nor sourcetype. The rebuilt extras then hold original_index as an empty
  // string but no original_sourcetype at all. The id of 5 is not a usable id, yet it doesn't stop
  // the event from being decoded.
  const std::string bare = R"({"raw":"line","ip":"10.1.1.1","hostname":"h","device_id":"dv","tenant":"t",)"
                           R"("tenant_prefix":"theirs","published_at":5,"id":5})";
  // Already carries an original_index of "stale". The rebuild overwrites it with the event's
  // actual index, "old", while the unrelated key k is carried over.
  const std::string routed = R"({"raw":"line","ip":"10.1.1.1","hostname":"h","device_id":"dv","index":"old",)"
                             R"("sourcetype":"st","published_at":5,"k":1,"original_index":"stale"})";
  // The tenant prefix depends on the kind: MQTT and Kafka take "tp" from the source, gRPC keeps
  // what the event had. That is "theirs" for bare and none for routed, with no fallback to "tp".
  const std::vector<Case> cases = {
      {"mqtt, neither index nor sourcetype", bare, kMqtt, std::nullopt, "default", "mqtt", "tp",
       R"({"original_index":"","original_device_id":"dv"})"},
      {"kafka, neither index nor sourcetype", bare, kKafka, std::nullopt, "default", "kafka", "tp",
       R"({"original_index":"","original_device_id":"dv"})"},
      {"grpc keeps the decoded tenant prefix", bare, kGrpc, std::nullopt, "src_a", "grpc", "theirs",
       R"({"original_index":"","original_device_id":"dv","grpc_topic":"t1","grpc_source_identifier":"src_a"})"},
      {"mqtt with the source's index, routed event", routed, kMqtt, "mine", "mine", "mqtt", "tp",
       R"({"k":1,"original_index":"old","original_sourcetype":"st","original_device_id":"dv"})"},
      {"grpc, routed event", routed, kGrpc, "mine", "mine", "grpc", std::nullopt,
       R"({"k":1,"original_index":"old","original_sourcetype":"st","original_device_id":"dv",)"
       R"("grpc_topic":"t1","grpc_source_identifier":"src_a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadSource s = source(true, c.source_index);
    // Differs from the event's "st", so the test can tell the source's sourcetype from the one
    // moved into original_sourcetype.
    s.sourcetype = SharedText("mine_st");
    const auto before = now_ms();
    auto events = payload_to_events(c.payload, s, c.message);
    ASSERT_EQ(events.size(), 1u);
    const LogEvent& e = *events[0];
    EXPECT_EQ(e.raw().str(), "line");
    EXPECT_EQ(text_of(e.index()), c.index);
    EXPECT_EQ(text_of(e.source_identifier()), "src_a");
    EXPECT_EQ(text_of(e.sourcetype()), "mine_st");
    EXPECT_EQ(text_of(e.log_source()), c.log_source);
    // Host fields survive the rebuild: the address, hostname and device id still describe the
    // machine the event came from, not the local one.
    EXPECT_EQ(e.ip().str(), "10.1.1.1");
    EXPECT_EQ(e.hostname().str(), "h");
    EXPECT_EQ(e.device_id().str(), "dv");
    // The event's own tenant "t" is dropped for all kinds, including gRPC, which keeps the prefix.
    EXPECT_EQ(e.tenant(), std::nullopt);
    EXPECT_EQ(e.tenant_prefix(), c.tenant_prefix);
    EXPECT_EQ(e.extra(), obj(c.extra)) << json::serialize(e.extra());
    // A new id and the time of decoding.
    EXPECT_EQ(e.id().version(), 4);
    EXPECT_GE(e.published_at(), before);
    EXPECT_LE(e.published_at(), now_ms());
  }
}

TEST(PayloadToEvents, OverrideTakesThePayloadAsText) {
  // Copies the event out, because the returned vector is gone at the end of this statement.
  // Without the override the bytes 97, 255, 98 are kept as they are.
  const LogEvent decoded = *payload_to_events(R"({"raw":[97,255,98]})", source(), kMqtt).at(0);
  PayloadSource s = source(true);
  // Rebuilding turns the payload into valid text: byte 255 becomes U+FFFD between "a" and "b".
  for (const LogEvent& e : {mqtt_message_to_event(s, decoded), kafka_message_to_event(s, decoded)}) {
    EXPECT_EQ(e.raw().str(), "a\xEF\xBF\xBD" "b");
  }
  EXPECT_EQ(text_of(kafka_message_to_event(s, decoded).log_source()), "kafka");
  // The decoded event itself is untouched.
  EXPECT_EQ(decoded.raw().str(), "a\xFF" "b");
  // The rebuild adds entries such as original_index; they must go into the new event's extras and
  // not into those of the event it was given.
  EXPECT_TRUE(decoded.extra().empty());
}

// ---- One payload for several sources ----

TEST(PayloadToEvents, OneDecodingServesSeveralSources) {
  // Decoded once and then passed to both calls below, which must leave it unchanged for the next
  // source.
  const DecodedPayload decoded = decode_payload(R"([{"raw":"a","k":1},{"raw":"b"}])");
  ASSERT_TRUE(decoded.events.has_value());
  PayloadSource a = source();
  // One source keeps the decoded fields and the other rebuilds them, so both ways run on the same
  // decoded events.
  PayloadSource b = source(true, "bi");
  b.identifier = "src_b";
  auto for_a = events_for_source(decoded, a, kGrpc);
  auto for_b = events_for_source(decoded, b, kGrpc);
  ASSERT_EQ(for_a.size(), 2u);
  ASSERT_EQ(for_b.size(), 2u);
  EXPECT_EQ(for_a[0]->extra(), obj(R"({"k":1,"grpc_topic":"t1","grpc_source_identifier":"src_a"})"));
  EXPECT_EQ(for_b[0]->extra().at("grpc_source_identifier"), "src_b");
  EXPECT_EQ(text_of(for_b[1]->index()), "bi");
  // Same event, separate extra maps: neither source sees the other's entries.
  EXPECT_EQ(for_a[0]->id(), (*decoded.events)[0].id());
  EXPECT_EQ((*decoded.events)[0].extra(), obj(R"({"k":1})"));

  // A plain payload can be shared too: it leaves events unset, and the event is built from the
  // text for the source at hand.
  const DecodedPayload plain = decode_payload("hello");
  EXPECT_FALSE(plain.events.has_value());
  EXPECT_EQ(events_for_source(plain, b, kGrpc).at(0)->extra().at("grpc_source_identifier"), "src_b");
}

}  // namespace
}  // namespace qf::collectors::common
