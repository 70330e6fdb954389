/*
 * Turns SNMP datagrams into Message values and builds outgoing messages with the same nested
 * layout, working from the outside in when reading and from the inside out when writing.
 * decode_message opens the outer SEQUENCE and branches on the version: v1 and v2c go straight to
 * read_pdu, while v3 goes through decode_v3, which hands security to the Usm before read_scoped
 * reaches the PDU. The first failure ends decoding and comes back as a DecodeError, except that an
 * undecodable binding merely shortens the binding list. On the way out put_pdu writes the PDU and
 * the encode functions wrap it. No state is kept between calls; the only shared object is the Usm
 * a caller passes in.
 */
#include "collectors/snmp/message.hpp"

#include <fmt/core.h>

#include <charconv>
#include <limits>

#include "collectors/snmp/ber.hpp"
#include "collectors/snmp/usm.hpp"

namespace qf::collectors::snmp {

namespace {

// Held as 64-bit values because they are used as range limits for Reader::integer. A field read
// with them can be narrowed to std::int32_t afterwards without changing its value.
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Callers pass fixed texts or a reader's error text, which becomes the detail of the DecodeError.
// Keep message content out of it, since the detail ends up in error texts.
DecodeError malformed(const char* what) { return {DecodeFailure::malformed, what}; }

// Copies the bytes, so a decoded message does not point into the datagram or into the decryption
// buffer, which is a local of decode_v3.
std::string as_string(std::span<const std::uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// The inverse of tag_of; a new PDU type has to be added to both. The tags do not follow the order
// of the enum (0xa5 is GetBulkRequest, 0xa2 is Response), so neither direction can be replaced by
// arithmetic.
std::optional<PduType> pdu_type_of(std::uint8_t tag) {
  switch (tag) {
    case 0xa0: return PduType::GetRequest;
    case 0xa1: return PduType::GetNextRequest;
    case 0xa2: return PduType::Response;
    case 0xa3: return PduType::SetRequest;
    case 0xa4: return PduType::TrapV1;
    case 0xa5: return PduType::GetBulkRequest;
    case 0xa6: return PduType::InformRequest;
    case 0xa7: return PduType::Trap;
    case 0xa8: return PduType::Report;
    default: return std::nullopt;
  }
}

// The switch has no default, which lets a compiler warn when an enumerator is not handled. The
// return after it serves only values outside the enum.
std::uint8_t tag_of(PduType type) {
  switch (type) {
    case PduType::GetRequest: return 0xa0;
    case PduType::GetNextRequest: return 0xa1;
    case PduType::Response: return 0xa2;
    case PduType::SetRequest: return 0xa3;
    case PduType::TrapV1: return 0xa4;
    case PduType::GetBulkRequest: return 0xa5;
    case PduType::InformRequest: return 0xa6;
    case PduType::Trap: return 0xa7;
    case PduType::Report: return 0xa8;
  }
  return 0xa0;
}

// The binding list. A binding that cannot be decoded ends the list (those
// before it are kept); a list whose own framing is broken is malformed.
std::optional<DecodeError> read_varbinds(ber::Reader& r, std::vector<Varbind>& out) {
  auto list = r.expect(ber::kSequence);
  if (!list) return malformed(r.error());
  auto lr = r.enter(*list);
  if (!lr) return malformed(r.error());
  // Once set, the remaining elements are still walked for their SEQUENCE framing but no longer
  // decoded. A list with bad framing after an undecodable binding is therefore still malformed,
  // not silently cut.
  bool stopped = false;
  while (!lr->at_end()) {
    auto vb = lr->expect(ber::kSequence);
    if (!vb) return malformed(lr->error());
    if (stopped) continue;
    auto br = lr->enter(*vb);
    if (!br) return malformed(lr->error());
    auto oid = br->oid();
    auto value = oid ? br->next() : std::nullopt;
    const char* err = "";
    auto decoded = value ? ber::decode_value(*value, err) : std::nullopt;
    // Bytes left over after the value count as an undecodable binding too. With three bindings of
    // which the second is bad, only the first is kept: the third is skipped even if it is fine, so
    // the result is a prefix of the list without gaps.
    if (!decoded || !br->at_end()) {
      stopped = true;
      continue;
    }
    out.push_back({std::move(*oid), std::move(*decoded)});
  }
  return std::nullopt;
}

// Takes the whole PDU element, because its tag is the only thing that says which PDU it is. The
// reader is built here from the element's content, so the caller has to supply the nesting depth,
// and the element's offset is passed on so that positions keep their base.
Decoded<Pdu> read_pdu(const ber::Tlv& tlv, int depth) {
  auto type = pdu_type_of(tlv.tag);
  if (!type) return malformed("unknown PDU type");
  ber::Reader r(tlv.content, tlv.offset, depth);
  Pdu pdu;
  pdu.type = *type;
  // The v1 trap has its own field layout and no request id, so request_id and the error fields
  // stay 0 and `trap` is set. Both layouts end in the same binding list, read below.
  if (*type == PduType::TrapV1) {
    TrapV1Fields t;
    auto enterprise = r.oid();
    if (!enterprise) return malformed(r.error());
    t.enterprise = std::move(*enterprise);
    auto agent = r.expect(ber::kIpAddress);
    if (!agent) return malformed(r.error());
    if (agent->content.size() != 4) return malformed("agent address of other than four octets");
    std::copy(agent->content.begin(), agent->content.end(), t.agent_address.begin());
    auto generic = r.integer(kInt32Min, kInt32Max);
    if (!generic) return malformed(r.error());
    auto specific = r.integer(kInt32Min, kInt32Max);
    if (!specific) return malformed(r.error());
    auto ticks = r.expect(ber::kTimeTicks);
    if (!ticks) return malformed(r.error());
    const char* err = "";
    // TimeTicks is unsigned and 32 bits wide, so it is decoded with that width instead of through
    // the signed integer reader; the narrowing below then loses nothing.
    auto ts = ber::decode_unsigned(ticks->content, 32, err);
    if (!ts) return malformed(err);
    t.generic = static_cast<std::int32_t>(*generic);
    t.specific = static_cast<std::int32_t>(*specific);
    t.timestamp = static_cast<std::uint32_t>(*ts);
    pdu.trap = std::move(t);
  } else {
    // GetBulkRequest takes this path as well: its non-repeaters and max-repetitions sit in the
    // same places as error-status and error-index.
    auto id = r.integer(kInt32Min, kInt32Max);
    if (!id) return malformed(r.error());
    auto status = r.integer(kInt32Min, kInt32Max);
    if (!status) return malformed(r.error());
    auto index = r.integer(kInt32Min, kInt32Max);
    if (!index) return malformed(r.error());
    pdu.request_id = static_cast<std::int32_t>(*id);
    pdu.error_status = static_cast<std::int32_t>(*status);
    pdu.error_index = static_cast<std::int32_t>(*index);
  }
  if (auto e = read_varbinds(r, pdu.varbinds)) return std::move(*e);
  if (!r.at_end()) return malformed("bytes after the variable bindings");
  return pdu;
}

// Reads the ScopedPDU whose content `r` is positioned at.
Decoded<Pdu> read_scoped(ber::Reader& r, V3Header& header) {
  auto ctx_engine = r.octets();
  if (!ctx_engine) return malformed(r.error());
  auto ctx_name = r.octets();
  if (!ctx_name) return malformed(r.error());
  if (ctx_engine->size() > 32 || ctx_name->size() > 255) return malformed("context engine id or name too long");
  auto pdu_tlv = r.next();
  if (!pdu_tlv) return malformed(r.error());
  if (!r.at_end()) return malformed("bytes after the PDU");
  // The depth is a fixed value, not one taken from `r`, so plaintext and decrypted PDUs get the
  // same nesting allowance although their readers were started differently.
  auto pdu = read_pdu(*pdu_tlv, ber::kMaxDepth - 4);
  if (!pdu) return pdu;
  // A v3 message carries the v2 PDU set, in which traps use tag 0xa7; the 0xa4 layout belongs to
  // v1 only.
  if (pdu->type == PduType::TrapV1) return malformed("SNMPv1 trap in a v3 message");
  // The header is written only after the PDU has decoded, so a failed call leaves the caller's
  // context fields as they were.
  header.context_engine_id = as_string(*ctx_engine);
  header.context_name = as_string(*ctx_name);
  return pdu;
}

// `r` must stand just after the version field. `whole` is the complete datagram, which the Usm
// needs because the digest is computed over the entire message and not over the part still to be
// read.
Decoded<Message> decode_v3(ber::Reader& r, std::span<const std::uint8_t> whole, Usm* usm) {
  Message m;
  m.version = MessageVersion::V3;
  V3Header h;
  auto global = r.expect(ber::kSequence);
  if (!global) return malformed(r.error());
  auto gr = r.enter(*global);
  if (!gr) return malformed(r.error());
  auto msg_id = gr->integer(0, kInt32Max);
  if (!msg_id) return malformed(gr->error());
  // 484 is the smallest msgMaxSize the protocol allows, so a lower value is refused as malformed.
  auto max_size = gr->integer(484, kInt32Max);
  if (!max_size) return malformed(gr->error());
  auto flags = gr->octets();
  if (!flags) return malformed(gr->error());
  if (flags->size() != 1) return malformed("msgFlags of other than one octet");
  auto model = gr->integer(1, kInt32Max);
  if (!model) return malformed(gr->error());
  if (!gr->at_end()) return malformed("bytes after msgSecurityModel");
  h.msg_id = static_cast<std::int32_t>(*msg_id);
  h.max_size = static_cast<std::int32_t>(*max_size);
  h.flags = (*flags)[0];
  h.security_model = static_cast<std::int32_t>(*model);
  // Flags of 0x02 alone are refused here, while 0x01 and 0x03 pass. The check has to come before
  // level() is relied on, since level() looks at the privacy bit first and would call 0x02
  // authPriv.
  if ((h.flags & (kFlagAuth | kFlagPriv)) == kFlagPriv) return malformed("privacy without authentication");

  auto sec = r.expect(ber::kOctetString);
  if (!sec) return malformed(r.error());
  // Tested before the security parameters are opened, because their layout depends on the model. A
  // message of another model is thus reported as unsupported, not as malformed USM data.
  if (h.security_model != kSecurityModelUsm) {
    return DecodeError{DecodeFailure::unsupported_security_model, fmt::format("security model {}", h.security_model)};
  }
  auto sr0 = r.enter(*sec);
  if (!sr0) return malformed(r.error());
  auto usm_seq = sr0->expect(ber::kSequence);
  if (!usm_seq) return malformed(sr0->error());
  if (!sr0->at_end()) return malformed("bytes after the security parameters");
  auto sr = sr0->enter(*usm_seq);
  if (!sr) return malformed(sr0->error());
  auto engine = sr->octets();
  if (!engine) return malformed(sr->error());
  // An empty engine id is let through, as a discovery probe has none; whether it is acceptable is
  // left to the Usm. A non-empty one must have 5 to 32 octets.
  if (!engine->empty() && (engine->size() < 5 || engine->size() > 32)) return malformed("engine id outside 5..32 octets");
  auto boots = sr->integer(0, kInt32Max);
  if (!boots) return malformed(sr->error());
  auto time = sr->integer(0, kInt32Max);
  if (!time) return malformed(sr->error());
  auto user = sr->octets();
  if (!user) return malformed(sr->error());
  if (user->size() > 32) return malformed("user name over 32 octets");
  // Read as an element and not with octets(), because its offset is needed as well as its content:
  // the digest is calculated with this field zeroed, so its place in the datagram must be known.
  auto auth_tlv = sr->expect(ber::kOctetString);
  if (!auth_tlv) return malformed(sr->error());
  auto priv = sr->octets();
  if (!priv) return malformed(sr->error());
  if (!sr->at_end()) return malformed("bytes after msgPrivacyParameters");
  h.engine_id = as_string(*engine);
  h.engine_boots = static_cast<std::uint32_t>(*boots);
  h.engine_time = static_cast<std::uint32_t>(*time);
  h.user_name = as_string(*user);
  const bool encrypted = (h.flags & kFlagPriv) != 0;
  auto data = r.next();
  if (!data) return malformed(r.error());
  if (!r.at_end()) return malformed("bytes after msgData");
  // The flag and the form of the data must agree. With flags 0x03 msgData has to be an OCTET
  // STRING holding ciphertext, with 0x01 or 0x00 a plain SEQUENCE.
  if (data->tag != (encrypted ? ber::kOctetString : ber::kSequence)) {
    return malformed(encrypted ? "privacy flag without an encrypted PDU" : "encrypted PDU without the privacy flag");
  }

  std::vector<std::uint8_t> plain;
  // Security is processed before any part of the scoped PDU is parsed, so a message the Usm
  // refuses never reaches read_scoped. `in` points at the local `h` and at the datagram, and is
  // valid only during this call; the context fields of `h` are still empty at that point.
  if (usm != nullptr) {
    Usm::Incoming in;
    in.header = &h;
    in.whole = whole;
    in.auth_offset = auth_tlv->offset;
    in.auth_params = auth_tlv->content;
    in.priv_params = *priv;
    if (encrypted) in.encrypted = data->content;
    if (auto e = usm->process(in, plain, m.authenticated)) return std::move(*e);
  } else if (h.level() != SecurityLevel::NoAuthNoPriv) {
    return DecodeError{DecodeFailure::no_security, "authenticated message without security settings"};
  }

  if (encrypted) {
    // Decrypted bytes: a ScopedPDU, then whatever padding the cipher left.
    ber::Reader pr(plain, 0, 1);
    auto scoped = pr.expect(ber::kSequence);
    // A wrong privacy key generally yields bytes that do not parse, so parse errors in decrypted
    // data are reported as undecryptable and the inner reason is dropped, including the empty one
    // used as a placeholder below.
    if (!scoped) return DecodeError{DecodeFailure::undecryptable, "no scoped PDU after decryption"};
    auto sr2 = pr.enter(*scoped);
    auto pdu = sr2 ? read_scoped(*sr2, h) : Decoded<Pdu>(malformed(""));
    if (!pdu) return DecodeError{DecodeFailure::undecryptable, "no scoped PDU after decryption"};
    m.pdu = std::move(pdu).value();
  } else {
    auto sr2 = r.enter(*data);
    if (!sr2) return malformed(r.error());
    auto pdu = read_scoped(*sr2, h);
    if (!pdu) return pdu.error();
    m.pdu = std::move(pdu).value();
  }
  // Moved last, because read_scoped fills the context fields of `h` in either branch.
  m.v3 = std::move(h);
  return m;
}

}  // namespace

std::string Oid::text() const {
  std::string out;
  out.reserve(arcs.size() * 4);
  for (std::size_t i = 0; i < arcs.size(); ++i) {
    if (i) out.push_back('.');
    // The largest arc, 4294967295, has ten digits, so to_chars cannot run out of room and `ec`
    // needs no check.
    char buf[12];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, arcs[i]);
    out.append(buf, p);
  }
  return out;
}

// The length test must come first, as std::equal reads as many arcs as the prefix has. Arcs are
// compared as numbers: 1.3.60 does not start with 1.3.6, though its text does. An empty prefix
// matches any OID.
bool Oid::starts_with(const Oid& prefix) const {
  return prefix.arcs.size() <= arcs.size() && std::equal(prefix.arcs.begin(), prefix.arcs.end(), arcs.begin());
}

// Cuts off one arc per pass. ".1.3.6" loses its leading dot and gives the arcs 1, 3 and 6. Error
// texts quote the original `text`, not the shortened view.
Result<Oid> parse_oid(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  if (s.empty()) return Error(ErrorKind::invalid_input, "empty object identifier");
  Oid oid;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    std::uint32_t arc = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), arc);
    // from_chars accepts no sign or blank for an unsigned type and reports 4294967296 as out of
    // range; the end pointer test catches trailing characters as in "3x". The empty test rejects
    // "1..3" and also "1.3.", where the pass after the last dot sees an empty part.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size()) {
      return Error::format(ErrorKind::invalid_input, "invalid object identifier '{}': arcs are decimal numbers of 32 bits",
                           text);
    }
    // Checked before the arc is added, so exactly kMaxOidArcs arcs are accepted and the next one
    // fails.
    if (oid.arcs.size() == kMaxOidArcs) {
      return Error::format(ErrorKind::invalid_input, "object identifier of more than {} arcs", kMaxOidArcs);
    }
    oid.arcs.push_back(arc);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (oid.arcs.size() < 2) {
    return Error::format(ErrorKind::invalid_input, "invalid object identifier '{}': at least two arcs", text);
  }
  // BER packs the first two arcs into one number, 40 * first + second, so 1.3 becomes 43. A second
  // arc of 40 or more under 0 or 1 would read back as a different OID. Under 2 the sum 80 + second
  // must fit 32 bits, which limits the second arc to 4294967215.
  if (oid.arcs[0] > 2 || (oid.arcs[0] < 2 && oid.arcs[1] >= 40) ||
      (oid.arcs[0] == 2 && oid.arcs[1] > 0xffffffffU - 80)) {
    return Error::format(ErrorKind::invalid_input, "invalid object identifier '{}': first arcs out of range", text);
  }
  return oid;
}

