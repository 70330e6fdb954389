// The agent's embedded gRPC server under authorised clients that try to
// hold it, through the binary: one client's streams that send nothing
// take no more than its share of the calls and end after `timeout_secs`
// while other clients are served; a device token handed out by the REST
// forwarder passes only from the address it was issued for.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/agent_process.hpp"
#include "cli/device_record.hpp"
#include "cli/grpc_ingest_config.hpp"
#include "collectors/rsyslog/collector_support.hpp"
#include "log_ingest.grpc.pb.h"
#include "servers/grpc/bound_client.hpp"
#include "support/fake_registry/fake_registry.hpp"
#include "support/instrumented.hpp"
#include "support/temp_dir.hpp"

namespace grpc_hostile_calls {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qf::cli::testing::Agent;
using qf::cli::testing::agent_preamble;
using qf::cli::testing::grpc_file_config;
using qf::cli::testing::wait_for;
using qf::collectors::testing::free_port;
using qf::servers::grpc::testing::channel_from;
using qf::servers::grpc::testing::connect_from;
using qf::testing_support::Answer;
using qf::testing_support::FakeRegistry;
using qf::testing_support::kInstrumented;
using qf::testing_support::read_file;
using qf::testing_support::TempDir;
using Stub = orvk::mevo::LogIngestService::Stub;
using Metadata = std::vector<std::pair<std::string, std::string>>;

orvk::mevo::LogRequest request(const std::string& log) {
  orvk::mevo::LogRequest r;
  r.set_topic("app.logs");
  r.set_log(log);
  return r;
}

grpc::Status publish(Stub& stub, const Metadata& md, const std::string& log, orvk::mevo::LogResponse& resp) {
  grpc::ClientContext ctx;
  for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  return stub.Publish(&ctx, request(log), &resp);
}

// Ends of the calls of many streams that send nothing, by status code.
class Outcomes {
 public:
  void add(grpc::StatusCode code, const std::string& message) {
    std::lock_guard lock(mu_);
    ++codes_[code];
    if (code == grpc::DEADLINE_EXCEEDED) {
      idle_message_ = message;
      if (!first_idle_end_) first_idle_end_ = std::chrono::steady_clock::now();
    }
    ++done_;
  }
  std::size_t done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::size_t of(grpc::StatusCode code) {
    std::lock_guard lock(mu_);
    return codes_[code];
  }
  std::string idle_message() {
    std::lock_guard lock(mu_);
    return idle_message_;
  }
  std::optional<std::chrono::steady_clock::time_point> first_idle_end() {
    std::lock_guard lock(mu_);
    return first_idle_end_;
  }

 private:
  std::mutex mu_;
  std::map<grpc::StatusCode, std::size_t> codes_;
  std::size_t done_ = 0;
  std::string idle_message_;
  std::optional<std::chrono::steady_clock::time_point> first_idle_end_;
};

class IdleStream final : public grpc::ClientWriteReactor<orvk::mevo::LogRequest> {
 public:
  IdleStream(Stub& stub, const Metadata& md, Outcomes& out) : out_(out) {
    for (const auto& [k, v] : md) ctx_.AddMetadata(k, v);
    stub.async()->PublishStream(&ctx_, &resp_, this);
    StartCall();
  }
  ~IdleStream() override {
    ctx_.TryCancel();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return done_; });
  }
  void OnDone(const grpc::Status& s) override {
    out_.add(s.error_code(), s.error_message());
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  Outcomes& out_;
  grpc::ClientContext ctx_;
  orvk::mevo::LogResponse resp_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// One client (one address, 41 connections of 100 streams each, as many as
// the server allows per connection) opens streams that send nothing: it
// gets its share of the calls, the rest are refused, and the ones it got
// end after `timeout_secs`. Another client is served all the while, and a
// stream that keeps sending outlives the time-out.
TEST(GrpcHostileCalls, IdleStreamsOfOneClientHoldOnlyItsShareAndEnd) {
  TempDir dir("qf-grpc-hostile-calls");
  const uint16_t port = free_port(SOCK_STREAM);
  const auto config = dir.write("config.yml", agent_preamble(false) + grpc_file_config(port, R"(  timeout_secs: 5
  auth:
    api_keys: ["k1", "k2"]
)"));
  Agent agent(dir.path(), config);
  const fs::path log = dir / "logs/default.log";
  ASSERT_TRUE(agent.wait_for_log(log, "Entering main processing loop", 40s)) << read_file(dir / "agent.out");

  const int connections = kInstrumented ? 8 : 41;
  const std::size_t streams = static_cast<std::size_t>(connections) * 100;
  Outcomes out;
  std::vector<std::unique_ptr<Stub>> stubs;
  std::vector<std::unique_ptr<IdleStream>> idle;
  const auto opened = std::chrono::steady_clock::now();
  for (int c = 0; c < connections; ++c) {
    auto channel = channel_from("127.0.0.2", port);
    ASSERT_TRUE(channel);
    stubs.push_back(orvk::mevo::LogIngestService::NewStub(channel));
    for (int i = 0; i < 100; ++i)
      idle.push_back(std::make_unique<IdleStream>(*stubs.back(), Metadata{{"x-api-key", "k1"}}, out));
  }
  // Beyond its share, at once. The share bounds calls at once: it shows as
  // a count only when the flood is answered before the first held stream
  // ends.
  const std::size_t share = 4096 / 8;
  wait_for([&] { return out.of(grpc::RESOURCE_EXHAUSTED) >= streams - share || out.of(grpc::DEADLINE_EXCEEDED) > 0; },
           20s);
  ASSERT_EQ(out.of(grpc::DEADLINE_EXCEEDED), 0u)
      << "streams ended for sending nothing before the flood was answered (" << out.of(grpc::RESOURCE_EXHAUSTED)
      << " of " << streams << " refused): the share was not applied, or this machine took longer than the "
      << "time-out to open the flood";
  ASSERT_GE(out.of(grpc::RESOURCE_EXHAUSTED), streams - share) << "of " << streams << " refused";

  // Meanwhile another client, with the other key and the same key alike.
  auto other = orvk::mevo::LogIngestService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  for (const auto& key : {"k2", "k1"}) {
    orvk::mevo::LogResponse resp;
    const auto st = publish(*other, {{"x-api-key", key}}, "served-meanwhile", resp);
    EXPECT_TRUE(st.ok() && resp.accepted()) << key << ": " << st.error_message();
  }
  // A stream that keeps sending, one message a second for longer than the
  // time-out, is not ended.
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-api-key", "k2");
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    orvk::mevo::LogResponse resp;
    auto w = other->PublishStream(&ctx, &resp);
    for (int i = 0; i < 7; ++i) {
      ASSERT_TRUE(w->Write(request("steady-" + std::to_string(i))));
      std::this_thread::sleep_for(1s);
    }
    w->WritesDone();
    const auto st = w->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.message(), "ok; accepted=7 failed=0");
  }

  // The idle ones it got end after the time-out, told why.
  EXPECT_TRUE(wait_for([&] { return out.done() == streams; }, 30s)) << out.done() << " of " << streams << " ended";
  const std::size_t held = out.of(grpc::DEADLINE_EXCEEDED);
  ASSERT_GT(held, 0u);
  EXPECT_GE(*out.first_idle_end() - opened, 5s) << "a stream was ended before the time-out";
  EXPECT_LE(held, share);
  EXPECT_EQ(held + out.of(grpc::RESOURCE_EXHAUSTED), streams);
  EXPECT_EQ(out.idle_message(), "no message on the stream within 5 s; it was ended after accepted=0 failed=0");
  idle.clear();
  EXPECT_TRUE(agent.alive());
}

