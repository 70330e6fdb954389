/*
 * Checks how a broker URL is read, refused, flattened for the client and given a client
 * identifier. Most tests run tables through read_broker_url; read_client_url is then held against
 * the same reader, and the output of ensure_client_id is fed back into it, so a change in the
 * reader can break all three groups. Messages are compared whole, which makes their exact wording
 * part of what is tested.
 */
#include "mqtt/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf::mqtt {
namespace {

TEST(BrokerUrl, SchemesHostsAndPorts) {
  struct Case {
    const char* url;
    UrlScheme transport;
    const char* host;
    uint16_t port;
  };
  // A missing or empty port falls back to the scheme's default, 1883 for plain and 8883 for TLS.
  // Scheme and host are compared without regard to case, the host coming back in lower case, and
  // an IPv6 host loses its brackets.
  const Case cases[] = {
      {"mqtt://broker:1884?client_id=s1", UrlScheme::tcp, "broker", 1884},
      {"mqtt://broker?client_id=s1", UrlScheme::tcp, "broker", 1883},
      {"tcp://broker?client_id=s1", UrlScheme::tcp, "broker", 1883},
      {"mqtts://broker?client_id=s1", UrlScheme::tls, "broker", 8883},
      {"ssl://broker:9000?client_id=s1", UrlScheme::tls, "broker", 9000},
      {"MQTTS://Broker.Example?client_id=s1", UrlScheme::tls, "broker.example", 8883},
      {"mqtt://10.1.2.3:1883/?client_id=s1", UrlScheme::tcp, "10.1.2.3", 1883},
      {"mqtt://[::1]:1885?client_id=s1", UrlScheme::tcp, "::1", 1885},
      {"mqtt://broker:?client_id=s1", UrlScheme::tcp, "broker", 1883},
  };
  for (const Case& c : cases) {
    // Refusing unknown options also proves that client_id itself counts as a known one.
    auto r = read_broker_url(c.url, UnknownOptions::refuse);
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message();
    EXPECT_EQ(r->transport, c.transport) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->client_id, "s1");
  }
}

TEST(BrokerUrl, QueryOptions) {
  // Each number differs from the others, so two fields filled from each other's option would show.
  // In the identifier both "%20" and "+" stand for a space, which turns "a%20b+c" into "a b c".
  auto r = read_broker_url(
      "mqtt://b?client_id=a%20b+c&keep_alive_secs=30&clean_session=false&max_incoming_packet_size_bytes=5000"
      "&max_outgoing_packet_size_bytes=6000&request_channel_capacity_num=7&max_request_batch_num=8"
      "&pending_throttle_usecs=9&inflight_num=10",
      UnknownOptions::refuse);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->client_id, "a b c");
  EXPECT_EQ(r->keep_alive_secs, 30);
  EXPECT_EQ(r->clean_session, false);
  EXPECT_EQ(r->max_incoming_packet_size_bytes, 5000u);
  EXPECT_EQ(r->max_outgoing_packet_size_bytes, 6000u);
  EXPECT_EQ(r->request_channel_capacity_num, 7u);
  EXPECT_EQ(r->max_request_batch_num, 8u);
  EXPECT_EQ(r->pending_throttle_usecs, 9u);
  EXPECT_EQ(r->inflight_num, 10);
  EXPECT_FALSE(r->credentials);

  // An empty query, empty pieces and a fragment (Boost 1.81 loops forever
  // iterating an empty query's parameters).
  EXPECT_EQ(read_broker_url("mqtt://b?", UnknownOptions::refuse).error().message(), "Missing client ID.");
  // The fragment is not part of the query, so this is again an empty query and not an option
  // called "#x".
  EXPECT_EQ(read_broker_url("mqtt://b?#x", UnknownOptions::refuse).error().message(), "Missing client ID.");
  // The query splits into five pieces, three of them empty. Empty pieces are skipped and do not
  // count as unknown options, even though those are refused here.
  auto pieces = read_broker_url("mqtt://b?&client_id=z&&keep_alive_secs=5&#f", UnknownOptions::refuse);
  ASSERT_TRUE(pieces.ok()) << pieces.error().message();
  EXPECT_EQ(pieces->client_id, "z");
  EXPECT_EQ(pieces->keep_alive_secs, 5);

  // An identifier that is present but empty is accepted; only an absent one is refused.
  auto bare = read_broker_url("mqtt://b?client_id=", UnknownOptions::refuse);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->client_id, "");
  // Options not given stay empty and are not filled with defaults, so the caller can tell "not
  // set" from a set value.
  EXPECT_FALSE(bare->keep_alive_secs);
  EXPECT_FALSE(bare->clean_session);
  EXPECT_FALSE(bare->inflight_num);
}

