#include "kafka/krb5_env.hpp"

#include "runtime/log.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace qf::kafka {

namespace {

constexpr const char* kVar = "KRB5_CONFIG";

struct State {
  std::mutex mu;
  unsigned claims = 0;
  std::string path;                       // the claimed file, while claims > 0
  std::optional<std::string> original;    // KRB5_CONFIG before the first claim
};

State& state() {
  static State s;
  return s;
}

}  // namespace

// setenv while other threads may read the environment: glibc never frees
// the strings it replaces, so a concurrent getenv sees the old or the new
// value. Clients are created rarely (at start and on reconfiguration).
Result<Krb5ConfigLease> claim_krb5_config(const std::string& path) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.claims > 0 && s.path != path) {
    return Error::format(ErrorKind::conflict,
                         "the Kerberos configuration \"{}\" differs from \"{}\", which another Kafka client of "
                         "this agent logs in with: the Kerberos library reads one krb5.conf per process",
                         path, s.path);
  }
  if (s.claims == 0) {
    const char* before = std::getenv(kVar);
    s.original = before ? std::optional<std::string>(before) : std::nullopt;
    if (s.original && *s.original != path) {
      log::get("kafka::krb5").warn("KRB5_CONFIG \"{}\" of the environment is replaced by \"{}\" for the Kafka clients",
                                   *s.original, path);
    }
    if (::setenv(kVar, path.c_str(), 1) != 0) {
      return Error(ErrorKind::internal, "cannot set KRB5_CONFIG in the process environment");
    }
    s.path = path;
  }
  ++s.claims;
  Krb5ConfigLease lease;
  lease.held_ = true;
  return lease;
}

void Krb5ConfigLease::release() {
  if (!held_) return;
  held_ = false;
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.claims == 0 || --s.claims > 0) return;
  if (s.original)
    ::setenv(kVar, s.original->c_str(), 1);
  else
    ::unsetenv(kVar);
  s.path.clear();
}

}  // namespace qf::kafka
