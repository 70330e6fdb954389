/*
 * Checks the SNMP message codec in both directions: v1 and v2c community messages, v3 headers, and
 * the engine discovery exchange. Input is either encoded by the codec itself, assembled by hand
 * from BER pieces, or captured from the Net-SNMP tools. It then goes through decode_message,
 * always with null security settings, or through decode_discovery_report, and the test inspects
 * the decoded fields or the failure reason. The tests share no state beyond the small helpers at
 * the top. The two that need snmptrap or snmpd skip themselves when the tool is absent, and they
 * are what compares the codec with another implementation rather than with itself.
 */
#include "collectors/snmp/message.hpp"

#include <gtest/gtest.h>

#include "collectors/snmp/ber.hpp"
#include "collectors/snmp/trap_capture.hpp"

namespace qf::collectors::snmp {
namespace {

// For literals known to parse: the result is dereferenced without a check.
Oid oid(const char* text) { return *parse_oid(text); }

// A view, not a copy, so the string has to outlive its use. A temporary passed here lasts until
// the end of the full expression, which covers the decode call it is written in.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A v2-style trap: the uptime and the trap's OID travel as the first two bindings, and the payload
// follows. The three values differ in kind (ticks, OID, octets), so a round trip covers three
// value encodings.
Pdu sample_trap() {
  Pdu pdu;
  pdu.type = PduType::Trap;
  pdu.request_id = 77;
  pdu.varbinds = {
      {oid("1.3.6.1.2.1.1.3.0"), Value::unsigned_of(ValueKind::TimeTicks, 4200)},
      {oid("1.3.6.1.6.3.1.1.4.1.0"), Value::object_id(oid("1.3.6.1.6.3.1.1.5.1"))},
      {oid("1.3.6.1.2.1.1.5.0"), Value::octets("router-1")},
  };
  return pdu;
}

TEST(SnmpMessage, CommunityMessagesRoundTrip) {
  const Pdu trap = sample_trap();
  auto m = decode_message(encode_community_message(MessageVersion::V2C, "public", trap), nullptr);
  ASSERT_TRUE(m) << m.error().detail;
  EXPECT_EQ(m->version, MessageVersion::V2C);
  EXPECT_EQ(m->community, "public");
  EXPECT_EQ(m->pdu, trap);
  EXPECT_FALSE(m->v3);

  Pdu v1;
  v1.type = PduType::TrapV1;
  // Enterprise, agent address, generic, specific, timestamp. Generic 6 means enterprise-specific,
  // which is what gives the specific code 17 its meaning.
  v1.trap = TrapV1Fields{oid("1.3.6.1.4.1.8072.2.3"), {10, 1, 2, 3}, 6, 17, 1234};
  v1.varbinds = {{oid("1.3.6.1.2.1.1.5.0"), Value::octets("x")}};
  auto m1 = decode_message(encode_community_message(MessageVersion::V1, "c", v1), nullptr);
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->version, MessageVersion::V1);
  // Stops the test here if the trap fields are absent, since the next lines dereference them.
  ASSERT_TRUE(m1->pdu.trap);
  EXPECT_EQ(*m1->pdu.trap, *v1.trap);
  EXPECT_EQ(m1->pdu.trap->agent_text(), "10.1.2.3");
  EXPECT_EQ(m1->pdu.varbinds, v1.varbinds);
}

TEST(SnmpMessage, EveryTruncationAndBadByteIsAnErrorValue) {
  const std::string good = encode_community_message(MessageVersion::V2C, "public", sample_trap());
  // Starts at the empty input and stops one octet short of the whole message. Each prefix has to
  // fail as malformed, because the outer length promises more octets than are there.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto m = decode_message(good.substr(0, n), nullptr);
    ASSERT_FALSE(m) << n;
    EXPECT_EQ(m.error().reason, DecodeFailure::malformed) << n;
  }
  // One octet past the outer sequence is refused too: a datagram holds exactly one message.
  EXPECT_FALSE(decode_message(good + '\0', nullptr));
  // Every single-byte change decodes or fails; none crashes.
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Values that matter most where a length is expected: 0x7f is the longest short form, 0x80 the
    // indefinite form, 0x81 and 0x84 announce one or four length octets to follow, and 0xff is
    // reserved.
    for (int b : {0x00, 0x7f, 0x80, 0x81, 0x84, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(b);
      (void)decode_message(bad, nullptr);
    }
  }
}

