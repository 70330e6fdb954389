/*
 * Checks configured SNMP credentials once and turns them into the form sessions and trap handling
 * use. validate_snmp_credentials picks the community or the v3 block by protocol version; the v3
 * block passes through validate_v3_security, which maps the protocols and decodes the engine id
 * through parse_engine_id. Failures come back as Error values, and the first one found ends the
 * check. Secrets are held in SecretText, which overwrites its current bytes before they are
 * replaced or destroyed, and the debug_text overloads print a fixed mask in their place.
 */
#include "collectors/snmp/credentials.hpp"

#include "runtime/debug_text.hpp"

#include <fmt/format.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>

namespace qf::collectors::snmp {

namespace {

constexpr std::string_view kMask = "***";

// Returns a view into the caller's text, so that text must outlive the result. Blank input ends as
// an empty view, because both loops test for empty before they look at an end character.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

void SecretText::wipe() {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed. It has to run before clear(), which sets the size to zero and would leave nothing to
  // overwrite.
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

SecretText& SecretText::operator=(const SecretText& o) {
  if (this != &o) {
    // The old bytes go first: the assignment below may reallocate and free the old buffer with the
    // secret still in it. The self check above keeps this from erasing the value that is about to
    // be copied.
    wipe();
    text_ = o.text_;
  }
  return *this;
}

SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    wipe();
    text_ = std::move(o.text_);
    // A moved-from std::string is valid but its content is unspecified; clear() makes the source
    // dependably empty.
    o.text_.clear();
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

bool SecretText::operator==(const SecretText& o) const {
  // The size test comes first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the contents differ, though a difference in
  // length still returns early.
  return text_.size() == o.text_.size() && CRYPTO_memcmp(text_.data(), o.text_.data(), text_.size()) == 0;
}

AuthProtocol auth_protocol(config::SnmpAuthProtocol p) {
  switch (p) {
    case config::SnmpAuthProtocol::Md5: return AuthProtocol::Md5;
    case config::SnmpAuthProtocol::Sha: return AuthProtocol::Sha;
    case config::SnmpAuthProtocol::Sha224: return AuthProtocol::Sha224;
    case config::SnmpAuthProtocol::Sha256: return AuthProtocol::Sha256;
    case config::SnmpAuthProtocol::Sha384: return AuthProtocol::Sha384;
    case config::SnmpAuthProtocol::Sha512: return AuthProtocol::Sha512;
  }
  // Reached only by a value outside the enumerators; it then gets the same protocol as the default
  // in SnmpAuthKey.
  return AuthProtocol::Sha256;
}

PrivProtocol priv_protocol(config::SnmpPrivProtocol p) {
  switch (p) {
    case config::SnmpPrivProtocol::Des: return PrivProtocol::Des;
    case config::SnmpPrivProtocol::Aes128: return PrivProtocol::Aes128;
    case config::SnmpPrivProtocol::Aes192: return PrivProtocol::Aes192;
    case config::SnmpPrivProtocol::Aes256: return PrivProtocol::Aes256;
  }
  // As above, for a value outside the enumerators: the default of SnmpPrivKey.
  return PrivProtocol::Aes128;
}

Result<SnmpDeviceCredentials> validate_snmp_credentials(const config::SnmpCredentials& credentials,
                                                        config::SnmpVersion version) {
  // Only the block that belongs to the version is looked at. A v3 source with just a community
  // fails, and a v1/v2c source never has its v3 block checked.
  if (version == config::SnmpVersion::V3) {
    if (!credentials.v3) return Error(ErrorKind::invalid_input, "SNMPv3 credentials missing");
    auto v3 = validate_v3_security(*credentials.v3);
    if (!v3) return std::move(v3).error();
    return SnmpDeviceCredentials(std::move(*v3));
  }
  if (!credentials.community)
    return Error(ErrorKind::invalid_input, "Community string required for SNMP v1/v2c sources");
  // An empty community is what a registry configuration without one
  // carries; no agent answers it.
  if (credentials.community->empty()) return Error(ErrorKind::invalid_input, "SNMP community string is empty");
  return SnmpDeviceCredentials(SnmpCommunity{SecretText(*credentials.community)});
}

Result<std::uint8_t> parse_engine_id_hex(std::string_view pair) {
  std::uint8_t byte = 0;
  auto [p, ec] = std::from_chars(pair.data(), pair.data() + pair.size(), byte, 16);
  // from_chars stops at the first character that is no digit, so the end pointer must be compared
  // too: "4g" yields 4 with one character left over. The size test rejects a lone "a", which would
  // otherwise parse completely.
  if (ec != std::errc() || p != pair.data() + pair.size() || pair.size() != 2)
    return Error(ErrorKind::invalid_input, "invalid digit found in string");
  return byte;
}

// Separators are dropped wherever they stand, then the digits are read in pairs: "80:00:1f:88:04"
// becomes ten digits and five bytes, just the minimum length. Tabs and line breaks are tolerated
// only at the ends; inside the text they fail as digits.
Result<std::optional<std::string>> parse_engine_id(std::string_view text) {
  std::string digits;
  for (char c : trim(text))
    if (c != ':' && c != ' ') digits.push_back(c);
  if (digits.size() % 2 != 0)
    return Error(ErrorKind::invalid_input, "Engine ID must have even number of hex characters");
  // Tested before the length range, so that a blank text, or one of separators only, means no
  // engine id instead of an error about its size.
  if (digits.empty()) return std::optional<std::string>();
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    auto b = parse_engine_id_hex(std::string_view(digits).substr(i, 2));
    if (!b) return std::move(b).error();
    // The string holds raw bytes, zero bytes included, so users must go by its size and not treat
    // it as C text.
    bytes.push_back(static_cast<char>(*b));
  }
  if (bytes.size() < kMinEngineIdLength || bytes.size() > kMaxEngineIdLength)
    return Error::format(ErrorKind::invalid_input, "Engine ID must be {} to {} bytes, not {}", kMinEngineIdLength,
                         kMaxEngineIdLength, bytes.size());
  return std::optional<std::string>(std::move(bytes));
}

Result<SnmpV3Credentials> validate_v3_security(const config::SnmpV3Security& v3) {
  SnmpV3Credentials out;
  out.username = v3.username;
  if (v3.username.empty()) return Error(ErrorKind::invalid_input, "SNMPv3 user name is empty");
  // SNMPv3 has no level with privacy but without authentication, so this combination is refused
  // before either key is examined.
  if (v3.privacy && !v3.auth)
    return Error(ErrorKind::invalid_input, "SNMPv3 privacy settings require authentication credentials");
  if (v3.auth) {
    // The length is counted in bytes of the configured text. The error names the minimum but not
    // the key.
    if (v3.auth->key.size() < kMinKeyLength)
      return Error::format(ErrorKind::invalid_input, "SNMPv3 authentication key must be at least {} characters",
                           kMinKeyLength);
    out.auth = SnmpAuthKey{SecretText(v3.auth->key), auth_protocol(v3.auth->protocol)};
  }
  if (v3.privacy) {
    if (v3.privacy->key.size() < kMinKeyLength)
      return Error::format(ErrorKind::invalid_input, "SNMPv3 privacy key must be at least {} characters", kMinKeyLength);
    const PrivProtocol p = priv_protocol(v3.privacy->protocol);
    // Asked here so that a cipher this build cannot use shows as a configuration error, not later
    // as a failing session.
    if (!priv_available(p))
      return Error::format(ErrorKind::invalid_input, "SNMPv3 privacy protocol {} is not available here",
                           priv_protocol_name(p));
    out.privacy = SnmpPrivKey{SecretText(v3.privacy->key), p};
  }
  if (v3.context_engine_id) {
    auto id = parse_engine_id(*v3.context_engine_id);
    if (!id) return std::move(id).error();
    // Stays unset when the configured text was blank; parse_engine_id reports that as success
    // without a value.
    out.engine_id = std::move(*id);
  }
  return out;
}

// The user name and engine id are printed in clear; of the keys only the protocol and the mask
// appear, so not even a key's length shows.
std::string debug_text(const SnmpV3Credentials& c) {
  std::string out = "SnmpV3Credentials { username: ";
  append_debug_quoted(out, c.username);
  out += ", auth: ";
  if (c.auth) out += fmt::format("Some(({}, \"{}\"))", auth_protocol_name(c.auth->protocol), kMask);
  else out += "None";
  out += ", privacy: ";
  if (c.privacy) out += fmt::format("Some(({}, \"{}\"))", priv_protocol_name(c.privacy->protocol), kMask);
  else out += "None";
  out += ", engine_id: ";
  if (c.engine_id) {
    out += "Some(";
    // unsigned char matters: as plain char, bytes from 0x80 up may be negative and would print
    // with a minus sign. The width keeps two digits per byte, so 10 prints as 0a.
    for (unsigned char b : *c.engine_id) out += fmt::format("{:02x}", b);
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

std::string debug_text(const SnmpDeviceCredentials& c) {
  if (const auto* v3 = c.v3()) return "V3(" + debug_text(*v3) + ")";
  return fmt::format("Community(\"{}\")", kMask);
}

}  // namespace qf::collectors::snmp
