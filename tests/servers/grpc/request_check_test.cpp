// The request check, through real calls of the embedded server.

#include "device_guard/device_guard.hpp"
#include "ingest_fixture.hpp"
#include "support/grpc/grpc_fixture.hpp"
#include "support/log_capture.hpp"

#include "grpc/reflection/v1/reflection.pb.h"

#include <chrono>
#include <thread>

namespace qf::servers::grpc::testing {
namespace {

// Starts the embedded server with chosen auth settings, calls it from a real client and checks
// which calls get through. The table test runs one server per case: a lookup function handed to
// start says which addresses a device token was issued for, and the configured keys decide when no
// token does. The later tests cover how a peer string becomes an address, the warnings at start,
// reflection against health, and a device disabled during a stream. Whether a device is enabled is
// held by device_guard, outside any server, so tests that switch a token off switch it on again at
// the end.
config::GrpcServerAuthConfig auth(std::string header, std::vector<std::string> keys) {
  config::GrpcServerAuthConfig a;
  a.header_name = std::move(header);
  a.api_keys = std::move(keys);
  return a;
}

TEST_F(IngestServerTest, CheckDecidesEveryCall) {
  // Set before any server starts; the flag outlives the servers that the loop starts and stops, so
  // one call serves the whole table.
  device_guard::set_enabled("t-off", false);
  struct Case {
    const char* name;
    // No value means no auth section, which lets calls through; a section with an empty key list
    // is different and refuses them.
    std::optional<config::GrpcServerAuthConfig> auth;
    Metadata metadata;
    ::grpc::StatusCode code;
    std::string message;
  };
  // The header name is configured in mixed case while the metadata key is sent in lower case, as
  // gRPC requires, so the good key passes only if the lookup ignores case.
  const auto k1 = auth("X-Api-Key", {"k1"});
  const std::vector<Case> cases = {
      {"no auth section", std::nullopt, {}, ::grpc::OK, ""},
      {"good key", k1, {{"x-api-key", "k1"}}, ::grpc::OK, ""},
      {"bad key", k1, {{"x-api-key", "k2"}}, ::grpc::UNAUTHENTICATED, "invalid api key"},
      {"key with a blank around it", k1, {{"x-api-key", "k1 "}}, ::grpc::UNAUTHENTICATED, "invalid api key"},
      {"missing key", k1, {}, ::grpc::UNAUTHENTICATED, "missing api key"},
      {"-bin header name", auth("key-bin", {"k1"}), {{"key-bin", "k1"}}, ::grpc::UNAUTHENTICATED, "missing api key"},
      {"empty key list", auth("x-api-key", {}), {{"x-api-key", "k1"}}, ::grpc::UNAUTHENTICATED, "invalid api key"},
      {"empty key list, empty key", auth("x-api-key", {}), {{"x-api-key", ""}}, ::grpc::UNAUTHENTICATED,
       "invalid api key"},
      {"unknown token without key", k1, {{"x-device-token", "t-invented"}}, ::grpc::UNAUTHENTICATED,
       "missing api key"},
      {"unknown token with key", k1, {{"x-device-token", "t-invented"}, {"x-api-key", "k1"}}, ::grpc::OK, ""},
      {"issued token without key", k1, {{"x-device-token", "t-issued"}}, ::grpc::OK, ""},
      // A token passes only from the address it was issued for; elsewhere the key decides.
      {"token of another address without key", k1, {{"x-device-token", "t-elsewhere"}}, ::grpc::UNAUTHENTICATED,
       "missing api key"},
      {"token of another address with a bad key", k1, {{"x-device-token", "t-elsewhere"}, {"x-api-key", "k2"}},
       ::grpc::UNAUTHENTICATED, "invalid api key"},
      {"token of another address with a good key", k1, {{"x-device-token", "t-elsewhere"}, {"x-api-key", "k1"}},
       ::grpc::OK, ""},
      {"token issued for this address in IPv4-mapped form", k1, {{"x-device-token", "t-mapped"}}, ::grpc::OK, ""},
      {"token issued for two addresses, this one among them", k1, {{"x-device-token", "t-two"}}, ::grpc::OK, ""},
      {"token issued for an address that is not one", k1, {{"x-device-token", "t-garbled"}}, ::grpc::UNAUTHENTICATED,
       "missing api key"},
      {"disabled token with a good key", k1, {{"x-device-token", "t-off"}, {"x-api-key", "k1"}},
       ::grpc::PERMISSION_DENIED, "device is disabled by supervisor guard"},
  };
  // The test's client calls from 127.0.0.1.
  auto issued = [](std::string_view t) -> std::vector<std::string> {
    // t-off is issued for the client's own address, so its refusal can come only from the device
    // being disabled, and a good key does not override that.
    if (t == "t-issued" || t == "t-off") return {"127.0.0.1"};
    if (t == "t-elsewhere") return {"127.0.0.2"};
    if (t == "t-mapped") return {"::ffff:127.0.0.1"};
    if (t == "t-two") return {"10.1.1.1", "127.0.0.1"};
    // An address with a port is not a bare address, so it matches no caller and the key decides.
    if (t == "t-garbled") return {"127.0.0.1:5000"};
    // An empty list marks a token nobody issued, such as t-invented. It is not an error in itself:
    // with k1 the call passes, without a key it ends in "missing api key".
    return {};
  };
  install();
  for (const auto& c : cases) {
    auto cfg = loopback();
    cfg.auth = c.auth;
    ASSERT_TRUE(start(cfg, issued).ok()) << c.name;
    auto client = stub();
    ::grpc::ClientContext ctx;
    add(ctx, c.metadata);
    orvk::mevo::LogResponse resp;
    const auto status = client->Publish(&ctx, request("t", "x"), &resp);
    EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
    if (c.code == ::grpc::OK) {
      // An OK status alone does not show that the event was taken; the response carries its own
      // flag and message.
      EXPECT_TRUE(resp.accepted()) << c.name;
      EXPECT_EQ(resp.message(), "ok") << c.name;
    } else {
      EXPECT_EQ(status.error_message(), c.message) << c.name;
    }
    stop();
  }
  device_guard::set_enabled("t-off", true);
}

// The peer as gRPC names it, read back as the address a token is compared
// with.
TEST(PeerAddress, Forms) {
  // The second string is the wanted address, empty where none can be read. For example
  // "ipv6:%5b2001:db8::7%5d:443" has its brackets percent-encoded and gives "2001:db8::7";
  // "%25eth0" is a zone and is dropped; an IPv4-mapped address comes back as plain IPv4, so both
  // spellings compare equal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ipv4:127.0.0.1:50000", "127.0.0.1"},
      {"ipv4:10.20.30.40:1", "10.20.30.40"},
      {"ipv6:[::1]:50000", "::1"},
      {"ipv6:%5B::1%5D:50000", "::1"},
      {"ipv6:%5b2001:db8::7%5d:443", "2001:db8::7"},
      {"ipv6:[fe80::1%25eth0]:80", "fe80::1"},
      {"ipv6:[::ffff:192.0.2.9]:80", "192.0.2.9"},
      {"unix:/tmp/socket", ""},
      {"ipv4:not-an-address:1", ""},
      {"ipv4:::1:5", ""},
      {"ipv6:::1:5", ""},
      {"", ""},
  };
  for (const auto& [peer, want] : cases) {
    auto got = peer_address(peer);
    EXPECT_EQ(got ? got->to_string() : "", want) << peer;
  }
}

TEST_F(IngestServerTest, AuthSectionWarningsAtStart) {
  // Must exist before start, since the warnings are logged while the server starts.
  qf::testing_support::LogCapture log;
  auto cfg = loopback();
  // One section sets off both warnings: the key list is empty and the header name ends in "-bin".
  // Neither stops the server from starting.
  cfg.auth = auth("key-bin", {});
  ASSERT_TRUE(start(cfg).ok());
  EXPECT_TRUE(log.contains("has no api_keys"));
  EXPECT_TRUE(log.contains("ends in \"-bin\""));
}

// Reflection answers only a caller that passes the check; health stays
// open for probes.
TEST_F(IngestServerTest, ReflectionIsCheckedHealthIsNot) {
  auto cfg = loopback();
  cfg.auth = auth("x-api-key", {"k1"});
  ASSERT_TRUE(start(cfg).ok());
  auto channel = ::grpc::CreateChannel(target(), ::grpc::InsecureChannelCredentials());
  ::grpc::reflection::v1::ServerReflectionRequest list;
  list.set_list_services("");
  const std::string path = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
  // Both reflection calls send the same bytes on the same channel, so only the key can explain the
  // different results.
  auto refused = proto::testing::raw_call(channel, path, {list.SerializeAsString()});
  EXPECT_EQ(refused.status.error_code(), ::grpc::UNAUTHENTICATED);
  auto allowed = proto::testing::raw_call(channel, path, {list.SerializeAsString()}, {{"x-api-key", "k1"}});
  EXPECT_TRUE(allowed.status.ok()) << allowed.status.error_message();
  EXPECT_EQ(allowed.responses.size(), 1u);
  auto health = proto::testing::raw_call(channel, "/grpc.health.v1.Health/Check", {std::string()});
  EXPECT_TRUE(health.status.ok()) << health.status.error_message();
}

// A stream whose device is disabled midway ends with PERMISSION_DENIED;
// what it sent before stays delivered, and another device's stream goes on.
TEST_F(IngestServerTest, DeviceDisabledMidStreamEndsOnlyItsStream) {
  qf::testing_support::LogCapture log;
  install();
  auto cfg = loopback();
  cfg.auth = auth("x-api-key", {"k1"});
  // Every token counts as issued for the client's address, so both streams get in without a key.
  ASSERT_TRUE(start(cfg, [](std::string_view) { return std::vector<std::string>{"127.0.0.1"}; }).ok());
  auto client = stub();
  ::grpc::ClientContext mine, other;
  add(mine, {{"x-device-token", "t-mid-stream-1234"}});
  add(other, {{"x-device-token", "t-other"}});
  orvk::mevo::LogResponse mine_resp, other_resp;
  auto w1 = client->PublishStream(&mine, &mine_resp);
  auto w2 = client->PublishStream(&other, &other_resp);
  ASSERT_TRUE(w1->Write(request("t", "a1")));
  ASSERT_TRUE(w2->Write(request("t", "b1")));
  // Both first events must have arrived before the device is disabled; otherwise the call could be
  // refused at its start instead of being ended midway.
  ASSERT_TRUE(wait_events(2));
  device_guard::set_enabled("t-mid-stream-1234", false);
  // The stream's watcher hears of it asynchronously; end the stream after.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !log.contains("Terminating gRPC stream because device token") && std::chrono::steady_clock::now() < until;) {
    // The wait gives up after 5 s without failing here; a missing log line then shows in the check
    // further down.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  w1->WritesDone();
  const auto s1 = w1->Finish();
  EXPECT_EQ(s1.error_code(), ::grpc::PERMISSION_DENIED);
  EXPECT_EQ(s1.error_message(), "device is disabled by supervisor guard");
  // Written after the first stream has ended, so accepted=2 below (b1 and b2) shows this stream
  // lived through it.
  ASSERT_TRUE(w2->Write(request("t", "b2")));
  w2->WritesDone();
  const auto s2 = w2->Finish();
  EXPECT_TRUE(s2.ok()) << s2.error_message();
  EXPECT_EQ(other_resp.message(), "ok; accepted=2 failed=0");
  EXPECT_TRUE(log.contains("Terminating gRPC stream because device token"));
  // The log may report the termination but must not contain the full token.
  EXPECT_FALSE(log.contains("t-mid-stream-1234"));
  device_guard::set_enabled("t-mid-stream-1234", true);
}

}  // namespace
}  // namespace qf::servers::grpc::testing