TEST(SnmpMessage, MalformedMessagesByReason) {
  // Puts the outer SEQUENCE around a body, so that a case fails for what is inside it and not for
  // a missing envelope.
  auto wrap = [](std::string body) {
    std::string out;
    ber::put_tlv(out, ber::kSequence, body);
    return out;
  };
  std::string v2_pdu;  // a message with version 2 (v2u), otherwise fine
  ber::put_integer(v2_pdu, 2);
  ber::put_octets(v2_pdu, "public");
  std::string unknown_pdu;
  ber::put_integer(unknown_pdu, 1);
  ber::put_octets(unknown_pdu, "public");
  // The SNMP PDU tags end at 0xa8 (Report), so 0xa9 is the first one past them. Version and
  // community before it are valid.
  ber::put_tlv(unknown_pdu, 0xa9, "");
  std::string big_version;
  // The low 32 bits of 1 << 40 are all zero, so a decoder that narrowed the number before checking
  // it would see 0, which is v1, and accept the version.
  ber::put_integer(big_version, 1LL << 40);
  // Neither version case carries a PDU, and the huge one lacks even a community. Expecting
  // unsupported_version for both pins the order: the version is judged before the rest of the body
  // is read.
  struct Case {
    const char* name;
    std::string input;
    DecodeFailure reason;
  } cases[] = {
      {"not a sequence", std::string("\x04\x00", 2), DecodeFailure::malformed},
      {"version 2", wrap(v2_pdu), DecodeFailure::unsupported_version},
      {"huge version", wrap(big_version), DecodeFailure::unsupported_version},
      {"unknown PDU tag", wrap(unknown_pdu), DecodeFailure::malformed},
  };
  for (const auto& c : cases) {
    auto m = decode_message(c.input, nullptr);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().reason, c.reason) << c.name << ": " << m.error().detail;
    // Whatever the detailed reason, the general error made from it is of kind invalid_input.
    EXPECT_EQ(m.error().to_error().kind(), ErrorKind::invalid_input);
  }
}

// A binding whose value cannot be decoded does not fail the message: the bindings before it are
// kept, and it and those after it are dropped, even when a later one is well formed.
TEST(SnmpMessage, AnUndecodableBindingEndsTheList) {
  // Second binding: an IpAddress of three octets.
  std::string list;
  // The values as raw tag, length and content: integer 5, an IpAddress (0x40) with length 3
  // instead of 4, integer 6. The lengths are consistent, so only the address's size is wrong.
  for (const std::string& value : {std::string("\x02\x01\x05", 3), std::string("\x40\x03\x01\x02\x03", 5),
                                   std::string("\x02\x01\x06", 3)}) {
    std::string vb;
    ber::put_oid(vb, oid("1.3.6.1.2.1.1.1.0"));
    vb += value;
    ber::put_tlv(list, ber::kSequence, vb);
  }
  std::string pdu;
  // Request id, error status and error index, which come before the binding list in a PDU.
  ber::put_integer(pdu, 1);
  ber::put_integer(pdu, 0);
  ber::put_integer(pdu, 0);
  ber::put_tlv(pdu, ber::kSequence, list);
  std::string body;
  ber::put_integer(body, 1);
  ber::put_octets(body, "public");
  // 0xa7 is the tag of a v2 trap.
  ber::put_tlv(body, 0xa7, pdu);
  std::string msg;
  ber::put_tlv(msg, ber::kSequence, body);
  auto m = decode_message(msg, nullptr);
  ASSERT_TRUE(m);
  // Only the integer 5 is left; the valid 6 behind the bad address is not picked up.
  ASSERT_EQ(m->pdu.varbinds.size(), 1u);
  EXPECT_EQ(m->pdu.varbinds[0].value.integer, 5);
}

