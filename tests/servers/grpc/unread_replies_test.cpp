// Clients that never read their answers: a raw HTTP/2 client that opens
// with a receive window of 0, so no answer can reach it, and sends unary
// Publish calls. Such calls count against the call limit until their
// answer is taken, are cancelled once it is not taken in time, and each
// connection carries a bounded number of them.

#include "ingest_fixture.hpp"
#include "raw_h2_client.hpp"

#include "servers/grpc/ingest_handler.hpp"

namespace qf::servers::grpc::testing {
namespace {

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(IngestServerTest, CallsWhoseAnswersAreNeverReadAreBoundedAndEnded) {
  install();
  auto cfg = loopback();
  cfg.concurrency_limit_per_connection = 40;
  ASSERT_TRUE(start(cfg, nullptr, 1s, [](GrpcServerServices& s) {
                s.max_calls = 50;
                s.calls_per_address = 50;  // the one test address may take them all: this is the total
                s.reply_timeout = 1s;
                s.summary_interval = std::chrono::hours(1);  // the counters stay for the test
              }).ok());
  auto& handler = server_->handler();
  constexpr int kConnections = 3, kCalls = 40;
  std::vector<std::unique_ptr<RawH2Client>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<RawH2Client>(server_->port()));
    ASSERT_TRUE(clients.back()->connected());
  }
  // Each connection is told its cap on calls.
  for (auto& c : clients) ASSERT_TRUE(wait_for([&] { return c->max_streams() >= 0; }));
  for (auto& c : clients) EXPECT_EQ(c->max_streams(), kCalls);
  // No call is answered before this, so none is cancelled sooner than the
  // reply timeout after it, however long the counting below takes.
  const auto sent = std::chrono::steady_clock::now();
  for (auto& c : clients)
    for (int i = 0; i < kCalls; ++i) c->publish("t", "x");

  // Answered but not taken, they still count: only the limit's worth are
  // served, the rest refused.
  auto& n = handler.counters();
  ASSERT_TRUE(wait_for([&] { return n.publish_calls.load() + n.refused_busy.load() == kConnections * kCalls; }));
  EXPECT_EQ(n.publish_calls.load(), 50u);
  EXPECT_EQ(n.refused_busy.load(), std::size_t(kConnections * kCalls - 50));
  EXPECT_TRUE(wait_events(50));
  EXPECT_EQ(handler.calls_in_flight(), 50u);

  // Not taken within the reply timeout, each is cancelled: the client sees
  // its stream reset, the slots are free again.
  ASSERT_TRUE(wait_for([&] { return handler.calls_in_flight() == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s);
  int resets = 0;
  EXPECT_TRUE(wait_for([&] {
    resets = 0;
    for (auto& c : clients) resets += c->resets();
    return resets == 50;
  })) << resets;
  EXPECT_EQ(n.unread.load(), 50u);

  // The server goes on serving clients that read.
  auto client = stub();
  ::grpc::ClientContext ctx;
  add(ctx, {});
  orvk::mevo::LogResponse resp;
  const auto status = client->Publish(&ctx, request("t", "reader"), &resp);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(resp.accepted());
}

}  // namespace
}  // namespace qf::servers::grpc::testing
