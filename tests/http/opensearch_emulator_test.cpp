// The HTTP client against the shared OpenSearch emulator: libcurl's SigV4
// signature checked by an independent computation, TLS client certificates
// from PKCS#12, and the emulator's index and bulk answers that the
// OpenSearch shipper's tests rely on.

#include "http/client.hpp"

#include "http/http_support.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qf::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ItemFailure;
using testing_support::OpenSearchEmulator;
using testing_support::TempDir;
using testing_support::TestPki;

using EmulatorTest = testing_support::ClientFixture;

// Neither a server nor the client takes part: the request is put together by hand and the
// signature computation must return a known hex digest. With that settled, an agreement between
// libcurl and the emulator in the tests below says something about libcurl.
TEST(SigV4Verifier, ReproducesThePublishedExample) {
  // The worked example of the signature's documentation (IAM ListUsers).
  testing_support::RecordedRequest r;
  r.method = "GET";
  r.target = "/?Action=ListUsers&Version=2010-05-08";
  r.path = "/";
  // SigV4 signs header names in lower case and in sorted order, which is how the list passed below
  // gives them, while the request carries them capitalised. The lookup therefore has to ignore
  // case, or the digest would differ.
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
               {"Host", "iam.amazonaws.com"},
               {"X-Amz-Date", "20150830T123600Z"}};
  testing_support::SigV4Key key{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "iam"};
  EXPECT_EQ(testing_support::sigv4_signature(r, key, "20150830T123600Z", {"content-type", "host", "x-amz-date"}),
            "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST_F(EmulatorTest, LibcurlSigV4SignatureVerifiesAndAWrongSecretIsRefused) {
  // The secret holds a slash and a plus sign, characters that would come out changed if the secret
  // were URL-encoded or decoded on its way to libcurl.
  testing_support::SigV4Key key{"AKIDEXAMPLE", "secret/key+1", "eu-west-1", "es"};
  OpenSearchEmulator::Options o;
  o.sigv4 = key;
  OpenSearchEmulator os(o);
  ClientSettings s;
  // Region and service in this string must match those of the emulator's key, since both go into
  // the derived signing key. The last value is set here and left empty in the serverless test, so
  // both shapes get signed.
  s.aws_sigv4 = AwsSigV4{"aws:amz:eu-west-1:es", key.access_key, key.secret_key, std::string("tok")};
  auto good = make(s);
  // The write has to come first: no index was created beforehand, so the HEAD below finds /logs
  // with 200 only because this bulk request created it. The action line names no index; it is
  // taken from the URL.
  auto a = send(good, "POST", os.url("/logs/_bulk"), std::string("{\"index\":{}}\n{\"m\":\"x y\"}\n"));
  ASSERT_TRUE(a.ok()) << a.error().full();
  EXPECT_EQ(a->status, 200u) << a->body;
  auto head = send(good, "HEAD", os.url("/logs"));
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->status, 200u);

  // make takes the settings by value, so changing the secret here leaves the first client as it
  // was and affects just the one built next.
  s.aws_sigv4->secret_key = "another";
  auto bad = make(s);
  auto refused = send(bad, "HEAD", os.url("/logs"));
  // A refusal is still a completed exchange: the result is ok and the 403 shows in the status. An
  // error result is kept for requests that got no answer.
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 403u);
  auto seen = os.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The streamed dereference is evaluated only when the expectation fails, which is exactly when
  // the optional holds a text.
  EXPECT_FALSE(seen[0].signature_problem) << *seen[0].signature_problem;
  EXPECT_FALSE(seen[1].signature_problem) << *seen[1].signature_problem;
  EXPECT_TRUE(seen[2].signature_problem);
}

