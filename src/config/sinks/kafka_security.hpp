#pragma once
// How a connection to a Kafka cluster is secured: plaintext, TLS, or SASL
// over plaintext or TLS. Shared by the Kafka sink and the Kafka source; the
// shipper and the collector turn it into client properties.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qf::config::serde {
template <typename R>
class Record;
template <typename F>
class Family;
template <typename E>
class Enumeration;
}  // namespace qf::config::serde

namespace qf::config {

struct KafkaTlsConfig {
  std::optional<std::string> ca_location;           // PEM bundle; absent: the system's roots
  std::optional<std::string> certificate_location;  // client certificate for mutual TLS
  std::optional<std::string> key_location;          // its private key
  std::optional<std::string> key_password;          // secret: masked in debug text
  bool verify_certificate = true;

  bool operator==(const KafkaTlsConfig&) const = default;
  static const serde::Record<KafkaTlsConfig>& record();
};

enum class KafkaSaslMechanism : uint8_t { Plain, ScramSha256, ScramSha512, Gssapi, Oauthbearer };

const serde::Enumeration<KafkaSaslMechanism>& serde_enumeration(KafkaSaslMechanism);
// "PLAIN", "SCRAM_SHA256", ...: the text written in configuration files.
std::string text_value(KafkaSaslMechanism m);

// Kerberos settings. The principal, the keytab and the krb5.conf location end
// up on a kinit command line that the Kafka client runs through a shell, so
// the reader refuses them unless every character is one of
// kKerberosTextCharacters (and the text does not start with '-', which kinit
// would take as an option).
struct KafkaGssapiConfig {
  std::string principal;  // required when read
  std::string keytab;     // required when read
  std::string service_name = "kafka";
  std::optional<std::string> krb5_config;

  bool operator==(const KafkaGssapiConfig&) const = default;
  static const serde::Record<KafkaGssapiConfig>& record();
};

// The characters besides ASCII letters and digits allowed in the Kerberos texts.
inline constexpr const char* kKerberosTextCharacters = "._/@:+-";
// True when `text` may stand on a shell command line as one word: non-empty,
// only letters, digits and kKerberosTextCharacters, no leading '-'.
bool is_safe_kerberos_text(const std::string& text);

struct KafkaOauthbearerConfig {
  std::optional<std::string> token;  // secret: masked in debug text
  std::optional<std::string> oidc_config;

  bool operator==(const KafkaOauthbearerConfig&) const = default;
  static const serde::Record<KafkaOauthbearerConfig>& record();
};

struct KafkaSaslConfig {
  KafkaSaslMechanism mechanism = KafkaSaslMechanism::Plain;
  std::optional<std::string> username;
  std::optional<std::string> password;  // secret: masked in debug text
  std::optional<KafkaGssapiConfig> gssapi;
  std::optional<KafkaOauthbearerConfig> oauthbearer;
  // Present: SASL over TLS (an empty block means every TLS default).
  std::optional<KafkaTlsConfig> tls;

  bool operator==(const KafkaSaslConfig&) const = default;
  static const serde::Record<KafkaSaslConfig>& record();
};

// The kinds of KafkaSecurity.
struct KafkaSecurityNone {
  bool operator==(const KafkaSecurityNone&) const = default;
};
struct KafkaSecurityTls {
  KafkaTlsConfig tls;
  bool operator==(const KafkaSecurityTls&) const = default;
  static const serde::Record<KafkaSecurityTls>& record();
};
struct KafkaSecuritySasl {
  KafkaSaslConfig sasl;
  bool operator==(const KafkaSecuritySasl&) const = default;
  static const serde::Record<KafkaSecuritySasl>& record();
};

// Default: plaintext.
struct KafkaSecurity : std::variant<KafkaSecurityNone, KafkaSecurityTls, KafkaSecuritySasl> {
  using variant::variant;

  static KafkaSecurity defaults() { return KafkaSecurity{}; }

  bool is_none() const { return std::holds_alternative<KafkaSecurityNone>(*this); }
  // The TLS settings of the connection: those of the tls kind, or the
  // optional block of the sasl kind; null for plaintext.
  const KafkaTlsConfig* tls_settings() const;
  const KafkaSaslConfig* sasl_settings() const;

  static const serde::Family<KafkaSecurity>& family();
};

}  // namespace qf::config