TEST(SnmpMessage, InformAnswerKeepsCommunityRequestIdAndVarbinds) {
  Pdu inform = sample_trap();
  inform.type = PduType::InformRequest;
  // Large enough to need four content octets (07 5b cd 15), so a request id cut short would show.
  inform.request_id = 123456789;
  auto in = decode_message(encode_community_message(MessageVersion::V2C, "s3cret", inform), nullptr);
  ASSERT_TRUE(in);
  // Built from the decoded inform, as a receiver would do it, so the id and bindings pass through
  // decode, encode and decode again before they are compared.
  const std::string answer = encode_v2c_response(in->community, in->pdu.request_id, in->pdu.varbinds);
  auto out = decode_message(answer, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->version, MessageVersion::V2C);
  EXPECT_EQ(out->community, "s3cret");
  EXPECT_EQ(out->pdu.type, PduType::Response);
  EXPECT_EQ(out->pdu.request_id, 123456789);
  EXPECT_EQ(out->pdu.error_status, 0);
  EXPECT_EQ(out->pdu.varbinds, inform.varbinds);
}

TEST(SnmpMessage, DiscoveryRequestAndReport) {
  const std::string probe = encode_discovery_request(4242, 99);
  auto req = decode_message(probe, nullptr);
  ASSERT_TRUE(req) << req.error().detail;
  ASSERT_TRUE(req->v3);
  EXPECT_EQ(req->v3->msg_id, 4242);
  // Reportable is what asks the agent to answer with a Report. As no auth or priv flag is set, the
  // probe can be decoded without security settings.
  EXPECT_EQ(req->v3->flags, kFlagReportable);
  EXPECT_EQ(req->v3->level(), SecurityLevel::NoAuthNoPriv);
  EXPECT_TRUE(req->v3->engine_id.empty());
  EXPECT_TRUE(req->v3->user_name.empty());
  EXPECT_EQ(req->pdu.type, PduType::GetRequest);
  EXPECT_EQ(req->pdu.request_id, 99);
  EXPECT_TRUE(req->pdu.varbinds.empty());

  // What an agent answers: the probe with its engine id, boots and time, a
  // Report of usmStatsUnknownEngineIDs.
  auto report = [](std::int32_t msg_id, std::string engine, std::uint8_t pdu_tag) {
    std::string global;
    ber::put_integer(global, msg_id);
    ber::put_integer(global, 65507);
    // The length is given explicitly: a plain "\x00" literal would be taken as an empty string
    // instead of one zero octet of flags.
    ber::put_octets(global, std::string_view("\x00", 1));
    ber::put_integer(global, 3);
    std::string usm;
    // Engine id, boots and time, then user name, authentication and privacy parameters, in the
    // fixed order of the USM header.
    ber::put_octets(usm, engine);
    ber::put_integer(usm, 7);
    ber::put_integer(usm, 1234);
    ber::put_octets(usm, "");
    ber::put_octets(usm, "");
    ber::put_octets(usm, "");
    std::string usm_seq;
    ber::put_tlv(usm_seq, ber::kSequence, usm);
    std::string vb;
    ber::put_oid(vb, *parse_oid("1.3.6.1.6.3.15.1.1.4.0"));
    ber::put_unsigned(vb, ber::kCounter32, 1);
    std::string list;
    ber::put_tlv(list, ber::kSequence, vb);
    std::string pdu;
    ber::put_integer(pdu, 99);
    ber::put_integer(pdu, 0);
    ber::put_integer(pdu, 0);
    ber::put_tlv(pdu, ber::kSequence, list);
    std::string scoped;
    ber::put_octets(scoped, engine);
    ber::put_octets(scoped, "");
    ber::put_tlv(scoped, pdu_tag, pdu);
    std::string body;
    ber::put_integer(body, 3);
    ber::put_tlv(body, ber::kSequence, global);
    // The USM sequence travels inside an OCTET STRING, so it is wrapped twice, unlike the header
    // and the scoped PDU beside it.
    ber::put_octets(body, usm_seq);
    ber::put_tlv(body, ber::kSequence, scoped);
    std::string out;
    ber::put_tlv(out, ber::kSequence, body);
    return out;
  };
  const std::string engine("\x80\x00\x1f\x88\x04test", 9);
  auto r = decode_discovery_report(bytes(report(4242, engine, 0xa8)), 4242);
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->engine_id, engine);
  EXPECT_EQ(r->engine_boots, 7u);
  EXPECT_EQ(r->engine_time, 1234u);
  // Each call changes one thing from the accepted report: another message id, a Response tag
  // (0xa2) instead of Report, then engine ids of 0, 3 and 33 octets, where the standard allows 5
  // to 32. The last input is the probe itself, a request and not a Report.
  EXPECT_FALSE(decode_discovery_report(bytes(report(4243, engine, 0xa8)), 4242));
  EXPECT_FALSE(decode_discovery_report(bytes(report(4242, engine, 0xa2)), 4242));
  EXPECT_FALSE(decode_discovery_report(bytes(report(4242, "", 0xa8)), 4242));
  EXPECT_FALSE(decode_discovery_report(bytes(report(4242, "abc", 0xa8)), 4242));
  EXPECT_FALSE(decode_discovery_report(bytes(report(4242, std::string(33, 'x'), 0xa8)), 4242));
  EXPECT_FALSE(decode_discovery_report(bytes(probe), 4242));
}

