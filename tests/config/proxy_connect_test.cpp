#include "config/common/proxy_connect.hpp"

#include "config/serde/io.hpp"
#include "config/serde/record.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

namespace qf::config {
namespace {

namespace serde = qf::config::serde;

ResolvedProxy endpoint(std::string host, uint16_t port, bool is_https,
                       std::optional<ProxyCredentials> credentials = std::nullopt) {
  return ResolvedProxy{std::move(host), std::move(credentials), port, is_https};
}

ProxyConnectionConfig with_http(std::string url) {
  ProxyConnectionConfig c;
  c.http = std::move(url);
  return c;
}

// ---- resolve ----

TEST(ProxyResolve, SelectionAndEnable) {
  ProxyConnectionConfig both;
  both.https = "https://secure.example:8443";
  both.http = "http://plain.example:8080";
  EXPECT_EQ(both.resolve(true), endpoint("secure.example", 8443, true));
  EXPECT_EQ(both.resolve(false), endpoint("plain.example", 8080, false));

  ProxyConnectionConfig off = both;
  off.enable = false;
  EXPECT_EQ(off.resolve(true), std::nullopt);
  EXPECT_EQ(off.resolve(false), std::nullopt);

  // No fallback from one URL to the other.
  ProxyConnectionConfig only_http = with_http("http://plain.example:8080");
  EXPECT_EQ(only_http.resolve(true), std::nullopt);
  EXPECT_TRUE(only_http.resolve(false).has_value());

  ProxyConnectionConfig empty;
  EXPECT_EQ(empty.resolve(true), std::nullopt);
  EXPECT_EQ(empty.resolve(false), std::nullopt);
}

struct UrlCase {
  std::string url;
  std::optional<ResolvedProxy> expected;
};

class ProxyUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ProxyUrl, ResolvesLikeAUrlParser) {
  EXPECT_EQ(with_http(GetParam().url).resolve(false), GetParam().expected) << GetParam().url;
}

const std::optional<ResolvedProxy> kNone = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    ProxyPorts, ProxyUrl,
    ::testing::Values(UrlCase{"http://proxy.example", endpoint("proxy.example", 80, false)},
                      UrlCase{"https://proxy.example", endpoint("proxy.example", 443, true)},
                      UrlCase{"http://proxy.example:443", endpoint("proxy.example", 443, false)},
                      UrlCase{"https://proxy.example:80/", endpoint("proxy.example", 80, true)},
                      UrlCase{"http://proxy.example:80", endpoint("proxy.example", 80, false)},
                      UrlCase{"http://proxy.example:", endpoint("proxy.example", 80, false)},
                      UrlCase{"http://proxy.example:0080", endpoint("proxy.example", 80, false)},
                      UrlCase{"http://proxy.example:65535", endpoint("proxy.example", 65535, false)},
                      UrlCase{"http://proxy.example:65536", kNone},
                      UrlCase{"http://proxy.example:99999999999999999999", kNone},
                      UrlCase{"http://proxy.example:80a", kNone},
                      // an https URL under the `http` key is still reached over TLS
                      UrlCase{"https://proxy.example/", endpoint("proxy.example", 443, true)}));

