#pragma once
// One poller's session to its device on the process's SNMP engine: the host
// resolved on the blocking pool, for v3 the engine discovered by our own
// probe and the keys localised to it, then the net-snmp session opened with
// all of that preset (so the library never discovers on its own). Closing
// is the destructor's.

#include "collectors/snmp/engine.hpp"
#include "collectors/snmp/snmp_crypto.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qf::collectors::snmp {

// A v3 user's keys as derived from its passwords (Ku): the costly part,
// done once per device and start; localising them to an engine id is cheap.
// Holds secrets: no debug text; wiped when freed.
struct UserKeys {
  std::string user_name;
  std::optional<AuthProtocol> auth;
  SecretBytes auth_ku;
  std::optional<PrivProtocol> priv;
  SecretBytes priv_ku;
};

// Derives Ku for auth and priv (the priv key with the auth protocol's hash).
// CPU-bound for milliseconds per key. Fails on an empty password.
Result<UserKeys> derive_user_keys(std::string user_name, std::optional<AuthProtocol> auth,
                                  std::string_view auth_password, std::optional<PrivProtocol> priv,
                                  std::string_view priv_password);

// Where and how to reach a device. Holds the community: no debug text.
struct SessionTarget {
  std::string device;  // names the device in log lines and errors
  std::string host;    // a host name or an IP literal (IPv6 without brackets)
  std::uint16_t port = 161;
  SnmpWireVersion version = SnmpWireVersion::V2C;
  std::string community;                    // v1, v2c
  std::shared_ptr<const UserKeys> keys;     // v3
  std::string engine_id;                    // v3: configured; empty: as discovered
  std::chrono::milliseconds timeout{1000};  // per attempt
  unsigned retries = 0;
};

// The address a host name resolves to (UDP; IPv4 first), as IP text. Call
// on the blocking pool.
Result<std::string> resolve_host(const std::string& host);

class SnmpSession {
 public:
  SnmpSession(SnmpEnginePtr engine, SnmpEngine::SessionId id, std::string address, std::uint16_t port)
      : engine_(std::move(engine)), id_(id), address_(std::move(address)), port_(port) {}
  ~SnmpSession() { engine_->close(id_); }
  SnmpSession(const SnmpSession&) = delete;
  SnmpSession& operator=(const SnmpSession&) = delete;

  // The IP address the session talks to (what events carry as `ip`).
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }

  runtime::Task<Result<GetAnswer>> get(std::vector<Oid> oids) const {
    return SnmpEngine::get(engine_, id_, std::move(oids));
  }

 private:
  SnmpEnginePtr engine_;
  SnmpEngine::SessionId id_;
  std::string address_;
  std::uint16_t port_;
};

// Resolves, discovers (v3) and opens. The error says which step failed;
// its kind is unavailable or timed_out where a later attempt may succeed.
runtime::Task<Result<std::unique_ptr<SnmpSession>>> open_snmp_session(SnmpEnginePtr engine, SessionTarget target,
                                                                     runtime::TimeSourcePtr clock);

}  // namespace qf::collectors::snmp
