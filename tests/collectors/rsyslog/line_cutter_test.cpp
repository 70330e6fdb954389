/*
 * Feeds bytes to LineCutter and cut_datagram and checks the lines, counts and buffer sizes that
 * result. A cutter is driven in rounds: writable offers room, the caller copies bytes into it, and
 * commit says how many and hands finished lines to a callback. An unfinished tail waits in the
 * cutter for later rounds, whereas cut_datagram hands it on as the last line. The helpers
 * cut_stream and cut_dgram also run line_text and leave out lines that come back empty; tests that
 * call commit themselves see the raw lines.
 */
#include "collectors/rsyslog/line_cutter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace rs = qf::collectors::rsyslog;

namespace {

// Feeds `input` to a cutter in pieces of `piece` bytes (0: as much as the
// cutter offers) and returns the lines in their event text form.
std::vector<std::string> cut_stream(const std::string& input, std::size_t piece, std::size_t max_line = 64 * 1024,
                                    rs::LineCutter* out_cutter = nullptr) {
  // Used when no cutter is passed in. With one passed in, max_line has no effect, and a tail left
  // from an earlier call is continued.
  rs::LineCutter local(max_line);
  rs::LineCutter& cutter = out_cutter ? *out_cutter : local;
  std::vector<std::string> lines;
  std::string scratch;
  std::size_t pos = 0;
  while (pos < input.size()) {
    // Asked for anew in each round, as the room can change from one commit to the next; the loop
    // relies on getting at least one byte.
    auto room = cutter.writable();
    std::size_t n = std::min(room.size(), input.size() - pos);
    if (piece) n = std::min(n, piece);
    std::memcpy(room.data(), input.data() + pos, n);
    pos += n;
    cutter.commit(n, [&](std::string_view raw) {
      auto text = rs::line_text(raw, scratch);
      if (!text.empty()) lines.emplace_back(text);
    });
  }
  return lines;
}

std::vector<std::string> cut_dgram(const std::string& input) {
  std::vector<std::string> lines;
  std::string scratch;
  rs::cut_datagram(input, [&](std::string_view raw) {
    auto text = rs::line_text(raw, scratch);
    if (!text.empty()) lines.emplace_back(text);
  });
  return lines;
}

using Lines = std::vector<std::string>;

struct StreamCase {
  const char* name;
  std::string input;
  Lines stream;    // over TCP: the unfinished tail waits
  Lines datagram;  // in one datagram: the tail is the last line
};

const std::string kFFFD = "\xEF\xBF\xBD";

class CutCases : public ::testing::TestWithParam<StreamCase> {};

// Pieces of one byte put a read boundary between CR and LF and inside the multi-byte characters.
TEST_P(CutCases, StreamAndDatagram) {
  const auto& c = GetParam();
  // Every way of splitting the bytes across reads gives the same lines.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}})
    EXPECT_EQ(cut_stream(c.input, piece), c.stream) << c.name << " in pieces of " << piece;
  EXPECT_EQ(cut_dgram(c.input), c.datagram) << c.name;
}

// In crlf_and_blank the cut yields a, b, an empty line and two blanks, and the last two lines come
// out of line_text empty. In cut_euro, E2 82 are the first two bytes of a three-byte character,
// and the pair turns into a single U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Lines, CutCases,
    ::testing::Values(
        StreamCase{"crlf_and_blank", "a\r\nb\n\n  \n", {"a", "b"}, {"a", "b"}},
        // One CR is dropped by the cut, the second by the trim.
        StreamCase{"two_cr", "a\r\r\n", {"a"}, {"a"}},
        StreamCase{"tail_waits", "one\ntwo", {"one"}, {"one", "two"}},
        StreamCase{"no_newline", "x", {}, {"x"}},
        StreamCase{"only_newlines", "\n\n\r\n", {}, {}},
        StreamCase{"trimmed", " \t padded \t \n", {"padded"}, {"padded"}},
        // U+00A0 and U+3000 are white space; U+FFFD is not.
        StreamCase{"unicode_space", "\xC2\xA0x\xE3\x80\x80\n", {"x"}, {"x"}},
        StreamCase{"invalid_utf8", "\xFF\n", {kFFFD}, {kFFFD}},
        StreamCase{"cut_euro", "a\xE2\x82\n", {"a" + kFFFD}, {"a" + kFFFD}},
        StreamCase{"utf8_kept", "gr\xC3\xBC\xC3\x9F\n", {"gr\xC3\xBC\xC3\x9F"}, {"gr\xC3\xBC\xC3\x9F"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineCutter, LineSplitAcrossReadsJoins) {
  rs::LineCutter cutter(1024);
  std::vector<std::string> lines;
  auto feed = [&](std::string_view s) {
    auto room = cutter.writable();
    std::memcpy(room.data(), s.data(), s.size());
    cutter.commit(s.size(), [&](std::string_view l) { lines.emplace_back(l); });
  };
  feed("ab");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(cutter.pending(), 2u);
  feed("c\nd");
  EXPECT_EQ(lines, (Lines{"abc"}));
  EXPECT_EQ(cutter.pending(), 1u);
}

// Of the 250 x the first 100 are handed on and 150 dropped up to the newline, so overlong is 1 and
// the line after it comes out whole. In pieces of 33 the cap falls inside a piece: the x begin at
// byte 6, the cap is reached at 106, and the fourth piece covers 99 to 131.
TEST(LineCutter, OverlongLineIsCutAtTheCapAndItsRestDropped) {
  const std::size_t cap = 100;
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{33}}) {
    rs::LineCutter cutter(cap);
    const std::string input = "short\n" + std::string(250, 'x') + "\nafter\n" + std::string(cap, 'y') + "\n";
    auto lines = cut_stream(input, piece, cap, &cutter);
    ASSERT_EQ(lines.size(), 4u) << piece;
    EXPECT_EQ(lines[0], "short");
    EXPECT_EQ(lines[1], std::string(cap, 'x'));
    EXPECT_EQ(lines[2], "after");
    EXPECT_EQ(lines[3], std::string(cap, 'y')) << "a line of exactly the cap is whole";
    EXPECT_EQ(cutter.overlong(), 1u);
    EXPECT_EQ(cutter.pending(), 0u);
  }
}

TEST(LineCutter, MegabyteLineInSixteenKiBPiecesStaysBoundedAndLinear) {
  const std::size_t cap = 64 * 1024;
  rs::LineCutter cutter(cap);
  const std::string big(1 << 20, 'z');
  std::vector<std::size_t> sizes;
  std::size_t max_pending = 0;
  auto feed = [&](std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
      auto room = cutter.writable();
      const std::size_t n = std::min({room.size(), s.size() - pos, std::size_t{16384}});
      std::memcpy(room.data(), s.data() + pos, n);
      pos += n;
      cutter.commit(n, [&](std::string_view l) { sizes.push_back(l.size()); });
      max_pending = std::max(max_pending, cutter.pending());
    }
  };
  const auto t0 = std::chrono::steady_clock::now();
  feed(big);
  // The newline ends the line whose rest was dropped, so "next" comes out as a line of its own, 4
  // bytes long.
  feed("\nnext\n");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(sizes, (std::vector<std::size_t>{cap, 4}));
  EXPECT_LE(max_pending, cap);
  // 2 * (65536 + 4096) = 139264 bytes, far below the 1048576 fed in.
  EXPECT_LE(cutter.capacity(), 2 * (cap + 4096)) << "the buffer is bounded by the cap";
  // Quadratic rescanning of 1 MiB in 16 KiB pieces would take far longer.
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST(LineCutter, BusyStreamGrowsItsBufferWithinBounds) {
  rs::LineCutter cutter(64 * 1024);
  const std::string line = std::string(199, 'a') + "\n";
  std::size_t lines = 0;
  for (int round = 0; round < 64; ++round) {
    auto room = cutter.writable();
    std::size_t n = 0;
    while (n + line.size() <= room.size()) {
      std::memcpy(room.data() + n, line.data(), line.size());
      n += line.size();
    }
    // Fill the rest with the start of a line, as a busy peer does.
    const std::size_t rest = room.size() - n;
    // The loop above leaves fewer than 200 bytes, so at most 199 are copied: the room is filled to
    // its end without another newline, and the next round's first line carries this start.
    std::memcpy(room.data() + n, line.data(), std::min(rest, line.size() - 1));
    cutter.commit(n + std::min(rest, line.size() - 1), [&](std::string_view) { ++lines; });
  }
  EXPECT_GT(lines, 0u);
  EXPECT_LE(cutter.capacity(), rs::LineCutter::kMaxReadBuffer + 64 * 1024 + 4096);
}

// What a long line or a busy stretch grew is given back once the line is
// handed on; an unfinished line is kept (and counted) through a shrink.
TEST(LineCutter, ShrinksBackAfterALongLine) {
  rs::LineCutter cutter(64 * 1024);
  EXPECT_EQ(cutter.held(), 0u);
  EXPECT_FALSE(cutter.shrink());
  // Below the cap of 65536, so the line is not cut even with the two bytes added later: 65000 + 2
  // = 65002.
  const std::string head(65000, 'x');
  std::vector<std::string> got = cut_stream(head, 0, 64 * 1024, &cutter);
  EXPECT_TRUE(got.empty());
  EXPECT_GE(cutter.held(), head.size());
  EXPECT_FALSE(cutter.shrink()) << "the unfinished line needs its room";
  got = cut_stream("yy\nzz", 0, 64 * 1024, &cutter);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 65002u);
  EXPECT_GT(cutter.capacity(), rs::LineCutter::kInitialBuffer);
  EXPECT_GT(cutter.held(), 2u) << "the grown room counts until it is given back";
  EXPECT_TRUE(cutter.shrink());
  EXPECT_LE(cutter.capacity(), rs::LineCutter::kInitialBuffer);
  EXPECT_EQ(cutter.held(), 2u);
  // The two bytes kept through the shrink are joined with the third.
  EXPECT_EQ(cut_stream("z\n", 0, 64 * 1024, &cutter), std::vector<std::string>{"zzz"});
  EXPECT_EQ(cutter.held(), 0u);
}

// The outer marks are U+2028 and U+2003, both white space in Unicode. U+FFFD must stay, or a line
// of invalid bytes would be trimmed to nothing and lost.
TEST(TrimUnicode, KeepsInnerSpaceAndNonSpaceMarks) {
  EXPECT_EQ(rs::trim_unicode("\xE2\x80\xA8 a b \xE2\x80\x83"), "a b");
  EXPECT_EQ(rs::trim_unicode("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
  EXPECT_EQ(rs::trim_unicode("   "), "");
}

}  // namespace
