/*
 * Reads the PEM files named by a sink's `tls` block into the transport's options. The bytes are
 * handed over as read, without parsing them here; each failure is wrapped with the path, so the
 * error shows which file to look at.
 */
#include "shippers/mqtt/tls.hpp"

#include "config/file_io.hpp"
#include "runtime/log.hpp"

#include <fmt/format.h>

namespace qf::shippers::mqtt {

namespace {

constexpr std::string_view kTarget = "shippers::mqtt::tls";
// PEM files are small; a path naming something huge is an error, not a read.
constexpr size_t kMaxPemBytes = size_t{4} << 20;

// `what` only labels the error; the file's kind of content is not examined.
Result<std::string> read_pem(const std::string& path, std::string_view what) {
  auto bytes = config::read_file_bytes(path, kMaxPemBytes);
  if (!bytes) return std::move(bytes).error().context(fmt::format("Failed to read {} file: {}", what, path));
  return bytes;
}

}  // namespace

// The checks run in order and the first failure returns: CA path, CA file, pairing of the client
// paths, client files.
Result<qf::mqtt::TlsOptions> load_tls(const config::MqttTlsConfig& tls) {
  if (tls.insecure)
    log::get(kTarget).warn(
        "TLS insecure mode enabled - certificate verification is disabled. This is not recommended for production!");
  if (!tls.ca_cert_path)
    return Error(ErrorKind::invalid_input,
                 "CA certificate path is required. For self-signed certificates, provide the CA certificate that "
                 "signed the server certificate.");
  qf::mqtt::TlsOptions out;
  auto ca = read_pem(*tls.ca_cert_path, "CA certificate");
  if (!ca)
    return std::move(ca).error().with_kind(ErrorKind::invalid_input).context(
        fmt::format("Failed to load CA certificate from: {}", *tls.ca_cert_path));
  out.ca_pem = std::move(*ca);
  // One path without the other is refused before either client file is opened.
  if (tls.client_cert_path.has_value() != tls.client_key_path.has_value())
    return Error(ErrorKind::invalid_input,
                 "Both client_cert_path and client_key_path must be provided for client authentication");
  if (tls.client_cert_path) {
    // The lambda gives QF_TRY a scope to return from, so a failure of either file gets the same
    // kind and outer context below.
    auto loaded = [&]() -> Result<qf::mqtt::TlsIdentity> {
      QF_TRY(auto cert, read_pem(*tls.client_cert_path, "client certificate"));
      QF_TRY(auto key, read_pem(*tls.client_key_path, "client key"));
      return qf::mqtt::TlsIdentity{std::move(cert), std::move(key)};
    }();
    if (!loaded)
      return std::move(loaded).error().with_kind(ErrorKind::invalid_input).context(fmt::format(
          "Failed to load client certificate/key from: {} / {}", *tls.client_cert_path, *tls.client_key_path));
    out.client = std::move(*loaded);
  }
  return out;
}

}  // namespace qf::shippers::mqtt
