#pragma once
// Credentials of SNMP devices and trap senders as the collector holds them:
// checked once at start, secrets wiped when freed and masked in debug text.

#include "collectors/snmp/snmp_crypto.hpp"
#include "config/sources/snmp_source.hpp"
#include "runtime/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qf::collectors::snmp {

// A secret text (a community, a key): wiped when freed, never shown.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText& o) : text_(o.text_) {}
  SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { o.text_.clear(); }
  SecretText& operator=(const SecretText& o);
  SecretText& operator=(SecretText&& o) noexcept;
  ~SecretText();

  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  bool operator==(const SecretText& o) const;

 private:
  void wipe();
  std::string text_;
};

// Shorter keys make every session fail (and net-snmp print to stderr).
inline constexpr std::size_t kMinKeyLength = 8;
// snmpEngineID (RFC 3411): 5 to 32 bytes.
inline constexpr std::size_t kMinEngineIdLength = 5;
inline constexpr std::size_t kMaxEngineIdLength = 32;

struct SnmpAuthKey {
  SecretText key;  // the configured text as written
  AuthProtocol protocol = AuthProtocol::Sha256;
  bool operator==(const SnmpAuthKey&) const = default;
};

struct SnmpPrivKey {
  SecretText key;
  PrivProtocol protocol = PrivProtocol::Aes128;
  bool operator==(const SnmpPrivKey&) const = default;
};

struct SnmpV3Credentials {
  std::string username;
  std::optional<SnmpAuthKey> auth;
  std::optional<SnmpPrivKey> privacy;  // only with auth
  std::optional<std::string> engine_id;  // 5..32 bytes; an empty text in the file is none

  bool operator==(const SnmpV3Credentials&) const = default;
};

struct SnmpCommunity {
  SecretText community;
  bool operator==(const SnmpCommunity&) const = default;
};

struct SnmpDeviceCredentials : std::variant<SnmpCommunity, SnmpV3Credentials> {
  using variant::variant;
  const SnmpCommunity* community() const { return std::get_if<SnmpCommunity>(this); }
  const SnmpV3Credentials* v3() const { return std::get_if<SnmpV3Credentials>(this); }
  bool operator==(const SnmpDeviceCredentials&) const = default;
};

AuthProtocol auth_protocol(config::SnmpAuthProtocol p);
PrivProtocol priv_protocol(config::SnmpPrivProtocol p);

// The credentials a polled source uses for its version: the community for
// v1/v2c, the v3 block for v3.
Result<SnmpDeviceCredentials> validate_snmp_credentials(const config::SnmpCredentials& credentials,
                                                        config::SnmpVersion version);
// Keys of at least kMinKeyLength characters, privacy only with auth, the
// cipher available, the engine id in hexadecimal of 5..32 bytes.
Result<SnmpV3Credentials> validate_v3_security(const config::SnmpV3Security& v3);
// One pair of hexadecimal digits.
Result<std::uint8_t> parse_engine_id_hex(std::string_view pair);
// The hexadecimal engine id text (':' and ' ' ignored) as bytes; empty: none.
Result<std::optional<std::string>> parse_engine_id(std::string_view text);

// Debug text with the community and keys masked.
std::string debug_text(const SnmpV3Credentials& c);
std::string debug_text(const SnmpDeviceCredentials& c);

}  // namespace qf::collectors::snmp
