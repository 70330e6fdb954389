#pragma once
// The trap listener: SNMP datagrams on the trap address become SnmpEvents of
// the source their sender routes to. v3 messages are checked through the
// users of that source (then of any source); what is refused is counted by
// reason, never logged per datagram.

#include "collectors/snmp/dispatcher.hpp"
#include "collectors/snmp/routing.hpp"
#include "collectors/snmp/usm.hpp"

#include <map>
#include <memory>
#include <string>

namespace boost::asio {
class thread_pool;
}

namespace qf::collectors::snmp {

// The v3 users traps are checked against: per source, and all of them (the
// first source naming a user wins). Kept across starts, with their derived
// keys and the engine times they have seen.
struct TrapUsers {
  std::map<std::string, std::shared_ptr<Usm>, std::less<>> by_source;
  std::shared_ptr<Usm> all;
};

struct TrapListenerSettings {
  std::string trap_addr;
  std::size_t datagram_size = 8192;  // the receive buffer per datagram, at most kMaxDatagramSize
};

// Binds (retrying with back-off while the address is taken, the failure in
// the run's listener_error), then receives until the stop; at the stop it
// takes what the socket still holds and hands it on before it ends.
runtime::Task<void> run_trap_listener(std::shared_ptr<SnmpRun> run, TrapListenerSettings settings,
                                      std::shared_ptr<const SnmpRoutingTable> routing,
                                      std::shared_ptr<const TrapUsers> users, runtime::Sender<SnmpEvent> events,
                                      boost::asio::thread_pool& blocking);

// What one datagram gives: an event, or the count it falls under.
struct TrapOutcome {
  std::optional<SnmpEvent> event;
  SnmpCount count = SnmpCount::traps;
  // A v2c inform's answer, sent once the event is taken.
  std::string response;
};
TrapOutcome process_trap_datagram(std::span<const std::uint8_t> bytes, const net::IpAddress& peer, uint16_t port,
                                  const SnmpRoutingTable& routing, const TrapUsers* users);

}  // namespace qf::collectors::snmp