// A v3 message that asks for authentication must not be decoded as if it were plain when there are
// no settings to check it with. The cases after it pin which failure is reported when the header
// itself is at fault.
TEST(SnmpMessage, V3WithAuthNeedsAUsm) {
  // A v3 header asking for auth, decoded without security settings.
  std::string global;
  ber::put_integer(global, 1);
  ber::put_integer(global, 65507);
  ber::put_octets(global, std::string_view("\x01", 1));
  ber::put_integer(global, 3);
  std::string usm;
  ber::put_octets(usm, std::string_view("\x80\x00\x00\x00\x01", 5));
  ber::put_integer(usm, 1);
  ber::put_integer(usm, 1);
  ber::put_octets(usm, "user");
  ber::put_octets(usm, std::string(12, '\0'));
  ber::put_octets(usm, "");
  std::string usm_seq;
  ber::put_tlv(usm_seq, ber::kSequence, usm);
  std::string scoped;
  ber::put_octets(scoped, "");
  ber::put_octets(scoped, "");
  // Request id 1, error status 0, error index 0 and an empty binding list.
  ber::put_tlv(scoped, 0xa7, std::string("\x02\x01\x01\x02\x01\x00\x02\x01\x00\x30\x00", 11));
  // With model 3 the given header is used as it stands. With another model it is replaced by one
  // whose flags are zero, so the model is the only thing left to object to.
  auto message = [&](std::string g, std::string data, int model = 3) {
    std::string gl;
    if (model != 3) {
      ber::put_integer(gl, 1);
      ber::put_integer(gl, 65507);
      ber::put_octets(gl, std::string_view("\x00", 1));
      ber::put_integer(gl, model);
      g = gl;
    }
    std::string body;
    ber::put_integer(body, 3);
    ber::put_tlv(body, ber::kSequence, g);
    ber::put_octets(body, usm_seq);
    body += data;
    std::string out;
    ber::put_tlv(out, ber::kSequence, body);
    return out;
  };
  std::string data;
  ber::put_tlv(data, ber::kSequence, scoped);
  auto m = decode_message(message(global, data), nullptr);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().reason, DecodeFailure::no_security);

  auto other_model = decode_message(message(global, data, 2), nullptr);
  ASSERT_FALSE(other_model);
  EXPECT_EQ(other_model.error().reason, DecodeFailure::unsupported_security_model);

  // priv flag without auth; priv flag with a plain scoped PDU.
  std::string priv_only;
  ber::put_integer(priv_only, 1);
  ber::put_integer(priv_only, 65507);
  ber::put_octets(priv_only, std::string_view("\x02", 1));
  ber::put_integer(priv_only, 3);
  // Privacy without authentication is not a valid level, so the header is malformed whatever
  // follows it.
  EXPECT_EQ(decode_message(message(priv_only, data), nullptr).error().reason, DecodeFailure::malformed);
  std::string auth_priv;
  ber::put_integer(auth_priv, 1);
  ber::put_integer(auth_priv, 65507);
  ber::put_octets(auth_priv, std::string_view("\x03", 1));
  ber::put_integer(auth_priv, 3);
  // With the priv flag set the data has to be an encrypted OCTET STRING, but here it is a
  // SEQUENCE. The reason is malformed and not no_security, so this mismatch is found before the
  // absent settings matter.
  EXPECT_EQ(decode_message(message(auth_priv, data), nullptr).error().reason, DecodeFailure::malformed);
}