// Like the builders below, sets kind and tag together. Value's equality compares the tag too, so a
// value with only its kind set would differ from an otherwise equal one.
Value Value::integer_value(std::int64_t v) {
  Value out;
  out.kind = ValueKind::Integer;
  out.tag = ber::kInteger;
  out.integer = v;
  return out;
}

Value Value::octets(std::string v) {
  Value out;
  out.kind = ValueKind::OctetString;
  out.tag = ber::kOctetString;
  out.bytes = std::move(v);
  return out;
}

Value Value::object_id(Oid v) {
  Value out;
  out.kind = ValueKind::ObjectIdentifier;
  out.tag = ber::kObjectId;
  out.oid = std::move(v);
  return out;
}

Value Value::ip_address(std::array<std::uint8_t, 4> v) {
  Value out;
  out.kind = ValueKind::IpAddress;
  out.tag = ber::kIpAddress;
  out.bytes.assign(reinterpret_cast<const char*>(v.data()), v.size());
  return out;
}

// `kind` must be one of the four unsigned kinds, since anything not named in the chain gets the
// Counter64 tag. For the 32-bit kinds the value wraps as a counter does: 4294967301 is stored as
// 5.
Value Value::unsigned_of(ValueKind kind, std::uint64_t v) {
  Value out;
  out.kind = kind;
  out.tag = kind == ValueKind::Counter32    ? ber::kCounter32
            : kind == ValueKind::Unsigned32 ? ber::kGauge32
            : kind == ValueKind::TimeTicks  ? ber::kTimeTicks
                                            : ber::kCounter64;
  out.unsigned_value = kind == ValueKind::Counter64 ? v : (v & 0xffffffffULL);
  return out;
}

