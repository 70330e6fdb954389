// The head parser, the credential check, Base64 and the target parser on
// the inputs clients send.

#include "servers/proxy/head.hpp"

#include <gtest/gtest.h>

namespace qf::servers::proxy {
namespace {

// Feeds literal client input to the proxy's head functions and compares exact results, error texts
// included, so rewording a message breaks these tests. Most cases sit in tables where an empty
// error means the input is accepted. The functions follow a request's path: a buffer finds the end
// of the head, the head is parsed, its credentials and target are checked, a cleaned head is
// written for forwarding, and the bytes after it are framed as the body. Nothing here opens a
// socket, and the tests share no state.
std::string basic(std::string_view b64) { return "Basic " + std::string(b64); }

TEST(ProxyHead, ParsesRequestLineAndFirstProxyAuthorization) {
  // The header name matches in any case, the value loses its surrounding blanks, and the first of
  // two such headers wins.
  auto h = parse_proxy_request_head("CONNECT broker1:443 HTTP/1.1\r\nHost: x\r\n"
                                    "PROXY-authorization:   Basic abc  \r\nProxy-Authorization: Basic later\r\n\r\n");
  ASSERT_TRUE(h) << h.error().full();
  EXPECT_EQ(h->method, "CONNECT");
  EXPECT_EQ(h->target, "broker1:443");
  EXPECT_EQ(h->version, "HTTP/1.1");
  EXPECT_EQ(h->proxy_authorization, "Basic abc");

  // No input at all has its own message, while a head that starts with a blank line is an invalid
  // request line.
  EXPECT_EQ(parse_proxy_request_head("").error().message(), "Empty HTTP request");
  // Two words, four words and none: the request line must split into exactly three.
  for (std::string_view line : {"GET /\r\n\r\n", "A B C D\r\n\r\n", "\r\n\r\n"}) {
    auto bad = parse_proxy_request_head(line);
    ASSERT_FALSE(bad) << line;
    EXPECT_EQ(bad.error().message().rfind("Invalid HTTP request line: ", 0), 0u);
  }
  // Unicode white space separates too; control bytes in the error are escaped.
  EXPECT_TRUE(parse_proxy_request_head("GET\xc2\xa0/x\tHTTP/1.1\r\n\r\n"));
  EXPECT_EQ(parse_proxy_request_head("G\x1b[2J\r\n").error().message(), "Invalid HTTP request line: G\\x1b[2J");
}

TEST(ProxyHead, Base64IsStrict) {
  EXPECT_EQ(decode_base64("dXNlcjpwYXNz"), "user:pass");
  // Four bytes leave one over after the first group of three, so the last group carries two
  // characters and two padding signs.
  EXPECT_EQ(decode_base64("dXNlcg=="), "user");
  EXPECT_EQ(decode_base64("dXNlcjE="), "user1");
  EXPECT_EQ(decode_base64(""), "");
  // What a lax decoder takes: white space, missing or inner padding, extra
  // bits past the last byte, the URL alphabet.
  for (std::string_view bad : {" dXNlcg==", "dXNlcg== ", "dXNl\ncg==", "dXNlcg", "dX=lcjpw", "dXNlcg=", "dXNlch==",
                               "dXNlcjE", "a-_b", "====", "dXNlcg==dXNl"})
    EXPECT_FALSE(decode_base64(bad)) << bad;
}

TEST(ProxyHead, CredentialCheck) {
  // The colon inside the password makes the check split at the first colon only; splitting at the
  // last would give the user "agent:s3".
  const std::string user = "agent", pass = "s3:cr3t";
  struct Case {
    std::optional<std::string> value;
    std::string error;  // empty: accepted
  };
  // The rows walk through the checks in order: header present, scheme, Base64, UTF-8, a colon,
  // then the comparison. The scheme is matched as "Basic" with one space and in that case, so a
  // second space stays in the value and the strict decoder refuses it. "/w==" decodes to the
  // single byte 0xFF, which is never valid UTF-8. A wrong user and a wrong password give the same
  // message.
  const Case cases[] = {
      {basic("YWpxwpB7baD1A4TcnF=="), ""},  // the password holds ':'
      {std::nullopt, "Missing Proxy-Authorization header"},
      {"basic YWpxwpB7baD1A4TcnF==", "Unsupported authentication method"},
      {"Basic  YWpxwpB7baD1A4TcnF==", "Invalid base64 encoding in auth header"},
      {"Bearer x", "Unsupported authentication method"},
      {basic("YWdlbnQ6czM6Y3IzdA"), "Invalid base64 encoding in auth header"},
      {basic("/w=="), "Invalid UTF-8 in decoded credentials"},
      {basic("YWdlbnQ="), "Invalid credential format"},
      {basic("YWonrjG1h7Shiiv="), "Invalid credentials"},   // agent:wrong
      {basic("QUtNBkQ8eiB9H3GjsJ=="), "Invalid credentials"},  // AGENT:s3:cr3t
      {basic("YWpxwpB7baD1A4TcnF=="), ""},
      {basic("OnMzOmNyM3Q="), "Invalid credentials"},  // empty user
  };
  for (const auto& c : cases) {
    auto r = check_proxy_auth(c.value, user, pass);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a success.
    if (c.error.empty()) EXPECT_TRUE(r) << r.error().full();
    else {
      ASSERT_FALSE(r) << c.value.value_or("(none)");
      EXPECT_EQ(r.error().message(), c.error) << c.value.value_or("(none)");
    }
  }
}

TEST(ProxyHead, Targets) {
  struct Case {
    std::string_view in, out, error;
  };
  // Input without "://" is read as host:port and returned as written, even "+443". A URL takes its
  // scheme's default port when it names none, which is why gopher passes only with a port. In
  // 0x7f.1 the first part is 127 and the last fills the remaining three bytes, giving 127.0.0.1. A
  // port above 65535 fails in both forms, with different messages.
  const Case cases[] = {
      {"broker1:8443", "broker1:8443", ""},
      {"[::1]:443", "[::1]:443", ""},
      {"broker1:+443", "broker1:+443", ""},
      {":443", "", "Empty hostname in target"},
      {"broker1:x", "", "Invalid port number: invalid digit found in string"},
      {"broker1:", "", "Invalid port number: cannot parse integer from empty string"},
      {"broker1:70000", "", "Invalid port number: number too large to fit in target type"},
      {"mqtt://broker", "broker:1883", ""},
      {"mqtts://broker", "broker:8883", ""},
      {"https://h/path", "h:443", ""},
      {"HTTP://User:pw@H.Example:8080/x?y", "h.example:8080", ""},
      {"http://h:80/", "h:80", ""},
      {"ws://h", "h:80", ""},
      {"ftp://h", "h:21", ""},
      {"mqtt://[::1]", "[::1]:1883", ""},
      {"MQTT://Broker", "Broker:1883", ""},  // an opaque host keeps its case
      {"gopher://h", "", "Unsupported scheme: gopher"},
      {"gopher://h:70", "h:70", ""},
      {"broker1", "", "Invalid URL: relative URL without a base"},
      {"http://", "", "Invalid URL: empty host"},
      {"mqtt:///x", "", "Missing host in URL"},
      {"file:///etc/passwd", "", "Missing host in URL"},
      {"mqtt:broker", "", "Invalid port number: invalid digit found in string"},  // read as host:port
      {"http://h:99999", "", "Invalid URL: invalid port number"},
      {"http://[::1/", "", "Invalid URL: invalid IPv6 address"},
      {"http://0x7f.1/", "127.0.0.1:80", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_proxy_target(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().full();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
}

TEST(ProxyHead, ForwardedHeadClosesAndDropsProxyLines) {
  // The line " folded" continues the connection header and must go with it; left behind, it would
  // become a continuation of "Host: h".
  const std::string in = "GET http://h/x HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic abc\r\n"
                         "Proxy-Connection: keep-alive\r\nconnection: keep-alive\r\n folded\r\nAccept: */*\r\n\r\n";
  EXPECT_EQ(forward_head(in), "GET http://h/x HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

TEST(ProxyHead, ForwardedHeadDropsProxyAuthorizationWrittenWithSpaceBeforeColon) {
  // Blanks before the colon must not hide the name, or the client's proxy credentials would travel
  // on to the target. The whole name is compared, so a longer one with the same beginning stays.
  const std::string in = "GET http://h/x HTTP/1.1\r\nProxy-Authorization : Basic abc\r\nHost: h\r\n"
                         "proxy-authorization\t: Basic def\r\nProxy-Authorization-X: kept\r\n\r\n";
  EXPECT_EQ(forward_head(in), "GET http://h/x HTTP/1.1\r\nHost: h\r\nProxy-Authorization-X: kept\r\nConnection: close\r\n\r\n");
}

// How much of what follows a head is its body, fed whole and one byte at a time.
TEST(ProxyHead, RequestBodyFraming) {
  const std::string line = "POST http://h/x HTTP/1.1\r\nHost: h\r\n";
  struct Case {
    std::string headers;
    std::string bytes;     // what the client sends after the head
    std::size_t body;      // how many of them are the body
  };
  // A second request follows each body, so a framing that reads too far shows up as a count that
  // is too high.
  const std::string next = "GET http://other/ HTTP/1.1\r\n\r\n";
  // The counts include the chunk framing: 3 for "5" and its line end, 7 for the data with its own,
  // 3 for the zero chunk and 2 for the closing blank line make 15. Chunk extensions and trailers
  // count too, and bare line feeds are accepted. Without a framing header the body is empty.
  const Case cases[] = {
      {"", next, 0},
      {"Content-Length: 5\r\n", "hello" + next, 5},
      {"content-length : 5\r\n", "hello" + next, 5},
      {"Content-Length: 3, 3\r\n", "abc" + next, 3},
      {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n" + next, 15},
      {"Transfer-Encoding: gzip, chunked\r\n", "A;x=y\r\n0123456789\r\n0\r\nT: v\r\n\r\n" + next, 30},
      {"Transfer-Encoding: chunked\r\n", "3\nabc\n0\n\n" + next, 9},
  };
  for (const auto& c : cases) {
    const std::string head = line + c.headers + "\r\n";
    for (bool bytewise : {false, true}) {
      auto body = RequestBody::of(head);
      ASSERT_TRUE(body) << c.headers << body.error().full();
      std::size_t taken = 0;
      if (bytewise) {
        for (char ch : c.bytes) {
          auto n = body->take(std::string_view(&ch, 1));
          ASSERT_TRUE(n) << n.error().full();
          taken += *n;
          // With no body, the first byte is offered, none is taken and the body is already
          // complete, so the total stays 0.
          if (body->complete()) break;
        }
      } else {
        auto n = body->take(c.bytes);
        ASSERT_TRUE(n) << n.error().full();
        taken = *n;
      }
      EXPECT_EQ(taken, c.body) << c.headers << " bytewise=" << bytewise;
      EXPECT_TRUE(body->complete()) << c.headers;
    }
  }
  // Ambiguous framings are refused before anything is sent.
  for (std::string_view bad : {"Content-Length: 3\r\nContent-Length: 4\r\n", "Content-Length: 3, 4\r\n",
                               "Content-Length: -1\r\n", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
                               "Transfer-Encoding: gzip\r\n", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"})
    EXPECT_FALSE(RequestBody::of(line + std::string(bad) + "\r\n")) << bad;
  // Broken chunk framing is an error, not a body of unknown end.
  for (std::string_view bad : {"x\r\n", "5\r\nhelloXX", "\r\n", "FFFFFFFFFFFFFFFFF\r\n"}) {
    // The headers are valid here, so of() succeeds and the error has to come from take(): a size
    // that is not hex, data without its line end, an empty size line, and a size too large to
    // hold.
    auto body = RequestBody::of(line + "Transfer-Encoding: chunked\r\n\r\n");
    ASSERT_TRUE(body);
    EXPECT_FALSE(body->take(bad)) << bad;
  }
  // A body still on its way is not complete.
  auto partial = RequestBody::of(line + "Content-Length: 10\r\n\r\n");
  ASSERT_TRUE(partial);
  // Three of ten bytes are taken and seven are still owed.
  EXPECT_EQ(*partial->take("abc"), 3u);
  EXPECT_FALSE(partial->complete());
}

TEST(ProxyHead, HeadBufferFindsEndAcrossReadsAndCaps) {
  HeadBuffer b(32, 64);
  auto feed = [&](std::string_view s) {
    // prepare() has to come first, as it supplies the memory that commit() then counts as filled.
    std::memcpy(b.prepare(s.size()), s.data(), s.size());
    return b.commit(s.size());
  };
  // The read stops inside the blank line, so the end is found only if the search spans both reads.
  // The 23 and 5 bytes together stay below the limit of 32.
  EXPECT_EQ(feed("CONNECT h:1 HTTP/1.1\r\n\r"), HeadBuffer::State::more);
  EXPECT_EQ(feed("\nrest"), HeadBuffer::State::complete);
  EXPECT_EQ(b.head(), "CONNECT h:1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(b.rest(), "rest");

  HeadBuffer big(32, 64);
  // Forty bytes without an end exceed the limit of 32, so waiting for more is refused although the
  // cap of 64 is not reached.
  std::string filler(40, 'a');
  std::memcpy(big.prepare(filler.size()), filler.data(), filler.size());
  EXPECT_EQ(big.commit(filler.size()), HeadBuffer::State::too_large);

  // Crossing the limit within the read that ends the head is taken, up to the cap.
  HeadBuffer one(32, 64);
  const std::string whole = std::string(40, 'b') + "\r\n\r\n";
  std::memcpy(one.prepare(whole.size()), whole.data(), whole.size());
  EXPECT_EQ(one.commit(whole.size()), HeadBuffer::State::complete);
  HeadBuffer over(32, 64);
  // These 84 bytes do contain an end, but the cap of 64 wins. prepare() must still give room for
  // all of them, since the copy happens before commit() judges the size.
  const std::string huge = std::string(80, 'b') + "\r\n\r\n";
  std::memcpy(over.prepare(huge.size()), huge.data(), huge.size());
  EXPECT_EQ(over.commit(huge.size()), HeadBuffer::State::too_large);
}

}  // namespace
}  // namespace qf::servers::proxy