TEST_F(EmulatorTest, ServerlessSigV4CarriesThePayloadHash) {
  testing_support::SigV4Key key{"AKIDEXAMPLE", "secret", "us-east-1", "aoss"};
  OpenSearchEmulator::Options o;
  o.sigv4 = key;
  OpenSearchEmulator os(o);
  ClientSettings s;
  s.aws_sigv4 = AwsSigV4{"aws:amz:us-east-1:aoss", key.access_key, key.secret_key, std::nullopt};
  auto a = send(make(s), "POST", os.url("/logs/_bulk"), std::string("{\"index\":{}}\n{\"m\":1}\n"));
  ASSERT_TRUE(a.ok()) << a.error().full();
  EXPECT_EQ(a->status, 200u) << a->body;
  auto seen = os.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].signature_problem) << *seen[0].signature_problem;
  // The Authorization header lists the names of the signed headers, so finding the hash header's
  // name there shows that it was signed and not merely sent. An absent header becomes an empty
  // string and fails the match.
  EXPECT_THAT(seen[0].header("authorization").value_or(""), HasSubstr("x-amz-content-sha256"));
}

TEST_F(EmulatorTest, ClientCertificateFromPkcs12) {
  TempDir dir;
  TestPki pki = TestPki::create(dir.path(), "os");
  const auto p12 = testing_support::make_client_p12(pki, dir.path(), "p12-secret");
  OpenSearchEmulator::Options o;
  o.tls = pki;
  o.require_client_cert = true;
  OpenSearchEmulator os(o);

  ClientSettings s;
  // The emulator's certificate comes from the test's own CA, so the client needs that CA as its
  // root; otherwise the handshake would fail for a reason unrelated to the client certificate.
  s.default_roots_file = pki.ca_cert.string();
  s.client_certificate = ClientCertificate{p12.string(), "p12-secret"};
  auto a = send(make(s), "HEAD", os.url("/logs"));
  ASSERT_TRUE(a.ok()) << a.error().full();
  // A 404 is the success case here: the handshake went through and the emulator answered, but
  // nothing has created the index.
  EXPECT_EQ(a->status, 404u);
  auto seen = os.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].client_subject.value_or(""), HasSubstr("CN=shipper"));

  // Without it the handshake fails; with a wrong password the bundle does
  // not open, and the error never shows either password.
  ClientSettings none = s;
  // The copy is taken before the password is changed below, so the two failures have separate
  // causes: no certificate at all, and a bundle that does not open.
  none.client_certificate.reset();
  EXPECT_FALSE(send(make(none), "HEAD", os.url("/logs")).ok());
  s.client_certificate->password = "wrong-pass";
  auto wrong = send(make(s), "HEAD", os.url("/logs"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().full(), Not(HasSubstr("wrong-pass")));
  EXPECT_THAT(wrong.error().full(), Not(HasSubstr("p12-secret")));
  // Still the one request from the good client: neither failed attempt got as far as an HTTP
  // request.
  EXPECT_EQ(os.requests().size(), 1u);
}

TEST_F(EmulatorTest, IndexExistsCreateAndAlreadyExists) {
  OpenSearchEmulator os;
  auto c = make();
  EXPECT_EQ(send(c, "HEAD", os.url("/acme_logs"))->status, 404u);
  auto created = send(c, "PUT", os.url("/acme_logs"), std::string("{}"));
  EXPECT_EQ(created->status, 200u);
  EXPECT_THAT(created->body, HasSubstr("\"acknowledged\":true"));
  auto again = send(c, "PUT", os.url("/acme_logs"), std::string("{}"));
  EXPECT_EQ(again->status, 400u);
  EXPECT_THAT(again->body, HasSubstr("resource_already_exists_exception"));
  EXPECT_EQ(send(c, "HEAD", os.url("/acme_logs"))->status, 200u);
  // The send helper adds a Content-Type whenever there is a body, so a body without one needs a
  // Request built by hand. The emulator answers it with 406 and creates nothing.
  Request untyped{"PUT", os.url("/other"), {}, std::string("{}"), std::nullopt};
  EXPECT_EQ(send(c, std::move(untyped))->status, 406u);
  auto invalid = send(c, "PUT", os.url("/Bad%20Name"), std::string("{}"));
  EXPECT_EQ(invalid->status, 400u);
  EXPECT_THAT(invalid->body, HasSubstr("invalid_index_name_exception"));
  // Of the four PUT requests just the first left an index behind. The count below still includes
  // the repeated one, because refused requests are recorded too.
  EXPECT_EQ(os.indices(), std::vector<std::string>{"acme_logs"});
  EXPECT_EQ(os.count("PUT", "/acme_logs"), 2u);
}

