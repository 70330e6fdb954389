// The CONNECT exchange as texts: what is sent, where the answer's head
// ends, and how each answer reads.

#include "mqtt/connect_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qf::mqtt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Covers the request with and without credentials. The target appears in both the request line and
// the Host header, and an IPv6 address needs brackets so its colons are not confused with the one
// before the port.
TEST(ProxyConnectRequest, TargetAndDecodedBasicCredentials) {
  EXPECT_EQ(proxy_connect_request("broker.example", 1883, std::nullopt),
            "CONNECT broker.example:1883 HTTP/1.1\r\nHost: broker.example:1883\r\n\r\n");
  // "us@er:p:s%s" in Base64; the URL's escapes are not sent as such.
  EXPECT_EQ(proxy_connect_request("::1", 8883, config::ProxyCredentials{"us%40er", "p%3As%25s"}),
            "CONNECT [::1]:8883 HTTP/1.1\r\nHost: [::1]:8883\r\n"
            "Proxy-Authorization: Basic dXNAZXI6cDpzJXM=\r\n\r\n");
  // The colon stays even with an empty password: "u:" encodes to dTo=.
  EXPECT_THAT(proxy_connect_request("b", 1, config::ProxyCredentials{"u", ""}), HasSubstr("Basic dTo=\r\n"));
}

// The result counts the head including its empty line, so what follows belongs to the tunnel: 15 +
// 4 = 19 with CRLF, 15 + 2 = 17 with bare LF. Without a complete empty line there is no value yet.
TEST(ProxyHeadLength, EndsAtTheEmptyLine) {
  EXPECT_EQ(proxy_head_length("HTTP/1.1 200 OK\r\n\r\nrest"), 19u);
  EXPECT_EQ(proxy_head_length("HTTP/1.1 200 OK\n\nrest"), 17u);
  EXPECT_EQ(proxy_head_length("HTTP/1.1 200 OK\r\nA: b\r\n"), std::nullopt);
  EXPECT_EQ(proxy_head_length("HTTP/1.1 200 OK\r\n\r"), std::nullopt);
  EXPECT_EQ(proxy_head_length(""), std::nullopt);
}

TEST(ProxyAnswer, StatusDecidesTheKind) {
  struct Case {
    std::string head;
    // Separates the two meanings of 407: credentials are needed, or those sent were refused.
    bool sent_credentials;
    std::optional<TransportErrorKind> kind;  // none: accepted
    std::string says;
  };
  // Any row with a 2xx status is accepted, even without a reason phrase.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", false, std::nullopt, ""},
      {"HTTP/1.0 200\r\n\r\n", false, std::nullopt, ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, std::nullopt, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, TransportErrorKind::proxy_auth,
       "the proxy p:3128 requires credentials for the tunnel to b:1883 (status 407 Proxy Authentication Required)"},
      {"HTTP/1.1 407 Nope\r\n\r\n", true, TransportErrorKind::proxy_auth, "refused the credentials"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", false, TransportErrorKind::proxy,
       "the proxy p:3128 refused the tunnel to b:1883: status 500 Internal Server Error"},
      {"HTTP/1.1 302 Found\r\nLocation: x\r\n\r\n", false, TransportErrorKind::proxy, "status 302 Found"},
      {"HTTP/1.1 503 \x1b[31mred\r\n\r\n", false, TransportErrorKind::proxy, "status 503 ?[31mred"},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", false, TransportErrorKind::proxy, "something other than HTTP"},
      {"HTTP/1.1 20x\r\n\r\n", false, TransportErrorKind::proxy, "something other than HTTP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto r = check_proxy_answer(c.head, "p:3128", "b:1883", c.sent_credentials);
    ASSERT_EQ(r.ok(), !c.kind.has_value());
    // An accepted answer has no error to inspect.
    if (!c.kind) continue;
    EXPECT_EQ(r.error().kind, *c.kind);
    EXPECT_THAT(r.error().message, HasSubstr(c.says));
    // The reason phrase comes from the proxy, so a raw escape byte must not reach a terminal
    // through the message.
    EXPECT_THAT(r.error().message, Not(HasSubstr("\x1b")));
  }
}

}  // namespace
}  // namespace qf::mqtt
