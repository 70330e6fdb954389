#pragma once
// What the trap listener and the pollers hand the dispatcher, and the JSON
// payload every SNMP event carries (its raw text and its extra "snmp").

#include "collectors/snmp/message.hpp"
#include "collectors/snmp/routing.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace boost::json {
class object;
class value;
}  // namespace boost::json

namespace qf::collectors::snmp {

enum class SnmpEventKind : std::uint8_t { Trap, Poll };

// The element of the collector's event channel.
struct SnmpEvent {
  SnmpRoute route;
  std::string source_identifier;  // the route's identifier
  // Trap: the sender's IP address (IPv4-mapped senders as IPv4). Poll: the
  // address the session sends to (an IP text, never a host name).
  std::string address;
  std::shared_ptr<boost::json::object> payload;  // snmp_event_json
};

// OID text (dotted decimal) to the configured name: a later entry of the
// same OID replaces an earlier one.
using OidNames = std::map<std::string, std::string, std::less<>>;

// One converted binding: the wire varbind and, for polls, its name.
struct SnmpVarbind {
  Varbind varbind;
  std::optional<std::string> name;
};

// The payload object, keys in order: event_type, endpoint, timestamp (from
// `now`), varbinds, then for a message snmp_version and message_type, and for
// a v1 Trap-PDU the "trap" object. `names` names poll varbinds by OID text.
boost::json::object snmp_event_json(SnmpEventKind kind, std::string_view endpoint, const Message* message,
                                    std::span<const Varbind> varbinds, const OidNames* names,
                                    std::chrono::system_clock::time_point now);
// The same with the time taken now.
boost::json::object snmp_event_json(SnmpEventKind kind, std::string_view endpoint, const Message* message,
                                    std::span<const Varbind> varbinds, const OidNames* names = nullptr);

// {"oid", "type", "value"[, "name"]}.
boost::json::object varbind_json(const Varbind& varbind, const std::string* name);
boost::json::value varbind_value_json(const Value& value);
std::string_view varbind_type_name(const Value& value);
std::string hex_lower(std::string_view bytes);

// "address:port", an IPv6 address in brackets.
std::string endpoint_text(const net::IpAddress& address, std::uint16_t port);

}  // namespace qf::collectors::snmp
