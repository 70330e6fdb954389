/*
 * Turns SNMP values and messages into the JSON payload of an event. snmp_event_json builds the
 * outer object, looks up a name for each binding and hands both to varbind_json, which pairs the
 * label from varbind_type_name with the data from varbind_value_json. Bytes that cannot be shown
 * as text go through hex_lower. The functions share no mutable state, so calls need no order among
 * themselves.
 */
#include "collectors/snmp/event.hpp"

#include "runtime/utc_text.hpp"
#include "runtime/utf8.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

namespace qf::collectors::snmp {

namespace json = boost::json;

// Writes two digits per byte, high half first, so bytes 0x0a 0xff give "0aff". The loop variable
// is unsigned on purpose: a negative char would shift to a negative index into kDigits.
std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// The label tells a reader how to take the "value" field beside it. Keep this switch in step with
// varbind_value_json: a new kind needs a case in both, or it falls through to "other" here and
// "unsupported" there.
std::string_view varbind_type_name(const Value& v) {
  switch (v.kind) {
    case ValueKind::Boolean: return "boolean";
    case ValueKind::Null: return "null";
    case ValueKind::Integer: return "integer";
    case ValueKind::OctetString: return "octet_string";
    case ValueKind::ObjectIdentifier: return "object_identifier";
    case ValueKind::Sequence: return "other";
    case ValueKind::Constructed: return "constructed";
    case ValueKind::IpAddress: return "ip_address";
    case ValueKind::Counter32: return "counter32";
    case ValueKind::Unsigned32: return "unsigned32";
    case ValueKind::TimeTicks: return "timeticks";
    case ValueKind::Opaque: return "opaque";
    case ValueKind::Counter64: return "counter64";
    case ValueKind::EndOfMibView: return "end_of_mib_view";
    case ValueKind::NoSuchObject: return "no_such_object";
    case ValueKind::NoSuchInstance: return "no_such_instance";
    case ValueKind::Other: return "other";
  }
  return "other";
}

namespace {

// Wrapping the digits in an object keeps raw bytes apart from an octet string whose text merely
// looks like hex.
json::value hex_object(std::string_view bytes) {
  json::object o;
  o.emplace("hex", hex_lower(bytes));
  return o;
}

}  // namespace

// Kinds that carry no data become fixed words, which an octet string could also contain; only the
// "type" field tells the two apart.
json::value varbind_value_json(const Value& v) {
  switch (v.kind) {
    case ValueKind::Boolean: return json::value(v.boolean);
    case ValueKind::Null: return json::value(nullptr);
    case ValueKind::Integer: return json::value(v.integer);
    case ValueKind::OctetString:
      // JSON strings must be valid UTF-8, so other bytes take the hex form: 0xff 0x00 becomes
      // {"hex":"ff00"}. The same OID can therefore yield a string in one event and an object in
      // the next.
      if (utf8::is_valid(v.bytes)) return json::value(json::string_view(v.bytes.data(), v.bytes.size()));
      return hex_object(v.bytes);
    case ValueKind::ObjectIdentifier: return json::value(v.oid.text());
    case ValueKind::Sequence: return json::value("unsupported");
    case ValueKind::Constructed: return json::value("constructed");
    case ValueKind::IpAddress: {
      // The four reads below need exactly four bytes; any other length is kept as hex rather than
      // dropped.
      if (v.bytes.size() != 4) return hex_object(v.bytes);
      // fmt prints an unsigned char as a number but a plain char as a character, so byte 0x0a
      // comes out as 10 only through this cast.
      const auto* b = reinterpret_cast<const unsigned char*>(v.bytes.data());
      return json::value(fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]));
    }
    case ValueKind::Counter32:
    case ValueKind::Unsigned32:
    case ValueKind::TimeTicks:
    case ValueKind::Counter64: return json::value(v.unsigned_value);
    case ValueKind::Opaque: return hex_object(v.bytes);
    case ValueKind::EndOfMibView: return json::value("end_of_mib_view");
    case ValueKind::NoSuchObject: return json::value("no_such_object");
    case ValueKind::NoSuchInstance: return json::value("no_such_instance");
    case ValueKind::Other: return json::value("unsupported");
  }
  return json::value("unsupported");
}

// A null name leaves the "name" key out altogether instead of writing null.
json::object varbind_json(const Varbind& vb, const std::string* name) {
  json::object o;
  o.reserve(name ? 4 : 3);
  o.emplace("oid", vb.oid.text());
  o.emplace("type", varbind_type_name(vb.value));
  o.emplace("value", varbind_value_json(vb.value));
  if (name) o.emplace("name", *name);
  return o;
}

std::string endpoint_text(const net::IpAddress& address, std::uint16_t port) {
  // The brackets keep the colons inside a v6 address apart from the one before the port;
  // split_host_port reads the same form.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

// A null message, as the poller passes, leaves out "snmp_version", "message_type" and "trap"; a
// null or empty names map leaves the bindings unnamed. Time is a parameter so that a caller can
// fix it.
json::object snmp_event_json(SnmpEventKind kind, std::string_view endpoint, const Message* message,
                             std::span<const Varbind> varbinds, const OidNames* names,
                             std::chrono::system_clock::time_point now) {
  json::object o;
  // Seven is the largest number of keys: four are always written, two need a message and "trap"
  // needs a trap PDU body.
  o.reserve(7);
  o.emplace("event_type", kind == SnmpEventKind::Trap ? "trap" : "poll");
  o.emplace("endpoint", json::string_view(endpoint.data(), endpoint.size()));
  o.emplace("timestamp", runtime::utc_text(now, 'T', "+00:00"));
  json::array list;
  list.reserve(varbinds.size());
  std::string oid_text;
  for (const auto& vb : varbinds) {
    const std::string* name = nullptr;
    if (names && !names->empty()) {
      oid_text = vb.oid.text();
      // The pointer refers into the caller's map, which stays unchanged here, so it holds until
      // varbind_json has copied the name.
      if (auto it = names->find(oid_text); it != names->end()) name = &it->second;
    }
    list.emplace_back(varbind_json(vb, name));
  }
  o.emplace("varbinds", std::move(list));
  if (message) {
    o.emplace("snmp_version", message_version_name(message->version));
    o.emplace("message_type", pdu_type_name(message->pdu.type));
    if (const auto& t = message->pdu.trap) {
      json::object trap;
      trap.reserve(5);
      trap.emplace("enterprise", t->enterprise.text());
      trap.emplace("generic", t->generic);
      trap.emplace("specific", t->specific);
      trap.emplace("agent", t->agent_text());
      trap.emplace("timestamp", t->timestamp);
      o.emplace("trap", std::move(trap));
    }
  }
  return o;
}

json::object snmp_event_json(SnmpEventKind kind, std::string_view endpoint, const Message* message,
                             std::span<const Varbind> varbinds, const OidNames* names) {
  return snmp_event_json(kind, endpoint, message, varbinds, names, std::chrono::system_clock::now());
}

}  // namespace qf::collectors::snmp
