// Setting the server up: addresses, TLS, the start-up warnings and stop.

#include "support/fake_registry/fake_registry.hpp"
#include "ingest_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "types/local_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qf::servers::grpc::testing {
namespace {

// Starts and stops the server under different listen addresses and TLS settings and checks what a
// client can then reach. Most tests go through the fixture's start and stop, while plain sockets
// show where the port really listens and openssl makes a client certificate for the TLS test. The
// last test checks the address parsing and the loopback decision directly, without a server.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tries a bare IPv4 connect, without gRPC or TLS, so the result tells only whether something
// listens at that address and port.
bool tcp_connects(const std::string& ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(IngestServerTest, AddressesThatCannotServeFailNamingThem) {
  // In turn: a letter after the port, no port, no host, a port above 65535, and an IPv6 address
  // without brackets, where host and port cannot be told apart.
  for (const std::string bad : {"localhost:7000x", "nonsense", ":50051", "1.2.3.4:99999", "::1:50051"}) {
    auto cfg = loopback();
    cfg.listen_addr = bad;
    auto r = start(cfg);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().full().find(bad), std::string::npos) << r.error().full();
  }
  ASSERT_TRUE(start(loopback()).ok());
  const std::string taken = target();
  GrpcServerServices s;
  s.runtime = &runtime_;
  auto cfg = loopback();
  cfg.listen_addr = taken;
  // Started directly on the fixture's runtime, so the first server stays up and keeps the address
  // taken.
  auto second = runtime_.block_on(GrpcIngestServer::start(cfg, s));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().full().find(taken), std::string::npos) << second.error().full();
}

// A stop right after the start meets the accept loop while it sets up its
// first wait: the listener must not be closed under it.
TEST_F(IngestServerTest, StopRightAfterStartEndsCleanly) {
  // The clash depends on timing, so one round could pass by luck; 40 rounds make it far more
  // likely to show.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(start(loopback()).ok()) << "round " << i;
    stop();
  }
}

TEST_F(IngestServerTest, LocalhostBindsLoopbackOnly) {
  auto cfg = loopback();
  // Port 0 lets the system pick a free port; port() then gives the one really bound.
  cfg.listen_addr = "localhost:0";
  ASSERT_TRUE(start(cfg).ok());
  EXPECT_GT(server_->port(), 0);
  EXPECT_TRUE(tcp_connects("127.0.0.1", server_->port()));
  const std::string local = types::current_local_host()->ip.str();
  // If the host's own address is in 127.x.x.x, connecting to it says nothing about reach beyond
  // loopback, so the check is skipped.
  if (local.rfind("127.", 0) != 0) {
    EXPECT_FALSE(tcp_connects(local, server_->port())) << local;
  }
}

TEST_F(IngestServerTest, WarnsWhenOpenBeyondLoopback) {
  qf::testing_support::LogCapture log;
  auto cfg = loopback();
  cfg.listen_addr = "0.0.0.0:0";
  ASSERT_TRUE(start(cfg).ok());
  EXPECT_TRUE(log.contains("reachable beyond loopback with neither API keys nor client certificates"));
  stop();
  ASSERT_TRUE(start(loopback()).ok());
  // The same capture spans both starts, so a count still at 1 shows that the loopback start added
  // no warning.
  EXPECT_EQ(log.count("reachable beyond loopback"), 1u);
}

