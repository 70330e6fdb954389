/*
 * Compares the figlet renderer with the installed figlet program, text by text, and then checks
 * the banner built on that renderer. The reference comes from a child process with a ten-second
 * limit; where it cannot be had, the comparison skips itself. The other tests need no outside
 * program.
 */
#include "cli/ascii_banner.hpp"
#include "cli/commands/service/process.hpp"
#include "cli/figlet.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace qf::cli;

// Debian's figlet with its standard font is the reference.
std::optional<std::string> reference(const std::string& text) {
  const char* path = std::getenv("PATH");
  auto figlet_bin = service::find_on_path("figlet", path ? path : "/usr/bin:/bin");
  if (!figlet_bin) return std::nullopt;
  auto r = service::run_process(*figlet_bin, {"-w", "100000", "-f", "standard", "--", text}, std::chrono::seconds(10));
  if (!r.ok() || r->exit_code != 0) return std::nullopt;
  std::string out = r->out;
  // One line break is dropped because the rendered figure carries none after its last row.
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

TEST(Figlet, MatchesFigletsStandardFont) {
  const char* texts[] = {
      "QuorLen  Forwarder",
      "ABCDEFGHIJKLM",
      "NOPQRSTUVWXYZ",
      "abcdefghijklm",
      "nopqrstuvwxyz",
      "0123456789",
      "Hello, World!",
      "a b  c   d",
      " lead and trail ",
      "(x) ((y)) q/d: e. f?",
      "jj ii ll 11 !!",
      "WvW VvV XxX",
      "T",
      " ",
      "M4ny W0rds/Here, (ok)?",
  };
  bool compared = false;
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto want = reference(t);
    // A text without a reference is passed over; the test counts as skipped when this happens to
    // all of them.
    if (!want) continue;
    compared = true;
    auto got = figlet::render(t);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *want) << "ours:\n" << *got << "\nfiglet:\n" << *want;
  }
  if (!compared) GTEST_SKIP() << "figlet is not installed (scripts/deps installs it)";
}

TEST(Figlet, EveryGlyphHasSixRowsOfOneWidth) {
  for (const auto& g : figlet::standard_glyphs()) {
    SCOPED_TRACE(std::string(1, g.code));
    for (const auto& row : g.rows) EXPECT_EQ(row.size(), g.rows[0].size());
  }
}

TEST(Figlet, TextItCannotDrawGivesNothing) {
  for (const char* t : {"", "caf\xc3\xa9", "tab\there", "back\\slash", "new\nline"}) {
    // Apart from the empty text, each holds something that cannot be drawn: bytes above ASCII, a
    // tab, a backslash or a line break.
    SCOPED_TRACE(t);
    EXPECT_FALSE(figlet::render(t).has_value());
  }
}

TEST(Banner, FigureThenTaglineOrASingleLineBreak) {
  auto figure = figlet::render(kBannerTitle);
  ASSERT_TRUE(figure.has_value());
  EXPECT_EQ(banner_text(), *figure + "\n" + kTagline + "\n");
  // A lone 0xff byte cannot be drawn, so the tagline is left out as well.
  EXPECT_EQ(banner_text_for("\xff"), "\n");
}

}  // namespace