// `kind` must be one of the three exception kinds; whatever is not named here gets the
// endOfMibView tag. These values carry no content, the tag alone tells them apart.
Value Value::exception(ValueKind kind) {
  Value out;
  out.kind = kind;
  out.tag = kind == ValueKind::NoSuchObject     ? ber::kNoSuchObject
            : kind == ValueKind::NoSuchInstance ? ber::kNoSuchInstance
                                                : ber::kEndOfMibView;
  return out;
}

std::string_view pdu_type_name(PduType type) {
  switch (type) {
    case PduType::GetRequest: return "GetRequest";
    case PduType::GetNextRequest: return "GetNextRequest";
    case PduType::GetBulkRequest: return "GetBulkRequest";
    case PduType::Response: return "Response";
    case PduType::SetRequest: return "SetRequest";
    case PduType::InformRequest: return "InformRequest";
    case PduType::Trap: return "Trap";
    case PduType::TrapV1: return "TrapV1";
    case PduType::Report: return "Report";
  }
  return "GetRequest";
}

std::string TrapV1Fields::agent_text() const {
  return fmt::format("{}.{}.{}.{}", agent_address[0], agent_address[1], agent_address[2], agent_address[3]);
}

std::string_view message_version_name(MessageVersion version) {
  switch (version) {
    case MessageVersion::V1: return "V1";
    case MessageVersion::V2C: return "V2C";
    case MessageVersion::V3: return "V3";
  }
  return "V1";
}

