// Case, white space and positions of texts beyond ASCII.

#include "runtime/utf8.hpp"
#include "support.hpp"
#include "vrl/stdlib/unicode.hpp"

#include <gtest/gtest.h>

#include <locale.h>
#include <string>
#include <wctype.h>

namespace qf::vrl {
namespace {

using test::check_cases;

// The mappings depend on neither language nor position in a word: a final capital sigma becomes σ
// and not ς, and dotted and dotless i follow no Turkish rule. A mapping can also change the number
// of bytes: ɐ and Ⱥ take two bytes in UTF-8 and their counterparts three, so a result cannot be
// written over its input in place.
TEST(UnicodeText, CaseMapping) {
  check_cases({
      {R"(downcase("ÉCOLE"))", "", R"("école")"},
      {R"(upcase("àéîõü ÿ"))", "", R"("ÀÉÎÕÜ Ÿ")"},
      {R"(upcase("αβγ ως") + downcase("ΑΒΓ Σ"))", "", R"("ΑΒΓ ΩΣαβγ σ")"},
      {R"(upcase("привет") + downcase("МИР"))", "", R"("ПРИВЕТмир")"},
      // Simple mappings only: ß has no one-character upper case.
      {R"(upcase("straße") + downcase("ẞ"))", "", R"("STRAßEß")"},
      {R"(upcase("ı") + upcase("i") + downcase("İ") + downcase("I"))", "", R"("IIii")"},
      {R"(upcase("ǆ") + downcase("ǅ") + upcase("ɐ") + downcase("Ⱥ"))", "", R"("ǄǆⱯⱥ")"},
      {R"(upcase("😀 ok 中文") + downcase("😀 OK"))", "", R"("😀 OK 中文😀 ok")"},
      {R"(upcase("") + downcase("123 -_"))", "", R"("123 -_")"},
  });
}

// Bytes that form no valid UTF-8 are copied as they are, while valid characters beside them are
// still mapped. Some literals are split, as in "a\xFF" "b", because a C++ hex escape takes in each
// hex digit that follows and would swallow the b.
TEST(UnicodeText, IllFormedBytesAreKept) {
  struct Row {
    std::string in, upper, lower;
  };
  const std::vector<Row> rows = {
      {"a\xFF" "b", "A\xFF" "B", "a\xFF" "b"},
      {"\xC3", "\xC3", "\xC3"},                                      // cut é
      {"\xC3\xA9\xE2\x82", "\xC3\x89\xE2\x82", "\xC3\xA9\xE2\x82"},  // é, cut euro sign
      {"\xC0\xAF" "x", "\xC0\xAF" "X", "\xC0\xAF" "x"},              // overlong
      {"\xED\xA0\x80" "\xC3\x89", "\xED\xA0\x80" "\xC3\x89", "\xED\xA0\x80" "\xC3\xA9"},  // surrogate
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    std::string up, low;
    // A false return stands for a text that needs no change, and then the input is the result, not
    // the output string. The lone \xC3 takes that way.
    EXPECT_EQ(unicode::upper(r.in, up) ? up : r.in, r.upper);
    EXPECT_EQ(unicode::lower(r.in, low) ? low : r.in, r.lower);
  }
  // The same through the language: bytes in, bytes out.
  check_cases({
      {R"(encode_base64(upcase(decode_base64!("Yf9i"))))", "", R"("Qf9C")"},
      {R"(encode_base64(slice!(decode_base64!("Yf9i"), 1, 2)))", "", R"("/w==")"},
  });
}

TEST(UnicodeText, EveryCodePointMapsToAScalarValue) {
  std::string all;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are code points but not scalar values, and UTF-8 cannot encode them; appending
    // them would make the text ill-formed before any mapping.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    for (char32_t m : {unicode::simple_upper(cp), unicode::simple_lower(cp)}) {
      ASSERT_TRUE(m <= 0x10FFFF && (m < 0xD800 || m > 0xDFFF)) << std::hex << static_cast<std::uint32_t>(cp);
    }
    // Collects the same characters into one text of about 4.4 MB, so that the text functions are
    // run over the whole range as well as the single mappings.
    utf8::append_code_point(all, cp);
  }
  std::string up, low;
  // Must be true, since the text holds letters of both cases; otherwise the output would be no
  // mapped text and the validity checks below would prove nothing.
  ASSERT_TRUE(unicode::upper(all, up));
  ASSERT_TRUE(unicode::lower(all, low));
  EXPECT_TRUE(utf8::is_valid(up));
  EXPECT_TRUE(utf8::is_valid(low));
}

