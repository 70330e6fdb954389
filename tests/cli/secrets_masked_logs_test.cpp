// Secrets in a configuration never reach the agent's output, whichever
// way they are refused or shown: credentials in a sink URL, and secrets
// given with the wrong type in the configuration file.

#include "cli/agent_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace secrets_masked_logs {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

TEST(SecretsMasked, NeverInTheAgentsOutput) {
  struct Case {
    const char* what;
    std::string config;  // after the preamble
    std::string secret;
    std::string said;       // in the output instead (masked)
    bool runs;              // the agent runs on (else it exits with 1)
  };
  const std::string sink = "sinks:\n  s:\n    inputs: [\"*\"]\n";
  const Case cases[] = {
      {"credentials in a gRPC sink URL", sink + "    type: grpc\n    url: \"http://admin:Gr9cSecretPw@127.0.0.1:9\"\n",
       "Gr9cSecretPw", "invalid gRPC sink url 'http://admin:***@127.0.0.1:9'", false},
      {"credentials in an OpenSearch URL", sink + "    type: quorlen\n    url: \"http://admin:0sSecretPw@127.0.0.1:9\"\n",
       "0sSecretPw", "Connecting to QuorLen sink s: http://127.0.0.1:9", true},
      {"credentials in a malformed OpenSearch URL",
       sink + "    type: quorlen\n    url: \"http:/admin:0sSecretPw@127.0.0.1:9\"\n", "0sSecretPw",
       "the url must start with http:// or https://", false},
      {"gRPC api_keys as a text", "grpc_server:\n  auth:\n    api_keys: \"ApiKeySecret1\"\n", "ApiKeySecret1",
       "invalid type: string \"***\"", false},
      {"a Kafka credential as a number",
       sink + "    type: kafka\n    topic: t\n    bootstrap_servers: [\"127.0.0.1:9\"]\n"
              "    extra: {sasl.password: 98765432123}\n",
       "98765432123", "invalid type: integer `***`", false},
      {"gRPC sink headers as a text", sink + "    type: grpc\n    url: \"http://127.0.0.1:9\"\n    headers: \"Bearer HdrTok9\"\n",
       "HdrTok9", "invalid type: string \"***\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("qf-secrets-masked");
    const fs::path config = dir.write("config.yml", qf::cli::testing::agent_preamble(false) + c.config);
    Agent agent(dir.path(), config);
    const fs::path log = dir / "logs/default.log";
    auto out = [&] { return read_file(dir / "agent.out") + read_file(log); };
    if (c.runs) {
      // The line may be in either: wait on the log, then read both.
      EXPECT_TRUE(agent.wait_for_log(log, c.said, 20s) || out().find(c.said) != std::string::npos) << out();
      agent.signal(SIGTERM);
      agent.wait();
    } else {
      EXPECT_EQ(agent.wait(20s), 1) << out();
      EXPECT_NE(out().find(c.said), std::string::npos) << out();
    }
    EXPECT_EQ(out().find(c.secret), std::string::npos) << out();
  }
}

}  // namespace secrets_masked_logs
