/*
 * Checks how the host name, the OS description and the local address are worked out. The parsers
 * are fed prepared text or files in a temporary directory, which makes their rules and fallbacks
 * testable independently of the machine. The live functions are then called on the real host,
 * where just the general shape of the result can be checked. Most failures here end in a fallback
 * name, whereas the address lookup returns an error with a message.
 */
#include "types/host_facts.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qf::types {
namespace {

namespace fs = std::filesystem;

// A private directory for prepared files, removed afterwards.
class TempDir : public qf::testing_support::TempDir {
 public:
  TempDir() : qf::testing_support::TempDir("qf-host-facts") {}
  std::string write(const std::string& name, const std::string& content) const {
    return qf::testing_support::TempDir::write(name, content).string();
  }
  // Lies inside the private directory and is not created by the tests, so opening it fails on any
  // machine.
  std::string missing() const { return (path() / "does-not-exist").string(); }
};

struct HostnameCase {
  const char* name;
  std::string machine_info;
  std::string expected;
};

TEST(LocalHostname, MachineInfoRules) {
  const std::string sys = "sys-host";
  // The contents are escaped twice, once for C++ and once for the file. The third row puts
  // "a\"b\\c\'d" on disk, quotes included, and parsing it yields a"b\c'd.
  const std::vector<HostnameCase> cases = {
      {"quoted keeps inner blanks", "PRETTY_HOSTNAME=\"Lab Router  7\"\n", "Lab Router  7"},
      {"unquoted", "PRETTY_HOSTNAME=edge-01\n", "edge-01"},
      {"quote, backslash and apostrophe escapes", "PRETTY_HOSTNAME=\"a\\\"b\\\\c\\'d\"\n", "a\"b\\c'd"},
      {"control escapes", "PRETTY_HOSTNAME=\"x\\ty\\nz\\r\"\n", "x\ty\nz\r"},
      {"other keys and comments", "# PRETTY_HOSTNAME=commented\nICON_NAME=computer\nPRETTY_HOSTNAME=\"Real\"\n",
       "Real"},
      {"crlf lines", "CHASSIS=server\r\nPRETTY_HOSTNAME=\"Box\"\r\n", "Box"},
      {"last assignment wins", "PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
      {"no trailing newline", "PRETTY_HOSTNAME=\"tail\"", "tail"},
      {"utf-8 kept", "PRETTY_HOSTNAME=\"Caf\xC3\xA9 \xE2\x82\xAC\"\n", "Caf\xC3\xA9 \xE2\x82\xAC"},
      // Anything unusable falls through to the system host name.
      {"no entry", "ICON_NAME=computer\n", sys},
      {"empty file", "", sys},
      {"unterminated quote", "PRETTY_HOSTNAME=\"open\n", sys},
      {"unknown escape", "PRETTY_HOSTNAME=\"a\\qb\"\n", sys},
      {"lone trailing backslash", "PRETTY_HOSTNAME=abc\\\n", sys},
      {"text after closing quote", "PRETTY_HOSTNAME=\"a\" b\n", sys},
      {"invalid utf-8", "PRETTY_HOSTNAME=\"bad\xFF\"\n", sys},
      {"truncated utf-8", "PRETTY_HOSTNAME=\"bad\xE2\x82\"\n", sys},
      {"empty value", "PRETTY_HOSTNAME=\"\"\n", sys},
      {"prefix of the key is not the key", "PRETTY_HOSTNAME_X=nope\n", sys},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses one file name, so write has to replace the old content; otherwise the
    // "empty file" case would still find an earlier name.
    const auto path = dir.write("machine-info", c.machine_info);
    EXPECT_EQ(local_hostname_from(path, sys), c.expected);
  }
}

TEST(LocalHostname, FallsBackToSystemNameThenLocalHost) {
  TempDir dir;
  EXPECT_EQ(local_hostname_from(dir.missing(), std::string("sys-host")), "sys-host");
  EXPECT_EQ(local_hostname_from(dir.missing(), std::nullopt), "LocalHost");
  // C0 AF is an overlong encoding and so not valid UTF-8: the system name has to pass the same
  // check as the file's value.
  EXPECT_EQ(local_hostname_from(dir.missing(), std::string("bad\xC0\xAF")), "LocalHost");
  EXPECT_EQ(local_hostname_from(dir.missing(), std::string()), "LocalHost");
  // A present but unusable file with no usable system name.
  EXPECT_EQ(local_hostname_from(dir.write("mi", "PRETTY_HOSTNAME=\"x\n"), std::nullopt), "LocalHost");
  // A directory where the file should be.
  EXPECT_EQ(local_hostname_from(fs::temp_directory_path().string(), std::string("sys")), "sys");
}

TEST(LocalHostname, LiveValueIsUsable) {
  const std::string name = local_hostname();
  EXPECT_FALSE(name.empty());
  // With a machine-info file present the expected name depends on its content, so the comparison
  // with the system name is made only without one.
  if (!fs::exists("/etc/machine-info")) {
    auto sys = system_hostname();
    EXPECT_EQ(name, sys && !sys->empty() ? *sys : "LocalHost");
  }
}

// In expected, nullopt means the text is rejected, which differs from an accepted empty value.
struct EnvValueCase {
  std::string raw;
  std::optional<std::string> expected;
};

TEST(EnvValue, ParsesQuotingAndEscapes) {
  // Backslash escapes are decoded in double quotes and in bare text, but single quotes keep them
  // as written: '\n' stays a backslash and an n. After a closing quote blanks are ignored, while
  // any other text makes the value invalid.
  const std::vector<EnvValueCase> cases = {
      {"plain", "plain"},
      {"\"with blanks\"", "with blanks"},
      {"\"\"", ""},
      {"'single \\n quoted'", "single \\n quoted"},
      {"\"\\\"\\'\\\\\"", "\"'\\"},
      {"a\\tb", "a\tb"},
      {"\"trailing blank after quote\"  ", "trailing blank after quote"},
      {"\"open", std::nullopt},
      {"'open", std::nullopt},
      {"\"x\"y", std::nullopt},
      {"\\x", std::nullopt},
      {"end\\", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(parse_env_value(c.raw), c.expected);
  }
}

struct OsFormatCase {
  OsInfo info;
  std::string expected;
};

TEST(OsVersion, ComposesAvailableParts) {
  // Parts are given in the order type, version, edition, codename, bitness. A missing part takes
  // its blank and parentheses with it, and the bitness closes the text in square brackets.
  const std::vector<OsFormatCase> cases = {
      {{"Debian", "12", std::nullopt, "bookworm", "64-bit"}, "Debian 12 (bookworm) [64-bit]"},
      {{"Fedora", "39", "Workstation Edition", std::nullopt, "64-bit"}, "Fedora 39 (Workstation Edition) [64-bit]"},
      {{"Ubuntu", "22.04", "Server", "jammy", "64-bit"}, "Ubuntu 22.04 (Server) (jammy) [64-bit]"},
      {{"Linux", std::nullopt, std::nullopt, std::nullopt, "32-bit"}, "Linux [32-bit]"},
      {{"Arch Linux", std::nullopt, std::nullopt, "rolling", "64-bit"}, "Arch Linux (rolling) [64-bit]"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_os_version(c.info), c.expected);
}

TEST(OsVersion, ReadsOsRelease) {
  const std::string debian =
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
      "VERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n";
  auto info = os_info_from_release(debian);
  // NAME says "Debian GNU/Linux", yet the short form is expected: a recognised distribution does
  // not take its type from NAME.
  EXPECT_EQ(info.type, "Debian");
  EXPECT_EQ(info.version, "12");
  EXPECT_EQ(info.edition, std::nullopt);
  EXPECT_EQ(info.codename, "bookworm");
  // The release text says nothing about bitness; it depends on the machine or build, so both
  // values pass and the expected strings below reuse the one found.
  EXPECT_TRUE(info.bitness == "64-bit" || info.bitness == "32-bit");

  // An unknown distribution is named by NAME; empty values count as missing.
  info = os_info_from_release(std::string("ID=zzos\nNAME=\"Zz OS\"\nVERSION_ID=\"\"\nVARIANT=\"Edge\"\n"));
  EXPECT_EQ(info.type, "Zz OS");
  EXPECT_EQ(info.version, std::nullopt);
  EXPECT_EQ(info.edition, "Edge");

  // Nothing known: the type alone with the bitness.
  info = os_info_from_release(std::nullopt);
  EXPECT_EQ(format_os_version(info), "Linux [" + info.bitness + "]");

  TempDir dir;
  EXPECT_EQ(os_version_string_from(dir.write("os-release", debian)), "Debian 12 (bookworm) [" + info.bitness + "]");
  // A file that cannot be read gives the same result as having no release text at all.
  EXPECT_EQ(os_version_string_from(dir.missing()), "Linux [" + info.bitness + "]");
}

TEST(OsVersion, LiveValueEndsWithBitness) {
  const std::string v = os_version_string();
  EXPECT_FALSE(v.empty());
  EXPECT_TRUE(v.ends_with("-bit]")) << v;
}

TEST(LocalIp, RouteQuery) {
  // The route to loopback always exists and is answered with loopback.
  auto lo = local_ip_string_toward("127.0.0.1");
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(lo.ok()) << lo.error().message();
  EXPECT_EQ(*lo, "127.0.0.1");

  auto bad = local_ip_string_toward("not-an-address");
  ASSERT_FALSE(bad.ok());
  // The error has to name the rejected input, so that a log line alone shows what was wrong.
  EXPECT_NE(bad.error().message().find("not-an-address"), std::string::npos);

  // The default route may be missing on a test host; either way the answer
  // is a usable address or an explained error.
  auto ip = local_ip_string();
  if (ip.ok()) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, ip->c_str(), &a), 1) << *ip;
    // The wildcard address parses as valid IPv4, so inet_pton alone would let it through although
    // nobody can connect to it from elsewhere.
    EXPECT_NE(*ip, "0.0.0.0");
  } else {
    EXPECT_FALSE(ip.error().message().empty());
  }
}

}  // namespace
}  // namespace qf::types