// The table against the C library's own case maps, where the machine has a
// UTF-8 locale to ask: both come from the simple mappings.
TEST(UnicodeText, CaseTableAgreesWithTheCLibrary) {
  // A locale object of its own, for character types alone, leaves the global locale of the process
  // as it is for other tests.
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) GTEST_SKIP() << "no C.UTF-8 locale";
  int differ = 0;
  // Stops after ten differences, so that a table that is wrong throughout does not flood the log
  // with a message per code point.
  for (char32_t cp = 0; cp <= 0x10FFFF && differ < 10; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const auto w = static_cast<wint_t>(cp);
    const auto up = static_cast<char32_t>(towupper_l(w, loc));
    const auto low = static_cast<char32_t>(towlower_l(w, loc));
    if (up != unicode::simple_upper(cp) || low != unicode::simple_lower(cp)) {
      // Since C++20 a char32_t cannot be written to a narrow stream; as an integer it prints as
      // hex digits.
      auto hex = [](char32_t c) { return static_cast<std::uint32_t>(c); };
      ADD_FAILURE() << std::hex << "U+" << hex(cp) << ": C library " << hex(up) << "/" << hex(low) << ", table "
                    << hex(unicode::simple_upper(cp)) << "/" << hex(unicode::simple_lower(cp));
      ++differ;
    }
  }
  // Reached even after differences, because ADD_FAILURE records a failure without leaving the
  // function. An ASSERT in the loop would skip this and leak the locale.
  freelocale(loc);
}

