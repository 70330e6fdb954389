/*
 * Pins down how values turn into text, how JSON is read and written, and how containers behave
 * when copied, edited, compared and nested. Most cases build values with two small helpers, pass
 * them to a renderer or the JSON functions, and compare exact strings, so spacing, key order and
 * fraction digits are part of the contract. Fallible calls return a result that is checked with
 * ok() before its value or error is used.
 */
#include "vrl/render.hpp"
#include "vrl/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qf::vrl {
namespace {

// Keys go in one by one in list order, which the exact-string expectations below rely on, since
// objects render in insertion order.
Value obj(std::initializer_list<std::pair<const char*, Value>> items) {
  Value o = Value::object();
  for (const auto& [k, v] : items) o.mut_object().insert(SharedText(k), v);
  return o;
}

Value ts(std::int64_t ns) { return Value(Timestamp{ns}); }

TEST(ValueRenderings, KeysOfReduceThrottleAndBuckets) {
  struct Row {
    Value v;
    std::string reduce, throttle, bucket;
  };
  const Value nested = obj({{"a", Value(1)}, {"b", Value::array({Value("x"), Value()})}});
  // Whole floats drop their fraction here (3.0 gives "3"), and timestamps print no fraction, three
  // digits or six, as the nanoseconds need. For containers, only the bucket form puts spaces
  // inside braces and after separators.
  const std::vector<Row> rows = {
      {Value("host-1"), "host-1", "host-1", "host-1"},
      {Value(42), "42", "42", "42"},
      {Value(3.0), "3", "3", "3"},
      {Value(2.5), "2.5", "2.5", "2.5"},
      {Value(-0.001), "-0.001", "-0.001", "-0.001"},
      {Value(true), "true", "true", "true"},
      {Value(), "null", "null", "null"},
      {ts(1714557600250000000), "2024-05-01 10:00:00.250 UTC", "2024-05-01 10:00:00.250 UTC", "2024-05-01 10:00:00.250 UTC"},
      {ts(1714557600000000000), "2024-05-01 10:00:00 UTC", "2024-05-01 10:00:00 UTC", "2024-05-01 10:00:00 UTC"},
      {ts(1714557600000001000), "2024-05-01 10:00:00.000001 UTC", "2024-05-01 10:00:00.000001 UTC", "2024-05-01 10:00:00.000001 UTC"},
      {nested, R"({"a":1,"b":["x",null]})", R"({"a":1,"b":["x",null]})", R"({ "a": 1, "b": ["x", null] })"},
      {Value::array(), "[]", "[]", "[]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(debug(r.v));
    auto k = render_reduce_key(r.v);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(*k, r.reduce);
    EXPECT_EQ(render_throttle_key(r.v), r.throttle);
    EXPECT_EQ(render_bucket(r.v), r.bucket);
  }
}

TEST(ValueRenderings, InvalidUtf8AndUnrenderableValues) {
  // The literal is split because a hex escape takes in every hex digit that follows, so an
  // unbroken "\xffb" would swallow the b.
  const Value bad(std::string_view("a\xff" "b"));
  auto k = render_reduce_key(bad);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message(), R"(Group key is not valid UTF-8: b"a\xffb")");
  EXPECT_EQ(render_throttle_key(bad), R"(b"a\xffb")");
  EXPECT_EQ(render_bucket(bad), "a\xEF\xBF\xBD" "b");

  // NaN has no JSON form. The reduce key reports this as an error, while the throttle key, which
  // returns a plain string, falls back to "default".
  const Value with_nan = Value::array({Value(std::nan(""))});
  EXPECT_EQ(render_throttle_key(with_nan), "default");
  EXPECT_FALSE(render_reduce_key(with_nan).ok());
  EXPECT_FALSE(to_json(with_nan).ok());
  EXPECT_FALSE(to_json(Value(std::numeric_limits<double>::infinity())).ok());
}

TEST(ValueJson, WritesEveryKind) {
  const Value v = obj({{"s", Value("q\"\\\n")},
                       {"i", Value(-7)},
                       {"f", Value(3.0)},
                       {"t", ts(0)},
                       {"bad", Value(std::string_view("\xc3"))},
                       {"n", Value()}});
  // JSON keeps the ".0" that the key renderings drop, so a float reads back as a float. The stray
  // byte \xc3 becomes U+FFFD instead of failing the write.
  EXPECT_EQ(*to_json(v), "{\"s\":\"q\\\"\\\\\\n\",\"i\":-7,\"f\":3.0,\"t\":\"1970-01-01T00:00:00Z\",\"bad\":\"\xEF\xBF\xBD\",\"n\":null}");
}

TEST(ValueJson, ReadsNumbersWithoutWrapping) {
  struct Row {
    std::string text;
    Kind kind;
  };
  // The first two rows straddle the top of the signed 64-bit range: one past the maximum must
  // switch to floating, while the minimum stays an integer.
  const std::vector<Row> rows = {
      {"9223372036854775807", Kind::integer},
      {"9223372036854775808", Kind::floating},
      {"18446744073709551616", Kind::floating},
      {"-9223372036854775808", Kind::integer},
      {"1e3", Kind::floating},
      {"-2.5E-3", Kind::floating},
  };
  for (const auto& r : rows) {
    auto v = parse_json_text(r.text);
    ASSERT_TRUE(v.ok()) << r.text;
    EXPECT_EQ(v->kind(), r.kind) << r.text;
    // 18446744073709551616 is 2^64, which would wrap to 0 in 64 bits, so a nonzero check catches
    // it. abs() lets the negative row pass too.
    if (v->is_float()) {
      EXPECT_GT(std::abs(v->as_float()), 0) << r.text;
    }
  }
  // Reinterpreted as signed, 2^64 - 1 would become -1, hence the sign check.
  auto big = parse_json_text("18446744073709551615");
  ASSERT_TRUE(big.ok());
  EXPECT_GT(big->as_float(), 0);
}

TEST(ValueJson, RejectsMalformedAndTooDeepInput) {
  const std::vector<std::string> bad = {"", "{", "[1,]", "{\"a\" 1}", "01", "\"\\x\"", "tru", "1 2", "\"a\nb\"", "1e999"};
  for (const auto& b : bad) EXPECT_FALSE(parse_json_text(b).ok()) << b;
  // Deep enough to exhaust the stack of an unbounded recursive parser, so the depth limit has to
  // stop it with an error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = parse_json_text(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("nesting too deep"), std::string::npos);
  EXPECT_TRUE(parse_json_text(std::string(100, '[') + std::string(100, ']')).ok());
  EXPECT_FALSE(parse_json_text(std::string(6, '['), 5).ok());
}

TEST(ValueJson, DecodesEscapesAndSurrogates) {
  // The pair d83d, de00 joins into one four-byte character; the lone d800 becomes U+FFFD and the x
  // after it survives.
  auto v = parse_json_text(R"("\u00e9\ud83d\ude00\ud800x")");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_view(), "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx");
  // A repeated key takes the last value but keeps its first position.
  auto dup = parse_json_text(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(*to_json(*dup), R"({"a":3,"b":2})");
}

TEST(ValueSharing, CopiesShareUntilChanged) {
  Value a = obj({{"k", Value("v")}});
  Value b = a;
  EXPECT_EQ(&a.as_object(), &b.as_object());
  // Asking for mutable access is what separates b from the storage it shares with a.
  b.mut_object().insert("k", Value("w"));
  EXPECT_NE(&a.as_object(), &b.as_object());
  EXPECT_EQ(a.as_object().find("k")->as_view(), "v");
  EXPECT_EQ(b.as_object().find("k")->as_view(), "w");
}

TEST(ValueObject, LargeObjectsKeepOrderAndFindEveryKey) {
  Value o = Value::object();
  auto& m = o.mut_object();
  for (int i = 0; i < 500; ++i) m.insert(SharedText("k" + std::to_string(i)), Value(i));
  // Inserting an existing key replaces its value in place, so the size stays 500 and index 7 is
  // unchanged.
  m.insert("k7", Value(-1));
  ASSERT_EQ(m.size(), 500U);
  EXPECT_EQ(m.items()[7].second.as_int(), -1);
  EXPECT_TRUE(m.erase("k3"));
  EXPECT_EQ(m.find("k3"), nullptr);
  for (int i = 0; i < 500; ++i) {
    if (i == 3) continue;
    ASSERT_NE(m.find("k" + std::to_string(i)), nullptr) << i;
  }
  // Erasing k3 closes the gap without reordering, so later entries move down one and lookups must
  // still find them.
  EXPECT_EQ(m.items()[3].first.view(), "k4");
}

TEST(ValueEquality, NumbersCompareAcrossKinds) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_FALSE(Value(1) == Value("1"));
  // Key order doesn't affect equality, and 1 equals 1.0 inside containers as well.
  EXPECT_EQ(obj({{"a", Value(1)}, {"b", Value(2)}}), obj({{"b", Value(2)}, {"a", Value(1.0)}}));
  EXPECT_FALSE(Value::array({Value(1)}) == Value::array({Value(1), Value(2)}));
}

TEST(ValueDepth, ContainersTrackHowDeepTheyNest) {
  Value v(1);
  // Each pass wraps the previous value once; a scalar adds no depth, so ten arrays give 10 and the
  // enclosing object 11.
  for (int i = 0; i < 10; ++i) v = Value::array({v});
  EXPECT_EQ(v.depth(), 10U);
  Value o = Value::object();
  o.mut_object().insert("x", v);
  EXPECT_EQ(o.depth(), 11U);
}

}  // namespace
}  // namespace qf::vrl