INSTANTIATE_TEST_SUITE_P(
    ProxySchemesAndHosts, ProxyUrl,
    ::testing::Values(
        UrlCase{"HTTP://Proxy.EXAMPLE:3128", endpoint("proxy.example", 3128, false)},
        UrlCase{"HtTpS://proxy.example", endpoint("proxy.example", 443, true)},
        UrlCase{"socks5://proxy.example:1080", kNone}, UrlCase{"ftp://proxy.example", kNone},
        UrlCase{"", kNone}, UrlCase{"   ", kNone}, UrlCase{"proxy.example:3128", kNone},
        UrlCase{"localhost:3128", kNone}, UrlCase{"//proxy.example:3128", kNone},
        UrlCase{"http://", kNone}, UrlCase{"http://:8080", kNone}, UrlCase{"http://user@", kNone},
        UrlCase{"http://user:pw@:8080", kNone},
        // leading and trailing spaces and controls go; tabs and newlines anywhere
        UrlCase{"  \t http://proxy.example:3128 \n", endpoint("proxy.example", 3128, false)},
        UrlCase{"http://prox\ty.exa\nmple:31\r28", endpoint("proxy.example", 3128, false)},
        // special-scheme leniency: missing or extra slashes, backslashes
        UrlCase{"http:proxy.example:3128", endpoint("proxy.example", 3128, false)},
        UrlCase{"http:///proxy.example", endpoint("proxy.example", 80, false)},
        UrlCase{"http:\\\\proxy.example\\path", endpoint("proxy.example", 80, false)},
        // path, query and fragment are ignored
        UrlCase{"http://proxy.example:3128/some/path?q=1#frag", endpoint("proxy.example", 3128, false)},
        UrlCase{"http://proxy.example?x", endpoint("proxy.example", 80, false)},
        // IPv4 in its WHATWG forms
        UrlCase{"http://10.0.0.1:3128", endpoint("10.0.0.1", 3128, false)},
        UrlCase{"http://127.1:3128", endpoint("127.0.0.1", 3128, false)},
        UrlCase{"http://0x7f000001", endpoint("127.0.0.1", 80, false)},
        UrlCase{"http://0300.0250.0.1", endpoint("192.168.0.1", 80, false)},
        UrlCase{"http://1.2.3.4.", endpoint("1.2.3.4", 80, false)},
        UrlCase{"http://256.0.0.1", kNone}, UrlCase{"http://1.2.3.4.5", kNone},
        UrlCase{"http://foo.09", kNone},
        // IPv6 keeps its brackets and takes the compressed lower-case form
        UrlCase{"http://[::1]:3128", endpoint("[::1]", 3128, false)},
        UrlCase{"http://[2001:DB8:0:0:0:0:0:1]", endpoint("[2001:db8::1]", 80, false)},
        UrlCase{"http://[2001:db8:0:0:1:0:0:1]", endpoint("[2001:db8::1:0:0:1]", 80, false)},
        UrlCase{"http://[::ffff:192.0.2.128]", endpoint("[::ffff:c000:280]", 80, false)},
        UrlCase{"http://[::1", kNone}, UrlCase{"http://[zz::1]", kNone}, UrlCase{"http://[::1]x", kNone},
        // percent escapes in the host are decoded, bad hosts refused
        UrlCase{"http://pro%78y.example", endpoint("proxy.example", 80, false)},
        UrlCase{"http://pro%zzy.example", kNone}, UrlCase{"http://pro%2Fxy", kNone},
        UrlCase{"http://a b.example", kNone}, UrlCase{"http://a^b", kNone}, UrlCase{"http://a|b", kNone},
        // internationalised names in their ASCII form
        UrlCase{"http://b\u00fccher.example", endpoint("xn--bcher-kva.example", 80, false)},
        UrlCase{"http://\u4f8b\u3048.jp", endpoint("xn--r8jz45g.jp", 80, false)},
        UrlCase{"http://bad\xff.example", kNone}));

INSTANTIATE_TEST_SUITE_P(
    ProxyUserInfo, ProxyUrl,
    ::testing::Values(
        UrlCase{"http://user:pass@proxy.example:3128",
                endpoint("proxy.example", 3128, false, ProxyCredentials{"user", "pass"})},
        UrlCase{"http://user@proxy.example", endpoint("proxy.example", 80, false, ProxyCredentials{"user", ""})},
        UrlCase{"http://user:@proxy.example", endpoint("proxy.example", 80, false, ProxyCredentials{"user", ""})},
        UrlCase{"http://:secret@proxy.example", endpoint("proxy.example", 80, false)},
        UrlCase{"http://@proxy.example", endpoint("proxy.example", 80, false)},
        // escapes are kept as written, not decoded
        UrlCase{"http://us%40er:p%3Ass@proxy.example",
                endpoint("proxy.example", 80, false, ProxyCredentials{"us%40er", "p%3Ass"})},
        // the last '@' ends the user part; the first ':' splits it
        UrlCase{"http://user:p@ss:w@proxy.example",
                endpoint("proxy.example", 80, false, ProxyCredentials{"user", "p%40ss%3Aw"})},
        UrlCase{"http://us er:p\"w@proxy.example",
                endpoint("proxy.example", 80, false, ProxyCredentials{"us%20er", "p%22w"})},
        UrlCase{"https://[::1]:8443", endpoint("[::1]", 8443, true)}));

