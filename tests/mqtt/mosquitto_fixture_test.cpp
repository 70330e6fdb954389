// The mosquitto fixture as later tests lean on it: logins from its password
// file, anonymous clients refused, mosquitto_pub and mosquitto_sub, and a
// restart on the same port.

#include "mqtt/transport.hpp"

#include "runtime/runtime.hpp"
#include "support/mosquitto/mosquitto.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>

namespace qf::mqtt {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing_support::Mosquitto;
using testing_support::MqttClientOptions;
using testing_support::MqttLogin;
using testing_support::MqttMessage;

// Checks a real broker with hand-built MQTT bytes, so the login results do not depend on the
// project's own session code. connect_packet assembles a CONNECT, using put_string for the
// length-prefixed login strings, and connack_code opens a new connection per call, sends that
// packet and returns the broker's verdict byte. The test runs this exchange once per login case,
// then publishes and subscribes through the command-line clients, and last restarts and stops the
// broker. The restart check relies on the port noted beforehand.
void put_string(std::vector<std::uint8_t>& out, std::string_view s) {
  out.push_back(static_cast<std::uint8_t>(s.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(s.size() & 0xff));
  out.insert(out.end(), s.begin(), s.end());
}

// CONNECT, MQTT 3.1.1, clean session, keep-alive 60 s, empty client id,
// with a login when given.
std::vector<std::uint8_t> connect_packet(const std::optional<MqttLogin>& login) {
  // 0xc2 sets the user name (0x80), password (0x40) and clean session (0x02) bits; without a login
  // only 0x02 remains. The bits must agree with the strings appended below, or the broker would
  // misread the payload.
  std::vector<std::uint8_t> body = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, static_cast<std::uint8_t>(login ? 0xc2 : 0x02),
                                    0x00, 0x3c, 0x00, 0x00};
  if (login) {
    put_string(body, login->username);
    put_string(body, login->password);
  }
  // A single length byte is enough only up to 127, as the high bit marks a continuation. The
  // longest login here gives 12 + (2 + 5) + (2 + 11) = 32.
  std::vector<std::uint8_t> packet = {0x10, static_cast<std::uint8_t>(body.size())};
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

// The CONNACK's return code.
Task<TransportResult<int>> connack_code(uint16_t port, std::optional<MqttLogin> login) {
  TransportOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  auto t = co_await connect_transport(o);
  if (!t) co_return std::move(t).error();
  const auto packet = connect_packet(login);
  if (auto w = co_await (*t)->write_all(packet); !w) co_return std::move(w).error();
  std::string got;
  // A read may return fewer bytes than asked for, so the four bytes are collected in turns, each
  // asking only for what is still missing.
  while (got.size() < 4) {
    std::array<std::uint8_t, 4> buf{};
    auto n = co_await (*t)->read_some(std::span(buf.data(), 4 - got.size()));
    if (!n) co_return std::move(n).error();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // The explicit length 3 keeps the trailing zero byte, at which a plain C string would end.
  if (got.substr(0, 3) != std::string("\x20\x02\x00", 3)) co_return TransportError{TransportErrorKind::network, "no CONNACK"};
  co_return static_cast<int>(static_cast<unsigned char>(got[3]));
}

TEST(MosquittoFixture, LoginsAnonymousRefusalPubSubAndRestart) {
  runtime::Runtime rt{runtime::Runtime::Options{1, 1}};
  Mosquitto::Options options;
  options.users = {{"alice", "wonder land"}, {"bob", "b0b"}};
  options.allow_anonymous = false;
  Mosquitto broker(options);

  struct Case {
    std::optional<MqttLogin> login;
    int code;  // 0 accepted, 5 not authorised
  };
  for (const auto& c : std::vector<Case>{{MqttLogin{"alice", "wonder land"}, 0},
                                         {MqttLogin{"bob", "b0b"}, 0},
                                         {MqttLogin{"bob", "wrong"}, 5},
                                         {std::nullopt, 5}}) {
    SCOPED_TRACE(c.login ? c.login->username + "/" + c.login->password : "anonymous");
    auto r = rt.block_on(connack_code(broker.port(), c.login));
    ASSERT_TRUE(r.ok()) << r.error().message << broker.log();
    EXPECT_EQ(*r, c.code);
  }

  MqttClientOptions alice;
  alice.login = MqttLogin{"alice", "wonder land"};
  {
    // The inner scope ends the subscriber before the broker is restarted.
    testing_support::MosquittoSubscriber sub(broker, {"events/#"}, alice);
    EXPECT_EQ(testing_support::mosquitto_publish(broker, "events/a", "one\ntwo", alice).status, 0);
    EXPECT_EQ(testing_support::mosquitto_publish(broker, "events/b", "", alice).status, 0);
    // No options are passed, so this publish carries no login; "anonymous" is merely its payload.
    // Its message must also be absent from the list below.
    EXPECT_NE(testing_support::mosquitto_publish(broker, "events/c", "anonymous").status, 0);
    EXPECT_EQ(sub.wait_for(2, 5s), (std::vector<MqttMessage>{{"events/a", "one\ntwo"}, {"events/b", ""}}));
  }

  const uint16_t port = broker.port();
  broker.restart();
  EXPECT_TRUE(broker.running());
  EXPECT_EQ(broker.port(), port);
  auto r = rt.block_on(connack_code(port, MqttLogin{"bob", "b0b"}));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, 0);
  broker.stop();
  EXPECT_FALSE(broker.running());
  EXPECT_FALSE(testing_support::wait_for_port("127.0.0.1", port, 0ms));
}

}  // namespace
}  // namespace qf::mqtt
