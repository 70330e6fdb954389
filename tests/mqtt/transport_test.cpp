// The transports against real peers on loopback: mosquitto (plain and TLS
// listeners) and a CONNECT proxy (plain or TLS in front), each checked with
// a hand-written MQTT CONNECT answered by a CONNACK.

#include "mqtt/transport.hpp"

#include "runtime/runtime.hpp"
#include "support/connect_proxy/connect_proxy.hpp"
#include "support/mosquitto/mosquitto.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>

namespace qf::mqtt {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing_support::Mosquitto;
using testing_support::TestConnectProxy;
using testing_support::TestPki;
using ::testing::HasSubstr;
using ::testing::Not;

// CONNECT, MQTT 3.1.1, clean session, keep-alive 60 s, empty client id.
const std::vector<std::uint8_t> kConnect = {0x10, 0x0c, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3c, 0x00, 0x00};
// CONNACK, no session present, accepted.
const std::string kConnack("\x20\x02\x00\x00", 4);

// Loops because one read_some may deliver less than asked. Each read is capped at what is still
// missing: for count 5, if 3 bytes arrive, the next read asks for 2, so bytes meant for a later
// caller are not swallowed. It relies on the end of the stream coming back as an error, which ends
// the loop early and drops the partial text.
Task<TransportResult<std::string>> read_exactly(Transport& t, std::size_t count) {
  std::string got;
  while (got.size() < count) {
    std::array<std::uint8_t, 64> buf{};
    auto n = co_await t.read_some(std::span(buf.data(), std::min(buf.size(), count - got.size())));
    if (!n) co_return std::move(n).error();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

// Connects, sends `before` bytes are expected first (the tunnel's own), then
// the CONNECT; what came back: the first bytes and the CONNACK.
Task<TransportResult<std::string>> connect_and_greet(TransportOptions options, std::size_t before = 0) {
  auto t = co_await connect_transport(std::move(options));
  if (!t) co_return std::move(t).error();
  std::string got;
  // The tunnel's own bytes are read before the CONNECT is written, so they have to arrive without
  // the client having sent anything through the tunnel.
  if (before > 0) {
    auto first = co_await read_exactly(**t, before);
    if (!first) co_return std::move(first).error();
    got = *first;
  }
  // An error from any step is returned as it came, so a test sees the kind and message of the step
  // that failed.
  if (auto w = co_await (*t)->write_all(kConnect); !w) co_return std::move(w).error();
  auto answer = co_await read_exactly(**t, kConnack.size());
  if (!answer) co_return std::move(answer).error();
  // With `before` at 5 this gives 9 bytes: the 5 early ones, then the 4 of the CONNACK, in the
  // order they were read.
  co_return got + *answer;
}

// Options without designated initializers: -Wextra wants every member of
// those.
TransportOptions to(std::string host, uint16_t port) {
  TransportOptions o;
  o.host = std::move(host);
  o.port = port;
  return o;
}
// Takes the options by value and hands them back, so calls can be nested around to(), as in
// with_tls(to(host, port), tls).
TransportOptions with_tls(TransportOptions o, TlsOptions tls) {
  o.tls = std::move(tls);
  return o;
}
TransportOptions via(TransportOptions o, config::ResolvedProxy proxy) {
  o.proxy = std::move(proxy);
  return o;
}
// The address sets only where the TLS listener binds; the certificate stays that of `pki`. The
// plain listener remains available, and several tests use port() and tls_port() of one such
// broker.
Mosquitto::Options tls_broker(const TestPki& pki, std::string address = "127.0.0.1") {
  Mosquitto::Options o;
  o.tls = pki;
  o.tls_address = std::move(address);
  return o;
}
TestConnectProxy::Options proxy_mode(TestConnectProxy::Mode mode) {
  TestConnectProxy::Options o;
  o.mode = mode;
  return o;
}
// The login is given in its decoded form, as the proxy compares it; the client's side holds
// percent-encoded credentials.
TestConnectProxy::Options proxy_login(std::string user, std::string password) {
  TestConnectProxy::Options o;
  o.require_login = TestConnectProxy::BasicLogin{std::move(user), std::move(password)};
  return o;
}
TestConnectProxy::Options proxy_tls(const TestPki& pki) {
  TestConnectProxy::Options o;
  o.tls = pki;
  return o;
}

// Certificates are made once for the suite and kept in statics, since making them runs openssl.
// The runtime is an ordinary member, so each test gets a fresh one. Tests only read the shared
// material; one that changed it would affect the tests after it.
class TransportTest : public ::testing::Test {
 protected:
  // The order matters: both PKIs write into the directory, and the client certificate is signed
  // with the key of the first PKI's CA. The second PKI has a CA of its own and serves as the one a
  // peer does not trust.
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir("qf-mqtt-transport");
    pki_ = new TestPki(TestPki::create(dir_->path(), "broker"));
    other_pki_ = new TestPki(TestPki::create(dir_->path(), "other"));
    client_ = new TlsIdentity(make_client_identity(*pki_, dir_->path()));
  }
  // A client certificate of the PKI's CA.
  static TlsIdentity make_client_identity(const TestPki& pki, const std::filesystem::path& dir) {
    const auto key = dir / "client.key", csr = dir / "client.csr", cert = dir / "client.pem", ext = dir / "client.ext";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // openssl reads it as the extension file.
    std::ofstream(ext) << "extendedKeyUsage=clientAuth\n";
    // Two commands that must run in this order: the first writes an unencrypted P-256 key and a
    // signing request, the second has the CA sign that request into a certificate valid for 3
    // days.
    for (auto argv : std::vector<std::vector<std::string>>{
             {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              key.string(), "-out", csr.string(), "-subj", "/CN=transport client"},
             {"openssl", "x509", "-req", "-in", csr.string(), "-CA", pki.ca_cert.string(), "-CAkey",
              pki.ca_key.string(), "-CAcreateserial", "-out", cert.string(), "-days", "3", "-extfile", ext.string()}}) {
      auto r = testing_support::run_command(argv, dir, 20s);
      // Stops here with openssl's own error text; otherwise a missing certificate would show up
      // later as a puzzling handshake failure.
      if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
    }
    return TlsIdentity{pem(cert), pem(key)};
  }
  // Deletes in reverse order of creation, the directory last because the other objects were made
  // from files in it.
  static void TearDownTestSuite() {
    delete client_;
    delete other_pki_;
    delete pki_;
    delete dir_;
  }

  static std::string pem(const std::filesystem::path& p) { return testing_support::read_file(p); }
  // Trusts the CA of `pki` and carries no client identity; a test that needs one builds TlsOptions
  // itself.
  static TlsOptions trust(const TestPki& pki) { return TlsOptions{pem(pki.ca_cert), std::nullopt}; }

  // Blocks the test thread until the coroutine has finished on the runtime, so the checks that
  // follow need no further waiting.
  TransportResult<std::string> greet(TransportOptions o, std::size_t before = 0) {
    return rt.block_on(connect_and_greet(std::move(o), before));
  }
  // Leaves the credentials empty; tests that log in set them on the returned value. `https` asks
  // for TLS on the way to the proxy and says nothing about the broker behind it.
  static config::ResolvedProxy proxy_at(const TestConnectProxy& p, bool https = false) {
    return config::ResolvedProxy{"127.0.0.1", std::nullopt, p.port(), https};
  }

  static testing_support::TempDir* dir_;
  static TestPki* pki_;
  static TestPki* other_pki_;
  static TlsIdentity* client_;
  runtime::Runtime rt{runtime::Runtime::Options{2, 2}};
};

testing_support::TempDir* TransportTest::dir_ = nullptr;
TestPki* TransportTest::pki_ = nullptr;
TestPki* TransportTest::other_pki_ = nullptr;
TlsIdentity* TransportTest::client_ = nullptr;

TEST_F(TransportTest, PlainTcpCarriesConnectAndConnack) {
  Mosquitto broker;
  auto r = greet(to("127.0.0.1", broker.port()));
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(r.ok()) << r.error().message << broker.log();
  EXPECT_EQ(*r, kConnack);
}

TEST_F(TransportTest, TlsChecksTheCertificateAndTheName) {
  Mosquitto broker(tls_broker(*pki_));
  Mosquitto elsewhere(tls_broker(*pki_, "127.0.0.2"));  // its certificate names 127.0.0.1
  struct Case {
    std::string what;
    std::string host;
    uint16_t port;
    // Default options name no CA, which leaves the platform's roots; the CA made for this run is
    // not among them, so that row must be refused.
    TlsOptions tls;
    std::string refusal;  // empty: works
  };
  const std::vector<Case> cases = {
      {"address checked", "127.0.0.1", broker.tls_port(), trust(*pki_), ""},
      {"name checked, SNI sent", "localhost", broker.tls_port(), trust(*pki_), ""},
      {"certificate for another address", "127.0.0.2", elsewhere.tls_port(), trust(*pki_), "IP address mismatch"},
      {"another CA", "127.0.0.1", broker.tls_port(), trust(*other_pki_), "certificate refused"},
      {"platform roots only", "127.0.0.1", broker.tls_port(), TlsOptions{}, "certificate refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = greet(with_tls(to(c.host, c.port), c.tls));
    // A row that works must also carry the CONNACK, which shows that data flows after the
    // handshake. A refused row must give the tls kind, the reason, and the address that was
    // dialled.
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, kConnack);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, TransportErrorKind::tls) << r.error().message;
    EXPECT_THAT(r.error().message, HasSubstr(c.refusal));
    EXPECT_THAT(r.error().message, HasSubstr(host_port(c.host, c.port)));
  }
}

// One broker and two clients that differ only in the identity they present, so the second failure
// can come only from the missing certificate.
TEST_F(TransportTest, ClientCertificateWhereTheBrokerRequiresOne) {
  Mosquitto::Options options = tls_broker(*pki_);
  options.require_client_cert = true;
  Mosquitto broker(options);
  auto r = greet(with_tls(to("localhost", broker.tls_port()), TlsOptions{pem(pki_->ca_cert), *client_}));
  ASSERT_TRUE(r.ok()) << r.error().message << broker.log();
  EXPECT_EQ(*r, kConnack);

  // Under TLS 1.3 the broker refuses after the client's handshake ended:
  // as an alert, a close or a reset, whichever reaches the client first.
  r = greet(with_tls(to("localhost", broker.tls_port()), trust(*pki_)));
  EXPECT_FALSE(r.ok());
}

TEST_F(TransportTest, TlsMaterialThatDoesNotLoadIsATlsError) {
  // The expected kind is tls and not network, although no broker was started on port 1: bad
  // material has to be reported before a refused connection can decide the outcome.
  auto r = greet(with_tls(to("127.0.0.1", 1), TlsOptions{"not a certificate", std::nullopt}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TransportErrorKind::tls);
  EXPECT_THAT(r.error().message, HasSubstr("the CA certificates for 127.0.0.1:1 do not load"));

  // Certificate and key come from different PKIs. Each is well-formed by itself, but the key does
  // not belong to the certificate. The CA is a good one, so the error has to come from the client
  // key.
  TlsIdentity mismatched{pem(pki_->server_cert), pem(other_pki_->server_key)};
  r = greet(with_tls(to("127.0.0.1", 1), TlsOptions{pem(pki_->ca_cert), mismatched}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TransportErrorKind::tls);
  EXPECT_THAT(r.error().message, HasSubstr("the client key for 127.0.0.1:1 does not load"));
}

TEST_F(TransportTest, RefusedConnectIsANetworkErrorNamingThePeer) {
  // Nothing is started on this port, so the connection is refused straight away and the test does
  // not depend on a timeout.
  const uint16_t port = testing_support::free_port(SOCK_STREAM);
  auto r = greet(to("127.0.0.1", port));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TransportErrorKind::network);
  EXPECT_THAT(r.error().message, HasSubstr("cannot connect to 127.0.0.1:" + std::to_string(port)));
  // An IPv6 literal is resolved without its brackets and shown with them.
  for (const char* host : {"::1", "[::1]"}) {
    r = greet(to(host, port));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, TransportErrorKind::network);
    EXPECT_THAT(r.error().message, HasSubstr("cannot connect to [::1]:" + std::to_string(port))) << host;
  }
}

// Every layering: plain or TLS to the proxy, plain or TLS to the broker.
TEST_F(TransportTest, ProxyTunnelsEveryLayering) {
  Mosquitto broker(tls_broker(*pki_));
  TestConnectProxy http_proxy;
  // The proxy's certificate comes from another CA than the broker's, so a build that checked one
  // layer against the other layer's trust would fail here.
  TestConnectProxy https_proxy(proxy_tls(*other_pki_));
  for (bool https : {false, true}) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(fmt::format("https proxy {}, TLS broker {}", https, tls));
      TestConnectProxy& proxy = https ? https_proxy : http_proxy;
      const uint16_t port = tls ? broker.tls_port() : broker.port();
      TransportOptions o = via(to("127.0.0.1", port), proxy_at(proxy, https));
      // Set for the plain proxy too, where it must make no difference.
      o.proxy_tls = trust(*other_pki_);
      if (tls) o.tls = trust(*pki_);
      auto r = greet(std::move(o));
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*r, kConnack);
      ASSERT_FALSE(proxy.requests().empty());
      // back() because each proxy serves two passes of the loops and its earlier request is still
      // in the list.
      EXPECT_EQ(proxy.requests().back().target, "127.0.0.1:" + std::to_string(port));
      EXPECT_EQ(proxy.requests().back().host, "127.0.0.1:" + std::to_string(port));
    }
  }
}

