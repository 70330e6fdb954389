// The real binary's gRPC sink against a second agent's ingest server: one
// item of a streamed chunk over the peer's 4 MiB receive limit is dropped
// and counted once, the items around it reach the peer once each, and
// nothing is queued for another try.

#include "cli/agent_process.hpp"
#include "cli/run_checks.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "support/instrumented.hpp"
#include "support/temp_dir.hpp"

#include "log_ingest.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::agent_preamble;
using qf::cli::testing::count_of;
using qf::cli::testing::wait_for;
using qf::collectors::testing::free_port;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

// How many stored events carry each burst number; an event is one line, and
// its JSON may quote the text more than once.
std::map<int, int> stored(const fs::path& dir) {
  std::map<int, int> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  static const std::regex line_re("burst-line-([0-9]+) end");
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::istringstream in(read_file(entry.path()));
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_search(line, m, line_re)) ++out[std::stoi(m[1])];
  }
  return out;
}

TEST(GrpcSinkBinary, ItemOverThePeersLimitIsDroppedOnceAndTheRestOfItsStreamStoredOnce) {
  constexpr int kItems = 11;
  constexpr int kLarge = 5;
  TempDir peer_dir{"qf-grpc-sink-peer"};
  TempDir sender_dir{"qf-grpc-sink-sender"};
  const uint16_t peer_port = free_port(SOCK_STREAM);
  const uint16_t sender_port = free_port(SOCK_STREAM);

  // The peer keeps gRPC's default receive limit of 4 MiB.
  const auto peer_config = peer_dir.write("config.yml", agent_preamble(false) + R"(sources:
  in:
    type: grpc
sinks:
  out:
    type: file
    inputs: ["in"]
    path: ./out
    max_size_mb: 200
grpc_server:
  listen_addr: "127.0.0.1:)" + std::to_string(peer_port) + R"("
)");
  // The sender takes the large item in and gathers all of them into one
  // chunk; its queue is flushed every second, so a requeued item would be
  // sent again within the watch below.
  const auto sender_config = sender_dir.write("config.yml", agent_preamble(false) + R"(sources:
  ingest:
    type: grpc
    index: relay
inventory:
  max_messages: 1000
  backpressure_on_limit: false
  per_shipper:
    grpc: {ttl: 86400, max_retries: 20, flush_interval_secs: 1}
sinks:
  fwd:
    type: grpc
    inputs: ["ingest"]
    url: "http://127.0.0.1:)" + std::to_string(peer_port) + R"("
    batch_size: )" + std::to_string(kItems) + R"(
    batch_interval: 10000
    batch_max_bytes: 104857600
grpc_server:
  listen_addr: "127.0.0.1:)" + std::to_string(sender_port) + R"("
  max_decoding_message_size: 16777216
)");

  Agent peer(peer_dir.path(), peer_config);
  const auto peer_log = [&] { return read_file(peer_dir / "logs/default.log"); };
  ASSERT_TRUE(peer.wait_for_log(peer_dir / "logs/default.log", "Entering main processing loop", 30s))
      << peer_log() << read_file(peer_dir / "agent.out");
  Agent sender(sender_dir.path(), sender_config);
  // The agent's stdout repeats its log: lines are counted in the file only.
  const auto sender_log = [&] { return read_file(sender_dir / "logs/default.log"); };
  ASSERT_TRUE(sender.wait_for_log(sender_dir / "logs/default.log", "Entering main processing loop", 30s))
      << sender_log() << read_file(sender_dir / "agent.out");

  // One stream into the sender; the item in the middle is 5 MiB.
  {
    auto stub = orvk::mevo::LogIngestService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(sender_port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s * qf::testing_support::kSlowdown);
    orvk::mevo::LogResponse resp;
    auto writer = stub->PublishStream(&ctx, &resp);
    for (int i = 0; i < kItems; ++i) {
      orvk::mevo::LogRequest r;
      r.set_topic("app");
      r.set_log(i == kLarge ? "oversized " + std::string(5 << 20, 'x') : "burst-line-" + std::to_string(i) + " end");
      ASSERT_TRUE(writer->Write(r)) << sender_log();
    }
    writer->WritesDone();
    const auto st = writer->Finish();
    ASSERT_TRUE(st.ok() && resp.accepted()) << st.error_message() << " " << resp.message() << "\n" << sender_log();
  }

  std::map<int, int> want;
  for (int i = 0; i < kItems; ++i)
    if (i != kLarge) want[i] = 1;
  const fs::path out = peer_dir / "out";
  const std::regex dropped(R"(over the peer's message limit of 4194304 bytes \(largest \d+ bytes\) dropped)");
  const std::regex cut(R"(the peer took \d+ events and refused the next as over its message limit of 4194304)");
  ASSERT_TRUE(wait_for([&] { return stored(out).size() == want.size() && count_of(sender_log(), dropped) == 1; }, 20s))
      << "stored " << stored(out).size() << " of " << want.size() << "\n--- sender\n"
      << sender_log() << "\n--- peer\n"
      << peer_log();

  // Several flush periods: nothing comes again, nothing is queued or given up.
  const std::regex retried(R"(events queued|Gave up|temporary failure|permanent failure)");
  EXPECT_FALSE(wait_for(
      [&] {
        const auto log = sender_log();
        return stored(out) != want || count_of(log, dropped) != 1 || count_of(log, cut) > 1 ||
               count_of(log, retried) > 0;
      },
      3500ms));
  EXPECT_EQ(stored(out), want) << peer_log();
  const auto log = sender_log();
  EXPECT_EQ(count_of(log, dropped), 1u) << log;
  EXPECT_NE(log.find("1 events over the peer's message limit"), std::string::npos) << log;
  // The large item went inside the stream and the peer cut it there.
  EXPECT_EQ(count_of(log, cut), 1u) << log;
  EXPECT_EQ(count_of(log, retried), 0u) << log;
  EXPECT_TRUE(peer.alive());
  EXPECT_TRUE(sender.alive());
}

}  // namespace