// ---- format_endpoint_url ----

TEST(ProxyEndpointUrl, SchemeHostPortAndNoCredentials) {
  EXPECT_EQ(format_endpoint_url(endpoint("proxy.example", 3128, false)), "http://proxy.example:3128");
  EXPECT_EQ(format_endpoint_url(endpoint("proxy.example", 443, true)), "https://proxy.example:443");
  EXPECT_EQ(format_endpoint_url(endpoint("[2001:db8::1]", 8080, false)), "http://[2001:db8::1]:8080");
  EXPECT_EQ(endpoint_scheme(endpoint("h", 1, true)), "https");
  EXPECT_EQ(endpoint_scheme(endpoint("h", 1, false)), "http");

  auto resolved = with_http("http://alice:wonderland@proxy.example:3128").resolve(false);
  ASSERT_TRUE(resolved.has_value());
  const std::string url = format_endpoint_url(*resolved);
  EXPECT_EQ(url, "http://proxy.example:3128");
  EXPECT_EQ(url.find("alice"), std::string::npos);
  EXPECT_EQ(url.find("wonderland"), std::string::npos);
}

// ---- reading and writing ----

TEST(ProxyRecord, MapForms) {
  auto empty = serde::from_yaml<ProxyConnectionConfig>("{}");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(*empty, ProxyConnectionConfig{});

  auto y = serde::from_yaml<ProxyConnectionConfig>("enable: false\nhttp: http://p:1\nother: [1, 2]\nhttps: ~\n");
  ASSERT_TRUE(y.ok()) << y.error().message();
  EXPECT_FALSE(y->enable);
  EXPECT_EQ(y->http, "http://p:1");
  EXPECT_EQ(y->https, std::nullopt);

  auto j = serde::from_json<ProxyConnectionConfig>(R"({"https":null,"http":"http://p:1","Enable":1})");
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_TRUE(j->enable);  // "Enable" is not "enable"
  EXPECT_EQ(j->http, "http://p:1");

  auto v = serde::from_value<ProxyConnectionConfig>(boost::json::parse(R"({"enable":false})"));
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->enable);
}

struct ErrorCase {
  std::string name;
  std::string text;
  bool json;
  std::string message;  // expected prefix of the error
};

class ProxyReadError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ProxyReadError, Rejects) {
  const auto& c = GetParam();
  auto r = c.json ? serde::from_json<ProxyConnectionConfig>(c.text) : serde::from_yaml<ProxyConnectionConfig>(c.text);
  ASSERT_FALSE(r.ok()) << c.name;
  EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << c.name << ": " << r.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    ProxyCases, ProxyReadError,
    ::testing::Values(
        ErrorCase{"duplicate", "enable: true\nenable: false\n", false, "duplicate field `enable`"},
        ErrorCase{"duplicate_json", R"({"http":null,"http":"x"})", true, "duplicate field `http`"},
        ErrorCase{"yes_is_no_boolean", "enable: yes\n", false,
                  "enable: invalid type: string \"yes\", expected a boolean"},
        ErrorCase{"json_null_enable", R"({"enable":null})", true, "invalid type: null, expected a boolean"},
        ErrorCase{"number_url", R"({"http":5})", true, "invalid type: integer `5`, expected a string"},
        ErrorCase{"yaml_sequence", "[true]\n", false,
                  "invalid type: sequence, expected struct ProxyConnectionConfig"},
        ErrorCase{"too_long", R"([true,null,null,null])", true, "trailing characters"},
        ErrorCase{"scalar", R"("http://p")", true,
                  "invalid type: string \"http://p\", expected struct ProxyConnectionConfig"}),
    [](const auto& info) { return info.param.name; });

TEST(ProxyRecord, SequenceForm) {
  auto two = serde::from_json<ProxyConnectionConfig>(R"([false,"https://p:1"])");
  ASSERT_TRUE(two.ok()) << two.error().message();
  EXPECT_FALSE(two->enable);
  EXPECT_EQ(two->https, "https://p:1");
  EXPECT_EQ(two->http, std::nullopt);

  auto none = serde::from_value<ProxyConnectionConfig>(boost::json::array{});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, ProxyConnectionConfig{});

  auto longer = serde::from_value<ProxyConnectionConfig>(boost::json::parse("[true,null,null,1]"));
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().message(), "invalid length 4, expected fewer elements in array");
}