// Client certificates are required once a CA is given; one of another CA,
// or none, is refused; requiring them without a CA cannot be set up.
TEST_F(IngestServerTest, MutualTls) {
  qf::testing_support::TempDir dir;
  const auto pki = qf::testing_support::TestPki::create(dir.path(), "ingest");
  const auto foreign = qf::testing_support::TestPki::create(dir.path(), "foreign");
  // A client certificate of the ingest CA.
  const auto client_key = dir.path() / "client.key", client_csr = dir.path() / "client.csr",
             client_cert = dir.path() / "client.pem", ext = dir.path() / "client.ext";
  {
    // The inner block closes the file, which flushes it before openssl reads it.
    std::ofstream out(ext);
    out << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n";
  }
  // Joined with &&, so a failure of either step gives a non-zero status. -nodes leaves the key
  // unencrypted, so it can be handed to gRPC as it is.
  const std::string cmd =
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + client_key.string() +
      "' -out '" + client_csr.string() + "' -subj '/CN=client' >/dev/null 2>&1 && openssl x509 -req -in '" +
      client_csr.string() + "' -CA '" + pki.ca_cert.string() + "' -CAkey '" + pki.ca_key.string() +
      "' -CAcreateserial -out '" + client_cert.string() + "' -days 3 -extfile '" + ext.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  install();
  auto cfg = loopback();
  config::GrpcServerTlsConfig tls;
  tls.cert_path = pki.server_cert.string();
  tls.key_path = pki.server_key.string();
  tls.require_client_cert = true;
  auto no_ca = cfg;
  no_ca.tls = tls;
  auto refused = start(no_ca);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "failed to build gRPC server TLS configuration");

  tls.ca_cert_path = pki.ca_cert.string();
  cfg.tls = tls;
  ASSERT_TRUE(start(cfg).ok());
  auto call = [&](std::optional<std::pair<std::string, std::string>> cert) {
    ::grpc::SslCredentialsOptions o;
    // The server's CA is trusted in every call, so the refusals below come from the client's
    // certificate and not from the server's.
    o.pem_root_certs = read(pki.ca_cert);
    if (cert) {
      o.pem_private_key = cert->first;
      o.pem_cert_chain = cert->second;
    }
    ::grpc::ChannelArguments args;
    // The client checks the server's certificate against "localhost", whatever address it dials.
    args.SetSslTargetNameOverride("localhost");
    auto client = stub(::grpc::SslCredentials(o), args);
    ::grpc::ClientContext ctx;
    add(ctx, {}, 5s);
    orvk::mevo::LogResponse resp;
    return client->Publish(&ctx, request("t", "x"), &resp);
  };
  EXPECT_TRUE(call(std::pair{read(client_key), read(client_cert)}).ok());
  EXPECT_FALSE(call(std::nullopt).ok());
  // This key and certificate belong together; what is wrong is the CA that signed them.
  EXPECT_FALSE(call(std::pair{read(foreign.server_key), read(foreign.server_cert)}).ok());
}

// Stop drains: a stream left open by its client is cut within the grace.
TEST_F(IngestServerTest, StopWithAStreamOpenEndsWithinTheGrace) {
  install();
  ASSERT_TRUE(start(loopback(), nullptr, 5s).ok());
  auto client = stub();
  ::grpc::ClientContext ctx;
  add(ctx, {});
  orvk::mevo::LogResponse resp;
  auto w = client->PublishStream(&ctx, &resp);
  ASSERT_TRUE(w->Write(request("t", "before stop")));
  // Makes sure the stream is established and its event handed on before stop begins.
  ASSERT_TRUE(wait_events(1));
  const auto t0 = std::chrono::steady_clock::now();
  stop();
  // The 5 s grace given to start, plus 2 s of slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s);
  EXPECT_FALSE(w->Finish().ok());
  EXPECT_EQ(drain(), 1u);
}

TEST(ListenAddress, Parsing) {
  // Ports 0 and 65535 are the two ends of the accepted range; 65536 in the list below is the first
  // one past it.
  for (const char* good : {"127.0.0.1:0", "localhost:50051", "[::1]:7000", "0.0.0.0:65535", "agent.lan:1"})
    EXPECT_TRUE(check_listen_address(good).ok()) << good;
  for (const char* bad : {"", "host", "host:", ":1", "host:65536", "host:12a", "::1:5", "[::1]5", "a b:1"})
    EXPECT_FALSE(check_listen_address(bad).ok()) << bad;
  EXPECT_TRUE(is_loopback_host("127.0.0.1:1"));
  EXPECT_TRUE(is_loopback_host("127.9.9.9:1"));
  EXPECT_TRUE(is_loopback_host("[::1]:1"));
  EXPECT_TRUE(is_loopback_host("localhost:1"));
  // A wildcard address listens on every interface, so it must not count as loopback, or the
  // warning about an open server would be lost.
  EXPECT_FALSE(is_loopback_host("0.0.0.0:1"));
  EXPECT_FALSE(is_loopback_host("[::]:1"));
  EXPECT_FALSE(is_loopback_host("agent.lan:1"));
}

}  // namespace
}  // namespace qf::servers::grpc::testing