std::string_view security_level_name(SecurityLevel level) {
  switch (level) {
    case SecurityLevel::NoAuthNoPriv: return "noAuthNoPriv";
    case SecurityLevel::AuthNoPriv: return "authNoPriv";
    case SecurityLevel::AuthPriv: return "authPriv";
  }
  return "noAuthNoPriv";
}

// The stronger level is tested first, so 0x03 gives AuthPriv. The reportable bit has no influence:
// 0x04 is NoAuthNoPriv.
SecurityLevel V3Header::level() const {
  if (flags & kFlagPriv) return SecurityLevel::AuthPriv;
  if (flags & kFlagAuth) return SecurityLevel::AuthNoPriv;
  return SecurityLevel::NoAuthNoPriv;
}

// A new reason needs a case here and a higher kDecodeFailureCount in the header; without the case
// it would be reported as "malformed".
std::string_view decode_failure_name(DecodeFailure reason) {
  switch (reason) {
    case DecodeFailure::malformed: return "malformed";
    case DecodeFailure::unsupported_version: return "unsupported version";
    case DecodeFailure::unsupported_security_model: return "unsupported security model";
    case DecodeFailure::unknown_user: return "unknown user";
    case DecodeFailure::unsupported_level: return "unsupported security level";
    case DecodeFailure::level_below_user: return "security level below the user's";
    case DecodeFailure::wrong_digest: return "wrong digest";
    case DecodeFailure::not_in_time_window: return "not in time window";
    case DecodeFailure::undecryptable: return "undecryptable";
    case DecodeFailure::no_security: return "no security settings";
    case DecodeFailure::discovery: return "engine discovery probe";
    case DecodeFailure::wrong_community: return "wrong community";
    case DecodeFailure::not_v3: return "v1/v2c to an SNMPv3 source";
  }
  return "malformed";
}

