// The Kerberos login as the library runs it: a fake kinit first on PATH
// records its arguments and KRB5_CONFIG; the process's own KRB5_CONFIG is
// claimed while the client lives and a second file is refused.

#include "kafka/client.hpp"
#include "kafka/krb5_env.hpp"

#include "config/sinks/kafka_security.hpp"
#include "config/sinks/kafka_sink.hpp"
#include "runtime/runtime.hpp"
#include "support/co_assert.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qf::kafka {
namespace {

using namespace std::chrono_literals;

class KafkaKinit : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    const auto script = dir_.write("bin/kinit",
                                   "#!/bin/sh\n"
                                   "printf '%s|%s\\n' \"$KRB5_CONFIG\" \"$*\" >> '" +
                                       (dir_ / "calls.txt").string() + "'\n");
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // The fake's record once it has one line, or empty after 10 s.
  std::string wait_for_call() const {
    for (int i = 0; i < 1000; ++i) {
      std::string calls = testing_support::read_file(dir_ / "calls.txt");
      if (!calls.empty() && calls.back() == '\n') return calls;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  config::KafkaSinkConfig gssapi_sink(const std::string& krb5) const {
    config::KafkaSinkConfig sink;
    sink.bootstrap_servers = {"127.0.0.1:1"};
    config::KafkaSaslConfig sasl;
    sasl.mechanism = config::KafkaSaslMechanism::Gssapi;
    sasl.gssapi = config::KafkaGssapiConfig{"agent/host.example.com@EXAMPLE.COM", (dir_ / "agent.keytab").string(),
                                            "kafka", krb5};
    sink.security = config::KafkaSecuritySasl{sasl};
    return sink;
  }

  testing_support::TempDir dir_{"qf-kinit"};
  std::string saved_path_;
};

TEST_F(KafkaKinit, LibraryRunsKinitWithKrb5ConfigAndKeytab) {
  const std::string krb5 = (dir_ / "krb5.conf").string();
  const char* before = std::getenv("KRB5_CONFIG");
  const std::string env_before = before ? before : "<unset>";

  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 1});
  rt.block_on([&]() -> runtime::Task<void> {
    auto props = producer_properties(gssapi_sink(krb5));
    CO_ASSERT_TRUE(props.ok());
    EXPECT_EQ(props->krb5_config, krb5);
    auto client = co_await Client::create(ClientKind::producer, *props);
    CO_ASSERT_TRUE(client.ok());

    const std::string call = wait_for_call();
    EXPECT_EQ(call, krb5 + "|-R -t " + (dir_ / "agent.keytab").string() + " -k agent/host.example.com@EXAMPLE.COM\n");
    // The in-process GSSAPI library reads the same file.
    EXPECT_STREQ(std::getenv("KRB5_CONFIG"), krb5.c_str());

    // Another client naming another file would log in against the wrong
    // realm: refused while this one lives.
    auto other = co_await Client::create(ClientKind::producer, *producer_properties(gssapi_sink("/etc/krb5-b.conf")));
    CO_ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().kind(), ErrorKind::conflict);
    EXPECT_NE(other.error().message().find("/etc/krb5-b.conf"), std::string::npos);

    co_await (*client)->close();
  }());
  const char* after = std::getenv("KRB5_CONFIG");
  EXPECT_EQ(after ? std::string(after) : "<unset>", env_before);
}

TEST(KafkaKrb5Env, ClaimsShareOneFileAndRestore) {
  const char* before = std::getenv("KRB5_CONFIG");
  const std::string env_before = before ? before : "<unset>";
  {
    auto a = claim_krb5_config("/etc/krb5-a.conf");
    ASSERT_TRUE(a.ok());
    auto a2 = claim_krb5_config("/etc/krb5-a.conf");
    ASSERT_TRUE(a2.ok());
    EXPECT_FALSE(claim_krb5_config("/etc/krb5-b.conf").ok());
    a->release();
    EXPECT_STREQ(std::getenv("KRB5_CONFIG"), "/etc/krb5-a.conf");  // a2 still holds it
  }
  const char* after = std::getenv("KRB5_CONFIG");
  EXPECT_EQ(after ? std::string(after) : "<unset>", env_before);
  auto b = claim_krb5_config("/etc/krb5-b.conf");
  EXPECT_TRUE(b.ok());
}

}  // namespace
}  // namespace qf::kafka