TEST(BrokerUrl, Credentials) {
  struct Case {
    const char* url;
    std::optional<UrlCredentials> credentials;
  };
  // The text is split at the literal ':' and '@' first and decoded afterwards: "us%40er:p%3Aw%40"
  // gives the user "us@er" and the password "p:w@". A user without a password gets an empty one.
  const Case cases[] = {
      {"mqtt://user:pw@b?client_id=x", UrlCredentials{"user", "pw"}},
      {"mqtt://us%40er:p%3Aw%40@b?client_id=x", UrlCredentials{"us@er", "p:w@"}},
      {"mqtt://user@b?client_id=x", UrlCredentials{"user", ""}},
      {"mqtt://:pw@b?client_id=x", std::nullopt},  // no user name, no credentials
      {"mqtt://b?client_id=x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = read_broker_url(c.url, UnknownOptions::refuse);
    ASSERT_TRUE(r.ok()) << c.url;
    EXPECT_EQ(r->credentials, c.credentials) << c.url;
  }
}

TEST(BrokerUrl, RefusalsNameTheProblemButNoSecret) {
  struct Case {
    const char* url;
    // Set for each row because ignoring unknown options must not soften other refusals: a wrong
    // scheme still fails, and a misspelt "clientid" still leaves the identifier missing.
    UnknownOptions unknown;
    const char* error;
  };
  // Numbers must be plain digits within their field's range: 65536 is one too many for the 16-bit
  // keep-alive, and a sign, a unit, a fraction or an empty value is refused as well. inflight_num
  // also refuses 0, and so does the port.
  const Case cases[] = {
      {"ws://user:secret@b?client_id=x", UnknownOptions::refuse, "Unsupported URL scheme."},
      {"http://b?client_id=x", UnknownOptions::ignore, "Unsupported URL scheme."},
      {"mqtt://user:secret@b", UnknownOptions::refuse, "Missing client ID."},
      {"mqtt://user:secret@b?clientid=x", UnknownOptions::ignore, "Missing client ID."},
      {"mqtt://user:secret@b?client_id=x&keep_alive_secs=abc", UnknownOptions::refuse, "Invalid keep-alive value."},
      {"mqtt://b?client_id=x&keep_alive_secs=65536", UnknownOptions::refuse, "Invalid keep-alive value."},
      {"mqtt://b?client_id=x&keep_alive_secs=-1", UnknownOptions::refuse, "Invalid keep-alive value."},
      {"mqtt://b?client_id=x&clean_session=yes", UnknownOptions::refuse, "Invalid clean-session value."},
      {"mqtt://b?client_id=x&max_incoming_packet_size_bytes=1k", UnknownOptions::refuse,
       "Invalid max-incoming-packet-size value."},
      {"mqtt://b?client_id=x&max_outgoing_packet_size_bytes=", UnknownOptions::refuse,
       "Invalid max-outgoing-packet-size value."},
      {"mqtt://b?client_id=x&request_channel_capacity_num=x", UnknownOptions::refuse,
       "Invalid request-channel-capacity value."},
      {"mqtt://b?client_id=x&max_request_batch_num=1.5", UnknownOptions::refuse, "Invalid max-request-batch value."},
      {"mqtt://b?client_id=x&pending_throttle_usecs=+1", UnknownOptions::refuse, "Invalid pending-throttle value."},
      {"mqtt://b?client_id=x&inflight_num=0", UnknownOptions::refuse, "Invalid inflight value."},
      {"mqtt://b?client_id=x&inflight_num=70000", UnknownOptions::refuse, "Invalid inflight value."},
      {"mqtt://user:secret@b?client_id=x&color=blue", UnknownOptions::refuse, "Unknown option: \"color\""},
      {"mqtt://b:0?client_id=x", UnknownOptions::refuse, "Invalid URL: bad port"},
      {"mqtt://b:65536?client_id=x", UnknownOptions::refuse, "Invalid URL: bad port"},
      {"mqtt:///path?client_id=x", UnknownOptions::refuse, "Invalid URL: missing host"},
      {"mqtt:broker?client_id=x", UnknownOptions::refuse, "Invalid URL: missing host"},
  };
  for (const Case& c : cases) {
    auto r = read_broker_url(c.url, c.unknown);
    ASSERT_FALSE(r.ok()) << c.url;
    // Comparing the whole message also shows that nothing of the URL, such as its password, has
    // slipped into it.
    EXPECT_EQ(r.error().message(), c.error) << c.url;
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
  }
  // Text that is no URL: the reason, never the text.
  auto r = read_broker_url("mqtt://user:se cret@b?client_id=x", UnknownOptions::refuse);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 looks only at the start, so this tests for a prefix; the reason behind
  // it is left open.
  EXPECT_EQ(r.error().message().rfind("Invalid URL: ", 0), 0u) << r.error().message();
  // Searches the full text of the error and not only its message. The fragment is the part after
  // the space, so it would be found even if the password were split there.
  EXPECT_EQ(r.error().full().find("cret"), std::string::npos);
  // An unknown key is shown cut and escaped.
  auto long_key = read_broker_url("mqtt://b?client_id=x&" + std::string(200, 'k') + "%0A=1", UnknownOptions::refuse);
  ASSERT_FALSE(long_key.ok());
  // The key alone is over 200 characters, so a message below 100 proves that it was cut.
  EXPECT_LT(long_key.error().message().size(), 100u);
  // Ignored when the source reads it.
  EXPECT_TRUE(read_broker_url("mqtt://b?client_id=x&color=blue", UnknownOptions::ignore).ok());
}

// The client's flattened view: the scheme as a TLS flag, the credentials
// apart, the options as read; the reader's refusals.
TEST(ClientUrl, FlattensWhatTheReaderGives) {
  auto r = read_client_url("ssl://u%40x:p%3Aw@b:9000?client_id=c&clean_session=false&inflight_num=7"
                           "&pending_throttle_usecs=20",
                           UnknownOptions::refuse);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_TRUE(r->tls);
  // The URL is kept exactly as it was given, still encoded, while user and password below are
  // decoded.
  EXPECT_EQ(r->url, "ssl://u%40x:p%3Aw@b:9000?client_id=c&clean_session=false&inflight_num=7&pending_throttle_usecs=20");
  EXPECT_EQ(r->host, "b");
  EXPECT_EQ(r->port, 9000);
  EXPECT_EQ(r->client_id, "c");
  // Compared as an optional because a URL without credentials leaves the user name empty, as the
  // plain case below shows. The password is compared as a plain string.
  EXPECT_EQ(r->username, std::optional<std::string>("u@x"));
  EXPECT_EQ(r->password, "p:w");
  EXPECT_EQ(r->clean_session, std::optional<bool>(false));
  EXPECT_EQ(r->inflight, std::optional<uint16_t>(7));
  EXPECT_EQ(r->pending_throttle_usecs, std::optional<uint64_t>(20));
  auto plain = read_client_url("mqtt://b?client_id=", UnknownOptions::refuse);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->tls);
  EXPECT_FALSE(plain->username);
  // Compares the two functions with each other and not with a literal, so the reader's wording can
  // change without touching this test.
  EXPECT_EQ(read_client_url("mqtt://b?client_id=x&color=blue", UnknownOptions::refuse).error().message(),
            read_broker_url("mqtt://b?client_id=x&color=blue", UnknownOptions::refuse).error().message());
  EXPECT_TRUE(read_client_url("mqtt://b?client_id=x&color=blue", UnknownOptions::ignore).ok());
}

