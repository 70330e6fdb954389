#pragma once
// Credentials of an SNMP source: a community string (v1, v2c) or an SNMPv3
// user with its authentication and privacy settings.
//
// The SNMPv3 key material must not leave the host. Which forms carry it:
// - kept: the JSON text and JSON values written on the host (the device
//   record in the owner-only store, so that polls work after a restart;
//   comparisons and copies of configurations), and a base file's own
//   sections through a merge with fragments;
// - left out: YAML text (saved files, the resolved snapshot), the registry
//   form (Config::to_registry_value, what a configuration push sends);
// - masked: debug text.

#include <cstdint>
#include <optional>
#include <string>

namespace qf::config::serde {
template <typename R>
class Record;
template <typename E>
class Enumeration;
}  // namespace qf::config::serde

namespace qf::config {

enum class SnmpAuthProtocol : uint8_t { Md5, Sha, Sha224, Sha256, Sha384, Sha512 };
enum class SnmpPrivProtocol : uint8_t { Des, Aes128, Aes192, Aes256 };

const serde::Enumeration<SnmpAuthProtocol>& serde_enumeration(SnmpAuthProtocol);
const serde::Enumeration<SnmpPrivProtocol>& serde_enumeration(SnmpPrivProtocol);

struct SnmpV3Auth {
  SnmpAuthProtocol protocol = SnmpAuthProtocol::Sha256;
  std::string key;  // used exactly as read; stays on the host (see the top of the file)

  bool operator==(const SnmpV3Auth&) const = default;
  static const serde::Record<SnmpV3Auth>& record();
};

struct SnmpV3Privacy {
  SnmpPrivProtocol protocol = SnmpPrivProtocol::Aes128;
  std::string key;  // used exactly as read; stays on the host (see the top of the file)

  bool operator==(const SnmpV3Privacy&) const = default;
  static const serde::Record<SnmpV3Privacy>& record();
};

struct SnmpV3Security {
  std::string username;  // required when read
  std::optional<SnmpV3Auth> auth;
  std::optional<SnmpV3Privacy> privacy;
  // Hex digits as read; the collector turns them into bytes.
  std::optional<std::string> context_engine_id;
  std::optional<std::string> context_name;

  bool operator==(const SnmpV3Security&) const = default;
  static const serde::Record<SnmpV3Security>& record();
};

// Both parts may be given; the collector checks them against the version.
struct SnmpCredentials {
  std::optional<std::string> community;  // masked in debug text
  std::optional<SnmpV3Security> v3;

  bool operator==(const SnmpCredentials&) const = default;
  static const serde::Record<SnmpCredentials>& record();
};

}  // namespace qf::config