// Reads for example "malformed: bytes after the PDU", or only the reason's name when there is no
// detail, so no dangling colon appears.
Error DecodeError::to_error() const {
  if (detail.empty()) return Error(ErrorKind::invalid_input, std::string(decode_failure_name(reason)));
  return Error::format(ErrorKind::invalid_input, "{}: {}", decode_failure_name(reason), detail);
}

Decoded<Message> decode_message(std::string_view bytes, Usm* usm) {
  return decode_message(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), usm);
}

// The element must fill the datagram exactly: bytes after the outer SEQUENCE make the message
// malformed.
Decoded<Message> decode_message(std::span<const std::uint8_t> bytes, Usm* usm) {
  ber::Reader top(bytes);
  auto msg = top.expect(ber::kSequence);
  if (!msg) return malformed(top.error());
  if (!top.at_end()) return malformed("bytes after the message");
  auto r = top.enter(*msg);
  if (!r) return malformed(top.error());
  // Read with the full 64-bit range on purpose, so that a well-formed but unknown number is
  // reported as an unsupported version instead of failing the range check as malformed. On the
  // wire 0 is v1, 1 is v2c and 3 is v3; a 2 ends up as "version 2".
  auto version = r->integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  if (!version) return malformed(r->error());
  if (*version == 3) return decode_v3(*r, bytes, usm);
  if (*version != 0 && *version != 1) {
    return DecodeError{DecodeFailure::unsupported_version, fmt::format("version {}", *version)};
  }
  Message m;
  m.version = *version == 0 ? MessageVersion::V1 : MessageVersion::V2C;
  auto community = r->octets();
  if (!community) return malformed(r->error());
  auto pdu_tlv = r->next();
  if (!pdu_tlv) return malformed(r->error());
  if (!r->at_end()) return malformed("bytes after the PDU");
  auto pdu = read_pdu(*pdu_tlv, 2);
  if (!pdu) return pdu.error();
  // The community is only carried along, not compared with anything here; that is left to the
  // caller.
  m.community = as_string(*community);
  m.pdu = std::move(pdu).value();
  return m;
}

