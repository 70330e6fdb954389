// The two methods: replies, back-pressure, and routing that goes away.

#include "ingest_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace qf::servers::grpc::testing {
namespace {

TEST_F(IngestServerTest, RepliesTellWhatWasRouted) {
  install();
  // A second source that takes only "audit" topics.
  ASSERT_TRUE(start(loopback()).ok());
  auto client = stub();
  struct Case {
    const char* name;
    std::vector<std::string> topics;  // one: Publish; else a stream
    ::grpc::StatusCode code;
    bool accepted;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"publish", {"t"}, ::grpc::OK, true, "ok"},
      {"publish with a blank topic", {"  "}, ::grpc::INVALID_ARGUMENT, false, "topic is required"},
      {"publish keeps the blanks of a topic", {" a "}, ::grpc::OK, true, "ok"},
      {"stream of three", {"  ", "t", "u"}, ::grpc::OK, true, "ok; accepted=2 failed=1"},
      {"stream of blank topics", {"", " "}, ::grpc::OK, false, "no matching gRPC sources; 2 items not routed"},
      {"empty stream", {}, ::grpc::OK, false, "ok"},
  };
  for (const auto& c : cases) {
    ::grpc::ClientContext ctx;
    add(ctx, {});
    orvk::mevo::LogResponse resp;
    ::grpc::Status status;
    if (c.topics.size() == 1) {
      status = client->Publish(&ctx, request(c.topics[0], "x"), &resp);
    } else {
      auto w = client->PublishStream(&ctx, &resp);
      for (const auto& t : c.topics) w->Write(request(t, "x"));
      w->WritesDone();
      status = w->Finish();
    }
    EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
    if (c.code == ::grpc::OK) {
      EXPECT_EQ(resp.accepted(), c.accepted) << c.name;
      EXPECT_EQ(resp.message(), c.message) << c.name;
    } else {
      EXPECT_EQ(status.error_message(), c.message) << c.name;
    }
  }
  // Nothing matching: not accepted.
  std::vector<cg::GrpcRoute> none;
  cg::GrpcRoute r;
  r.identifier = "other";
  r.patterns = cg::compile_include_patterns({"^audit$"});
  auto [tx, rx] = rt::channel<types::LogEventPtr>(10);
  r.sender = tx;
  none.push_back(std::move(r));
  table_->install(std::move(none));
  ::grpc::ClientContext ctx;
  add(ctx, {});
  orvk::mevo::LogResponse resp;
  ASSERT_TRUE(client->Publish(&ctx, request("logs", "x"), &resp).ok());
  EXPECT_FALSE(resp.accepted());
  EXPECT_EQ(resp.message(), "no matching gRPC source for topic");
}

// A matching source whose channel is closed (its reader gone) does not take
// an item: the item is answered as failed, never as accepted, and so is
// one matched by an open source as well.
TEST_F(IngestServerTest, AnItemForAClosedChannelIsAnsweredAsFailed) {
  install();
  auto [tx, rx] = rt::channel<types::LogEventPtr>(10);
  { auto gone = std::move(rx); }  // the source's reader is gone
  {
    std::vector<cg::GrpcRoute> routes;
    cg::GrpcRoute open;
    open.identifier = "open";
    open.patterns = cg::compile_include_patterns({"^open"});
    auto [otx, orx] = rt::channel<types::LogEventPtr>(100);
    open.sender = std::move(otx);
    rx_ = std::make_unique<rt::Receiver<types::LogEventPtr>>(std::move(orx));
    cg::GrpcRoute closed;
    closed.identifier = "closed";
    closed.patterns = cg::compile_include_patterns({"closed"});
    closed.sender = tx;
    routes.push_back(std::move(open));
    routes.push_back(std::move(closed));
    table_->install(std::move(routes));
  }
  ASSERT_TRUE(start(loopback()).ok());
  auto client = stub();
  struct Case {
    const char* name;
    std::vector<std::string> topics;  // one: Publish; else a stream
    bool accepted;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"publish to the closed source", {"closed"}, false, "no matching gRPC source for topic"},
      {"publish matched by both", {"open.closed"}, false, "no matching gRPC source for topic"},
      {"stream to the closed source", {"closed", "closed"}, false, "no matching gRPC sources; 2 items not routed"},
      {"stream of one open, one closed, one both", {"open", "closed", "open.closed"}, true,
       "ok; accepted=1 failed=2"},
  };
  for (const auto& c : cases) {
    ::grpc::ClientContext ctx;
    add(ctx, {});
    orvk::mevo::LogResponse resp;
    ::grpc::Status status;
    if (c.topics.size() == 1) {
      status = client->Publish(&ctx, request(c.topics[0], "x"), &resp);
    } else {
      auto w = client->PublishStream(&ctx, &resp);
      for (const auto& t : c.topics) w->Write(request(t, "x"));
      w->WritesDone();
      status = w->Finish();
    }
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error_message();
    EXPECT_EQ(resp.accepted(), c.accepted) << c.name;
    EXPECT_EQ(resp.message(), c.message) << c.name;
  }
}

