// The HTTP client against a scripted peer on loopback: credentials on the
// wire, per-request timeouts, refused headers, and errors free of secrets.

#include "http/client.hpp"

#include "http/http_support.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qf::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::Answer;
using testing_support::FakeRegistry;

class HttpClientTest : public testing_support::ClientFixture {
 protected:
  FakeRegistry peer;
};

TEST_F(HttpClientTest, BasicCredentialsSentAndAnswerRead) {
  peer.on("PUT", "/idx", {Answer::json(201, R"({"acknowledged":true})")});
  ClientSettings s;
  s.basic_auth = std::make_pair(std::string("elastic"), std::string("s3cret"));
  auto c = make(std::move(s));
  Request r{"PUT", peer.url("/idx"), {{"Content-Type", "application/json"}}, std::string("{}"), std::nullopt};
  auto a = send(c, std::move(r));
  ASSERT_TRUE(a.ok()) << a.error().full();
  EXPECT_EQ(a->status, 201u);
  EXPECT_EQ(a->body, R"({"acknowledged":true})");
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Basic ZWxhc3RpYzpzM2NyZXQ=");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_FALSE(seen[0].header("expect"));
}

TEST_F(HttpClientTest, SigV4SignsEveryRequestAndSendsTheSessionToken) {
  peer.on("GET", "/", {Answer::json(200, "{}")});
  ClientSettings s;
  s.aws_sigv4 = AwsSigV4{"aws:amz:eu-west-1:es", "AKIDEXAMPLE", "wJalrXUtnFEMI", std::string("session-tok")};
  auto c = make(std::move(s));
  auto a = send(c, Request{"GET", peer.url("/"), {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(a.ok()) << a.error().full();
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  auto auth = seen[0].header("authorization");
  ASSERT_TRUE(auth);
  EXPECT_THAT(*auth, StartsWith("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"));
  EXPECT_THAT(*auth, HasSubstr("/eu-west-1/es/aws4_request"));
  EXPECT_THAT(*auth, HasSubstr("x-amz-security-token"));
  EXPECT_THAT(*auth, Not(HasSubstr("wJalrXUtnFEMI")));
  EXPECT_EQ(seen[0].header("x-amz-security-token"), "session-tok");
  EXPECT_TRUE(seen[0].header("x-amz-date"));
}

TEST_F(HttpClientTest, RequestTimeoutReplacesTheClientsOwn) {
  peer.on("POST", "/_bulk", {Answer::stalled()});
  auto c = make();
  Request r{"POST", peer.url("/_bulk"), {}, std::string("x"), 300ms};
  auto start = std::chrono::steady_clock::now();
  auto a = send(c, std::move(r));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind(), ErrorKind::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  peer.release_stalls();
}

TEST_F(HttpClientTest, RefusedHeaderAndUserInformationNeverInTheError) {
  auto c = make();
  auto bad = send(c, Request{"GET", peer.url("/"), {{"x-token", "abc\r\nx-evil: 1"}}, std::nullopt, std::nullopt});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::invalid_input);
  EXPECT_THAT(bad.error().full(), Not(HasSubstr("abc")));
  EXPECT_EQ(peer.requests().size(), 0u);

  // Nothing listens on port 1: the failure names the host, not the password.
  auto down = send(c, Request{"GET", "http://user:hunter2@127.0.0.1:1/x", {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().is_retryable()) << down.error().full();
  EXPECT_THAT(down.error().full(), HasSubstr("http://127.0.0.1:1/x"));
  EXPECT_THAT(down.error().full(), Not(HasSubstr("hunter2")));
}

TEST_F(HttpClientTest, LongAnswerRefusedOrCut) {
  peer.on("POST", "/_bulk", {Answer::json(503, std::string(10'000, 'x'))});
  http::ClientSettings s;
  s.max_answer_bytes = 1000;
  auto refused = send(make(s), "POST", peer.url("/_bulk"), std::string("{}\n"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_input);
  EXPECT_THAT(refused.error().full(), HasSubstr("longer than 1000 bytes"));

  s.truncate_long_answers = true;
  auto cut = send(make(s), "POST", peer.url("/_bulk"), std::string("{}\n"));
  ASSERT_TRUE(cut.ok()) << cut.error().full();
  EXPECT_EQ(cut->status, 503u);
  EXPECT_EQ(cut->body, std::string(1000, 'x'));
  EXPECT_TRUE(cut->truncated);
}

TEST_F(HttpClientTest, UnreadableClientCertificateFailsWithoutItsPassword) {
  testing_support::TempDir dir;
  testing_support::TestPki pki = testing_support::TestPki::create(dir.path());
  FakeRegistry tls_peer(FakeRegistry::Options{pki});
  ClientSettings s;
  s.default_roots_file = pki.ca_cert.string();
  s.client_certificate = ClientCertificate{dir.write("bad.p12", "not a bundle").string(), "p12-pass-word"};
  auto c = make(std::move(s));
  auto a = send(c, Request{"GET", tls_peer.url("/"), {}, std::nullopt, std::nullopt});
  ASSERT_FALSE(a.ok());
  EXPECT_FALSE(a.error().is_retryable()) << a.error().full();
  EXPECT_THAT(a.error().full(), Not(HasSubstr("p12-pass-word")));
}

}  // namespace
}  // namespace qf::http
