#pragma once
// The trap listener: SNMP datagrams on the trap address become SnmpEvents of
// the source their sender routes to. An SNMPv3 source takes v3 traps of its
// own user only (none when it names none) and no v1/v2c trap; a v1/v2c
// source that names credentials takes only those (its community, its v3
// user); one that names none takes any community and the v3 users of every
// source. What is refused is counted by reason, never logged per datagram.

#include "collectors/snmp/dispatcher.hpp"
#include "collectors/snmp/routing.hpp"
#include "collectors/snmp/usm.hpp"

#include "collectors/snmp/credentials.hpp"
#include "runtime/stop.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // Sources that name credentials, and every SNMPv3 source. Their senders'
  // v3 traps are checked through their own users only.
  struct Check {
    std::optional<SecretText> community;  // none: no v1/v2c trap is taken
    bool v3_only = false;                 // an SNMPv3 source: v1/v2c traps are refused as such
  };
  std::map<std::string, Check, std::less<>> checks;
  // The table of a source that names no v3 user: knows nobody.
  std::shared_ptr<Usm> nobody = std::make_shared<Usm>();
};

// What the listeners route and check by; an update replaces it whole and
// the listener takes the new one at its next batch.
struct TrapView {
  std::shared_ptr<const SnmpRoutingTable> routing;
  std::shared_ptr<const TrapUsers> users;
  std::size_t datagram_size = 8192;  // the receive buffer per datagram, at most kMaxDatagramSize
};

class TrapViewCell {
 public:
  explicit TrapViewCell(TrapView v) : v_(std::make_shared<const TrapView>(std::move(v))) {}
  std::shared_ptr<const TrapView> get() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void set(TrapView v) {
    auto p = std::make_shared<const TrapView>(std::move(v));
    std::lock_guard lock(mu_);
    v_ = std::move(p);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const TrapView> v_;
};

// One listener. It ends on its own stop: at the collector's stop, or when a
// listener on the new address has taken over.
struct TrapListenerState {
  explicit TrapListenerState(std::string a) : addr(std::move(a)) {}
  const std::string addr;
  runtime::StopSource stop;
  std::atomic<std::uint16_t> port{0};  // 0 while not bound
  std::shared_ptr<WatchedSocket> socket;  // once bound, for the drop count
};

// A socket bound for a listener, before the listener runs.
struct BoundTrapSocket;

// Binds the trap address (a host name is resolved on the blocking pool).
runtime::Task<Result<std::shared_ptr<BoundTrapSocket>>> bind_trap_socket(const std::string& addr,
                                                                         boost::asio::thread_pool& blocking);

// Without `bound`, binds (retrying with back-off while the address is
// taken, the failure in the run's listener_error); then receives until its
// stop, takes what the socket still holds, hands it on and ends.
runtime::Task<void> run_trap_listener(std::shared_ptr<SnmpRun> run, std::shared_ptr<TrapListenerState> self,
                                      std::shared_ptr<const TrapViewCell> view, runtime::Sender<SnmpEvent> events,
                                      boost::asio::thread_pool& blocking,
                                      std::shared_ptr<BoundTrapSocket> bound = nullptr);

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
