#include "http/client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf::http {
namespace {

TEST(CheckHeader, RefusesLineBreaksNulAndBadNames) {
  struct Case {
    std::string name;
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"x-device-token", "abc.DEF-123", true},
      {"x-device-name", "", true},
      {"x-device-name", "host with spaces and \t tab", true},
      {"x-device-token", "abc\r\nx-evil: 1", false},
      {"x-device-token", "abc\nx-evil: 1", false},
      {"x-device-token", "abc\rdef", false},
      {"x-device-token", std::string("abc\0def", 7), false},
      {"", "v", false},
      {"bad name", "v", false},
      {"bad:name", "v", false},
      {"x-\r\nevil", "v", false},
  };
  for (const Case& c : cases) {
    auto r = check_header(c.name, c.value);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
      // The value may be a credential: never in the text.
      if (!c.value.empty() && c.value != "v") {
        EXPECT_EQ(r.error().full().find(c.value), std::string::npos);
      }
    }
  }
}

TEST(RetryStatus, OnlyTimeoutTooManyAndServerErrors) {
  for (unsigned s : {408u, 429u, 500u, 502u, 503u, 504u, 599u}) EXPECT_TRUE(is_retry_status(s)) << s;
  for (unsigned s : {200u, 204u, 301u, 302u, 400u, 401u, 403u, 404u, 409u, 499u, 600u})
    EXPECT_FALSE(is_retry_status(s)) << s;
  EXPECT_EQ(status_kind(503), ErrorKind::unavailable);
  EXPECT_EQ(status_kind(429), ErrorKind::unavailable);
  EXPECT_EQ(status_kind(408), ErrorKind::timed_out);
  EXPECT_EQ(status_kind(404), ErrorKind::not_found);
  EXPECT_EQ(status_kind(400), ErrorKind::invalid_input);
}

TEST(ShownUrl, UserInformationStripped) {
  struct Case {
    const char* url;
    const char* shown;
  };
  for (const Case& c : {Case{"https://user:secret@host:9200/x?y=1", "https://host:9200/x?y=1"},
                        Case{"http://u:p@ss@host/", "http://host/"},
                        Case{"http://token@host", "http://host"},
                        Case{"https://host:9200/a@b", "https://host:9200/a@b"},
                        Case{"http://host/?q=a@b", "http://host/?q=a@b"},
                        Case{"no scheme here", "no scheme here"},
                        Case{"http://user:pa/ss@host/api", "http://host/api"},
                        Case{"http://user:pa?ss@host/", "http://host/"},
                        Case{"http://user:pa#ss@host/", "http://host/"},
                        Case{"user:pw@host/api", "host/api"},
                        Case{"http://[::1]:8080/a@b", "http://[::1]:8080/a@b"}}) {
    EXPECT_EQ(shown_url(c.url), c.shown) << c.url;
  }
}

}  // namespace
}  // namespace qf::http
