/*
 * Defines how SNMP credentials are read, written and shown, for a community string as well as for
 * an SNMPv3 user. The tables nest: the credentials hold the v3 block, which holds the
 * authentication and privacy blocks, and the key members sit at the innermost level. Two helpers
 * give fields of the same sort the same options, so the rule on where key material may appear is
 * stated once and applied to both keys.
 */
#include "config/sources/snmp_credentials.hpp"

#include "config/serde/enumeration.hpp"
#include "config/serde/record.hpp"

namespace qf::config {

// The argument is only a tag that picks the overload; its value is not used.
const serde::Enumeration<SnmpAuthProtocol>& serde_enumeration(SnmpAuthProtocol) {
  using P = SnmpAuthProtocol;
  static const auto e = serde::Enumeration<P>("SnmpAuthProtocol", "Authentication protocol choices.")
                            .value(P::Md5, "md5")
                            .value(P::Sha, "sha")
                            .value(P::Sha224, "sha224")
                            .value(P::Sha256, "sha256")
                            .value(P::Sha384, "sha384")
                            .value(P::Sha512, "sha512");
  return e;
}

const serde::Enumeration<SnmpPrivProtocol>& serde_enumeration(SnmpPrivProtocol) {
  using P = SnmpPrivProtocol;
  static const auto e = serde::Enumeration<P>("SnmpPrivProtocol", "Privacy protocol choices.")
                            .value(P::Des, "des")
                            .value(P::Aes128, "aes128")
                            .value(P::Aes192, "aes192")
                            .value(P::Aes256, "aes256");
  return e;
}

namespace {

// Optional parts of these records: absent when missing (also at the end of
// a short sequence), not written while absent, no default in the schema.
template <typename T>
serde::FieldOpts<std::optional<T>> left_out_when_absent(std::string doc, bool secret = false) {
  // T appears only in the return type, so each caller has to name it, and it must match the type
  // inside the member's optional.
  return {.doc = std::move(doc),
          .skip_if_none = true,
          .secret = secret,
          .schema_no_default = true};
}

// The key material: read, kept by the JSON forms written on the host, left
// out of YAML text and of the registry form (the values marked by
// skip_write_yaml), masked in debug text.
serde::FieldOpts<std::string> key_material(std::string doc) {
  // The two flags cover different outputs: skip_write_yaml keeps the value out of YAML and the
  // registry form, secret masks it in debug text. Dropping either one exposes the key in the
  // outputs that flag covers.
  return {.doc = std::move(doc), .skip_write_yaml = true, .secret = true};
}

}  // namespace

// The key is not marked no_default, unlike the username: YAML written from this table lacks the
// key, and a required key would make that text unreadable.
const serde::Record<SnmpV3Auth>& SnmpV3Auth::record() {
  using R = SnmpV3Auth;
  static const auto r =
      serde::Record<R>("SnmpV3Auth", "SNMPv3 authentication settings.")
          .field("protocol", &R::protocol)
          .field("key", &R::key,
                 key_material("Authentication key material (never written to saved YAML files nor sent to the "
                              "registry).\n\n"
                              "The text is used exactly as given; nothing inside it is expanded."));
  return r;
}

// Follows the same key rules as the authentication block, with Aes128 as the initial protocol.
const serde::Record<SnmpV3Privacy>& SnmpV3Privacy::record() {
  using R = SnmpV3Privacy;
  static const auto r =
      serde::Record<R>("SnmpV3Privacy", "SNMPv3 privacy (encryption) settings.")
          .field("protocol", &R::protocol)
          .field("key", &R::key,
                 key_material("Privacy key material (never written to saved YAML files nor sent to the "
                              "registry).\n\n"
                              "The text is used exactly as given, like the authentication key.\n"
                              "AES-128/192/256 are supported; DES remains for legacy hardware."));
  return r;
}

// Only the username is required. The secrecy flags are set on the keys inside the nested tables,
// not on auth and privacy here, so a new sensitive member needs its own flag.
const serde::Record<SnmpV3Security>& SnmpV3Security::record() {
  using R = SnmpV3Security;
  static const auto r =
      serde::Record<R>("SnmpV3Security", "SNMPv3 security block.")
          .field("username", &R::username, {.no_default = true, .doc = "Security user name."})
          .field("auth", &R::auth, left_out_when_absent<SnmpV3Auth>("Authentication settings (AuthNoPriv / AuthPriv)."))
          .field("privacy", &R::privacy, left_out_when_absent<SnmpV3Privacy>("Privacy (encryption) settings."))
          .field("context_engine_id", &R::context_engine_id,
                 left_out_when_absent<std::string>("Optional engine ID override provided as hex bytes "
                                                   "(e.g. `80003a8c04`)."))
          .field("context_name", &R::context_name,
                 left_out_when_absent<std::string>(
                     "Optional context name override supplied by the device (rarely needed)."));
  return r;
}

// Neither part is required and both may be present, because the protocol version that decides
// between them is not part of this struct. The community string is marked secret but not
// skip_write_yaml, so it is masked in debug text and still written to YAML, unlike the v3 keys.
const serde::Record<SnmpCredentials>& SnmpCredentials::record() {
  using R = SnmpCredentials;
  static const auto r =
      serde::Record<R>("SnmpCredentials",
                       "Credential container for SNMP sources.\n\n"
                       "Only one of `community` or `v3` is required based on the protocol version.")
          .field("community", &R::community,
                 left_out_when_absent<std::string>("Community string for v1/v2c.\n\n"
                                                   "Example: `public`, `monitoring-ro`.",
                                                   /*secret=*/true))
          .field("v3", &R::v3, left_out_when_absent<SnmpV3Security>("SNMPv3 security parameters."));
  return r;
}

}  // namespace qf::config