// Uses the same read_scoped as decode_v3. What follows the SEQUENCE is not examined, so padding
// left by a block cipher does not make the call fail.
Decoded<Pdu> decode_scoped_pdu(std::span<const std::uint8_t> bytes, V3Header& header) {
  ber::Reader top(bytes);
  auto scoped = top.expect(ber::kSequence);
  if (!scoped) return malformed(top.error());
  auto r = top.enter(*scoped);
  if (!r) return malformed(top.error());
  return read_scoped(*r, header);
}

namespace {

// BER puts the length before the content, so each level is built in its own string and then
// wrapped by put_tlv. The field order mirrors read_pdu and has to change together with it.
void put_pdu(std::string& out, const Pdu& pdu) {
  std::string body;
  if (pdu.type == PduType::TrapV1) {
    const TrapV1Fields t = pdu.trap.value_or(TrapV1Fields{});
    ber::put_oid(body, t.enterprise);
    ber::put_octets(body, {reinterpret_cast<const char*>(t.agent_address.data()), 4}, ber::kIpAddress);
    ber::put_integer(body, t.generic);
    ber::put_integer(body, t.specific);
    ber::put_unsigned(body, ber::kTimeTicks, t.timestamp);
  } else {
    ber::put_integer(body, pdu.request_id);
    ber::put_integer(body, pdu.error_status);
    ber::put_integer(body, pdu.error_index);
  }
  std::string list;
  for (const auto& vb : pdu.varbinds) {
    std::string one;
    ber::put_oid(one, vb.oid);
    ber::put_value(one, vb.value);
    ber::put_tlv(list, ber::kSequence, one);
  }
  // Written even when there are no bindings, as an empty SEQUENCE: read_varbinds expects the list
  // to be present.
  ber::put_tlv(body, ber::kSequence, list);
  ber::put_tlv(out, tag_of(pdu.type), body);
}

}  // namespace

