// The SNMP payload: keys in order, every value kind, the timestamp text.

#include "collectors/snmp/event.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace sn = qf::collectors::snmp;
namespace json = boost::json;

namespace {

// Checks the JSON that SNMP events turn into, from whole payloads down to single values. The
// payload tests build varbinds, and for traps a message, by hand, pass them to snmp_event_json
// with a fixed time, and compare the key order and the serialized text. The value cases skip the
// event and call the type-name and value converters directly, one table row per test. No socket or
// agent is involved, so a failure here points at the conversion and not at the network.
sn::Oid oid(std::initializer_list<std::uint32_t> arcs) { return sn::Oid{std::vector<std::uint32_t>(arcs)}; }

// A Boost.JSON object iterates in insertion order, so comparing this list checks the order of the
// keys as well as their presence.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

// 1767225600 is 20454 days of 86400 seconds after the epoch, which is 2026-01-01T00:00:00 UTC.
// With no fraction in the time point, the expected text has none either.
const auto kWholeSecond = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));

TEST(SnmpPayload, PollHasFourKeysAndNamesByOid) {
  std::vector<sn::Varbind> vbs{{oid({1, 3, 6, 1, 2, 1, 1, 3, 0}), sn::Value::unsigned_of(sn::ValueKind::TimeTicks, 42)},
                               {oid({1, 3, 6, 1, 2, 1, 1, 5, 0}), sn::Value::exception(sn::ValueKind::NoSuchObject)}};
  // Only the second OID has a name, so the expected text shows both outcomes: the first varbind
  // has no name key at all, and the second gets it as its last key.
  sn::OidNames names{{"1.3.6.1.2.1.1.5.0", "sysName"}};
  auto o = sn::snmp_event_json(sn::SnmpEventKind::Poll, "10.0.0.5:161", nullptr, vbs, &names, kWholeSecond);
  EXPECT_EQ(keys(o), (std::vector<std::string>{"event_type", "endpoint", "timestamp", "varbinds"}));
  EXPECT_EQ(json::serialize(o),
            R"({"event_type":"poll","endpoint":"10.0.0.5:161","timestamp":"2026-01-01T00:00:00+00:00","varbinds":[)"
            R"({"oid":"1.3.6.1.2.1.1.3.0","type":"timeticks","value":42},)"
            R"({"oid":"1.3.6.1.2.1.1.5.0","type":"no_such_object","value":"no_such_object","name":"sysName"}]})");
}

TEST(SnmpPayload, TrapsCarryVersionTypeAndTheV1TrapObject) {
  sn::Message m;
  m.version = sn::MessageVersion::V2C;
  m.pdu.type = sn::PduType::Trap;
  // Passing a message instead of nullptr is what adds snmp_version and message_type after the four
  // common keys; the empty varbind list still leaves its key in place.
  auto v2 = sn::snmp_event_json(sn::SnmpEventKind::Trap, "[::1]:5000", &m, {}, nullptr, kWholeSecond);
  EXPECT_EQ(keys(v2), (std::vector<std::string>{"event_type", "endpoint", "timestamp", "varbinds", "snmp_version",
                                                "message_type"}));
  EXPECT_EQ(v2.at("snmp_version"), "V2C");
  EXPECT_EQ(v2.at("message_type"), "Trap");

  // The same message is reused as v1. With the trap fields set, a seventh key follows the six of
  // the v2c trap.
  m.version = sn::MessageVersion::V1;
  m.pdu.type = sn::PduType::TrapV1;
  sn::TrapV1Fields t;
  t.enterprise = oid({1, 3, 6, 1, 4, 1, 8072});
  t.agent_address = {192, 0, 2, 7};
  t.generic = 6;
  t.specific = 17;
  t.timestamp = 12345;
  m.pdu.trap = t;
  auto v1 = sn::snmp_event_json(sn::SnmpEventKind::Trap, "192.0.2.7:162", &m, {}, nullptr, kWholeSecond);
  ASSERT_EQ(keys(v1).size(), 7u);
  EXPECT_EQ(keys(v1).back(), "trap");
  EXPECT_EQ(json::serialize(v1.at("trap")),
            R"({"enterprise":"1.3.6.1.4.1.8072","generic":6,"specific":17,"agent":"192.0.2.7","timestamp":12345})");
}

// The name becomes the test's suffix, so it must be unique in the table and hold only letters,
// digits and underscores.
struct ValueCase {
  const char* name;
  sn::Value value;
  const char* type;
  const char* json;
};

class SnmpValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(SnmpValues, Convert) {
  const auto& c = GetParam();
  EXPECT_EQ(sn::varbind_type_name(c.value), c.type);
  EXPECT_EQ(json::serialize(sn::varbind_value_json(c.value)), c.json);
}

// Goes through octets() to fill the bytes, then changes only the kind, so text and opaque cases
// differ in nothing else that matters here.
sn::Value opaque(std::string bytes) {
  sn::Value v = sn::Value::octets(std::move(bytes));
  v.kind = sn::ValueKind::Opaque;
  return v;
}
sn::Value boolean(bool b) {
  sn::Value v;
  v.kind = sn::ValueKind::Boolean;
  v.boolean = b;
  return v;
}
// Leaves the other fields at their defaults, for kinds whose expected output depends on the kind
// alone.
sn::Value of_kind(sn::ValueKind k) {
  sn::Value v;
  v.kind = k;
  return v;
}

// Octet strings print as text only when they are valid UTF-8: c3 opens a two-byte sequence and 28
// cannot continue it, so that case becomes hex. Opaque "abc" is hex as well, 616263, although it
// would read as text. The counter cases use 2^32-1 and 2^64-1, which would come out wrong through
// a signed type of the same width.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnmpValues,
    ::testing::Values(
        ValueCase{"boolean", boolean(true), "boolean", "true"},
        ValueCase{"null", sn::Value::null(), "null", "null"},
        ValueCase{"negative", sn::Value::integer_value(-5), "integer", "-5"},
        ValueCase{"ascii", sn::Value::octets("up"), "octet_string", R"("up")"},
        ValueCase{"empty", sn::Value::octets(""), "octet_string", R"("")"},
        ValueCase{"invalid_utf8", sn::Value::octets("\xc3\x28"), "octet_string", R"({"hex":"c328"})"},
        ValueCase{"oid", sn::Value::object_id(oid({1, 3, 6, 1})), "object_identifier", R"("1.3.6.1")"},
        ValueCase{"sequence", of_kind(sn::ValueKind::Sequence), "other", R"("unsupported")"},
        ValueCase{"constructed", of_kind(sn::ValueKind::Constructed), "constructed", R"("constructed")"},
        ValueCase{"ip", sn::Value::ip_address({10, 0, 0, 1}), "ip_address", R"("10.0.0.1")"},
        ValueCase{"counter32", sn::Value::unsigned_of(sn::ValueKind::Counter32, 4294967295u), "counter32", "4294967295"},
        ValueCase{"gauge", sn::Value::unsigned_of(sn::ValueKind::Unsigned32, 7), "unsigned32", "7"},
        ValueCase{"opaque_utf8", opaque("abc"), "opaque", R"({"hex":"616263"})"},
        ValueCase{"counter64", sn::Value::unsigned_of(sn::ValueKind::Counter64, 18446744073709551615u), "counter64",
                  "18446744073709551615"},
        ValueCase{"end_of_mib", sn::Value::exception(sn::ValueKind::EndOfMibView), "end_of_mib_view",
                  R"("end_of_mib_view")"},
        ValueCase{"no_such_instance", sn::Value::exception(sn::ValueKind::NoSuchInstance), "no_such_instance",
                  R"("no_such_instance")"},
        ValueCase{"other", of_kind(sn::ValueKind::Other), "other", R"("unsupported")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SnmpPayload, TimestampFractionsAndEndpoints) {
  // The fraction takes three digits when milliseconds are enough and six otherwise: 120 ms gives
  // .120, with its trailing zero kept, and 1 us gives .000001.
  auto ms = kWholeSecond + std::chrono::milliseconds(120);
  auto us = kWholeSecond + std::chrono::microseconds(1);
  EXPECT_EQ(sn::snmp_event_json(sn::SnmpEventKind::Poll, "x", nullptr, {}, nullptr, ms).at("timestamp"),
            "2026-01-01T00:00:00.120+00:00");
  EXPECT_EQ(sn::snmp_event_json(sn::SnmpEventKind::Poll, "x", nullptr, {}, nullptr, us).at("timestamp"),
            "2026-01-01T00:00:00.000001+00:00");
  // An IPv4-mapped IPv6 address is written as plain IPv4. A real IPv6 address gets brackets, so
  // that its colons stay apart from the one before the port.
  EXPECT_EQ(sn::endpoint_text(*qf::net::IpAddress::parse("::ffff:10.0.0.1"), 162), "10.0.0.1:162");
  EXPECT_EQ(sn::endpoint_text(*qf::net::IpAddress::parse("2001:db8::1"), 162), "[2001:db8::1]:162");
}

}  // namespace
