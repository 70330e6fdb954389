// Where the user information of a URL text sits, and the three forms shown
// of it, on well-formed and malformed texts alike: no form ever shows what
// may be a password.

#include "runtime/secret_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf::runtime {
namespace {

struct UrlCase {
  const char* url;
  const char* logged;   // masked_url
  const char* debug;    // url_password_masked
  const char* without;  // url_without_user_info
};

TEST(SecretUrl, EveryFormHidesThePassword) {
  const UrlCase cases[] = {
      // Well-formed.
      {"https://user:secret@host:9200/x?y=1", "https://user:***@host:9200/x?y=1", "https://user:***@host:9200/x?y=1",
       "https://host:9200/x?y=1"},
      {"http://u:p@ss@host/", "http://u:***@host/", "http://u:***@host/", "http://host/"},
      {"http://token@host", "http://***@host", "http://token@host", "http://host"},
      {"http://u:@h", "http://u:@h", "http://u:@h", "http://h"},
      {"http://user:pa/ss@host/api", "http://user:***@host/api", "http://user:***@host/api", "http://host/api"},
      {"http://user:pa?ss@host/", "http://user:***@host/", "http://user:***@host/", "http://host/"},
      {"http://user:pa#ss@host/", "http://user:***@host/", "http://user:***@host/", "http://host/"},
      {"http:\\\\u:pw@h", "http:\\\\u:***@h", "http:\\\\u:***@h", "http:\\\\h"},
      // Nothing to hide: an '@' in the path or query, a bracketed host.
      {"https://host:9200/a@b", "https://host:9200/a@b", "https://host:9200/a@b", "https://host:9200/a@b"},
      {"http://host/?q=a@b", "http://host/?q=a@b", "http://host/?q=a@b", "http://host/?q=a@b"},
      {"http://[::1]:8080/a@b", "http://[::1]:8080/a@b", "http://[::1]:8080/a@b", "http://[::1]:8080/a@b"},
      {"http://h:1/p", "http://h:1/p", "http://h:1/p", "http://h:1/p"},
      {"", "", "", ""},
      {"no scheme here", "no scheme here", "no scheme here", "no scheme here"},
      // Malformed: one slash, none, no scheme, a scheme without its colon.
      {"http:/admin:0sSecretPw@localhost:9200", "http:/admin:***@localhost:9200", "http:/admin:***@localhost:9200",
       "http:/localhost:9200"},
      {"http:u:pw@h", "http:u:***@h", "http:u:***@h", "http:h"},
      {"http//admin:pw@host:1", "http//admin:***@host:1", "http//admin:***@host:1", "http//host:1"},
      {"user:pw@h:1", "user:***@h:1", "user:***@h:1", "h:1"},
      {"user:pw@host/api", "user:***@host/api", "user:***@host/api", "host/api"},
      {"//u:pw@h", "//u:***@h", "//u:***@h", "//h"},
      {"not a url u:pw@h", "not a url u:***@h", "not a url u:***@h", "not a url h"},
      {"http//token@host", "http//***@host", "http//token@host", "http//host"},
      {"http://admin:0sSecretPw@[::1:9200", "http://admin:***@[::1:9200", "http://admin:***@[::1:9200",
       "http://[::1:9200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(masked_url(c.url), c.logged);
    EXPECT_EQ(url_password_masked(c.url), c.debug);
    EXPECT_EQ(url_without_user_info(c.url), c.without);
  }
}

TEST(SecretUrl, WhereTheUserInformationSits) {
  const auto u = url_user_info("http://ops:pw@host");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->begin, 7u);
  EXPECT_EQ(u->colon, 10u);
  EXPECT_EQ(u->at, 13u);
  const auto lone = url_user_info("mqtt://tok@host");
  ASSERT_TRUE(lone.has_value());
  EXPECT_EQ(lone->colon, std::nullopt);
  EXPECT_FALSE(url_user_info("http://host:1/a@b").has_value());
}

}  // namespace
}  // namespace qf::runtime
