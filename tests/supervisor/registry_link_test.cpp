// The supervisor with the real registry client against the fake registry.

#include "config/sources/snmp_source.hpp"
#include "runtime/runtime_support.hpp"
#include "supervisor/startup.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/supervisor_support.hpp"
#include "support/co_assert.hpp"
#include "support/fake_registry/fake_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qf::supervisor {
namespace {

using namespace std::chrono_literals;
using qf::testing_support::Answer;
using runtime::Task;
using runtime::testing::run;
using testing::config_with_source;
using testing::record_with;
using testing::source_of;

// Each test gets its own fake registry and runtime, while the store is shared by the whole test
// binary. State left by an earlier test therefore has to be cleared before the next one starts.
class RegistryLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This removes the runtime context, the device id and the device token, but no join records.
    // Tests that join therefore use addresses that no other test here uses.
    testing::clear_device_keys();
    ASSERT_TRUE(testing::StoreEnvironment::store().insert(storage::kDeviceTokenKey, "tok-0").ok());
  }

  SupervisorOptions options() {
    SupervisorOptions o;
    // The real client runs here without retries and with a 5 s request timeout. The exact request
    // counts and the time limits below rest on both.
    o.services = testing::gateway_services();
    return o;
  }

  config::Config local(const std::string& source_id) {
    config::Config c = config_with_source(source_id);
    // The builder's address is replaced by the fake registry's; its api_key, key-1, stays and
    // turns up in the join body. The dereference needs the registry section that
    // config_with_source adds by default.
    c.registry->api_url = reg_.url("/api");
    return c;
  }

  // Starts a supervisor whose device id is "dev-1" and sends one ticket per
  // waiter for `ip`; the answers in order.
  // `one_by_one`: each ticket is answered before the next is sent.
  std::vector<types::DeviceJoinResponse> join_burst(const std::string& ip, int lines, bool one_by_one = false) {
    // The record carries no token, so put_record leaves the tok-0 key from SetUp alone. Its device
    // id, dev-1, is what the join body reports as forwarder_id.
    testing::put_record(record_with(local("s1")));
    std::vector<types::DeviceJoinResponse> answers;
    run(rt_, [&]() -> Task<void> {
      auto s = co_await Supervisor::create(local("s1"), options());
      // A gtest ASSERT expands to a plain return, which a coroutine may not contain, hence the CO_
      // variant. A failure here leaves the answers short, so callers check their number first.
      CO_ASSERT_TRUE(s.ok());
      auto [tx, rx] = runtime::unbounded_channel<types::RuntimeContext>();
      auto started = co_await (*s)->start(tx);
      CO_ASSERT_TRUE(started.ok());
      auto tickets = (*s)->ticket_sender();
      std::vector<types::JoinWaiter> waiters;
      for (int i = 0; i < lines; ++i) {
        auto ticket = types::DeviceJoinTicket::for_address(ip);
        // The waiter is registered before the send, so that an early answer finds it. The ticket
        // id also has to be read before the ticket is moved away.
        waiters.push_back(types::register_join_waiter(ticket.ticket_id));
        EXPECT_TRUE(tickets->send(std::move(ticket)));
        if (one_by_one) answers.push_back(co_await waiters.back().wait(10s));
      }
      // Here all tickets are out before the first wait, so they can overlap at the supervisor.
      if (!one_by_one)
        for (auto& w : waiters) answers.push_back(co_await w.wait(10s));
      co_await (*s)->stop();
    }());
    return answers;
  }

  // Members are destroyed in reverse order, so the runtime ends before the registry that its work
  // may still be calling.
  qf::testing_support::FakeRegistry reg_;
  runtime::Runtime rt_{runtime::testing::workers(2)};
};

TEST_F(RegistryLinkTest, ManyWaitersOfOneAddressJoinOnceAtTheRegistry) {
  reg_.on("POST", "/api/devices/join", {Answer::json(201, R"({"token":"device-token","_id":"d-1"})")});
  auto answers = join_burst("10.5.0.1", 8);
  ASSERT_EQ(answers.size(), 8u);
  for (const auto& a : answers) EXPECT_TRUE(a.success) << a.error.value_or("");
  // Eight answers but one POST: the tickets share a single join.
  EXPECT_EQ(reg_.count("POST", "/api/devices/join"), 1u);
  auto seen = reg_.requests();
  ASSERT_FALSE(seen.empty());
  // The body is compared as a whole string, so the order of its fields counts too. The name is
  // "device-" plus the address, and the version comes from the fixed host facts.
  EXPECT_EQ(seen[0].body,
            R"({"name":"device-10.5.0.1","ip_address":"10.5.0.1","api_key":"key-1","type":"security",)"
            R"("platform":"linux","version":"TestOS 1 [64-bit]","forwarder_id":"dev-1"})");
  (void)testing::StoreEnvironment::store().remove(join_record_key("10.5.0.1"));
}

TEST_F(RegistryLinkTest, FailingRegistryIsAskedOnceWithinTheHoldOff) {
  reg_.on("POST", "/api/devices/join", {Answer::text(503, "busy")});
  // Lines one after another: the later ones find the address failed a
  // moment ago.
  auto answers = join_burst("10.5.0.2", 3, true);
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) {
    EXPECT_FALSE(a.success);
    EXPECT_EQ(a.error, std::optional<std::string>(std::string(kJoinFailed)));
  }
  // Retries are off, so one POST for three tickets means that the second and third were answered
  // without a new request.
  EXPECT_EQ(reg_.count("POST", "/api/devices/join"), 1u);
  EXPECT_FALSE(testing::stored_key(join_record_key("10.5.0.2")));
}

