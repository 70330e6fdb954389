/*
 * Keeps a table of SNMPv3 users with their derived keys and decides whether an incoming v3 message
 * may pass. set_users turns passwords into keys ahead of time; process then looks up the user,
 * demands the exact security level, checks the digest, then the engine's clock through check_time,
 * and decrypts last. The user table, each user's cache of localised keys and the per-engine times
 * share one mutex, which is released for key derivation from passwords, digests and decryption.
 * Shared pointers keep a user or key alive for a message being checked while the tables change.
 */
#include "collectors/snmp/usm.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

namespace qf::collectors::snmp {

namespace {

// Localised keys kept per user; a user seen from more engines than this
// starts over (localising again costs one hash).
constexpr std::size_t kMaxEnginesPerUser = 256;

// A view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A plain memset before a free may be optimised away; OPENSSL_cleanse is not.
void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

// Privacy without authentication reads as NoAuthNoPriv here; check_usm_user keeps such a user out
// of the table.
SecurityLevel UsmUserConfig::level() const {
  if (!auth) return SecurityLevel::NoAuthNoPriv;
  return priv ? SecurityLevel::AuthPriv : SecurityLevel::AuthNoPriv;
}

Result<void> check_usm_user(const UsmUserConfig& user) {
  if (user.user_name.empty() || user.user_name.size() > 32) {
    return Error(ErrorKind::invalid_input, "SNMPv3 user name must have 1 to 32 characters");
  }
  // Must hold for every stored user: set_users hashes the privacy password with the authentication
  // protocol, which it dereferences unchecked.
  if (user.priv && !user.auth) {
    return Error::format(ErrorKind::invalid_input, "SNMPv3 user {}: privacy needs authentication", user.user_name);
  }
  if (user.auth && user.auth_password.size() < 8) {
    return Error::format(ErrorKind::invalid_input, "SNMPv3 user {}: the authentication key must have at least 8 characters",
                         user.user_name);
  }
  if (user.priv && user.priv_password.size() < 8) {
    return Error::format(ErrorKind::invalid_input, "SNMPv3 user {}: the privacy key must have at least 8 characters",
                         user.user_name);
  }
  // Asked here so that a missing cipher shows up when users are set, not as a failure on each
  // message.
  if (user.priv && !priv_available(*user.priv)) {
    return Error::format(ErrorKind::unavailable, "SNMPv3 user {}: {} is not available in this OpenSSL",
                         user.user_name, priv_protocol_name(*user.priv));
  }
  return ok();
}

// Once in the table, only `local` changes, so process may read the config after letting go of the
// mutex.
struct Usm::UserEntry {
  UsmUserConfig config;
  SecretBytes auth_ku;
  SecretBytes priv_ku;
  struct Local {
    MacKey mac;
    SecretBytes priv;
  };
  std::map<std::string, std::shared_ptr<const Local>, std::less<>> local;  // by engine id, under Usm::mutex_

  // The keys wipe themselves as SecretBytes; the passwords are ordinary strings and need it done
  // here.
  ~UserEntry() {
    cleanse(config.auth_password);
    cleanse(config.priv_password);
  }

