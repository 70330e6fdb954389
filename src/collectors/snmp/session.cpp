/*
 * Turns a device's host name and credentials into an open SNMP session. For v3 the password keys
 * are derived beforehand by derive_user_keys and arrive in the target. Opening then runs strictly
 * in order: resolve the address, probe that address for its engine id, boots and time, localise
 * the keys to the id found, and hand the complete spec to the engine. Each step feeds the next,
 * and the first error ends the coroutine.
 */
#include "collectors/snmp/session.hpp"

#include "collectors/snmp/discovery.hpp"
#include "runtime/blocking.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <span>

namespace qf::collectors::snmp {

namespace {

std::string hex_text(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<UserKeys> derive_user_keys(std::string user_name, std::optional<AuthProtocol> auth,
                                  std::string_view auth_password, std::optional<PrivProtocol> priv,
                                  std::string_view priv_password) {
  UserKeys keys;
  keys.user_name = std::move(user_name);
  keys.auth = auth;
  keys.priv = priv;
  // The privacy key is hashed with the auth protocol, so privacy alone would leave no hash to
  // derive it with. The check also makes `*auth` valid in the privacy branch below.
  if (priv && !auth) return Error(ErrorKind::invalid_input, "Privacy credentials provided without authentication password");
  if (auth) {
    QF_TRY(keys.auth_ku, password_to_key(*auth, auth_password));
  }
  if (priv) {
    QF_TRY(keys.priv_ku, password_to_key(*auth, priv_password));
  }
  return keys;
}

Result<std::string> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // With the flag set, every failure leads here, not just the loopback case: an unknown name is
  // looked up twice, and the second result is the one reported.
  if (rc == EAI_BADFLAGS || (rc != 0 && hints.ai_flags)) {
    // Loopback-only hosts have no configured address: ask again without it.
    hints.ai_flags = 0;
    rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  }
  if (rc != 0)
    return Error(rc == EAI_AGAIN ? ErrorKind::unavailable : ErrorKind::not_found,
                 fmt::format("cannot resolve '{}': {}", host, ::gai_strerror(rc)));
  std::string v4, v6;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    // Only the first address of each family is kept, in the resolver's order. An entry that can't
    // be turned into text is passed over.
    if (a->ai_family == AF_INET && v4.empty()) v4 = text;
    if (a->ai_family == AF_INET6 && v6.empty()) v6 = text;
  }
  ::freeaddrinfo(list);
  if (!v4.empty()) return v4;
  if (!v6.empty()) {
    // A scoped address keeps its zone for the socket, not for the event.
    return v6;
  }
  return Error(ErrorKind::not_found, fmt::format("cannot resolve '{}': no address", host));
}

runtime::Task<Result<std::unique_ptr<SnmpSession>>> open_snmp_session(SnmpEnginePtr engine, SessionTarget target,
                                                                     runtime::TimeSourcePtr clock) {
  std::string host = target.host;
  // getaddrinfo can block, so it runs on the blocking pool, in a closure that owns its copy of the
  // host name.
  auto resolve = [host] { return resolve_host(host); };
  Result<std::string> address = co_await runtime::spawn_blocking(resolve);
  if (!address) co_return std::move(address).error();

  SessionSpec spec;
  spec.device = target.device;
  spec.address = *address;
  spec.port = target.port;
  spec.version = target.version;
  spec.community = target.community;
  spec.timeout = target.timeout;
  spec.retries = target.retries;
  if (target.version == SnmpWireVersion::V3) {
    if (!target.keys) co_return Error(ErrorKind::invalid_input, "SNMPv3 requires security credentials");
    // Named: g++ 12 destroys a temporary made inside co_await twice.
    DiscoveryTarget probe{*address, target.port, target.timeout, target.retries};
    auto found = co_await discover_engine(std::move(probe), clock);
    if (!found) co_return std::move(found).error();
    // An empty configured id accepts whatever id the probe found. Both are raw octets, so hex is
    // for the message only.
    if (!target.engine_id.empty() && target.engine_id != found->engine_id)
      co_return Error(ErrorKind::invalid_input,
                      fmt::format("the device reports engine id {}, configured is {}", hex_text(found->engine_id),
                                  hex_text(target.engine_id)));
    const UserKeys& k = *target.keys;
    SessionUsm usm;
    usm.user_name = k.user_name;
    usm.auth = k.auth;
    usm.priv = k.priv;
    usm.engine_id = found->engine_id;
    usm.engine_boots = found->engine_boots;
    usm.engine_time = found->engine_time;
    // Both keys are bound to the discovered id, the same one the spec carries. Keys localised to
    // another id would not match the device's own.
    if (k.auth) usm.auth_key = localize_key(*k.auth, k.auth_ku.view(), bytes_of(usm.engine_id));
    if (k.auth && k.priv) usm.priv_key = localize_priv_key(*k.auth, *k.priv, k.priv_ku.view(), bytes_of(usm.engine_id));
    spec.usm = std::move(usm);
  }
  auto id = co_await SnmpEngine::open(engine, std::move(spec));
  if (!id) co_return std::move(id).error();
  co_return std::make_unique<SnmpSession>(std::move(engine), *id, std::move(*address), target.port);
}

}  // namespace qf::collectors::snmp