TEST_F(TransportTest, HttpsProxyCertificateIsChecked) {
  Mosquitto broker;
  // The proxy shows a certificate of one PKI while the client trusts only the other, so the
  // handshake must fail before the broker plays any part.
  TestConnectProxy proxy(proxy_tls(*pki_));
  TransportOptions o = to("127.0.0.1", broker.port());
  o.proxy = config::ResolvedProxy{"127.0.0.1", std::nullopt, proxy.port(), true};
  o.proxy_tls = trust(*other_pki_);
  auto r = greet(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TransportErrorKind::tls);
  EXPECT_THAT(r.error().message, HasSubstr("TLS handshake with the proxy 127.0.0.1:" + std::to_string(proxy.port())));
  // No CONNECT may reach a proxy whose certificate was refused, since that request names the
  // target and can carry credentials.
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(TransportTest, ProxyCredentialsArePercentDecoded) {
  Mosquitto broker;
  TestConnectProxy proxy(proxy_login("us@er", "p:a%ss/w"));
  auto at = proxy_at(proxy);
  // Encoded here, decoded exactly once on the way out: "us%40er" becomes "us@er", and "%25"
  // becomes a plain percent sign that must not be decoded again. The colon in the password must
  // survive too, as Basic login splits at the first colon only.
  at.credentials = config::ProxyCredentials{"us%40er", "p%3Aa%25ss%2Fw"};
  auto r = greet(via(to("127.0.0.1", broker.port()), at));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, kConnack);
  // A single request shows that the login goes out with the first CONNECT and not only after a
  // 407.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].login, (TestConnectProxy::BasicLogin{"us@er", "p:a%ss/w"}));
}

