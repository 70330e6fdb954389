#pragma once
// How an MQTT client of the agent reaches a broker: the credentials it
// presents and its TLS material. Shared by the MQTT sink, the MQTT source's
// broker block and the embedded broker's accepted logins.

#include <optional>
#include <string>
#include <variant>

namespace qf::config::serde {
template <typename R>
class Record;
template <typename F>
class Family;
}  // namespace qf::config::serde

namespace qf::config {

struct MqttAuthNone {
  bool operator==(const MqttAuthNone&) const = default;
};

struct MqttAuthBasic {
  std::string username;
  std::string password;  // written as stored; masked in debug text

  bool operator==(const MqttAuthBasic&) const = default;
  static const serde::Record<MqttAuthBasic>& record();
};

// The default is None.
struct MqttAuth : std::variant<MqttAuthNone, MqttAuthBasic> {
  using variant::variant;
  using None = MqttAuthNone;
  using Basic = MqttAuthBasic;

  static MqttAuth defaults() { return None{}; }
  static const serde::Family<MqttAuth>& family();
};

// Written under "capath", "certpath", "keypath"; the field names are read too.
struct MqttTlsConfig {
  std::optional<std::string> ca_cert_path;      // PEM CA for the broker's certificate
  std::optional<std::string> client_cert_path;  // PEM, mutual TLS
  std::optional<std::string> client_key_path;   // PEM, mutual TLS
  bool insecure = false;                        // skip certificate verification

  static MqttTlsConfig defaults() { return MqttTlsConfig{}; }
  bool operator==(const MqttTlsConfig&) const = default;
  static const serde::Record<MqttTlsConfig>& record();
};

}  // namespace qf::config