TEST_F(RegistryLinkTest, StartupRefusesAnInvalidRemoteConfigButTakesItsToken) {
  testing::put_record(record_with(local("persisted_src"), std::string("tok-0")));
  // The filter in this configuration takes the input "nowhere", which names nothing configured, so
  // validation refuses it. The token in the record around it still counts.
  auto refused = record_with(testing::invalid_config("invalid_src"), std::string("tok-new"));
  reg_.on("GET", "/api/client/config", {Answer::json(200, refused.to_json())});
  std::optional<Result<StartupChoice>> got;
  run(rt_, [&]() -> Task<void> { got = co_await choose_startup_config(local("local_src"), options()); }());
  ASSERT_TRUE(got && got->ok()) << (got ? got->error().full() : "");
  EXPECT_EQ((*got)->source, config::ConfigSource::Persisted);
  EXPECT_EQ(source_of((*got)->config), "persisted_src");

  auto seen = reg_.requests();
  // A single request also shows that nothing was pushed after the refusal.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-device-token"), "tok-0");
  EXPECT_EQ(seen[0].header("x-device-type"), "forwarder");
  EXPECT_EQ(seen[0].header("x-device-name"), "fwd-host");
  EXPECT_EQ(testing::stored_key(storage::kDeviceTokenKey), std::optional<std::string>("tok-new"));
  EXPECT_EQ(source_of(testing::stored_record()->effective_config()), "persisted_src");
}

TEST_F(RegistryLinkTest, StartupPushesTheLocalConfigWithoutSnmpKeyMaterial) {
  reg_.on("GET", "/api/client/config", {Answer::text(404, "no such device config")});
  reg_.on("PATCH", "/api/client/config", {Answer::json(200, "{}")});
  config::Config c = local("local_src");
  config::SnmpSourceConfig snmp;
  // Both keys contain "s3cret", so one search of the body covers the two.
  snmp.credentials.v3 = config::SnmpV3Security{"ops", config::SnmpV3Auth{config::SnmpAuthProtocol::Sha512, "auth-s3cret"},
                                               config::SnmpV3Privacy{config::SnmpPrivProtocol::Aes256, "priv-s3cret"},
                                               {}, {}};
  c.sources.entries["core"] = snmp;
  std::optional<Result<StartupChoice>> got;
  run(rt_, [&]() -> Task<void> { got = co_await choose_startup_config(c, options()); }());
  ASSERT_TRUE(got && got->ok()) << (got ? got->error().full() : "");
  EXPECT_EQ((*got)->source, config::ConfigSource::Local);
  ASSERT_EQ(reg_.count("PATCH", "/api/client/config"), 1u);
  for (const auto& r : reg_.requests()) {
    if (r.method != "PATCH") continue;
    EXPECT_EQ(r.header("x-device-token"), "tok-0");
    EXPECT_EQ(r.body.find("s3cret"), std::string::npos) << r.body;
    // Finding the user name shows that the SNMP source was sent, so the keys were left out and not
    // the whole source.
    EXPECT_NE(r.body.find("\"ops\""), std::string::npos);
  }
  // The store keeps the full form, so that polls work after a restart.
  auto stored = testing::stored_record();
  ASSERT_TRUE(stored);
  auto snmp_sources = stored->effective_config().sources.snmp_sources();
  ASSERT_EQ(snmp_sources.size(), 1u);
  EXPECT_EQ(snmp_sources[0].credentials.v3->auth->key, "auth-s3cret");
}

// A join that stalls at the registry holds only its own address: another
// address's ticket is answered meanwhile, and the stalled one ends within
// the call's deadline.
TEST_F(RegistryLinkTest, StalledJoinHoldsNoOtherAddressesTicket) {
  // The first join to arrive gets the stalled answer and the second the 201.
  reg_.on("POST", "/api/devices/join",
          {Answer::stalled(), Answer::json(201, R"({"token":"device-token","_id":"d-2"})")});
  testing::put_record(record_with(local("s1")));
  run(rt_, [&]() -> Task<void> {
    auto s = co_await Supervisor::create(local("s1"), options());
    CO_ASSERT_TRUE(s.ok());
    auto [tx, rx] = runtime::unbounded_channel<types::RuntimeContext>();
    CO_ASSERT_TRUE((co_await (*s)->start(tx)).ok());
    auto tickets = (*s)->ticket_sender();
    auto slow = types::DeviceJoinTicket::for_address("10.9.0.1");
    auto slow_waiter = types::register_join_waiter(slow.ticket_id);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(tickets->send(std::move(slow)));
    // Without this wait the quick join could reach the registry first and take the stalled answer.
    EXPECT_TRUE(reg_.wait_for_requests(1));
    auto quick = types::DeviceJoinTicket::for_address("10.9.0.2");
    auto quick_waiter = types::register_join_waiter(quick.ticket_id);
    EXPECT_TRUE(tickets->send(std::move(quick)));
    auto quick_answer = co_await quick_waiter.wait(10s);
    EXPECT_TRUE(quick_answer.success) << quick_answer.error.value_or("");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // not behind the 5 s deadline
    auto slow_answer = co_await slow_waiter.wait(20s);
    EXPECT_FALSE(slow_answer.success);
    // The 5 s are the client's request timeout, the 2 s are slack.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s + 2s);
    reg_.release_stalls();
    co_await (*s)->stop();
  }());
  EXPECT_EQ(reg_.count("POST", "/api/devices/join"), 2u);
}

}  // namespace
}  // namespace qf::supervisor