TEST(EnsureClientId, AppendsOnlyWhenAbsent) {
  struct Case {
    const char* url;
    const char* id;
    const char* want;
  };
  // The URL is edited as text and not rebuilt: the capital "B" and "%41" stay as they are. The
  // option goes at the end of the query but before any '#', without doubling an '&' already there.
  // "client_idx" is another key and does not count as present, and a '?' behind '#' belongs to the
  // fragment. Text that is no URL comes back unchanged.
  const Case cases[] = {
      {"mqtt://B:1883", "s1", "mqtt://B:1883?client_id=s1"},
      {"mqtt://B:1883?client_id=abc", "s1", "mqtt://B:1883?client_id=abc"},
      {"mqtt://B:1883?client_id=", "s1", "mqtt://B:1883?client_id="},
      {"mqtt://B:1883?x=1", "s1", "mqtt://B:1883?x=1&client_id=s1"},
      {"mqtt://B:1883?b=%41&a=2", "s1", "mqtt://B:1883?b=%41&a=2&client_id=s1"},
      {"mqtt://B:1883?client_idx=1", "s1", "mqtt://B:1883?client_idx=1&client_id=s1"},
      {"mqtt://B:1883?", "s1", "mqtt://B:1883?client_id=s1"},
      {"mqtt://B:1883?x=1&", "s1", "mqtt://B:1883?x=1&client_id=s1"},
      {"mqtt://B:1883?x=1#top", "s1", "mqtt://B:1883?x=1&client_id=s1#top"},
      {"mqtt://B:1883/#?x", "s1", "mqtt://B:1883/?client_id=s1#?x"},
      {"not a url", "s1", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(ensure_client_id(c.url, c.id), c.want) << c.url;
  // Whatever the identifier holds, the reader gets it back.
  for (const char* id : {"a b", "a&b=c", "a+b", "caf\xC3\xA9", "x#y", "%41"}) {
    auto r = read_broker_url(ensure_client_id("mqtt://b?x=1", id), UnknownOptions::ignore);
    ASSERT_TRUE(r.ok()) << id;
    EXPECT_EQ(r->client_id, id);
  }
}

}  // namespace
}  // namespace qf::mqtt
