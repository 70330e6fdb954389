#pragma once
// The Kafka client properties of a source (consumer) or a sink (producer):
// one builder for both, so that both refuse the same `extra` entries, secure
// the connection the same way and mask the same values.
//
// Order of a property list: the record's settings, then `extra` (ascending
// key order), then the security properties, then the few settings the
// delivery path relies on. A later entry of the same name replaces an
// earlier one when the list is applied to the client.

#include "runtime/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qf::config {
struct KafkaSourceConfig;
struct KafkaSinkConfig;
struct KafkaSecurity;
struct KafkaGssapiConfig;
}  // namespace qf::config

namespace qf::kafka {

// A static OAUTHBEARER token, read at build time: the client presents it
// through its token refresh callback.
struct StaticToken {
  std::string value;      // secret
  std::string principal;  // the token's `sub`
  std::chrono::system_clock::time_point expires_at;  // the token's `exp`
};

struct ClientProperties {
  // In the order set; a repeated name replaces the earlier value.
  std::vector<std::pair<std::string, std::string>> entries;
  // Texts the owner logs at level warn when it starts the client (a proxy
  // the client cannot use, certificate verification turned off, ...).
  std::vector<std::string> warnings;
  std::optional<StaticToken> token;

  // The value the client ends up with, after every replacement.
  std::optional<std::string> get(std::string_view name) const;
  // The values that never reach a log line: those of credential-named
  // properties and the static token.
  std::vector<std::string> secret_values() const;
};

// Properties of the consumer of one Kafka source. Fails (invalid_input)
// on an `extra` entry that would run code or write files as the agent, and
// on a static token that cannot be read.
Result<ClientProperties> consumer_properties(const config::KafkaSourceConfig& source);
// Properties of the producers of one Kafka sink; same failures.
Result<ClientProperties> producer_properties(const config::KafkaSinkConfig& sink);

// The `extra` names refused, with why (lower case; names compare without
// regard to case).
struct RefusedProperty {
  std::string_view name;
  std::string_view why;
};
const std::vector<RefusedProperty>& refused_extra_properties();

// The kinit command line for a Kerberos block with a krb5.conf: the
// client's own default (renew, else a fresh login from the keytab), each
// kinit run with KRB5_CONFIG naming the file. Every value is quoted for the
// shell. Fails when a value is not a safe Kerberos text.
Result<std::string> kinit_command(const config::KafkaGssapiConfig& gssapi);

// Reads a JWT bearer token: `exp` (seconds since the epoch) and `sub`.
// Fails when the token is not a JWT with both, or has expired at `now`.
Result<StaticToken> read_static_token(const std::string& token,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qf::kafka