std::string encode_community_message(MessageVersion version, std::string_view community, const Pdu& pdu) {
  std::string body;
  // Any version other than V1 is written as 1, the v2c number, so this must not be called for V3,
  // whose messages have a different layout.
  ber::put_integer(body, version == MessageVersion::V1 ? 0 : 1);
  ber::put_octets(body, community);
  put_pdu(body, pdu);
  std::string out;
  ber::put_tlv(out, ber::kSequence, body);
  return out;
}

std::string encode_v2c_response(std::string_view community, std::int32_t request_id,
                                std::span<const Varbind> varbinds) {
  // error_status and error_index keep their default of 0, which marks the response as successful.
  Pdu pdu;
  pdu.type = PduType::Response;
  pdu.request_id = request_id;
  pdu.varbinds.assign(varbinds.begin(), varbinds.end());
  return encode_community_message(MessageVersion::V2C, community, pdu);
}

std::string encode_discovery_request(std::int32_t msg_id, std::int32_t request_id, std::int32_t max_size) {
  std::string global;
  ber::put_integer(global, msg_id);
  ber::put_integer(global, max_size);
  // The single msgFlags octet with only kFlagReportable set, which asks the receiver to answer
  // with a Report. The length is given explicitly so that the view covers exactly one octet.
  ber::put_octets(global, std::string_view("\x04", 1));
  ber::put_integer(global, kSecurityModelUsm);

  // The six USM fields in the order decode_v3 reads them: engine id, boots, time, user name,
  // authentication parameters, privacy parameters. They are blank or zero because the peer's
  // engine is not known yet.
  std::string usm;
  ber::put_octets(usm, "");
  ber::put_integer(usm, 0);
  ber::put_integer(usm, 0);
  ber::put_octets(usm, "");
  ber::put_octets(usm, "");
  ber::put_octets(usm, "");
  std::string usm_seq;
  ber::put_tlv(usm_seq, ber::kSequence, usm);

  Pdu pdu;
  pdu.type = PduType::GetRequest;
  pdu.request_id = request_id;
  std::string scoped;
  ber::put_octets(scoped, "");
  ber::put_octets(scoped, "");
  put_pdu(scoped, pdu);

  std::string body;
  ber::put_integer(body, 3);
  ber::put_tlv(body, ber::kSequence, global);
  // The USM SEQUENCE travels inside an OCTET STRING, hence put_octets here and put_tlv for its
  // neighbours. decode_v3 undoes this in two steps, with `sr0` and then `sr`.
  ber::put_octets(body, usm_seq);
  ber::put_tlv(body, ber::kSequence, scoped);
  std::string out;
  ber::put_tlv(out, ber::kSequence, body);
  return out;
}

Decoded<DiscoveryReport> decode_discovery_report(std::span<const std::uint8_t> bytes, std::int32_t msg_id) {
  // Decoded without a Usm, as no keys can be localised before the engine id is known. A Report
  // with authentication or privacy flags therefore fails with no_security.
  auto m = decode_message(bytes, nullptr);
  if (!m) return m.error();
  if (m->version != MessageVersion::V3 || !m->v3) return malformed("not a v3 message");
  if (m->pdu.type != PduType::Report) return malformed("not a Report");
  // Ties the Report to the request it answers, so a late reply to an earlier probe with another
  // msgID is not taken for this one.
  if (m->v3->msg_id != msg_id) return malformed("msgID does not match the request");
  // Only emptiness needs a test here, since decode_v3 has already refused non-empty engine ids
  // outside 5 to 32 octets.
  if (m->v3->engine_id.empty()) return malformed("Report without an engine id");
  return DiscoveryReport{m->v3->engine_id, m->v3->engine_boots, m->v3->engine_time};
}

}  // namespace qf::collectors::snmp