TEST_F(TransportTest, ProxyRefusalsByKindWithoutCredentials) {
  Mosquitto broker;
  struct Case {
    std::string what;
    TestConnectProxy::Options proxy;
    TransportErrorKind kind;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"407", proxy_mode(TestConnectProxy::Mode::auth_required), TransportErrorKind::proxy_auth,
       "refused the credentials"},
      {"wrong login", proxy_login("user", "other"), TransportErrorKind::proxy_auth,
       "status 407"},
      {"500", proxy_mode(TestConnectProxy::Mode::server_error), TransportErrorKind::proxy,
       "status 500 Internal Server Error"},
      {"head over 8 KiB", proxy_mode(TestConnectProxy::Mode::oversize_head), TransportErrorKind::proxy,
       "with a head over 8192 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestConnectProxy proxy(c.proxy);
    auto at = proxy_at(proxy);
    // The password has a percent escape after its first four characters. Those four read the same
    // encoded and decoded, so the check for them below catches a leak in either form.
    at.credentials = config::ProxyCredentials{"user", "s3cr%21t"};
    auto r = greet(via(to("127.0.0.1", broker.port()), at));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_THAT(r.error().message, HasSubstr(c.says));
    // The address in the message is the proxy's, not the broker's, because it was the proxy that
    // refused.
    EXPECT_THAT(r.error().message, HasSubstr("127.0.0.1:" + std::to_string(proxy.port())));
    EXPECT_THAT(r.error().message, Not(HasSubstr("s3cr")));
    EXPECT_THAT(r.error().message, Not(HasSubstr("user")));
  }
}