// A reader far slower than the client, through a channel of 10: every item
// arrives once, the client is slowed rather than refused.
TEST_F(IngestServerTest, SlowReaderSlowsTheStreamWithoutLoss) {
  install(10);
  ASSERT_TRUE(start(loopback()).ok());
  std::atomic<bool> done{false};
  std::atomic<std::size_t> count{0};
  std::vector<std::string> got;
  std::thread reader([&] {
    while (!done.load()) {
      types::LogEventPtr e;
      if (rx_->try_recv(e) == rt::RecvStatus::ok) {
        got.push_back(e->raw_text().str());
        if (count.fetch_add(1) % 500 == 0) std::this_thread::sleep_for(1ms);
      } else {
        std::this_thread::sleep_for(100us);
      }
    }
  });
  auto client = stub();
  ::grpc::ClientContext ctx;
  add(ctx, {}, 60s);
  orvk::mevo::LogResponse resp;
  auto w = client->PublishStream(&ctx, &resp);
  constexpr int kItems = 10000;
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(w->Write(request("t", std::to_string(i))));
  w->WritesDone();
  const auto status = w->Finish();
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (count.load() < kItems && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  done = true;
  reader.join();
  received_ = std::move(got);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(resp.accepted());
  EXPECT_EQ(resp.message(), "ok; accepted=10000 failed=0");
  ASSERT_EQ(received_.size(), std::size_t(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(received_[static_cast<std::size_t>(i)], std::to_string(i));
}

// Nobody reads: the server takes what fits in the channel and in HTTP/2's
// flow-control windows, then the client's writes stop. What the server
// holds stays bounded however much the client has to send.
TEST_F(IngestServerTest, StalledReaderHoldsTheClientBackWithBoundedMemory) {
  // The stream must outgrow HTTP/2's windows (tens of MiB): more than a
  // thread-sanitized server works off within the test's limits.
  if (testing_support::kSlowdown >= 5) GTEST_SKIP() << "64 MiB through a thread-sanitized server";
  install(10);
  ASSERT_TRUE(start(loopback()).ok());
  constexpr int kItems = 4000;
  const std::string payload(16 * 1024, 'p');  // 64 MiB in all
  std::atomic<int> written{0};
  auto client = stub();
  ::grpc::ClientContext ctx;
  add(ctx, {}, 60s);
  orvk::mevo::LogResponse resp;
  auto w = client->PublishStream(&ctx, &resp);
  std::thread writer([&] {
    for (int i = 0; i < kItems; ++i) {
      if (!w->Write(request("t", payload))) return;
      written.fetch_add(1);
    }
    w->WritesDone();
  });
  // Wait until the writes have stopped moving.
  int last = -1;
  for (int quiet = 0; quiet < 5 && written.load() < kItems;) {
    std::this_thread::sleep_for(100ms);
    const int now = written.load();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  const std::size_t held_bytes = static_cast<std::size_t>(written.load()) * payload.size();
  EXPECT_LT(written.load(), kItems);
  // HTTP/2's windows grow with the measured bandwidth (25 MiB seen here),
  // far below the whole stream.
  EXPECT_LE(held_bytes, std::size_t(32) << 20) << written.load() << " items written while nobody read";
  // Reading again lets the rest through, each item once.
  ASSERT_TRUE(wait_events(kItems));
  writer.join();
  const auto status = w->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(resp.message(), "ok; accepted=4000 failed=0");
}

TEST_F(IngestServerTest, PublishOnAFullChannelIsUnavailableAtItsDeadline) {
  install(1);
  ASSERT_TRUE(start(loopback()).ok());
  auto client = stub();
  {
    ::grpc::ClientContext ctx;
    add(ctx, {});
    orvk::mevo::LogResponse resp;
    ASSERT_TRUE(client->Publish(&ctx, request("t", "fills"), &resp).ok());
  }
  ::grpc::ClientContext ctx;
  // Long enough that the answer's margin before the deadline (200 ms at
  // most) outlasts a slowed machine's delays.
  add(ctx, {}, 2s);
  orvk::mevo::LogResponse resp;
  const auto t0 = std::chrono::steady_clock::now();
  const auto status = client->Publish(&ctx, request("t", "waits"), &resp);
  EXPECT_EQ(status.error_code(), ::grpc::UNAVAILABLE) << status.error_message();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  // The event that fit is still there, the other never came in.
  EXPECT_EQ(drain(), 1u);
}

// The collector stops while a stream is open: the stream ends UNAVAILABLE
// (a sender retries), and what it routed before arrives once.
TEST_F(IngestServerTest, RoutingGoneMidStreamEndsItUnavailable) {
  install();
  ASSERT_TRUE(start(loopback()).ok());
  auto client = stub();
  ::grpc::ClientContext ctx;
  add(ctx, {});
  orvk::mevo::LogResponse resp;
  auto w = client->PublishStream(&ctx, &resp);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->Write(request("t", std::to_string(i))));
  ASSERT_TRUE(wait_events(5));
  runtime_.block_on(table_->clear());
  w->Write(request("t", "late"));
  w->WritesDone();
  const auto status = w->Finish();
  EXPECT_EQ(status.error_code(), ::grpc::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "gRPC routing not available");
  EXPECT_EQ(drain(), 5u);

  ::grpc::ClientContext pctx;
  add(pctx, {});
  const auto publish = client->Publish(&pctx, request("t", "x"), &resp);
  EXPECT_EQ(publish.error_code(), ::grpc::UNAVAILABLE);
  EXPECT_EQ(publish.error_message(), "gRPC routing not available");
}

}  // namespace
}  // namespace qf::servers::grpc::testing