TEST(SnmpMessage, SnmptrapV1AndV2c) {
  if (!testing::have_snmptrap()) GTEST_SKIP() << "snmptrap is not installed (apt-get install snmp)";
  // After the trap's OID come triples of OID, type letter and value. The values sit at edges: a
  // negative integer, the largest 64-bit counter, the largest unsigned 32-bit number, and two
  // octets that are not valid UTF-8.
  auto v2 = testing::capture_snmptrap({"-v", "2c", "-c", "public", "", "1.3.6.1.6.3.1.1.5.3", "1.3.6.1.2.1.2.2.1.1.2",
                                       "i", "-2", "1.3.6.1.2.1.1.5.0", "s", "edge-1", "1.3.6.1.2.1.4.20.1.1.0", "a",
                                       "192.0.2.9", "1.3.6.1.2.1.31.1.1.1.6.2", "C", "18446744073709551615",
                                       "1.3.6.1.2.1.2.2.1.5.2", "u", "4294967295", "1.3.6.1.2.1.1.2.0", "o",
                                       "1.3.6.1.4.1.8072", "1.3.6.1.2.1.1.4.0", "x", "C328"},
                                      "v2c_trap");
  ASSERT_TRUE(v2);
  auto m = decode_message(*v2, nullptr);
  ASSERT_TRUE(m) << m.error().detail;
  EXPECT_EQ(m->version, MessageVersion::V2C);
  EXPECT_EQ(m->community, "public");
  EXPECT_EQ(m->pdu.type, PduType::Trap);
  // The seven bindings given on the command line, after the uptime and trap OID that lead a v2c
  // trap; the given ones therefore start at index 2.
  ASSERT_EQ(m->pdu.varbinds.size(), 9u);
  EXPECT_EQ(m->pdu.varbinds[0].value.kind, ValueKind::TimeTicks);
  EXPECT_EQ(m->pdu.varbinds[1].value.oid.text(), "1.3.6.1.6.3.1.1.5.3");
  EXPECT_EQ(m->pdu.varbinds[2].value.integer, -2);
  EXPECT_EQ(m->pdu.varbinds[3].value.bytes, "edge-1");
  EXPECT_EQ(m->pdu.varbinds[4].value.kind, ValueKind::IpAddress);
  // An address is held as its four raw octets. The explicit length keeps the zero in the second
  // one from ending the string.
  EXPECT_EQ(m->pdu.varbinds[4].value.bytes, std::string("\xc0\x00\x02\x09", 4));
  EXPECT_EQ(m->pdu.varbinds[5].value.kind, ValueKind::Counter64);
  EXPECT_EQ(m->pdu.varbinds[5].value.unsigned_value, 18446744073709551615ull);
  EXPECT_EQ(m->pdu.varbinds[6].value.kind, ValueKind::Unsigned32);
  EXPECT_EQ(m->pdu.varbinds[6].value.unsigned_value, 4294967295u);
  EXPECT_EQ(m->pdu.varbinds[7].value.oid.text(), "1.3.6.1.4.1.8072");
  EXPECT_EQ(m->pdu.varbinds[8].value.bytes, std::string("\xc3\x28", 2));
  // Re-encoding what we decoded gives the same bytes.
  EXPECT_EQ(encode_community_message(MessageVersion::V2C, m->community, m->pdu), *v2);

  auto v1 = testing::capture_snmptrap({"-v", "1", "-c", "private", "1.3.6.1.4.1.8072.2.3", "10.1.2.3", "6", "17",
                                       "1234", "1.3.6.1.2.1.1.5.0", "s", "edge-2"},
                                      "v1_trap");
  ASSERT_TRUE(v1);
  auto m1 = decode_message(*v1, nullptr);
  ASSERT_TRUE(m1) << m1.error().detail;
  EXPECT_EQ(m1->version, MessageVersion::V1);
  EXPECT_EQ(m1->community, "private");
  EXPECT_EQ(m1->pdu.type, PduType::TrapV1);
  ASSERT_TRUE(m1->pdu.trap);
  EXPECT_EQ(m1->pdu.trap->enterprise.text(), "1.3.6.1.4.1.8072.2.3");
  EXPECT_EQ(m1->pdu.trap->agent_text(), "10.1.2.3");
  EXPECT_EQ(m1->pdu.trap->generic, 6);
  EXPECT_EQ(m1->pdu.trap->specific, 17);
  EXPECT_EQ(m1->pdu.trap->timestamp, 1234u);
  // In v1 the enterprise, agent, codes and time have PDU fields of their own, so only the one
  // given binding is in the list.
  ASSERT_EQ(m1->pdu.varbinds.size(), 1u);
  EXPECT_EQ(m1->pdu.varbinds[0].value.bytes, "edge-2");
}

}  // namespace
}  // namespace qf::collectors::snmp

