/*
 * Makes a short-lived test CA and a server certificate by running the openssl command through the
 * shell. Three commands run in order, the last needing the CA of the first and the signing request
 * of the second. Their output gathers in one log, which becomes the exception's text when a
 * command fails.
 */
#include "support/fake_registry/fake_registry.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qf::testing_support {

namespace {

// Keeps spaces in a path from splitting the shell's arguments; the path itself must hold no single
// quote.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

void run(const std::string& command, const std::filesystem::path& log) {
  const std::string line = command + " >>" + quoted(log) + " 2>&1";
  if (std::system(line.c_str()) == 0) return;
  std::ifstream in(log);
  std::stringstream out;
  out << in.rdbuf();
  throw std::runtime_error("openssl failed: " + command + "\n" + out.str());
}

}  // namespace

TestPki TestPki::create(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  TestPki pki;
  pki.ca_cert = dir / (name + "-ca.pem");
  pki.ca_key = dir / (name + "-ca.key");
  pki.server_cert = dir / (name + "-server.pem");
  pki.server_key = dir / (name + "-server.key");
  const auto csr = dir / (name + "-server.csr");
  const auto ext = dir / (name + "-server.ext");
  const auto log = dir / (name + "-openssl.log");
  {
    std::ofstream out(ext);
    out << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectKeyIdentifier=hash\n"
           "authorityKeyIdentifier=keyid,issuer\n";
  }
  // -nodes leaves the keys unencrypted, so nothing prompts for a passphrase.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509 " + key + " -keyout " + quoted(pki.ca_key) + " -out " + quoted(pki.ca_cert) +
          " -days 3 -subj '/CN=" + name + " test CA'",
      log);
  run("openssl req " + key + " -keyout " + quoted(pki.server_key) + " -out " + quoted(csr) + " -subj '/CN=localhost'",
      log);
  run("openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(pki.ca_cert) + " -CAkey " + quoted(pki.ca_key) +
          " -CAcreateserial -out " + quoted(pki.server_cert) + " -days 3 -extfile " + quoted(ext),
      log);
  return pki;
}

}  // namespace qf::testing_support
