#pragma once
// Extra trusted root certificates for a connection (the registry, an
// OpenSearch cluster), read once from a PEM bundle and added to every TLS
// context beside the default roots. OpenSSL stays behind this header.

#include "runtime/error.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qf::http {

class RootCertificates {
 public:
  // The certificates of a PEM bundle, in file order. Other PEM blocks (a key
  // kept in the same file) are skipped; a file without any certificate, or
  // with one that does not decode, is refused. Errors name the file as
  // `setting` ("registry TLS ca_cert_path").
  static Result<std::shared_ptr<const RootCertificates>> load(const std::string& path, std::string_view setting);
  // The same from the bundle's text; `path` only names it in errors.
  static Result<std::shared_ptr<const RootCertificates>> parse(const std::string& path, std::string_view pem,
                                                               std::string_view setting);

  ~RootCertificates();
  RootCertificates(const RootCertificates&) = delete;
  RootCertificates& operator=(const RootCertificates&) = delete;

  std::size_t size() const { return certs_.size(); }
  // Adds each certificate to the trust store of an OpenSSL SSL_CTX (passed
  // untyped). A certificate already there is not an error.
  void add_to(void* ssl_ctx) const;

 private:
  RootCertificates() = default;
  std::vector<void*> certs_;  // X509*, owned
};

}  // namespace qf::http