TEST_F(TransportTest, StalledProxyEndsAtTheConnectTimeout) {
  TestConnectProxy proxy(proxy_mode(TestConnectProxy::Mode::stall));
  const auto start = std::chrono::steady_clock::now();
  // No broker is needed: the proxy never answers, so the target is only a name in the CONNECT and
  // in the message.
  TransportOptions o = via(to("127.0.0.1", 1883), proxy_at(proxy));
  o.connect_timeout = 300ms;
  auto r = greet(o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TransportErrorKind::timeout);
  EXPECT_THAT(r.error().message,
              HasSubstr("connecting to 127.0.0.1:1883 timed out after 300 ms (waiting for the proxy)"));
  // The lower bound shows that the limit was really waited for; the upper one leaves room for a
  // slow machine yet still catches a timeout that is not applied.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  // The CONNECT did arrive, so the time was spent waiting for the answer and not on reaching the
  // proxy.
  EXPECT_EQ(proxy.wait_for_requests(1).size(), 1u);
}

TEST_F(TransportTest, BytesBehindTheProxyAnswerBelongToTheTunnel) {
  Mosquitto broker;
  TestConnectProxy::Options early;
  // Sent by the proxy right behind its answer's head, so the client may receive both in one read;
  // whatever follows the head must be kept for the first reader of the tunnel.
  early.after_head = "early";
  TestConnectProxy proxy(early);
  auto r = greet(via(to("127.0.0.1", broker.port()), proxy_at(proxy)), 5);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "early" + kConnack);
}

