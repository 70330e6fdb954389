#pragma once
// The process's one SNMP poll engine: net-snmp's single-session API run by
// one thread the engine owns, which hands every answer back to the waiting
// poller through a oneshot channel (as http::Client runs libcurl). Debian's
// net-snmp is not re-entrant and its v3 code is not thread-safe, so no other
// thread ever calls into the library; a silent device holds no thread, only
// a pending request on the engine's.
//
// The library is initialised once, on that thread: no configuration files
// (a host's "dumpPacket yes" would print every packet, community in clear),
// no MIBs, no persistent file; its log goes into ours.
//
// net-snmp keeps one USM user table per process, keyed by engine id and
// user name, and never replaces the keys of a user it already has. The
// engine therefore keeps that table equal to its open v3 sessions: a user
// is added with the session's keys when the first session of that engine id
// and user opens and removed when the last one closes, and a session whose
// engine id and user are held by another device with other keys is refused,
// naming that device. net-snmp stays behind this header.

#include "collectors/snmp/message.hpp"
#include "collectors/snmp/snmp_crypto.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qf::collectors::snmp {

enum class SnmpWireVersion : std::uint8_t { V1, V2C, V3 };

// The v3 side of a session: the user, its keys localised to the engine id,
// and the engine's boots and time from discovery.
struct SessionUsm {
  std::string user_name;
  std::optional<AuthProtocol> auth;
  SecretBytes auth_key;  // localised (Kul)
  std::optional<PrivProtocol> priv;
  SecretBytes priv_key;  // localised, at the cipher's length
  std::string engine_id;
  std::uint32_t engine_boots = 0;
  std::uint32_t engine_time = 0;
};

// What a session is opened with. Holds secrets: no debug text.
struct SessionSpec {
  std::string device;      // names the device in errors ("core-sw-1 (10.0.0.5:161)")
  std::string address;     // an IP literal (IPv6 without brackets)
  std::uint16_t port = 161;
  SnmpWireVersion version = SnmpWireVersion::V2C;
  std::string community;   // v1, v2c
  std::optional<SessionUsm> usm;  // v3
  // Per attempt; a request is sent 1 + `retries` times with the same
  // request id before it times out.
  std::chrono::milliseconds timeout{1000};
  unsigned retries = 0;
};

// The answer to one GET.
struct GetAnswer {
  std::int32_t error_status = 0;
  std::int32_t error_index = 0;  // 1-based, 0: none
  std::vector<Varbind> varbinds;
};

// The error kinds a GET fails with: timed_out (no answer after the
// retries), invalid_input (the device refused the request: a Report such
// as a wrong digest, or an answer net-snmp cannot use), unavailable (sending
// failed), closed (the session or the engine went away).
class SnmpEngine : public std::enable_shared_from_this<SnmpEngine> {
 public:
  // The process's engine, started on first use; never destroyed.
  static const std::shared_ptr<SnmpEngine>& process();

  ~SnmpEngine();
  SnmpEngine(const SnmpEngine&) = delete;
  SnmpEngine& operator=(const SnmpEngine&) = delete;

  using SessionId = std::uint64_t;

  // Opens a session; fails when net-snmp refuses it or when its engine id
  // and user are held by another device with other keys.
  static runtime::Task<Result<SessionId>> open(std::shared_ptr<SnmpEngine> self, SessionSpec spec);
  // Ends a session and what it has in flight (their waiters get `closed`).
  // Idempotent; any thread.
  void close(SessionId id);
  // One GET of `oids` through the session. A waiter that goes away (an
  // aborted poller) takes its request off the engine's books.
  static runtime::Task<Result<GetAnswer>> get(std::shared_ptr<SnmpEngine> self, SessionId id, std::vector<Oid> oids);

  // For tests and benchmarks: sessions open, users in net-snmp's USM table,
  // requests retransmitted so far.
  struct Stats {
    std::size_t sessions = 0;
    std::size_t usm_users = 0;
    std::uint64_t retransmissions = 0;
  };
  runtime::Task<Stats> stats();

  struct Reactor;

 private:
  SnmpEngine();
  std::unique_ptr<Reactor> reactor_;
};

using SnmpEnginePtr = std::shared_ptr<SnmpEngine>;

}  // namespace qf::collectors::snmp
