// An OpenSearch sink's record turned into its client's headers and settings:
// every auth kind, the refusals that keep a sink from sending without its
// credentials, and error texts that never show a secret.

#include "shippers/opensearch/auth.hpp"

#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qf::shippers::opensearch {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::TempDir;

using Env = std::map<std::string, std::string>;

EnvLookup env_of(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

config::OpenSearchSinkConfig sink_with(config::OpenSearchAuth auth) {
  config::OpenSearchSinkConfig sink;
  sink.auth = std::move(auth);
  return sink;
}

TEST(DefaultHeaders, KeptInOrderAndReplacedWithoutRegardToCase) {
  // The configuration keeps its map sorted by name: "X-Tenant" before "x-tenant".
  auto h = default_headers({{"X-Tenant", "a"}, {"accept", "application/json"}, {"x-tenant", "b"}});
  ASSERT_TRUE(h.ok()) << h.error().full();
  http::Headers want = {{"x-tenant", "b"}, {"accept", "application/json"}};
  EXPECT_EQ(*h, want);
}

TEST(DefaultHeaders, InvalidEntriesAreErrorsThatNeverShowTheValue) {
  struct Case {
    std::string name;
    std::string value;
  };
  for (const Case& c : {Case{"bad name", "v"}, Case{"", "v"}, Case{"x-key", "secret-1\r\nx-evil: 1"},
                        Case{"x-key", "secret-2\nx"}, Case{"x-key", std::string("secret-3\0x", 10)}}) {
    auto h = default_headers({{c.name, c.value}});
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error().kind(), ErrorKind::invalid_input);
    EXPECT_THAT(h.error().full(), Not(HasSubstr("secret")));
  }
}

TEST(Auth, JwtBecomesABearerHeaderUnderItsName) {
  struct Case {
    std::string header_name;
    std::string sent_as;
  };
  for (const Case& c : {Case{"Authorization", "Authorization"}, Case{"X-Auth", "X-Auth"},
                        Case{"", "Authorization"}, Case{"bad name", "Authorization"}}) {
    config::OpenSearchSinkConfig sink = sink_with(config::OpenSearchAuthJwt{"eyJ.a.b", c.header_name});
    // A configured header of the same name is replaced, not sent twice.
    sink.headers = {{"accept", "*/*"}, {"authorization", "Basic old"}};
    auto s = client_setup(sink);
    ASSERT_TRUE(s.ok()) << s.error().full();
    std::size_t bearer = 0;
    for (const auto& [n, v] : s->headers) {
      if (v == "Bearer eyJ.a.b") {
        ++bearer;
        EXPECT_EQ(n, c.sent_as);
      }
    }
    EXPECT_EQ(bearer, 1u) << c.header_name;
    if (c.sent_as == "Authorization") {
      EXPECT_EQ(s->headers.size(), 2u);
    }
  }
}

TEST(Auth, UnusableJwtIsAConnectError) {
  for (std::string token : {std::string(""), std::string("tok-secret\r\nx-evil: 1"), std::string("tok-secret\n")}) {
    auto s = client_setup(sink_with(config::OpenSearchAuthJwt{token, "Authorization"}));
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().full(), HasSubstr("jwt"));
    EXPECT_THAT(s.error().full(), Not(HasSubstr("tok-secret")));
  }
}

TEST(Auth, BasicCredentialsForTheClient) {
  auto s = client_setup(sink_with(config::OpenSearchAuthBasic{"admin", "pa:ss"}));
  ASSERT_TRUE(s.ok()) << s.error().full();
  ASSERT_TRUE(s->settings.basic_auth);
  EXPECT_EQ(s->settings.basic_auth->first, "admin");
  EXPECT_EQ(s->settings.basic_auth->second, "pa:ss");
  EXPECT_TRUE(s->headers.empty());
  auto colon = client_setup(sink_with(config::OpenSearchAuthBasic{"ad:min", "pw-secret"}));
  ASSERT_FALSE(colon.ok());
  EXPECT_THAT(colon.error().full(), Not(HasSubstr("pw-secret")));
}

TEST(Auth, AConfiguredAuthorizationHeaderCannotReplaceComputedCredentials) {
  TempDir dir;
  const std::string file =
      dir.write("credentials", "[default]\naws_access_key_id=AKID\naws_secret_access_key=s\n").string();
  const EnvLookup env = env_of({{"AWS_SHARED_CREDENTIALS_FILE", file}});
  const config::OpenSearchAuth kinds[] = {
      config::OpenSearchAuthBasic{"admin", "pw"},
      config::OpenSearchAuthAwsSigV4{"eu-west-1", std::nullopt, std::nullopt, config::AwsService::Es}};
  for (const auto& auth : kinds) {
    config::OpenSearchSinkConfig sink = sink_with(auth);
    EXPECT_TRUE(client_setup(sink, env).ok());
    sink.headers = {{"authorization", "Bearer hdr-secret"}};
    auto s = client_setup(sink, env);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().full(), HasSubstr("conflicts with the"));
    EXPECT_THAT(s.error().full(), Not(HasSubstr("hdr-secret")));
  }
}