// A join through the REST forwarder from 127.0.0.2 gets a device token
// from the registry. That token passes the gRPC server's check only from
// 127.0.0.2; from elsewhere it counts for nothing and the key decides.
TEST(GrpcHostileCalls, DeviceTokenPassesOnlyFromTheAddressItWasIssuedFor) {
  FakeRegistry reg;
  TempDir dir("qf-grpc-hostile-token");
  const uint16_t port = free_port(SOCK_STREAM), fwd_port = free_port(SOCK_STREAM);
  const std::string yaml = agent_preamble(false) + "registry:\n  api_url: " + reg.url("/") +
                           "\n  api_key: key-1\n  config_update_interval: 1h\n  http_server:\n"
                           "    listen_addr: \"127.0.0.1:" +
                           std::to_string(fwd_port) + "\"\n    request_timeout_sec: 5\n" + grpc_file_config(port, R"(  auth:
    api_keys: ["k1"]
)");
  reg.on("GET", "/client/config", {Answer::json(200, qf::cli::testing::record_json(yaml))});
  reg.on("PATCH", "/client/config", {Answer::json(200, "{}")});
  reg.on("POST", "/devices/join", {Answer::json(200, R"({"token":"tok-dev-2","_id":"dev-2","status":"active"})")});
  dir.write("config.yml", yaml);
  Agent agent(dir.path(), dir / "config.yml");
  const fs::path log = dir / "logs/default.log";
  ASSERT_TRUE(agent.wait_for_log(log, "Entering main processing loop", 40s)) << read_file(dir / "agent.out");
  ASSERT_TRUE(agent.wait_for_log(log, "Registry REST forwarder listening on")) << read_file(log);

  // The device joins from its own address.
  {
    const int fd = connect_from("127.0.0.2", fwd_port);
    ASSERT_GE(fd, 0);
    const std::string body = R"({"name":"edge-2","ip_address":"127.0.0.2","type":"agent"})";
    const std::string req =
        "POST /devices/join HTTP/1.1\r\nHost: fwd\r\nConnection: close\r\n"
        "content-type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    ASSERT_NE(reply.find("tok-dev-2"), std::string::npos) << reply;
  }

  struct Case {
    const char* name;
    std::string from;
    Metadata md;
    grpc::StatusCode code;
    std::string message;
  };
  const Metadata token{{"x-device-token", "tok-dev-2"}};
  auto with = [&](std::pair<std::string, std::string> kv) {
    Metadata m = token;
    m.push_back(std::move(kv));
    return m;
  };
  const std::vector<Case> cases = {
      {"its own address", "127.0.0.2", token, grpc::OK, ""},
      {"another address", "127.0.0.1", token, grpc::UNAUTHENTICATED, "missing api key"},
      {"another address beside a wrong key", "127.0.0.3", with({"x-api-key", "wrong"}), grpc::UNAUTHENTICATED,
       "invalid api key"},
      {"another address beside the key", "127.0.0.3", with({"x-api-key", "k1"}), grpc::OK, ""},
  };
  for (const auto& c : cases) {
    auto channel = channel_from(c.from, port);
    ASSERT_TRUE(channel) << c.name;
    auto stub = orvk::mevo::LogIngestService::NewStub(channel);
    orvk::mevo::LogResponse resp;
    const auto st = publish(*stub, c.md, std::string("from ") + c.name, resp);
    EXPECT_EQ(st.error_code(), c.code) << c.name << ": " << st.error_message();
    if (c.code == grpc::OK) {
      EXPECT_TRUE(resp.accepted()) << c.name;
    } else {
      EXPECT_EQ(st.error_message(), c.message) << c.name;
    }
  }
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << read_file(log);
}

}  // namespace grpc_hostile_calls
