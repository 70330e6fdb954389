// The agent's embedded gRPC ingest server under clients that never read
// their answers (raw HTTP/2 with a receive window of 0, unary Publish
// calls): the agent's memory stays bounded, the calls are ended when their
// answers are not taken, and a client that reads is served meanwhile.

#include "cli/agent_process.hpp"
#include "cli/grpc_ingest_config.hpp"
#include "cli/proc_checks.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "servers/grpc/raw_h2_client.hpp"
#include "support/instrumented.hpp"
#include "support/temp_dir.hpp"

#include "log_ingest.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::agent_preamble;
using qf::cli::testing::grpc_file_config;
using qf::cli::testing::resident_kib;
using qf::cli::testing::wait_for;
using qf::servers::grpc::testing::RawH2Client;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;

using qf::testing_support::kInstrumented;

// The sums of the ingest summaries logged so far.
struct Summaries {
  uint64_t publish_calls = 0, over_limit = 0, not_taken = 0;
};
Summaries summed(const std::string& log) {
  static const std::regex line_re(
      R"(gRPC ingest: publish calls=(\d+) .*over the call limit=(\d+); .*ended with the answer not taken=(\d+))");
  Summaries s;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line_re); it != std::sregex_iterator(); ++it) {
    s.publish_calls += std::stoull((*it)[1]);
    s.over_limit += std::stoull((*it)[2]);
    s.not_taken += std::stoull((*it)[3]);
  }
  return s;
}

class Reader {
 public:
  explicit Reader(uint16_t port)
      : stub_(orvk::mevo::LogIngestService::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()))) {}
  // One Publish with a short deadline: served at once, or not.
  grpc::Status publish(const std::string& log, orvk::mevo::LogResponse& resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    orvk::mevo::LogRequest r;
    r.set_topic("app.logs");
    r.set_log(log);
    return stub_->Publish(&ctx, r, &resp);
  }

 private:
  std::unique_ptr<orvk::mevo::LogIngestService::Stub> stub_;
};

TEST(HostileGrpcServer, CallsWhoseAnswersAreNeverReadAreBoundedAndEnded) {
  TempDir dir("qf-hostile-grpc");
  const uint16_t port = qf::collectors::testing::free_port(SOCK_STREAM);
  const auto config = dir.write("config.yml", agent_preamble(false) + grpc_file_config(port));
  Agent agent(dir.path(), config);
  const fs::path log = dir / "logs/default.log";
  ASSERT_TRUE(agent.wait_for_log(log, "Entering main processing loop")) << read_file(dir / "agent.out");
  Reader reader(port);
  {
    orvk::mevo::LogResponse resp;
    const auto st = reader.publish("warm-up", resp);
    ASSERT_TRUE(st.ok() && resp.accepted()) << st.error_message() << read_file(log);
  }
  const long baseline = resident_kib(agent.pid());
  ASSERT_GT(baseline, 0);
  long peak = baseline;
  auto sample = [&] { peak = std::max(peak, resident_kib(agent.pid())); };

  // Each connection fills the streams it is allowed with calls whose
  // answers it never takes. They come from 50 addresses, the reader's
  // not among them, so that no one address holds more than its share of
  // the calls and it is the limit over all that is reached.
  std::vector<std::unique_ptr<RawH2Client>> clients;
  int sent = 0;
  auto flood = [&](int connections) {
    for (int c = 0; c < connections; ++c) {
      const std::string source = "127.0.1." + std::to_string(clients.size() % 50 + 1);
      auto client = std::make_unique<RawH2Client>(port, source);
      ASSERT_TRUE(client->connected());
      ASSERT_TRUE(wait_for([&] { return client->max_streams() >= 0; }, 5s));
      ASSERT_GT(client->max_streams(), 0);
      for (int i = 0; i < client->max_streams(); ++i) client->publish("app.logs", "unread-" + std::to_string(sent++));
      clients.push_back(std::move(client));
      sample();
    }
  };
  // Under the agent's limit of calls at once: a reader is served among them.
  flood(20);
  ASSERT_GE(sent, 1000);
  std::this_thread::sleep_for(300ms);
  sample();
  {
    orvk::mevo::LogResponse resp;
    const auto st = reader.publish("served-meanwhile", resp);
    EXPECT_TRUE(st.ok() && resp.accepted()) << st.error_message();
  }
  // Far beyond it: what is over the limit is refused, the rest held. An
  // instrumented agent takes a smaller flood (still over the limit) in
  // about the time the normal one takes this.
  flood(kInstrumented ? 40 : 180);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    sample();
  }

  // Not taken in time, each held call is ended (its stream reset), and the
  // summaries account for every call sent.
  int resets = 0;
  Summaries s;
  EXPECT_TRUE(wait_for(
      [&] {
        sample();
        resets = 0;
        for (auto& c : clients) resets += c->resets();
        s = summed(read_file(log));
        // The warm-up and the reader's call were taken.
        return s.publish_calls + s.over_limit == static_cast<uint64_t>(sent) + 2 && s.not_taken + 2 == s.publish_calls &&
               static_cast<uint64_t>(resets) == s.not_taken;
      },
      40s))
      << "sent " << sent << ", resets " << resets << ", summaries: calls " << s.publish_calls << " over the limit "
      << s.over_limit << " not taken " << s.not_taken << "\n"
      << read_file(log);
  EXPECT_GT(s.over_limit, 0u);
  // An instrumented agent works the flood off slower than held calls are
  // ended (10 s), and each call ended makes room for one more.
  if (!kInstrumented) {
    EXPECT_LE(s.not_taken, 4096u);
  }
  // Some 20 KiB a call: 4,096 held calls take about 90 MiB, the 20,000
  // sent would take over 400 MiB. Instrumented builds keep freed memory
  // in quarantine, so their figures say nothing of this.
  if (!kInstrumented) {
    EXPECT_LT(peak - baseline, 160 * 1024) << "baseline " << baseline << " KiB, peak " << peak << " KiB";
  }

  // Once the held calls are gone, readers are served as before.
  orvk::mevo::LogResponse resp;
  const auto st = reader.publish("served-after", resp);
  EXPECT_TRUE(st.ok() && resp.accepted()) << st.error_message();
  EXPECT_TRUE(agent.alive());
  clients.clear();
}

}  // namespace