TEST(Auth, ClientCertificateMustOpenWithItsPassword) {
  TempDir dir;
  auto pki = testing_support::TestPki::create(dir.path(), "os");
  const auto p12 = testing_support::make_client_p12(pki, dir.path(), "right-pass");

  auto good = client_setup(sink_with(config::OpenSearchAuthClientCert{p12.string(), "right-pass"}));
  ASSERT_TRUE(good.ok()) << good.error().full();
  ASSERT_TRUE(good->settings.client_certificate);
  EXPECT_EQ(good->settings.client_certificate->p12_path, p12.string());

  struct Case {
    std::string path;
    std::string password;
    std::string says;
  };
  for (const Case& c : {Case{p12.string(), "wrong-pass", "does not open"},
                        Case{(dir / "absent.p12").string(), "right-pass", "failed to read PKCS#12 file"},
                        Case{dir.write("junk.p12", "junk").string(), "right-pass", "not a PKCS#12 bundle"},
                        Case{pki.ca_cert.string(), "right-pass", "not a PKCS#12 bundle"}}) {
    auto s = client_setup(sink_with(config::OpenSearchAuthClientCert{c.path, c.password}));
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_THAT(s.error().full(), HasSubstr(c.says));
    EXPECT_THAT(s.error().full(), Not(HasSubstr(c.password)));
  }
}

TEST(AwsCredentials, ParsesTheNamedProfile) {
  const std::string file =
      "# comment\n"
      "[default]\n"
      "aws_access_key_id = AKIDDEFAULT\n"
      "aws_secret_access_key=default-secret\n"
      "\n"
      "[ prod ]\r\n"
      "; comment\n"
      "aws_access_key_id\t=  AKIDPROD  \r\n"
      "aws_secret_access_key = prod/secret+key\r\n"
      "aws_session_token = tok==\n"
      "[empty]\n"
      "aws_access_key_id = AKIDONLY\n";
  auto prod = parse_aws_credentials(file, "prod", "creds");
  ASSERT_TRUE(prod.ok()) << prod.error().full();
  EXPECT_EQ(prod->access_key, "AKIDPROD");
  EXPECT_EQ(prod->secret_key, "prod/secret+key");
  EXPECT_EQ(prod->session_token, "tok==");
  auto def = parse_aws_credentials(file, "default", "creds");
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->secret_key, "default-secret");
  EXPECT_FALSE(def->session_token);

  auto missing = parse_aws_credentials(file, "staging", "creds");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "AWS profile 'staging' not found in 'creds'");
  auto partial = parse_aws_credentials(file, "empty", "creds");
  ASSERT_FALSE(partial.ok());
  EXPECT_THAT(partial.error().full(), HasSubstr("lacks"));
}

TEST(AwsCredentials, LookupOrderOfTheStandardChain) {
  TempDir dir;
  const std::string file = dir.write("credentials",
                                     "[default]\naws_access_key_id=AKIDFILE\naws_secret_access_key=file-secret\n"
                                     "[ops]\naws_access_key_id=AKIDOPS\naws_secret_access_key=ops-secret\n")
                               .string();
  const std::string home = dir.path().string();
  dir.write(".aws/credentials", "[default]\naws_access_key_id=AKIDHOME\naws_secret_access_key=home-secret\n");
  struct Case {
    std::optional<std::string> profile;
    Env env;
    std::string access_key;
  };
  const Case cases[] = {
      // Environment keys only when no profile is named.
      {std::nullopt, {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "env-secret"}, {"HOME", home}}, "AKIDENV"},
      {std::string("ops"), {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "x"}, {"AWS_SHARED_CREDENTIALS_FILE", file}}, "AKIDOPS"},
      {std::nullopt, {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"HOME", home}}, "AKIDHOME"},
      {std::nullopt, {{"AWS_PROFILE", "ops"}, {"AWS_SHARED_CREDENTIALS_FILE", file}, {"HOME", home}}, "AKIDOPS"},
      {std::nullopt, {{"HOME", home}}, "AKIDHOME"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto c = aws_credentials(cases[i].profile, env_of(cases[i].env));
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().full();
    EXPECT_EQ(c->access_key, cases[i].access_key) << i;
  }
  auto none = aws_credentials(std::string("ops"), env_of({{"HOME", home}}));
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().full(), HasSubstr("AWS profile 'ops' not found in '" + home + "/.aws/credentials'"));
  auto unreadable = aws_credentials(std::nullopt, env_of({{"AWS_SHARED_CREDENTIALS_FILE", home + "/absent"}}));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_THAT(unreadable.error().full(), HasSubstr("failed to read the AWS shared credentials file"));
}