// Stripping works on the two ends alone: a no-break space between two letters stays.
TEST(UnicodeText, StripWhiteSpace) {
  check_cases({
      {R"(strip_whitespace("\u{A0}\u{3000} a b\u{2003}\u{202F}\u{205F}\u{85}"))", "", R"("a b")"},
      {R"(strip_whitespace("\u{1680}\u{2028}\u{2029}\t\n\u{B}\u{C}\r x"))", "", R"("x")"},
      {R"(strip_whitespace("\u{2000}\u{200A}"))", "", R"("")"},
      // Not white space: zero width space, BOM, narrow letters.
      {R"(strip_whitespace("\u{200B}x\u{FEFF}"))", "", "\"\xE2\x80\x8Bx\xEF\xBB\xBF\""},
      {R"(strip_whitespace("é\u{A0}é"))", "", "\"é\xC2\xA0é\""},
  });
  struct Row {
    std::string in, out;
  };
  // Called directly because these inputs include ill-formed UTF-8. The scan from the end must
  // recognise whole characters: \xA0 is white space as the tail of \xC2\xA0 but not by itself. In
  // the fourth row \xFF stops the scan from the front, so the no-break space behind it stays while
  // the one at the end goes.
  const std::vector<Row> rows = {
      {"\xC2", "\xC2"},                      // a lead byte alone
      {"\xA0 x \xA0", "\xA0 x \xA0"},        // NBSP's last byte alone
      {"x\xE3\x80", "x\xE3\x80"},            // cut U+3000
      {"\xFF\xC2\xA0x\xC2\xA0", "\xFF\xC2\xA0x"},
      {"\xE3\x80\x80\xE2\x80\x80", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(unicode::strip_white_space(r.in), r.out);
  }
}

// Negative positions count from the end: in the five characters of héllo, -4 and -1 become 1 and
// 4, which gives éll. A start equal to the length gives an empty text, and an end beyond the
// length is cut back to it.
TEST(UnicodeText, SliceCountsCharacters) {
  check_cases({
      {R"(slice("héllo", 1, 3))", "", R"("él")"},
      {R"(slice("héllo", 2))", "", R"("llo")"},
      {R"(slice("héllo", -4, -1))", "", R"("éll")"},
      {R"(slice("héllo", -4, 3) + "|" + slice("héllo", 1, -1))", "", R"("él|éll")"},
      {R"(slice("", 0) + slice("é", 1))", "", R"("")"},
      {R"(slice("héllo", 0, 99))", "", R"("héllo")"},
      {R"(slice("héllo", 5))", "", R"("")"},
      {R"(slice("😀a😀b", 0, 1) + "|" + slice("😀a😀b", -2))", "", R"("😀|😀b")"},
      {R"(slice("👍🏽x", 1))", "", R"("🏽x")"},  // code points, not grapheme clusters
      // The same count as strlen and truncate.
      {R"(strlen(slice("中文字符", 1)) == strlen("中文字符") - 1)", "", "true"},
      {R"(slice("a€b€c", 0, 3) == truncate("a€b€c", 3))", "", "true"},
      {R"(slice([1, "é", 3], -2, -1))", "", R"(["é"])"},
  });
  // The start is not cut back as the end is: 6 and -6 both fall outside five characters. Order is
  // checked after negative positions are resolved, so 2 and -4 become 2 and 1. The last row fails
  // because é is one character, though it has two bytes.
  check_cases({
      {R"(slice!("héllo", 6))", "", "start is out of range", true},
      {R"(slice!("héllo", -6))", "", "start is out of range", true},
      {R"(slice!("héllo", 3, 1))", "", "end is before start", true},
      {R"(slice!("héllo", 2, -4))", "", "end is before start", true},
      {R"(slice!("é", 2))", "", "start is out of range", true},
  });
}

// Every cut of a text whose ASCII runs, characters and ill-formed bytes
// straddle eight-byte words, against the text split into its characters
// (as strlen counts, each ill-formed byte is one).
TEST(UnicodeText, SliceAtEveryPosition) {
  // One entry per counted character: 33 entries in 39 bytes. The neighbours \xE2 and \x82 are the
  // start of a cut euro sign and stay two entries, since each ill-formed byte counts by itself.
  // Joining them into one would shift each expected position after them.
  const std::vector<std::string> chars = {"a", "b", "c", "d", "e", "f", "g", "\xC3\xA9", "h", "i", "j", "k",
                                          "l", "m", "n", "o", "p", "q", "\xF0\x9F\x98\x80", "\xFF", "r",
                                          "\xE2", "\x82", "s", "t", "u", "v", "w", "x", "y", "z", "0", "\xE2\x82\xAC"};
  std::string text;
  for (const auto& c : chars) text += c;
  auto compiled = compile("[strlen(.s), slice!(.s, .i, .j), slice!(.s, .i)]");
  ASSERT_TRUE(compiled.ok()) << compiled.error().message();
  const auto n = static_cast<std::int64_t>(chars.size());
  for (std::int64_t i = -n; i <= n; ++i) {
    // Runs one past the length so that the cutting back of the end is covered for each start.
    for (std::int64_t j = -n; j <= n + 1; ++j) {
      const std::int64_t b = i < 0 ? i + n : i, e = std::min(j < 0 ? j + n : j, n);
      // An end before the start is an error, which the test above covers with fixed cases.
      if (e < b) continue;
      Value target = Value::object();
      target.mut_object().insert(SharedText("s"), Value(SharedText(text)));
      target.mut_object().insert(SharedText("i"), Value(i));
      target.mut_object().insert(SharedText("j"), Value(j));
      auto r = compiled->program->run(target);
      ASSERT_TRUE(r.ok()) << i << ", " << j << ": " << r.error().message;
      const auto& out = r.value().as_array().items();
      std::string want, rest;
      // Splits the tail from b at e, so that `want` is the slice with an end and `want + rest` the
      // slice without one. For i = -3 and j = -1, b is 30 and e is 32: `want` gets z and 0, and
      // `rest` the euro sign.
      for (std::int64_t k = b; k < n; ++k) (k < e ? want : rest) += chars[static_cast<std::size_t>(k)];
      EXPECT_EQ(out[0].as_int(), n);
      EXPECT_EQ(out[1].as_view(), want) << i << ", " << j;
      EXPECT_EQ(out[2].as_view(), want + rest) << i;
    }
  }
}

}  // namespace
}  // namespace qf::vrl