// Gives the result of two reads: one that takes the CONNACK, and one begun after `end_it` has run.
// The transport lives in this coroutine, so the callback's reference is valid only until the
// second read has returned.
Task<std::pair<TransportResult<std::size_t>, TransportResult<std::size_t>>> read_after(
    TransportOptions o, std::function<void(Transport&)> end_it) {
  auto t = co_await connect_transport(std::move(o));
  // A failed connect or write fills both halves, so the caller's check of the first one stops the
  // test and shows the cause.
  if (!t) co_return std::pair{TransportResult<std::size_t>(t.error()), TransportResult<std::size_t>(t.error())};
  if (auto w = co_await (*t)->write_all(kConnect); !w) co_return std::pair{w.error(), w.error()};
  std::array<std::uint8_t, 4> connack{};
  auto first = co_await (*t)->read_some(connack);
  // Runs to its end before the second read starts; a callback that wants to hit a waiting read has
  // to act later, from another thread.
  end_it(**t);
  std::array<std::uint8_t, 16> more{};
  auto second = co_await (*t)->read_some(more);
  co_return std::pair{std::move(first), std::move(second)};
}

TEST_F(TransportTest, PendingReadEndsAsClosed) {
  Mosquitto broker(tls_broker(*pki_));
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    TransportOptions o = to("127.0.0.1", tls ? broker.tls_port() : broker.port());
    if (tls) o.tls = trust(*pki_);
    // close() from another thread while the read waits.
    auto [first, second] = rt.block_on(read_after(o, [](Transport& t) {
      std::thread([&t] {
        std::this_thread::sleep_for(50ms);
        t.close();
      }).detach();
    }));
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, TransportErrorKind::closed);
    EXPECT_THAT(second.error().message, HasSubstr("was closed"));

    // Aborting the task that waits in read_some ends it at once.
    std::atomic<bool> reading{false};
    // The lambda captures nothing: its parameters are kept in the coroutine's own frame, whereas
    // captures would live only as long as the lambda object.
    auto task = [](TransportOptions o, std::atomic<bool>* reading) -> Task<void> {
      auto t = co_await connect_transport(std::move(o));
      if (!t) co_return;
      // Raised only once the connection stands, so the abort cannot fall into the connect phase,
      // which this test is not about.
      reading->store(true);
      std::array<std::uint8_t, 16> buf{};
      (void)co_await (*t)->read_some(buf);
      (void)co_await (*t)->read_some(buf);  // a read after the abort throws
      ADD_FAILURE() << "read on after an abort";
    };
    runtime::TaskHandle handle = rt.spawn(task(o, &reading));
    // Polls for at most 500 times 5 ms, 2.5 s in all, so a failed connect ends in the assertion
    // below and not in a hang.
    for (int i = 0; i < 500 && !reading.load(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(reading.load());
    handle.abort();
    for (int i = 0; i < 400 && !handle.is_finished(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(handle.was_aborted());

    // The broker going away.
    auto [f2, s2] = rt.block_on(read_after(o, [&broker](Transport&) { broker.stop(); }));
    // Restarted before the assertions, because the next pass of the loop connects to the same
    // broker again.
    broker.start();
    ASSERT_TRUE(f2.ok()) << f2.error().message;
    ASSERT_FALSE(s2.ok());
    // A peer that goes away gives the same kind as a local close(), over TCP and over TLS alike.
    EXPECT_EQ(s2.error().kind, TransportErrorKind::closed) << s2.error().message;
  }
}

}  // namespace
}  // namespace qf::mqtt
