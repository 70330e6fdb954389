// The ingest service under the inputs' admission, through a real gRPC
// client: while the events routed before are held past the bound, a call's
// events wait with it (a Publish is answered only then, a stream reads no
// further), and they go in once the held ones are let go.

#include "ingest_fixture.hpp"

#include "runtime/admission.hpp"

#include <algorithm>
#include <future>

namespace qf::servers::grpc::testing {
namespace {

class IngestAdmissionTest : public IngestServerTest {
 public:
  // The one source "src" of the fixture, its events counted against `gauge`.
  void install_counted(std::shared_ptr<rt::AdmissionGauge> gauge) {
    auto [tx, rx] = rt::channel<types::LogEventPtr>(100000);
    cg::GrpcRoute r;
    r.identifier = "src";
    r.patterns = cg::compile_include_patterns({"*"});
    r.sender = std::move(tx);
    std::vector<cg::GrpcRoute> routes;
    routes.push_back(std::move(r));
    table_->install(std::move(routes), std::move(gauge));
    rx_ = std::make_unique<rt::Receiver<types::LogEventPtr>>(std::move(rx));
  }

  // Takes what the channel holds and keeps the events (as a sink that has
  // not delivered them yet).
  std::size_t hold() {
    rx_->try_recv_many(held_);
    return held_.size();
  }

  bool hold_until(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + 20s * testing_support::kSlowdown;
    while (hold() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  template <typename Cond>
  static bool eventually(Cond cond) {
    const auto end = std::chrono::steady_clock::now() + 20s * testing_support::kSlowdown;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::vector<types::LogEventPtr> held_;
};

TEST_F(IngestAdmissionTest, CallsWaitWhileHeldEventsFillTheBoundAndGoOnOnceTheyAreLetGo) {
  auto gauge = std::make_shared<rt::AdmissionGauge>(rt::AdmissionGauge::Bound{20, std::size_t{1} << 30});
  install_counted(gauge);
  ASSERT_TRUE(start(loopback()).ok());
  auto client = stub();
  for (int i = 0; i < 20; ++i) {
    ::grpc::ClientContext ctx;
    add(ctx, {});
    orvk::mevo::LogResponse resp;
    ASSERT_TRUE(client->Publish(&ctx, request("t", "held-" + std::to_string(i)), &resp).ok());
    ASSERT_TRUE(resp.accepted());
  }
  ASSERT_TRUE(hold_until(20));
  EXPECT_TRUE(gauge->over());

  // A Publish waits for room.
  auto publish = std::async(std::launch::async, [&] {
    ::grpc::ClientContext ctx;
    add(ctx, {});
    orvk::mevo::LogResponse resp;
    const auto status = client->Publish(&ctx, request("t", "waited"), &resp);
    return status.ok() && resp.accepted();
  });
  // A stream's items wait too, and so does the reading of the stream.
  ::grpc::ClientContext sctx;
  add(sctx, {});
  orvk::mevo::LogResponse sresp;
  auto w = client->PublishStream(&sctx, &sresp);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w->Write(request("t", "streamed-" + std::to_string(i))));
  auto* g = gauge.get();
  EXPECT_TRUE(eventually([g] { return g->waits() >= 2; })) << "the calls did not wait for room";
  EXPECT_EQ(publish.wait_for(500ms), std::future_status::timeout) << "answered while the bound was reached";
  EXPECT_EQ(hold(), 20u) << "events went in while the bound was reached";

  // Let go, and let go of each as it comes.
  held_.clear();
  ASSERT_TRUE(wait_events(101));
  EXPECT_TRUE(publish.get());
  w->WritesDone();
  const auto status = w->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(sresp.message(), "ok; accepted=100 failed=0");
  std::size_t streamed = 0;
  for (const auto& r : received_) streamed += r.starts_with("streamed-") ? 1 : 0;
  EXPECT_EQ(streamed, 100u);
  EXPECT_EQ(std::count(received_.begin(), received_.end(), "waited"), 1);
  EXPECT_EQ(gauge->events(), 0u) << "drained events still counted";
}

// A call that waits for room past its deadline is told it is the bound on
// what the agent holds, not a full channel.
TEST_F(IngestAdmissionTest, ACallHeldByTheBoundPastItsDeadlineIsToldSo) {
  auto gauge = std::make_shared<rt::AdmissionGauge>(rt::AdmissionGauge::Bound{1, std::size_t{1} << 30});
  install_counted(gauge);
  ASSERT_TRUE(start(loopback()).ok());
  auto client = stub();
  {
    ::grpc::ClientContext ctx;
    add(ctx, {});
    orvk::mevo::LogResponse resp;
    ASSERT_TRUE(client->Publish(&ctx, request("t", "held"), &resp).ok());
  }
  ASSERT_TRUE(hold_until(1));
  ::grpc::ClientContext ctx;
  add(ctx, {});
  ctx.set_deadline(std::chrono::system_clock::now() + 1500ms);
  orvk::mevo::LogResponse resp;
  const auto status = client->Publish(&ctx, request("t", "late"), &resp);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_NE(status.error_message().find("holds too many events not yet delivered or stored"), std::string::npos)
      << status.error_message();
}

}  // namespace
}  // namespace qf::servers::grpc::testing