TEST_F(EmulatorTest, BulkAnswersPerItemFailuresInOrder) {
  OpenSearchEmulator os;
  os.create_index("logs");
  // The rule looks at an item's source text, so the bodies below choose their own failure: "busy"
  // gives 429 and "down" gives 503. Returning nullopt leaves the item to the emulator's normal
  // handling.
  os.item_rule([](const testing_support::BulkItem& item) -> std::optional<ItemFailure> {
    if (item.source.find("busy") != std::string::npos) return ItemFailure::too_many_requests();
    if (item.source.find("down") != std::string::npos) return ItemFailure::server_error();
    return std::nullopt;
  });
  // Six items, in order: stored, refused as busy, refused as down, a source that is not a JSON
  // object, a first create of id "b", and a second create of the same id, which conflicts.
  const std::string body =
      "{\"index\":{\"_index\":\"logs\"}}\n{\"m\":\"ok\"}\n"
      "{\"index\":{\"_index\":\"logs\"}}\n{\"m\":\"busy\"}\n"
      "{\"create\":{\"_index\":\"logs\",\"_id\":\"a\"}}\n{\"m\":\"down\"}\n"
      "{\"index\":{\"_index\":\"logs\"}}\n[1,2]\n"
      "{\"create\":{\"_index\":\"logs\",\"_id\":\"b\"}}\n{\"m\":\"ok\"}\n"
      "{\"create\":{\"_index\":\"logs\",\"_id\":\"b\"}}\n{\"m\":\"ok\"}\n";
  auto c = make();
  auto a = send(c, "POST", os.url("/_bulk"), body);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->status, 200u);
  auto v = boost::json::parse(a->body);
  EXPECT_TRUE(v.at("errors").as_bool());
  const auto& items = v.at("items").as_array();
  ASSERT_EQ(items.size(), 6u);
  const std::vector<std::pair<const char*, int>> want = {{"index", 201}, {"index", 429}, {"create", 503},
                                                         {"index", 400}, {"create", 201}, {"create", 409}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    // An item's answer sits under the name of its action, and at() throws when that key is absent,
    // so this lookup checks the order of the actions as well as the statuses.
    EXPECT_EQ(items[i].at(want[i].first).at("status").as_int64(), want[i].second) << i;
  }
  EXPECT_EQ(items[3].at("index").at("error").at("type").as_string(), "mapper_parsing_exception");
  // Items 1 and 5 were stored; the four failures left no document, although the request as a whole
  // was answered with 200.
  EXPECT_EQ(os.documents("logs").size(), 2u);

  // A missing index without automatic creation fails per item; a scripted
  // top-level 404 answers the whole request.
  os.set_auto_create_index(false);
  auto missing = send(c, "POST", os.url("/gone/_bulk"), std::string("{\"index\":{}}\n{\"m\":1}\n"));
  // The value is copied out because the parsed document is a temporary that is gone after this
  // statement; a reference into it would dangle.
  auto item = boost::json::parse(missing->body).at("items").at(0).at("index");
  EXPECT_EQ(item.at("status").as_int64(), 404);
  EXPECT_EQ(item.at("error").at("type").as_string(), "index_not_found_exception");
  os.script("POST", "/_bulk", {OpenSearchEmulator::bulk_index_not_found_answer("logs")});
  auto top = send(c, "POST", os.url("/_bulk"), std::string("{\"index\":{\"_index\":\"logs\"}}\n{}\n"));
  EXPECT_EQ(top->status, 404u);
  EXPECT_THAT(top->body, HasSubstr("index_not_found_exception"));
  // The scripted 404 served one request, so this one reaches the normal parsing again. The next
  // body is refused for its missing final newline, which the bulk format requires.
  auto malformed = send(c, "POST", os.url("/_bulk"), std::string("not json\n{}\n"));
  EXPECT_EQ(malformed->status, 400u);
  auto unterminated = send(c, "POST", os.url("/_bulk"), std::string("{\"index\":{\"_index\":\"logs\"}}\n{}"));
  EXPECT_EQ(unterminated->status, 400u);
  EXPECT_EQ(os.documents("logs").size(), 2u);
  // The count covers the mixed batch, the missing index, the scripted 404, the malformed body and
  // the unterminated one: 1 + 1 + 1 + 1 + 1 = 5.
  EXPECT_EQ(os.bulk_requests(), 5u);
}

