// The agent binary with a gRPC source and a file sink: streamed lines
// reach the file once each, across a SIGTERM.

#include "cli/agent_process.hpp"
#include "cli/grpc_ingest_config.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "support/temp_dir.hpp"

#include "log_ingest.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>

namespace {

namespace fs = std::filesystem;
using qf::cli::testing::Agent;
using qf::cli::testing::agent_preamble;
using qf::cli::testing::delivered;
using qf::cli::testing::grpc_file_config;
using qf::cli::testing::syslog_line;
using qf::cli::testing::wait_for;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using namespace std::chrono_literals;

TEST(GrpcAgentRun, StreamedLinesReachTheFileSinkOnceEach) {
  TempDir dir("qf-grpc-agent");
  // Picked before the agent starts, since the config has to name it.
  const uint16_t port = qf::collectors::testing::free_port(SOCK_STREAM);
  const auto config = dir.write("config.yml", agent_preamble(false) + grpc_file_config(port));
  Agent agent(dir.path(), config);
  const fs::path log = dir / "logs/default.log";
  // The client connects only after this line is logged; dialling earlier could find no listener
  // yet and break the stream.
  ASSERT_TRUE(agent.wait_for_log(log, "Entering main processing loop")) << read_file(dir / "agent.out");
  EXPECT_NE(read_file(log).find("Starting embedded gRPC log server on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << read_file(log);

  auto stub = orvk::mevo::LogIngestService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  // Covers the whole stream, writes and final answer alike, so a stalled agent fails the test
  // instead of hanging it.
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  orvk::mevo::LogResponse resp;
  auto w = stub->PublishStream(&ctx, &resp);
  constexpr int kLines = 10000;
  for (int i = 0; i < kLines; ++i) {
    orvk::mevo::LogRequest r;
    r.set_topic("app.logs");
    r.set_log(syslog_line(i));
    // The hint lets gRPC gather small messages rather than send each on its own; false from Write
    // means the stream has already broken.
    ASSERT_TRUE(w->Write(r, grpc::WriteOptions().set_buffer_hint())) << i;
  }
  w->WritesDone();
  const auto status = w->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(resp.message(), "ok; accepted=10000 failed=0");

  // Sent once the lines are accepted, when some may still be on their way to the file; the output
  // is read only after the process has exited.
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait(), 0) << read_file(dir / "agent.out");
  std::map<int, int> seen;
  for (int n : delivered(dir / "out")) ++seen[n];
  EXPECT_EQ(seen.size(), std::size_t(kLines));
  for (const auto& [n, count] : seen) ASSERT_EQ(count, 1) << "line " << n;
}

}  // namespace
