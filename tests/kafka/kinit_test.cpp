// The Kerberos login as the library runs it: a fake kinit first on PATH
// records its arguments and KRB5_CONFIG. The file reaches each kinit run on
// its command line; the process environment is never changed, so clients
// naming different files live side by side.

#include "kafka/client.hpp"

#include "config/sinks/kafka_security.hpp"
#include "config/sinks/kafka_sink.hpp"
#include "runtime/runtime.hpp"
#include "support/co_assert.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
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

  // The fake's record once it has `lines` lines, or what it has after 10 s.
  std::string wait_for_calls(size_t lines) const {
    std::string calls;
    for (int i = 0; i < 1000; ++i) {
      calls = testing_support::read_file(dir_ / "calls.txt");
      if (static_cast<size_t>(std::count(calls.begin(), calls.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(10ms);
    }
    return calls;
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

TEST_F(KafkaKinit, EachKinitRunGetsItsKrb5ConfigAndTheEnvironmentStays) {
  const std::string krb5_a = (dir_ / "krb5-a.conf").string();
  const std::string krb5_b = (dir_ / "krb5-b.conf").string();
  const char* before = std::getenv("KRB5_CONFIG");
  const std::string env_before = before ? before : "<unset>";
  const auto env_now = [] {
    const char* now = std::getenv("KRB5_CONFIG");
    return now ? std::string(now) : std::string("<unset>");
  };
  const std::string args = "-R -t " + (dir_ / "agent.keytab").string() + " -k agent/host.example.com@EXAMPLE.COM";

  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 1});
  rt.block_on([&]() -> runtime::Task<void> {
    auto props = producer_properties(gssapi_sink(krb5_a));
    CO_ASSERT_TRUE(props.ok());
    // Said once at the start: the in-process library reads the environment.
    CO_ASSERT_EQ(props->warnings.size(), 1u);
    EXPECT_NE(props->warnings[0].find(krb5_a), std::string::npos);
    auto a = co_await Client::create(ClientKind::producer, *props);
    CO_ASSERT_TRUE(a.ok());
    EXPECT_EQ(wait_for_calls(1), krb5_a + "|" + args + "\n");
    EXPECT_EQ(env_now(), env_before);

    // Another file for another client: its own kinit run gets it.
    auto b = co_await Client::create(ClientKind::producer, *producer_properties(gssapi_sink(krb5_b)));
    CO_ASSERT_TRUE(b.ok());
    EXPECT_EQ(wait_for_calls(2), krb5_a + "|" + args + "\n" + krb5_b + "|" + args + "\n");
    EXPECT_EQ(env_now(), env_before);

    co_await (*a)->close();
    co_await (*b)->close();
  }());
  EXPECT_EQ(env_now(), env_before);
}

}  // namespace
}  // namespace qf::kafka
