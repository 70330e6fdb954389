#pragma once
// The `snmp` source kind: a group of SNMP devices, selected by the targets of
// its includes, with how they are polled and whether their traps come here.

#include "config/sources/snmp_credentials.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qf::config::serde {
template <typename R>
class Record;
template <typename E>
class Enumeration;
template <typename U>
class Untagged;
}  // namespace qf::config::serde

namespace qf::config {

enum class SnmpVersion : uint8_t { V1, V2c, V3 };
const serde::Enumeration<SnmpVersion>& serde_enumeration(SnmpVersion);

// One target of a source with its own overrides.
struct SnmpSourceInclude {
  std::string target;  // address, host, host:port or CIDR; required when read
  std::optional<uint16_t> port;
  std::optional<std::string> index;
  std::optional<std::string> sourcetype;

  bool operator==(const SnmpSourceInclude&) const = default;
  static const serde::Record<SnmpSourceInclude>& record();
};

// The named form of an OID entry.
struct SnmpNamedOid {
  std::string name;
  std::string oid;

  bool operator==(const SnmpNamedOid&) const = default;
  static const serde::Record<SnmpNamedOid>& record();
};

// One OID to poll: the OID text alone, or a name with the OID. Told apart by
// shape; the text form is tried first.
struct SnmpOidConfig : std::variant<std::string, SnmpNamedOid> {
  using variant::variant;

  // The OID text, whichever the form.
  const std::string& oid() const;
  // The configured name; none for the plain form.
  const std::string* name() const;

  bool operator==(const SnmpOidConfig&) const = default;
  static const serde::Untagged<SnmpOidConfig>& untagged();
};

struct SnmpPollConfig {
  uint64_t interval_secs = 60;
  uint64_t timeout_ms = 2000;
  uint32_t retries = 2;
  uint64_t max_oids_per_request = 20;
  std::optional<uint8_t> jitter_pct;  // percent; 0 to 255 is read, more than 100 acts as 100

  // The values handed to timers and batching; a file may say 0 for any of
  // them, which must neither spin a timer nor cut empty batches.
  static constexpr uint64_t kMinIntervalSecs = 1;
  static constexpr uint64_t kMinTimeoutMs = 1000;
  uint64_t effective_interval_secs() const;       // at least kMinIntervalSecs
  uint64_t effective_timeout_ms() const;          // at least kMinTimeoutMs
  uint64_t effective_max_oids_per_request() const;  // at least 1
  uint8_t effective_jitter_pct() const;           // absent is 0, at most 100

  bool operator==(const SnmpPollConfig&) const = default;
  static const serde::Record<SnmpPollConfig>& record();
};

std::string default_snmp_identifier();        // "snmp"
std::vector<SnmpOidConfig> default_oids();    // one plain entry "1.3.6.1.2.1.1.3.0"

struct SnmpSourceConfig {
  static constexpr std::string_view kind_tag = "snmp";

  std::vector<SnmpSourceInclude> includes;
  uint16_t port = 161;
  SnmpVersion version = SnmpVersion::V3;
  SnmpCredentials credentials;
  SnmpPollConfig poll;
  bool poll_enabled = true;
  bool trap_enabled = true;
  // Only a missing key gives the default entry; an empty list stays empty.
  std::vector<SnmpOidConfig> oids = default_oids();
  std::optional<std::string> index;
  std::optional<std::string> sourcetype;
  // Read, never written: the map key takes its place (SourceConfig::snmp_sources).
  std::string identifier = default_snmp_identifier();

  // The starter entry and the collector's initial route; the same as an
  // entry read from a map without keys.
  static SnmpSourceConfig defaults() { return SnmpSourceConfig{}; }

  bool operator==(const SnmpSourceConfig&) const = default;
  static const serde::Record<SnmpSourceConfig>& record();
};

}  // namespace qf::config
