/*
 * Checks the text and timing helpers of the gateway against literal inputs: status lines, body
 * excerpts, retry waits and printed durations. The tests share no state and need no order. Most
 * compare whole results, so a change of wording, escaping or rounding shows up here.
 */
#include "supervisor/gateway/http_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qf::gateway {
namespace {

using namespace std::chrono_literals;

TEST(StatusText, StandardPhraseOrUnknownMark) {
  struct Case {
    unsigned status;
    const char* text;
  };
  // The last two codes have no standard phrase; the number must still appear in front of the mark.
  for (const Case& c : {Case{200, "200 OK"}, Case{203, "203 Non Authoritative Information"},
                        Case{302, "302 Found"}, Case{404, "404 Not Found"}, Case{408, "408 Request Timeout"},
                        Case{429, "429 Too Many Requests"}, Case{503, "503 Service Unavailable"},
                        Case{299, "299 <unknown status code>"}, Case{599, "599 <unknown status code>"}}) {
    EXPECT_EQ(status_text(c.status), c.text);
  }
}

TEST(BodyExcerpt, ShortBodyKeptWithControlCharactersEscaped) {
  EXPECT_EQ(body_excerpt("bad request"), "bad request");
  // The backslash is doubled too, so a literal one in the body cannot be mistaken for the start of
  // an escape.
  EXPECT_EQ(body_excerpt("a\r\nb\tc\x1b[31m\x7f\\"), "a\\r\\nb\\tc\\x1b[31m\\x7f\\\\");
  // The explicit length 8 carries the NUL and what follows; without it the string would end at
  // "nul".
  EXPECT_EQ(body_excerpt(std::string("nul\0here", 8)), "nul\\x00here");
  // Well-formed UTF-8 passes, a stray byte is shown as its value.
  EXPECT_EQ(body_excerpt("caf\xc3\xa9 \xff"), "caf\xc3\xa9 \\xff");
}

TEST(BodyExcerpt, LongBodyCutAndMarked) {
  const std::string body(10'000, 'x');
  const std::string e = body_excerpt(body);
  EXPECT_EQ(e, std::string(512, 'x') + "... (10000 bytes in all)");

  // The cut counts answer bytes, so escaping cannot blow the line up.
  const std::string lines(4'000, '\n');
  // Each newline becomes two characters, so 512 body bytes give 1024, and 40 leaves room for the
  // closing mark.
  EXPECT_LE(body_excerpt(lines).size(), 512u * 2 + 40);

  // A character that would cross the cap is left out whole.
  const std::string euros = std::string(511, 'a') + "\xe2\x82\xac" + "tail";
  // The three-byte character fills bytes 511 to 513 and straddles the cap of 512, so only the 511
  // letters stay.
  const std::string cut = body_excerpt(euros);
  EXPECT_EQ(cut.substr(0, 511), std::string(511, 'a'));
  EXPECT_EQ(cut.substr(511, 3), "...");
}

TEST(Backoff, DoublesFromTheMinimumUpToTheMaximum) {
  RetryPolicy p;  // 1 s, 1800 s, growth 2
  EXPECT_EQ(detail::backoff_ceiling(p, 0), 1s);
  EXPECT_EQ(detail::backoff_ceiling(p, 1), 2s);
  EXPECT_EQ(detail::backoff_ceiling(p, 2), 4s);
  EXPECT_EQ(detail::backoff_ceiling(p, 10), 1024s);
  // Doubling would give 2^11 = 2048 s here, so the maximum takes over.
  EXPECT_EQ(detail::backoff_ceiling(p, 11), 1800s);
  EXPECT_EQ(detail::backoff_ceiling(p, 1000), 1800s);  // no overflow on the way

  // Full jitter: anywhere from nothing to the ceiling.
  EXPECT_EQ(detail::backoff_delay(p, 2, 0.0), 0s);
  EXPECT_EQ(detail::backoff_delay(p, 2, 0.25), 1s);
  EXPECT_EQ(detail::backoff_delay(p, 2, 1.0), 4s);
  // Fractions outside 0 to 1 are clamped: 7.0 acts as 1.0, and -1.0 as 0.
  EXPECT_EQ(detail::backoff_delay(p, 2, 7.0), 4s);
  EXPECT_EQ(detail::backoff_delay(p, 2, -1.0), 0s);

  // With the minimum above the maximum, the maximum wins even on attempt 0.
  RetryPolicy flat{.max_retries = 3, .min_interval = 5000ms, .max_interval = 2000ms, .growth = 2};
  EXPECT_EQ(detail::backoff_ceiling(flat, 0), 2s);
}

TEST(DurationText, ReadableUnits) {
  EXPECT_EQ(detail::duration_text(0ns), "0ns");
  EXPECT_EQ(detail::duration_text(850ms), "850ms");
  // A fraction is printed without trailing zeros, in the largest unit that gives at least 1.
  EXPECT_EQ(detail::duration_text(1500ms), "1.5s");
  EXPECT_EQ(detail::duration_text(12s), "12s");
  EXPECT_EQ(detail::duration_text(1234567ns), "1.234567ms");
  EXPECT_EQ(detail::duration_text(15us), "15µs");
}

}  // namespace
}  // namespace qf::gateway
