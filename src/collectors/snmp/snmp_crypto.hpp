#pragma once
// The SNMPv3 cryptography on OpenSSL 3: password to key, key localisation,
// the truncated HMACs and the privacy ciphers. Everything is fetched from a
// library context of our own, where the legacy provider (DES) is loaded
// beside the default one, so the process-wide context stays as configured.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"

namespace qf::collectors::snmp {

enum class AuthProtocol : std::uint8_t { Md5, Sha, Sha224, Sha256, Sha384, Sha512 };
enum class PrivProtocol : std::uint8_t { Des, Aes128, Aes192, Aes256 };

std::string_view auth_protocol_name(AuthProtocol p);  // "MD5", "SHA", "SHA-224", ...
std::string_view priv_protocol_name(PrivProtocol p);  // "DES", "AES-128", ...

// Digest length of the protocol's hash (16, 20, 28, 32, 48, 64).
std::size_t auth_hash_size(AuthProtocol p);
// Length of msgAuthenticationParameters (12, 12, 16, 24, 32, 48).
std::size_t auth_mac_size(AuthProtocol p);
// Key length the cipher uses (16 for DES: key and pre-IV; 16, 24, 32).
std::size_t priv_key_size(PrivProtocol p);

// Bytes that are wiped when freed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes& o) : bytes_(o.bytes_) {}
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes();

  std::span<const std::uint8_t> view() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const SecretBytes& o) const;

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

// True when the cipher can be used here (DES needs OpenSSL's legacy provider).
bool priv_available(PrivProtocol p);

// Ku: the password repeated over 1 MiB, hashed. Costs milliseconds: derive
// once per user. An empty password gives an error.
Result<SecretBytes> password_to_key(AuthProtocol p, std::string_view password);

// Kul = H(Ku || engineID || Ku).
SecretBytes localize_key(AuthProtocol p, std::span<const std::uint8_t> ku, std::span<const std::uint8_t> engine_id);

// The localised privacy key at the cipher's length: Kul cut to length, or,
// when the hash is too short (AES-192/256 with MD5 or SHA), extended as
// net-snmp extends it, so its tools interoperate.
SecretBytes localize_priv_key(AuthProtocol auth, PrivProtocol priv, std::span<const std::uint8_t> priv_ku,
                              std::span<const std::uint8_t> engine_id);

// An HMAC keyed once with a localised key; computing a digest copies the
// keyed state, so the key schedule is not redone per message.
class MacKey {
 public:
  MacKey() = default;
  MacKey(AuthProtocol p, std::span<const std::uint8_t> kul);
  MacKey(MacKey&& o) noexcept;
  MacKey& operator=(MacKey&& o) noexcept;
  MacKey(const MacKey&) = delete;
  MacKey& operator=(const MacKey&) = delete;
  ~MacKey();

  bool valid() const { return ctx_ != nullptr; }
  AuthProtocol protocol() const { return protocol_; }
  // The digest of the parts in order, truncated to auth_mac_size; false on a
  // library failure.
  bool compute(std::span<const std::span<const std::uint8_t>> parts, std::vector<std::uint8_t>& out) const;

 private:
  AuthProtocol protocol_ = AuthProtocol::Md5;
  void* ctx_ = nullptr;  // EVP_MAC_CTX
};

// HMAC over `data` with the localised key, truncated to auth_mac_size.
std::vector<std::uint8_t> auth_mac(AuthProtocol p, std::span<const std::uint8_t> kul,
                                   std::span<const std::uint8_t> data);

// Constant-time comparison of equal-length byte strings (false when lengths differ).
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Decrypts a scoped PDU. `salt` is msgPrivacyParameters (8 bytes); boots and
// time come from the message (AES IV). Fails on a bad length or salt.
Result<std::vector<std::uint8_t>> priv_decrypt(PrivProtocol p, std::span<const std::uint8_t> key,
                                               std::uint32_t boots, std::uint32_t time,
                                               std::span<const std::uint8_t> salt,
                                               std::span<const std::uint8_t> cipher_text);

// The reverse (tests and tools); DES pads with zeros to 8 bytes.
Result<std::vector<std::uint8_t>> priv_encrypt(PrivProtocol p, std::span<const std::uint8_t> key,
                                               std::uint32_t boots, std::uint32_t time,
                                               std::span<const std::uint8_t> salt,
                                               std::span<const std::uint8_t> plain_text);

}  // namespace qf::collectors::snmp
