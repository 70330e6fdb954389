/*
 * Ties the choice of Kafka security (none, TLS or SASL) to its form in a configuration file: the
 * keys of each variant, which of them are required and which texts are refused. family() maps the
 * type tag to one of three structs, and the SASL one may carry TLS settings of its own. Kerberos
 * texts are checked while they are read, before they can reach a kinit command line. Once a
 * configuration is loaded, tls_settings() and sasl_settings() spare callers from looking into the
 * variant themselves; a null from either means that part is not configured.
 */
#include "config/sinks/kafka_security.hpp"

#include "config/serde/enumeration.hpp"
#include "config/serde/family.hpp"
#include "config/serde/record.hpp"

#include <boost/json/value.hpp>

#include <cstring>

namespace qf::config {

namespace {

using OptString = std::optional<std::string>;


// A Kerberos text read from a file: refused when it could break out of the
// kinit command line it is put on.
struct KerberosTextCodec : serde::Codec<std::string> {
  static void read(const serde::Node& n, std::string& out, serde::Ctx& ctx) {
    serde::Codec<std::string>::read(n, out, ctx);
    if (!is_safe_kerberos_text(out)) {
      // The message spells out the accepted characters by hand. Keep it in step with
      // kKerberosTextCharacters and with the pattern in schema().
      serde::invalid_value(n,
                           "a name or path of letters, digits and `. _ / @ : + -`, not starting with `-` "
                           "(it is passed to kinit on a shell command line)");
    }
  }
  // The schema states the same rule, so that editors flag such a text too.
  static boost::json::value schema(serde::SchemaGen&) {
    return {{"type", "string"}, {"pattern", "^[A-Za-z0-9._/@:+][A-Za-z0-9._/@:+-]*$"}};
  }
};
using OptKerberosText = serde::OptionalCodec<std::string, KerberosTextCodec>;

}  // namespace

// An allow-list: a character passes only if it is an ASCII letter or digit or stands in
// kKerberosTextCharacters, and one that does not refuses the whole text. Extending that list
// widens what may appear on a shell command line, so a character with a meaning to the shell must
// stay out of it.
bool is_safe_kerberos_text(const std::string& text) {
  // An empty text could drop out of the command line and shift the arguments after it, and a
  // leading `-` would be taken for an option. The empty test comes first because front() on an
  // empty string is undefined.
  if (text.empty() || text.front() == '-') return false;
  for (char c : text) {
    // Written as explicit ranges because std::isalnum depends on the locale and is undefined for
    // negative char values, which bytes above 127 have where char is signed.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // strchr counts the terminating zero as part of the string it searches, so a zero byte inside
    // the text would be "found" in the list. The separate '\0' test refuses it.
    if (!alnum && (c == '\0' || std::strchr(kKerberosTextCharacters, c) == nullptr)) return false;
  }
  return true;
}

// None of these keys is marked no_default, so `tls: {}` is enough to choose TLS with the struct's
// defaults. The password is the only field marked secret; the others are file paths and a flag.
const serde::Record<KafkaTlsConfig>& KafkaTlsConfig::record() {
  using R = KafkaTlsConfig;
  static const auto r =
      serde::Record<R>("KafkaTlsConfig", "TLS configuration for Kafka cluster encryption and mTLS authentication")
          .field("ca_location", &R::ca_location,
                 {.doc = "Path to the CA certificate bundle (PEM) used to verify the brokers\n"
                         "Optional: when not set, the system's root certificates are used\n"
                         "Example: \"/etc/ssl/certs/kafka-ca.pem\", \"/etc/kafka/ca.crt\""})
          .field("certificate_location", &R::certificate_location,
                 {.doc = "Path to the client certificate (PEM) for mutual TLS\n"
                         "Optional: when not set, no client certificate is presented\n"
                         "Example: \"/etc/ssl/certs/kafka-client.pem\""})
          .field("key_location", &R::key_location,
                 {.doc = "Path to the client private key (PEM) for mutual TLS\n"
                         "Required whenever `certificate_location` is set\n"
                         "Example: \"/etc/ssl/private/kafka-client.key\""})
          .field("key_password", &R::key_password,
                 {.doc = "Password of the client private key\n"
                         "Only needed when the key file is encrypted\n"
                         "Example: \"<key-password>\"",
                  .secret = true})
          .field("verify_certificate", &R::verify_certificate,
                 {.doc = "Verify the broker's certificate chain and host name\n"
                         "Keep true in production; false only for development with self-signed certificates\n"
                         "Default: true"});
  return r;
}

// The parameter has no name because its value is ignored: its type alone selects this overload. A
// new mechanism needs an entry in this table, which is also where text_value() looks its name up.
const serde::Enumeration<KafkaSaslMechanism>& serde_enumeration(KafkaSaslMechanism) {
  using M = KafkaSaslMechanism;
  static const auto e = serde::Enumeration<M>("KafkaSaslMechanism", "")
                            .value(M::Plain, "PLAIN", {}, "Plain")
                            .value(M::ScramSha256, "SCRAM_SHA256", {}, "ScramSha256")
                            .value(M::ScramSha512, "SCRAM_SHA512", {}, "ScramSha512")
                            .value(M::Gssapi, "GSSAPI", {}, "Gssapi")
                            .value(M::Oauthbearer, "OAUTHBEARER", {}, "Oauthbearer");
  return e;
}

// m is used twice: first only for its type, to find the table, then as the value to look up in it.
std::string text_value(KafkaSaslMechanism m) { return serde_enumeration(m).describe(m).name; }

// `principal`, `keytab` and `krb5_config` name the Kerberos codec explicitly; without that they
// would be read as ordinary strings and skip the character check. The first two must be given.
// `krb5_config` goes through the optional form, so leaving the key out is fine while an empty text
// is refused.
const serde::Record<KafkaGssapiConfig>& KafkaGssapiConfig::record() {
  using R = KafkaGssapiConfig;
  static const auto r =
      serde::Record<R>("KafkaGssapiConfig", "")
          .field<KerberosTextCodec>(
              "principal", &R::principal,
              {.no_default = true,
               .doc = "Kerberos principal: a service principal (\"kafka-client/host.example.com@EXAMPLE.COM\") "
                      "or a user principal (\"user@EXAMPLE.COM\")"})
          .field<KerberosTextCodec>("keytab", &R::keytab, {.no_default = true, .doc = "Path to keytab file"})
          .field("service_name", &R::service_name,
                 {.doc = "Kerberos service name of the brokers (commonly \"kafka\")"})
          .field<OptKerberosText>("krb5_config", &R::krb5_config,
                                  {.doc = "Optional krb5.conf location"});
  return r;
}

const serde::Record<KafkaOauthbearerConfig>& KafkaOauthbearerConfig::record() {
  using R = KafkaOauthbearerConfig;
  static const auto r =
      serde::Record<R>("KafkaOauthbearerConfig", "")
          .field("token", &R::token,
                 {.doc = "Static bearer token (if using out-of-band provisioning)", .secret = true})
          .field("oidc_config", &R::oidc_config,
                 {.doc = "librdkafka OIDC configuration string used to acquire tokens: space-separated "
                         "`name=value` items such as principal, principal.user, scope and "
                         "extension_logicalCluster"});
  return r;
}

// The presence of the inner `tls` block, not the mechanism, separates SASL_SSL from
// SASL_PLAINTEXT, and tls_settings() reports that same block.
const serde::Record<KafkaSaslConfig>& KafkaSaslConfig::record() {
  using R = KafkaSaslConfig;
  static const auto r =
      serde::Record<R>("KafkaSaslConfig", "")
          .field("mechanism", &R::mechanism)
          .field("username", &R::username, {.doc = "Username/password for PLAIN/SCRAM"})
          .field("password", &R::password, {.secret = true})
          .field("gssapi", &R::gssapi,
                 {.doc = "GSSAPI settings (required when mechanism=GSSAPI)"})
          .field("oauthbearer", &R::oauthbearer,
                 {.doc = "OAUTHBEARER settings (required when mechanism=OAUTHBEARER)"})
          .field("tls", &R::tls,
                 {.doc = "If present, SASL over TLS (SASL_SSL). If None, SASL_PLAINTEXT."});
  return r;
}

// A wrapper with a single key, which puts the settings one level below the type tag: {"type":
// "tls", "tls": {...}}. As the key has no default, a bare {"type": "tls"} is not filled in
// silently.
const serde::Record<KafkaSecurityTls>& KafkaSecurityTls::record() {
  static const auto r = serde::Record<KafkaSecurityTls>("KafkaSecurity::Tls", "")
                            .expecting("struct variant KafkaSecurity::Tls")
                            .field("tls", &KafkaSecurityTls::tls, {.no_default = true});
  return r;
}

// Built like the TLS wrapper, with the settings under `sasl`. Here the required key matters more,
// since there is no useful login to fall back on.
const serde::Record<KafkaSecuritySasl>& KafkaSecuritySasl::record() {
  static const auto r = serde::Record<KafkaSecuritySasl>("KafkaSecurity::Sasl", "")
                            .expecting("struct variant KafkaSecurity::Sasl")
                            .field("sasl", &KafkaSecuritySasl::sasl, {.no_default = true});
  return r;
}

// The tag `none` stands alone, while `tls` and `sasl` bring in the keys of their struct's
// record(). For {"type": "sasl", "sasl": {"mechanism": "PLAIN"}} the variant holds a
// KafkaSecuritySasl, sasl_settings() points at its block and tls_settings() is null because no
// inner `tls` was given.
const serde::Family<KafkaSecurity>& KafkaSecurity::family() {
  static const auto f =
      serde::Family<KafkaSecurity>("KafkaSecurity",
                                   "Security configuration options for Kafka cluster authentication and encryption")
          .accept_index()
          .unit<KafkaSecurityNone>("none", "None",
                                   "No security - plaintext connection (PLAINTEXT)\n"
                                   "Use for internal networks or development only\n"
                                   "Example: {\"type\": \"none\"}")
          .struct_kind<KafkaSecurityTls>("tls", {}, "Tls",
                                         "TLS encryption without SASL authentication (SSL); client certificates "
                                         "give mutual TLS\n"
                                         "Use when the brokers authenticate clients by certificate or not at all\n"
                                         "Example: {\"type\": \"tls\", \"tls\": {\"ca_location\": "
                                         "\"/etc/ssl/certs/kafka-ca.pem\"}}")
          .struct_kind<KafkaSecuritySasl>(
              "sasl", {}, "Sasl",
              "SASL authentication over plaintext or TLS (SASL_PLAINTEXT / SASL_SSL) with PLAIN, SCRAM, GSSAPI "
              "or OAUTHBEARER\n"
              "Use for clusters that authenticate clients by user or token\n"
              "Example: {\"type\": \"sasl\", \"sasl\": {\"mechanism\": \"PLAIN\", \"username\": \"<username>\", "
              "\"password\": \"<password>\"}}");
  return f;
}

// Finds the TLS settings wherever the chosen variant keeps them, so a caller need not tell plain
// TLS from SASL over TLS. The pointer refers into this object: it must not be kept past the
// object's life or past an assignment of another variant.
const KafkaTlsConfig* KafkaSecurity::tls_settings() const {
  if (const auto* t = std::get_if<KafkaSecurityTls>(this)) return &t->tls;
  // `&*` turns the optional into a pointer to the value inside it; the test before it is needed
  // because an empty optional must not be dereferenced. SASL without TLS ends here with null.
  if (const auto* s = std::get_if<KafkaSecuritySasl>(this)) return s->sasl.tls ? &*s->sasl.tls : nullptr;
  return nullptr;
}

// Null unless the SASL variant is held. The pointer is borrowed in the same way as the one from
// tls_settings().
const KafkaSaslConfig* KafkaSecurity::sasl_settings() const {
  const auto* s = std::get_if<KafkaSecuritySasl>(this);
  return s ? &s->sasl : nullptr;
}

}  // namespace qf::config