TEST_F(EmulatorTest, SlowAndStalledAnswers) {
  OpenSearchEmulator os;
  os.script("HEAD", "/logs", {testing_support::Answer::stalled()});
  auto c = make();
  // The request's own 200 ms limit applies in place of the client's 5 s, which keeps the wait for
  // the stalled answer short.
  Request r{"HEAD", os.url("/logs"), {}, std::nullopt, 200ms};
  auto stalled = rt.block_on(Client::perform(c, std::move(r)));
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().kind(), ErrorKind::timed_out);
  os.release_stalls();
  os.set_delay(50ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send(c, "HEAD", os.url("/logs"))->status, 404u);
  // Only the lower bound is checked, since an upper one would depend on the machine's load.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_F(EmulatorTest, ClusterDownThenBackAtTheSameAddress) {
  // Reserved for the test: a port the first one had from the kernel could
  // be taken by another test before the second binds it.
  OpenSearchEmulator::Options o;
  o.port = testing_support::free_port(SOCK_STREAM);
  auto first = std::make_unique<OpenSearchEmulator>(o);
  // The URL is copied out before the first emulator goes away. It stays valid for the second
  // because both are built from the same options and so the same port.
  const std::string url = first->url("/logs");
  first.reset();
  auto c = make();
  auto down = send(c, "HEAD", url);
  ASSERT_FALSE(down.ok());
  // A closed port refuses the connection at once, which must be told apart from the timed_out of a
  // stalled server.
  EXPECT_EQ(down.error().kind(), ErrorKind::unavailable) << down.error().full();
  OpenSearchEmulator again(o);
  auto up = send(c, "HEAD", url);
  ASSERT_TRUE(up.ok()) << up.error().full();
  EXPECT_EQ(up->status, 404u);
}

TEST_F(EmulatorTest, FastModeAnswersEveryItemWithoutStoring) {
  OpenSearchEmulator::Options o;
  o.fast = true;
  OpenSearchEmulator os(o);
  std::string body;
  for (int i = 0; i < 3; ++i) body += "{\"index\":{\"_index\":\"x\"}}\n{\"n\":1}\n";
  auto a = send(make(), "POST", os.url("/_bulk"), body);
  ASSERT_TRUE(a.ok());
  auto v = boost::json::parse(a->body);
  EXPECT_FALSE(v.at("errors").as_bool());
  EXPECT_EQ(v.at("items").as_array().size(), 3u);
  EXPECT_EQ(os.document_count(), 0u);
  // Fast mode keeps neither documents nor requests, so a test that wants to inspect what was sent
  // cannot use it. The delay set below still applies.
  EXPECT_TRUE(os.requests().empty());

  os.set_delay(30ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send(make(), "POST", os.url("/_bulk"), body)->status, 200u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace qf::http
