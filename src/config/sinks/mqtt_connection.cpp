/*
 * Describes to the serde layer how MQTT credentials and TLS files are read, written and shown in
 * debug text. The authentication family chooses between no login and a user name with password,
 * and the latter has a record of its own; the TLS record stands apart from both. The tables are
 * built on the first call and then shared, so the returned references stay usable after the call.
 */
#include "config/sinks/mqtt_connection.hpp"

#include "config/serde/family.hpp"
#include "config/serde/record.hpp"

namespace qf::config {

namespace {
using OptPath = std::optional<std::string>;
using PathField = serde::OptionalCodec<std::string, serde::PathCodec>;
}  // namespace

// Both fields are marked no_default, so a missing user name or password is not quietly replaced by
// the members' empty strings. The secret flag on the password is what masks it in debug text;
// dropping it would print the password there.
const serde::Record<MqttAuthBasic>& MqttAuthBasic::record() {
  using R = MqttAuthBasic;
  static const auto r = serde::Record<R>("MqttAuth::Basic", "")
                            .expecting("struct variant MqttAuth::Basic")
                            .field("username", &R::username, {.no_default = true})
                            .field("password", &R::password, {.no_default = true, .secret = true});
  return r;
}

const serde::Family<MqttAuth>& MqttAuth::family() {
  // `none` is a unit kind because it has no fields, while `basic` carries the fields of its
  // record. An alternative added to the MqttAuth variant needs a kind here too.
  static const auto f =
      serde::Family<MqttAuth>("MqttAuth", "Authentication methods for MQTT broker connections")
          .unit<None>("none", "None",
                      "No authentication required\n\n"
                      "For public or internal brokers without security.")
          .struct_kind<Basic>("basic", {}, "Basic",
                              "Basic username/password authentication\n\n"
                              "The most common authentication method for MQTT brokers.\n\n"
                              "Example: {\"type\": \"basic\", \"username\": \"mqtt_user\", "
                              "\"password\": \"your-password\"}");
  return f;
}

const serde::Record<MqttTlsConfig>& MqttTlsConfig::record() {
  using R = MqttTlsConfig;
  // The three paths share one codec, which wraps the path codec for an optional value, so an
  // absent path stays apart from an empty one. Each has a short key for writing and its member
  // name as an alias for reading, and debug_key keeps the member name in debug text. Changing one
  // of these names therefore leaves the other two uses as they are.
  static const auto r =
      serde::Record<R>("MqttTlsConfig", "TLS/SSL configuration for MQTT connections")
          .field<PathField>("capath", &R::ca_cert_path,
                            {.aliases = {"ca_cert_path"},
                             .doc = "CA certificate file (PEM) for verifying the broker's certificate\n\n"
                                    "Needed with self-signed certificates or a private CA.\n\n"
                                    "Example: \"/etc/ssl/mqtt/ca.crt\"",
                             .debug_key = "ca_cert_path"})
          .field<PathField>("certpath", &R::client_cert_path,
                            {.aliases = {"client_cert_path"},
                             .doc = "Client certificate file (PEM) for mutual TLS\n\n"
                                    "Only needed when the broker requires client certificates.\n\n"
                                    "Example: \"/etc/ssl/mqtt/client.crt\"",
                             .debug_key = "client_cert_path"})
          .field<PathField>("keypath", &R::client_key_path,
                            {.aliases = {"client_key_path"},
                             .doc = "Client private key file (PEM) for mutual TLS\n\n"
                                    "Give it together with the client certificate.\n\n"
                                    "Example: \"/etc/ssl/mqtt/client.key\"",
                             .debug_key = "client_key_path"})
          .field("insecure", &R::insecure,
                 {.doc = "Skip certificate verification\n\n"
                         "For testing or trusted networks only: the connection is then open to "
                         "man-in-the-middle attacks.\n\n"
                         "Default: false"});
  return r;
}

}  // namespace qf::config
