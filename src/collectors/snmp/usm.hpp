#pragma once
// The User-based Security Model for v3 messages the agent receives: users by
// msgUserName, keys localised per engine id from a Ku derived once per user,
// a constant-time digest check, a bounded table of authenticated engine
// boots/time (150 s window), then decryption.
//
// One Usm outlives a collector's starts (the keys cost milliseconds each);
// set_users keeps the derived keys of users whose settings did not change.
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/snmp/message.hpp"
#include "collectors/snmp/snmp_crypto.hpp"
#include "runtime/error.hpp"

namespace qf::collectors::snmp {

// One configured user. Passwords are secrets: no debug text.
struct UsmUserConfig {
  std::string user_name;
  std::optional<AuthProtocol> auth;  // none: noAuthNoPriv
  std::string auth_password;
  std::optional<PrivProtocol> priv;  // needs auth
  std::string priv_password;

  SecurityLevel level() const;
  bool operator==(const UsmUserConfig&) const = default;
};

// The checks a user's settings must pass: auth and priv passwords of at
// least 8 characters, priv only with auth, the cipher available.
Result<void> check_usm_user(const UsmUserConfig& user);

class Usm {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t kDefaultMaxEngines = 4096;
  static constexpr std::uint32_t kTimeWindowSeconds = 150;

  explicit Usm(Clock clock = {}, std::size_t max_engines = kDefaultMaxEngines);
  ~Usm();
  Usm(const Usm&) = delete;
  Usm& operator=(const Usm&) = delete;

  // Replaces the user table. Users whose settings are unchanged keep their
  // keys; a user failing check_usm_user is left out and its error (naming
  // the user) returned in the list. Two users with one name: the first wins.
  std::vector<Error> set_users(std::span<const UsmUserConfig> users);

  bool has_user(std::string_view user_name) const;
  std::size_t user_count() const;

  // Checks and decrypts a v3 message: `header` as decoded, `whole` the
  // datagram, `auth_offset` where msgAuthenticationParameters' content starts
  // in it, `auth_params`/`priv_params` their contents, `msg_data` the
  // msgData TLV's content (encrypted or not). On success the scoped PDU's
  // plaintext is in `plain` (or is `msg_data` itself when not encrypted).
  // Used by decode_message.
  struct Incoming {
    const V3Header* header = nullptr;
    std::span<const std::uint8_t> whole;
    std::size_t auth_offset = 0;
    std::span<const std::uint8_t> auth_params;
    std::span<const std::uint8_t> priv_params;
    std::span<const std::uint8_t> encrypted;  // the encryptedPDU's content (priv only)
  };
  // nullopt: accepted (plaintext in `plain` for priv). `authenticated` tells
  // whether the digest was checked. A user not in the table is refused at
  // every level (unknown_user); a noAuthNoPriv message without an engine id
  // (an engine-discovery probe) is refused as discovery.
  std::optional<DecodeError> process(const Incoming& in, std::vector<std::uint8_t>& plain, bool& authenticated);

  // Engines whose boots/time are tracked (tests, metrics).
  std::size_t engine_count() const;

 private:
  struct UserEntry;
  struct EngineTime {
    std::uint32_t boots = 0;
    std::uint32_t time = 0;
    std::chrono::steady_clock::time_point at;  // when `time` was received
  };

  std::optional<DecodeError> check_time(const std::string& engine_id, std::uint32_t boots, std::uint32_t time);

  Clock clock_;
  std::size_t max_engines_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<UserEntry>, std::less<>> users_;
  std::map<std::string, EngineTime, std::less<>> engines_;
};

}  // namespace qf::collectors::snmp
