/*
 * Reads certificate files with OpenSSL and turns its failures into errors that name the file. Root
 * bundles go from file to text to a list of owned X509 objects, which can then be added to the
 * trust store of any number of TLS contexts. A client's PKCS#12 file is only opened as a trial,
 * and nothing of it is kept. OpenSSL reports through an error queue per thread, so the functions
 * here clear it before parsing and leave it empty for the next user of the thread.
 */
#include "http/tls_roots.hpp"

#include "http/client.hpp"

#include "runtime/os_error.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qf::http {

namespace {

// Takes the newest entry and empties the queue, so a second call for the same failure would only
// give "unknown error".
std::string openssl_error_text() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

RootCertificates::~RootCertificates() {
  // Drops this object's reference only; a trust store filled by add_to holds its own and stays
  // valid.
  for (void* c : certs_) X509_free(static_cast<X509*>(c));
}

Result<std::shared_ptr<const RootCertificates>> RootCertificates::load(const std::string& path, std::string_view setting) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, since later calls may change errno. Streams need not set it, hence the
    // fallback to ENOENT when it is 0.
    int err = errno;
    return Error(ErrorKind::invalid_input,
                 fmt::format("failed to read {} '{}': {}", setting, path, os_error_text(err ? err : ENOENT)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    int err = errno;
    return Error(ErrorKind::invalid_input,
                 fmt::format("failed to read {} '{}': {}", setting, path, os_error_text(err ? err : EIO)));
  }
  return parse(path, text.str(), setting);
}

Result<std::shared_ptr<const RootCertificates>> RootCertificates::parse(const std::string& path, std::string_view pem,
                                                                          std::string_view setting) {
  auto fail = [&](std::string_view why) {
    return Error(ErrorKind::invalid_input,
                 fmt::format("failed to parse {} '{}' as PEM bundle: {}", setting, path, why));
  };
  // The constructor is private, which rules out make_shared. Owned from here on, the certificates
  // read so far are freed on every failing return.
  std::shared_ptr<RootCertificates> roots(new RootCertificates());
  // An error left by earlier work on this thread could otherwise be taken for the result of this
  // parse.
  ERR_clear_error();
  // The BIO reads straight from `pem` without copying it, so the text must outlive the loop.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail(openssl_error_text());
  for (;;) {
    // Skips blocks of other types and returns the next certificate. A bundle of two therefore
    // takes three calls, the third ending in "no start line".
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert) {
      roots->certs_.push_back(cert);
      continue;
    }
    unsigned long e = ERR_peek_last_error();
    // The end of the text reads as "no start line"; anything else is a
    // certificate block that does not decode.
    if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      break;
    }
    BIO_free(bio);
    return fail(openssl_error_text());
  }
  BIO_free(bio);
  // An empty file, or one holding only a key, ends the loop normally and is caught here.
  if (roots->certs_.empty()) return fail("no certificate found");
  return std::shared_ptr<const RootCertificates>(std::move(roots));
}

// Tells a bad file from a bad password by working in two steps: the outer structure is decoded
// first, which needs no password, and only then is the content opened with it.
Result<void> check_client_certificate(const ClientCertificate& certificate) {
  const std::string& path = certificate.p12_path;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    return Error(ErrorKind::invalid_input,
                 fmt::format("failed to read PKCS#12 file '{}': {}", path, os_error_text(err ? err : ENOENT)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    int err = errno;
    return Error(ErrorKind::invalid_input,
                 fmt::format("failed to read PKCS#12 file '{}': {}", path, os_error_text(err ? err : EIO)));
  }
  const std::string der = text.str();
  ERR_clear_error();
  // d2i_PKCS12 moves the pointer it is given past what it read, so it gets a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  if (!p12) {
    ERR_clear_error();
    return Error(ErrorKind::invalid_input, fmt::format("PKCS#12 file '{}' is not a PKCS#12 bundle", path));
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Null for the last argument: further certificates in the bundle are not asked for.
  const int opened = PKCS12_parse(p12, certificate.password.c_str(), &key, &cert, nullptr);
  PKCS12_free(p12);
  // Noted before the frees below, after which the pointers must not be used. Both free functions
  // accept null.
  const bool complete = key && cert;
  EVP_PKEY_free(key);
  X509_free(cert);
  ERR_clear_error();
  // Tested before `complete`: a bundle that fails to open yields no key or certificate either, and
  // would be reported as incomplete.
  if (!opened)
    return Error(ErrorKind::invalid_input,
                 fmt::format("PKCS#12 file '{}' does not open with the configured password (wrong password or "
                             "damaged file)",
                             path));
  if (!complete)
    return Error(ErrorKind::invalid_input,
                 fmt::format("PKCS#12 file '{}' does not hold both a certificate and its private key", path));
  return ok();
}

void RootCertificates::add_to(void* ssl_ctx) const {
  // The store still belongs to the context and must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store) return;
  // The store takes its own reference to each certificate, so one RootCertificates can serve many
  // contexts and need not outlive them.
  for (void* c : certs_) X509_STORE_add_cert(store, static_cast<X509*>(c));
  // A duplicate leaves an error on the thread's queue; it is not one here.
  ERR_clear_error();
}

}  // namespace qf::http
