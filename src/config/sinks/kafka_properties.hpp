#pragma once
// The free-form Kafka client properties (`extra`) of the Kafka sink and the
// Kafka source: property names mapped to texts that the client takes as
// they stand. One codec for both records, so that both refuse the same
// values and mask the same names.
//
// Brings in the record framework's codecs: include it from the records'
// sources only.

#include "config/serde/codec.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qf::config {

// Whether the value of the client property `name` is a credential, shown
// masked in debug text. Broad on purpose: a masked location costs a little
// debug detail, a shown password leaks it ("sasl.password",
// "ssl.key.password", "sasl.oauthbearer.client.secret", "ssl.key.pem",
// "sasl.jaas.config", the OIDC settings in "sasl.oauthbearer.config").
inline bool is_secret_kafka_client_property(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  static constexpr std::array<std::string_view, 7> kWords = {"password",   "secret", "token",
                                                             "credential", "key",    "jaas",
                                                             "sasl.oauthbearer.config"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// One property value: a text only. Unlike the other texts of a record, a
// YAML scalar that reads as something else (an unquoted number, true, null)
// is refused as in JSON, so that `"true"` and `true` cannot be mixed up and
// a file and its JSON forms accept the same values.
struct KafkaPropertyTextCodec : serde::Codec<std::string> {
  static void read(const serde::Node& n, std::string& out, serde::Ctx& ctx) {
    // A credential's value is never quoted by an error (the key is the
    // last entry of the path while its value is read).
    std::optional<serde::SecretRead> quiet;
    if (!ctx.path.empty() && is_secret_kafka_client_property(ctx.path.back())) quiet.emplace();
    if (n.kind == serde::Node::Kind::yaml_scalar) {
      const serde::Node t = serde::typed(n);
      if (t.kind != serde::Node::Kind::string) serde::invalid_type(t, expecting());
    }
    serde::Codec<std::string>::read(n, out, ctx);
  }
};

// The whole map: ordered by name (a repeated name keeps its last value),
// credentials masked in debug text.
struct KafkaPropertiesCodec : serde::MapCodec<std::string, KafkaPropertyTextCodec> {
  static void debug(const std::map<std::string, std::string>& props, std::string& out) {
    out += "{";
    bool first = true;
    for (const auto& [name, value] : props) {
      if (!first) out += ", ";
      first = false;
      serde::debug_string(name, out);
      out += ": ";
      if (is_secret_kafka_client_property(name)) {
        out += "\"";
        out += serde::kSecretMask;
        out += "\"";
      } else {
        serde::debug_string(value, out);
      }
    }
    out += "}";
  }
};

}  // namespace qf::config