  // Call with Usm::mutex_ held and only for a user with authentication, since config.auth is
  // dereferenced.
  std::shared_ptr<const Local> local_for(const std::string& engine_id) {
    if (auto it = local.find(engine_id); it != local.end()) return it->second;
    // With 256 engines cached, the next new one empties the map; keys already handed out live on
    // through their shared_ptr.
    if (local.size() >= kMaxEnginesPerUser) local.clear();
    auto l = std::make_shared<Local>();
    const auto engine = bytes_of(engine_id);
    SecretBytes kul = localize_key(*config.auth, auth_ku.view(), engine);
    l->mac = MacKey(*config.auth, kul.view());
    if (config.priv) l->priv = localize_priv_key(*config.auth, *config.priv, priv_ku.view(), engine);
    local.emplace(engine_id, l);
    return l;
  }
};

// At least one engine is kept, so the eviction in check_time always finds an entry to erase. A
// null clock means the steady clock.
Usm::Usm(Clock clock, std::size_t max_engines)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      max_engines_(std::max<std::size_t>(1, max_engines)) {}

Usm::~Usm() = default;

std::vector<Error> Usm::set_users(std::span<const UsmUserConfig> users) {
  std::vector<Error> errors;
  std::map<std::string, std::shared_ptr<UserEntry>, std::less<>> next;
  std::map<std::string, std::shared_ptr<UserEntry>, std::less<>> current;
  {
    std::lock_guard lock(mutex_);
    current = users_;
  }
  // Derivation runs outside the lock: it costs milliseconds per key.
  for (const auto& u : users) {
    // The first valid entry of a name wins. One that failed is not in `next`, so a later entry of
    // the same name still gets its chance.
    if (next.count(u.user_name) != 0) continue;
    if (auto r = check_usm_user(u); !r) {
      errors.push_back(std::move(r).error());
      continue;
    }
    // An unchanged user keeps its entry, and with it the derived and localised keys.
    if (auto it = current.find(u.user_name); it != current.end() && it->second->config == u) {
      next.emplace(u.user_name, it->second);
      continue;
    }
    auto e = std::make_shared<UserEntry>();
    e->config = u;
    if (u.auth) {
      auto ku = password_to_key(*u.auth, u.auth_password);
      // A user that fails is left out of the new table, even if an earlier configuration of it was
      // in use.
      if (!ku) {
        errors.push_back(std::move(ku).error().context("SNMPv3 user " + u.user_name));
        continue;
      }
      e->auth_ku = std::move(ku).value();
    }
    if (u.priv) {
      auto ku = password_to_key(*u.auth, u.priv_password);
      if (!ku) {
        errors.push_back(std::move(ku).error().context("SNMPv3 user " + u.user_name));
        continue;
      }
      e->priv_ku = std::move(ku).value();
    }
    next.emplace(u.user_name, std::move(e));
  }
  {
    std::lock_guard lock(mutex_);
    // `next` now holds the old table, which is freed on return, after the lock is released.
    users_.swap(next);
  }
  return errors;
}

bool Usm::has_user(std::string_view user_name) const {
  std::lock_guard lock(mutex_);
  return users_.find(user_name) != users_.end();
}

std::size_t Usm::user_count() const {
  std::lock_guard lock(mutex_);
  return users_.size();
}

std::size_t Usm::engine_count() const {
  std::lock_guard lock(mutex_);
  return engines_.size();
}

// nullopt means accepted. `authenticated` turns true once the digest matches and stays so if the
// time check or decryption then fails; `plain` is written only after a successful decryption.
std::optional<DecodeError> Usm::process(const Incoming& in, std::vector<std::uint8_t>& plain, bool& authenticated) {
  authenticated = false;
  const V3Header& h = *in.header;
  const SecurityLevel level = h.level();
  std::shared_ptr<UserEntry> user;
  std::shared_ptr<const UserEntry::Local> keys;
  // A notification names its authoritative engine; without one this is a
  // sender learning an engine id, not something to take in.
  if (h.engine_id.empty() && level == SecurityLevel::NoAuthNoPriv) {
    return DecodeError{DecodeFailure::discovery, "no authoritative engine id"};
  }
  {
    std::lock_guard lock(mutex_);
    if (auto it = users_.find(h.user_name); it != users_.end()) user = it->second;
    // Unknown at any level: a made-up name must not pass where users are named.
    if (!user) return DecodeError{DecodeFailure::unknown_user, "no such user"};
    const SecurityLevel configured = user->config.level();
    // The level must match exactly; both comparisons rely on the enum running from weakest to
    // strongest.
    if (level < configured) {
      return DecodeError{DecodeFailure::level_below_user,
                         fmt::format("{} for a {} user", security_level_name(level), security_level_name(configured))};
    }
    if (level > configured) {
      return DecodeError{DecodeFailure::unsupported_level,
                         fmt::format("{} for a {} user", security_level_name(level), security_level_name(configured))};
    }
    if (level == SecurityLevel::NoAuthNoPriv) return std::nullopt;
    // Keys are localised to an engine id of 5..32 octets; an empty one
    // belongs to discovery, which carries no digest.
    if (h.engine_id.size() < 5) return DecodeError{DecodeFailure::malformed, "authenticated message without an engine id"};
    keys = user->local_for(h.engine_id);
  }

  // Set for certain: the level equals the configured one and is above NoAuthNoPriv.
  const AuthProtocol auth = *user->config.auth;
  if (in.auth_params.size() != auth_mac_size(auth)) {
    return DecodeError{DecodeFailure::wrong_digest, "digest of the wrong length"};
  }
  // The digest covers the whole message with its own field zeroed.
  static constexpr std::uint8_t kZeros[64] = {};
  // With a 12-byte digest at offset 50 of a 120-byte message the parts are 50, 12 and 58 bytes.
  const std::span<const std::uint8_t> parts[] = {
      in.whole.first(in.auth_offset),
      std::span<const std::uint8_t>(kZeros, in.auth_params.size()),
      in.whole.subspan(in.auth_offset + in.auth_params.size()),
  };
  std::vector<std::uint8_t> digest;
  if (!keys->mac.compute(parts, digest)) return DecodeError{DecodeFailure::wrong_digest, "digest not computed"};
  if (!equal_constant_time(digest, in.auth_params)) return DecodeError{DecodeFailure::wrong_digest, "digest mismatch"};
  authenticated = true;

  // Only after the digest matched, so a forged message cannot move the engine's recorded time.
  if (auto e = check_time(h.engine_id, h.engine_boots, h.engine_time)) return e;

  if (level == SecurityLevel::AuthPriv) {
    auto p = priv_decrypt(*user->config.priv, keys->priv.view(), h.engine_boots, h.engine_time, in.priv_params,
                          in.encrypted);
    if (!p) return DecodeError{DecodeFailure::undecryptable, p.error().message()};
    plain = std::move(p).value();
  }
  return std::nullopt;
}

// The receiver's side of timeliness: the engine's time as last authenticated,
// advanced by our own clock since; refused when the boots went back, or the
// time is more than the window behind. The notion only moves forward, so
// old captures cannot walk it back step by step.
std::optional<DecodeError> Usm::check_time(const std::string& engine_id, std::uint32_t boots, std::uint32_t time) {
  constexpr std::uint32_t kMaxBoots = std::numeric_limits<std::int32_t>::max();
  if (boots >= kMaxBoots) return DecodeError{DecodeFailure::not_in_time_window, "engine boots at their maximum"};
  // Read before the lock, so another thread may have stored a later time meanwhile; the elapsed
  // seconds are therefore clamped at 0 below.
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = engines_.find(engine_id);
  if (it == engines_.end()) {
    if (engines_.size() >= max_engines_) {
      // Evicts the engine whose record moved forward longest ago, not the one heard from longest
      // ago.
      auto oldest = std::min_element(engines_.begin(), engines_.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      engines_.erase(oldest);
    }
    engines_.emplace(engine_id, EngineTime{boots, time, now});
    return std::nullopt;
  }
  EngineTime& e = it->second;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - e.at).count();
  // Summed in 64 bits so it cannot wrap, then capped at the largest value.
  const std::uint64_t estimate = std::min<std::uint64_t>(
      static_cast<std::uint64_t>(e.time) + static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed)), kMaxBoots);
  if (boots < e.boots) return DecodeError{DecodeFailure::not_in_time_window, "engine boots went back"};
  // Time 1000 recorded 60 s ago gives an estimate of 1060: with a 150 s window, 910 still passes
  // and 909 is refused.
  if (boots == e.boots && static_cast<std::uint64_t>(time) + kTimeWindowSeconds < estimate) {
    return DecodeError{DecodeFailure::not_in_time_window, "engine time more than 150 s behind"};
  }
  // Higher boots are taken with any time, as the engine's clock restarts. A late message inside
  // the window passes but leaves the record alone.
  if (boots > e.boots || time > estimate) e = EngineTime{boots, time, now};
  return std::nullopt;
}

}  // namespace qf::collectors::snmp