namespace qf::collectors::snmp {
namespace {

TEST(SnmpMessage, DiscoveryAgainstSnmpd) {
  if (!testing::Snmpd::available()) GTEST_SKIP() << "snmpd is not installed (apt-get install snmpd)";
  const std::string engine_hex = "800000000102030405";
  // Fixes the agent's engine id, so the report can be compared with nine known octets instead of a
  // generated id.
  testing::Snmpd agent("exactEngineID 0x" + engine_hex + "\n");
  auto answer = agent.exchange(encode_discovery_request(31337, 7));
  ASSERT_TRUE(answer) << "snmpd did not answer on port " << agent.port();
  // The same id as in the probe: a report carrying another message id is refused.
  auto report = decode_discovery_report(bytes(*answer), 31337);
  ASSERT_TRUE(report) << report.error().detail;
  EXPECT_EQ(report->engine_id, std::string("\x80\x00\x00\x00\x01\x02\x03\x04\x05", 9));
  EXPECT_GE(report->engine_boots, 1u);

  // A v2c get answered by the agent decodes as a Response.
  Pdu get;
  get.type = PduType::GetRequest;
  get.request_id = 555;
  // A get names what it wants and carries Null as each value; the agent fills the values in.
  get.varbinds = {{oid("1.3.6.1.2.1.1.3.0"), Value::null()}, {oid("1.3.6.1.2.1.1.1.0"), Value::null()}};
  auto response = agent.exchange(encode_community_message(MessageVersion::V2C, "public", get));
  ASSERT_TRUE(response);
  auto m = decode_message(*response, nullptr);
  ASSERT_TRUE(m) << m.error().detail;
  EXPECT_EQ(m->pdu.type, PduType::Response);
  EXPECT_EQ(m->pdu.request_id, 555);
  ASSERT_EQ(m->pdu.varbinds.size(), 2u);
  // The kinds show that real values came back in the order asked, uptime first and description
  // second; an object the agent did not have would come back as an exception kind instead.
  EXPECT_EQ(m->pdu.varbinds[0].value.kind, ValueKind::TimeTicks);
  EXPECT_EQ(m->pdu.varbinds[1].value.kind, ValueKind::OctetString);
}

}  // namespace
}  // namespace qf::collectors::snmp