TEST(Auth, SigV4FromTheProfileAndRefusals) {
  TempDir dir;
  const std::string file =
      dir.write("credentials", "[ops]\naws_access_key_id=AKIDOPS\naws_secret_access_key=ops-secret\n").string();
  const EnvLookup env = env_of({{"AWS_SHARED_CREDENTIALS_FILE", file}});
  config::OpenSearchAuthAwsSigV4 aws{"eu-west-1", std::string("ops"), std::nullopt, config::AwsService::Aoss};
  auto s = client_setup(sink_with(aws), env);
  ASSERT_TRUE(s.ok()) << s.error().full();
  ASSERT_TRUE(s->settings.aws_sigv4);
  EXPECT_EQ(s->settings.aws_sigv4->provider, "aws:amz:eu-west-1:aoss");
  EXPECT_EQ(s->settings.aws_sigv4->access_key, "AKIDOPS");
  EXPECT_EQ(s->settings.aws_sigv4->secret_key, "ops-secret");

  auto role = aws;
  role.role_arn = "arn:aws:iam::123456789012:role/shipper";
  auto refused = client_setup(sink_with(role), env);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().full(), HasSubstr("role_arn is not supported"));
  auto region = aws;
  region.region = "eu:west";
  EXPECT_FALSE(client_setup(sink_with(region), env).ok());
  auto other = aws;
  other.profile = "absent";
  auto missing = client_setup(sink_with(other), env);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().full(), Not(HasSubstr("ops-secret")));
}

TEST(ClientSetup, TimeoutsTlsAndProxyFromTheRecord) {
  config::OpenSearchSinkConfig sink;
  sink.timeouts.connect_timeout_secs = 0;  // raised to one second
  sink.timeouts.request_timeout_secs = 7;
  sink.tls.insecure_skip_verify = true;
  sink.proxy = config::ProxyConnectionConfig{true, std::string("http://u%40x:p%3Aw@proxy.example:3128"),
                                             std::string("http://other.example:8080")};
  auto s = client_setup(sink);
  ASSERT_TRUE(s.ok()) << s.error().full();
  EXPECT_EQ(s->settings.connect_timeout, 1s);
  EXPECT_EQ(s->settings.request_timeout, 7s);
  EXPECT_FALSE(s->settings.verify_tls);
  EXPECT_EQ(s->settings.proxy_url, "http://proxy.example:3128");
  EXPECT_EQ(s->settings.proxy_username, "u@x");
  EXPECT_EQ(s->settings.proxy_password, "p:w");

  sink.proxy->enable = false;
  sink.tls.ca_cert_path = "/nonexistent/ca.pem";
  auto missing_ca = client_setup(sink);
  ASSERT_FALSE(missing_ca.ok());
  EXPECT_THAT(missing_ca.error().full(), HasSubstr("failed to read OpenSearch sink TLS ca_cert_path '/nonexistent/ca.pem'"));
  sink.tls.ca_cert_path.reset();
  auto direct = client_setup(sink);
  ASSERT_TRUE(direct.ok());
  EXPECT_FALSE(direct->settings.proxy_url);
}

// The whole road: a record with a private CA and a client certificate
// reaches an emulated cluster that requires both.
TEST(ClientSetup, PrivateCaAndClientCertificateReachTheCluster) {
  TempDir dir;
  auto pki = testing_support::TestPki::create(dir.path(), "os");
  const auto p12 = testing_support::make_client_p12(pki, dir.path(), "pass-1");
  testing_support::OpenSearchEmulator::Options o;
  o.tls = pki;
  o.require_client_cert = true;
  testing_support::OpenSearchEmulator os(o);

  config::OpenSearchSinkConfig sink = sink_with(config::OpenSearchAuthClientCert{p12.string(), "pass-1"});
  sink.tls.ca_cert_path = pki.ca_cert.string();
  sink.headers = {{"x-tenant", "acme"}};
  auto s = client_setup(sink);
  ASSERT_TRUE(s.ok()) << s.error().full();
  auto client = http::Client::create(s->settings);
  ASSERT_TRUE(client.ok()) << client.error().full();
  runtime::Runtime rt{runtime::Runtime::Options{1, 1}};
  http::Request req{"HEAD", os.url("/logs"), s->headers, std::nullopt, std::nullopt};
  auto a = rt.block_on(http::Client::perform(*client, std::move(req)));
  ASSERT_TRUE(a.ok()) << a.error().full();
  EXPECT_EQ(a->status, 404u);
  auto seen = os.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-tenant"), "acme");
  EXPECT_THAT(seen[0].client_subject.value_or(""), HasSubstr("CN=shipper"));
}

}  // namespace
}  // namespace qf::shippers::opensearch