TEST(ProxyRecord, WritesAllKeysInOrderAndReadsBack) {
  const ProxyConnectionConfig only_http = with_http("http://u:p@proxy:3128");
  EXPECT_EQ(serde::to_json(only_http), R"({"enable":true,"https":null,"http":"http://u:p@proxy:3128"})");

  ProxyConnectionConfig full;
  full.enable = false;
  full.https = "https://a:8443";
  full.http = "null";  // a text that YAML would take for null unless quoted
  for (const auto& c : {only_http, full, ProxyConnectionConfig{}}) {
    auto y = serde::from_yaml<ProxyConnectionConfig>(serde::to_yaml(c));
    ASSERT_TRUE(y.ok()) << y.error().message();
    EXPECT_EQ(*y, c);
    auto j = serde::from_json<ProxyConnectionConfig>(serde::to_json(c));
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(*j, c);
    auto v = serde::from_value<ProxyConnectionConfig>(serde::to_value(c));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, c);
  }
}

TEST(ProxyRecord, Schema) {
  serde::SchemaGen g;
  const auto def = serde::schema_of<ProxyConnectionConfig>(g);
  EXPECT_EQ(def.at("description"), "Configuration for proxy connections with separate HTTP and HTTPS proxy settings");
  EXPECT_FALSE(def.contains("required"));
  EXPECT_FALSE(def.contains("title"));
  const auto& props = def.at("properties").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : props) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enable", "https", "http"}));
  EXPECT_EQ(props.at("enable").at("default"), true);
  EXPECT_EQ(props.at("https").at("default"), nullptr);
  EXPECT_EQ(props.at("http").at("type"), (boost::json::array{"string", "null"}));
  const std::string https_doc(props.at("https").at("description").as_string());
  EXPECT_EQ(https_doc.rfind("HTTPS proxy URL for encrypted connections\n\nFormat: \"https://", 0), 0u);
  EXPECT_NE(https_doc.find(":8443\"\n\nExample: \"https://"), std::string::npos);
  EXPECT_EQ(std::string(props.at("enable").at("description").as_string()),
            "Enable proxy functionality for outbound connections\n\nWhen false, all proxy settings are ignored");
}

// ---- debug text ----

TEST(ProxyDebug, NeverShowsThePassword) {
  ProxyConnectionConfig c;
  c.https = "https://alice:wonderland@proxy.example:8443";
  c.http = "http://bob@proxy.example:8080";
  EXPECT_EQ(serde::debug_text(c),
            "ProxyConnectionConfig { enable: true, https: Some(\"https://alice:***@proxy.example:8443\"), "
            "http: Some(\"http://bob@proxy.example:8080\") }");
  EXPECT_EQ(serde::debug_text(ProxyConnectionConfig{}), "ProxyConnectionConfig { enable: true, https: None, http: None }");
}

struct MaskCase {
  std::string url;
  std::string masked;
};

class ProxyMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(ProxyMask, MasksEveryPasswordForm) {
  EXPECT_EQ(mask_url_password(GetParam().url), GetParam().masked);
}

INSTANTIATE_TEST_SUITE_P(
    ProxyMaskCases, ProxyMask,
    ::testing::Values(MaskCase{"http://u:pw@h:1", "http://u:***@h:1"}, MaskCase{"http://u@h:1", "http://u@h:1"},
                      MaskCase{"http://u:@h", "http://u:@h"}, MaskCase{"http://h:1/p", "http://h:1/p"},
                      MaskCase{"http://u:p@ss@h", "http://u:***@h"}, MaskCase{"http://u:pa/ss@h", "http://u:***@h"},
                      MaskCase{"http://u:pa#ss@h", "http://u:***@h"}, MaskCase{"http:u:pw@h", "http:u:***@h"},
                      MaskCase{"http:\\\\u:pw@h", "http:\\\\u:***@h"}, MaskCase{"user:pw@h:1", "user:***@h:1"},
                      MaskCase{"//u:pw@h", "//u:***@h"}, MaskCase{"not a url u:pw@h", "not a url u:***@h"},
                      MaskCase{"", ""}));

}  // namespace
}  // namespace qf::config
