/*
 * Runs small programs against JSON events and checks the result, the error text and the event as
 * the run left it. Most tests are tables of program, event and expected outcome handed to
 * check_cases; those that need the abort flag or the changed event call run_program, and a few
 * compile and run directly to control the target or share one program. The later tests cover what
 * must hold across runs: copies stay independent, nesting and size stay bounded, and one compiled
 * program serves several threads.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qf::vrl {
namespace {

using test::check_cases;
using test::run_program;

// The event holds both an integer n and a float f, so the comparison rows can mix number types.
// The key with a space can be reached only through a quoted path segment.
const char* kEvent = R"({"raw":"<134>hello","ip":"10.0.0.1","n":5,"f":2.5,"tags":["a","b","c"],"nested":{"x":{"y":1}},"odd key":"v"})";

// A read that finds nothing gives null, not an error, even through a missing parent or a string
// treated as an object. Negative indexes count from the end: with three tags, -1 is "c" and -4
// falls before the start.
TEST(Runtime, PathsReadAndMissingPathsAreNull) {
  check_cases({
      {".ip", kEvent, R"("10.0.0.1")"},
      {".nested.x.y", kEvent, "1"},
      {".tags[0]", kEvent, R"("a")"},
      {".tags[-1]", kEvent, R"("c")"},
      {".tags[3]", kEvent, "null"},
      {".tags[-4]", kEvent, "null"},
      {".\"odd key\"", kEvent, R"("v")"},
      {".missing", kEvent, "null"},
      {".missing.deeper[2]", kEvent, "null"},
      {".ip.not_an_object", kEvent, "null"},
      {"is_null(.missing)", kEvent, "true"},
      {"exists(.missing)", kEvent, "false"},
      {"exists(.nested.x)", kEvent, "true"},
      {".", R"({"a":1})", R"({"a":1})"},
      {"%", kEvent, "{}"},
  });
}

// Numbers compare by value across integer and float, and 7 / 2 gives 3.5 because division does not
// truncate. Equality between a string and a number is false, while ordering them is an error. null
// || "x" gives the right operand itself, but .missing && true gives false.
TEST(Runtime, ComparisonsAndArithmetic) {
  check_cases({
      {".n == 5", kEvent, "true"},
      {".n == 5.0", kEvent, "true"},
      {".n > 4.5", kEvent, "true"},
      {".f < 3", kEvent, "true"},
      {".f >= 2.5 && .n <= 5", kEvent, "true"},
      {".ip != \"10.0.0.1\"", kEvent, "false"},
      {"\"a\" < \"b\"", "{}", "true"},
      {".n == \"5\"", kEvent, "false"},
      {"1 + 2 * 3", "{}", "7"},
      {"(1 + 2) * 3", "{}", "9"},
      {"7 / 2", "{}", "3.5"},
      {"7 % 3", "{}", "1"},
      {"-.n", kEvent, "-5"},
      {"\"a\" + \"b\"", "{}", R"("ab")"},
      {"1 + 2.5", "{}", "3.5"},
      {"!(.n > 1)", kEvent, "false"},
      {"null || \"x\"", "{}", R"("x")"},
      {"false || true", "{}", "true"},
      {".missing && true", "{}", "false"},
      {"true", "{}", "true"},
  });
  // The trailing true marks a row that must fail, and its third field is then a piece of the error
  // text. The addition starts from the largest 64-bit integer, so it must be reported instead of
  // wrapping.
  check_cases({
      {"1 / 0", "{}", "division by zero", true},
      {"9223372036854775807 + 1", "{}", "integer overflow", true},
      {".ip > 1", kEvent, "can't compare string with integer", true},
      {".ip + 1", kEvent, "can't apply arithmetic", true},
      {"!.ip", kEvent, "needs a boolean", true},
      {"if .ip { 1 }", kEvent, "if condition must be a boolean", true},
  });
}

TEST(Runtime, CoalesceCatchesErrorsNotNulls) {
  check_cases({
      {"parse_json(\"{\") ?? \"fallback\"", "{}", R"("fallback")"},
      {"null ?? \"unused\"", "{}", "null"},
      {".missing ?? \"unused\"", "{}", "null"},
      {"to_float(.ip) ?? 0.0", kEvent, "0.0"},
      {"to_float(.n) ?? 0.0", kEvent, "5.0"},
      {"parse_json(\"x\") ?? parse_json(\"y\") ?? 3", "{}", "3"},
      {"parse_regex(\"abc\", r'(?P<d>\\d+)') ?? null", "{}", "null"},
      {"(abort) ?? 1", "{}", "aborted", true},
  });
}

// Both targets are written on either outcome: success leaves err null, failure leaves the value
// null and puts the text in err. Columns count from 1, so column 10 is where to_int starts after
// "v, err = ".
TEST(Runtime, ErrorCapturingAssignment) {
  check_cases({
      {"v, err = parse_json(\"[1]\")\n[v, err]", "{}", "[[1],null]"},
      {"v, err = parse_json(\"[1\")\nis_null(v) && is_string(err)", "{}", "true"},
      {".r, .e = to_int(\"12\")\n.", "{}", R"({"r":12,"e":null})"},
      {"v, err = to_int(\"x\")\nerr", "{}", R"("function call error for \"to_int\": unable to parse the text as an integer at line 1, column 10")"},
  });
}

TEST(Runtime, AbortHasItsOwnKind) {
  // The last program shows that the error-capturing form does not catch an abort.
  for (const std::string p : {"abort", ".a = 1\nabort\n.b = 2", "if .n > 1 { abort \"too big\" }", "x, e = abort"}) {
    SCOPED_TRACE(p);
    auto o = run_program(p, kEvent);
    ASSERT_TRUE(o.compiled) << o.text;
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.aborted);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(o.text.rfind("aborted", 0), 0U) << o.text;
  }
  auto msg = run_program("abort \"stop \" + .ip", kEvent);
  EXPECT_EQ(msg.text, "aborted: stop 10.0.0.1");
  auto err = run_program("parse_json!(.ip)", R"({"ip":"abort"})");
  EXPECT_FALSE(err.ok);
  EXPECT_FALSE(err.aborted);
  // The error text carries no event data, so it cannot read as an abort.
  EXPECT_EQ(err.text.find("abort"), std::string::npos) << err.text;
}

TEST(Runtime, AssignmentsChangeTheTarget) {
  struct Row {
    std::string program, target, result_target;
  };
  // Writes build what is missing: parents become objects, and index 2 of a new array pads the
  // first two places with null. A string in the way is replaced by an object. Variables hold
  // values, so changing x.b leaves .a.b at 1.
  const std::vector<Row> rows = {
      {".severity = \"high\"", R"({"a":1})", R"({"a":1,"severity":"high"})"},
      {".a.b.c = 1", "{}", R"({"a":{"b":{"c":1}}})"},
      {".a[2] = 1", "{}", R"({"a":[null,null,1]})"},
      {".tags[-1] = \"z\"", R"({"tags":["x","y"]})", R"({"tags":["x","z"]})"},
      {". = {\"only\": true}", R"({"a":1})", R"({"only":true})"},
      {". = [{\"a\":1},{\"b\":2}]", R"({"a":1})", R"([{"a":1},{"b":2}])"},
      {"del(.a)", R"({"a":1,"b":2})", R"({"b":2})"},
      {"del(.a.b)\ndel(.nothing)", R"({"a":{"b":1,"c":2}})", R"({"a":{"c":2}})"},
      {"%m = 1\n.x = %m", "{}", R"({"x":1})"},
      {"x = .a\nx.b = 2\n.y = x", R"({"a":{"b":1}})", R"({"a":{"b":1},"y":{"b":2}})"},
      {".a = \"v\"\n.a.b = 1", "{}", R"({"a":{"b":1}})"},
      {".\"odd key\" = 1", "{}", R"({"odd key":1})"},
      {".a = 1\ntrue", "{}", R"({"a":1})"},
  };
  for (const auto& r : rows) {
    auto o = run_program(r.program, r.target);
    ASSERT_TRUE(o.ok) << r.program << ": " << o.text;
    EXPECT_EQ(o.target, r.result_target) << r.program;
  }
  // A write before the start of the array fails, although a read at such an index gives null:
  // there is no place to create for -3 in a one-element array.
  check_cases({{".tags[-3] = 1", R"({"tags":["x"]})", "path index out of range", true}});
}

TEST(Runtime, LastValueAndConditionResult) {
  auto c = compile(".a = 1\n.a == 1");
  ASSERT_TRUE(c.ok());
  Value t = Value::object();
  auto r = c->program->run(t);
  EXPECT_TRUE(r.holds());
  auto s = compile("\"true\"");
  ASSERT_TRUE(s.ok());
  Value t2 = Value::object();
  // The text "true" is a successful result but not the boolean true, so the condition does not
  // hold.
  EXPECT_FALSE(s->program->run(t2).holds());
}

// The writes go below the top level, into a nested object and an array, so each container on the
// path has to be separated from the original. Otherwise the original would show 2 and "x" as well.
TEST(Runtime, RunsLeaveSharedCopiesAlone) {
  auto c = compile(".a.b = 2\n.list[0] = \"x\"");
  ASSERT_TRUE(c.ok());
  auto original = parse_json_text(R"({"a":{"b":1},"list":["y"]})");
  ASSERT_TRUE(original.ok());
  Value copy = *original;
  ASSERT_TRUE(c->program->run(copy).ok());
  EXPECT_EQ(*to_json(*original), R"({"a":{"b":1},"list":["y"]})");
  EXPECT_EQ(*to_json(copy), R"({"a":{"b":2},"list":["x"]})");
}

TEST(Runtime, ValuesCannotNestWithoutBound) {
  std::string p = ".a = 1\n";
  // Each line wraps the old value in one more array, so the depth grows by one per line until the
  // cap stops it.
  for (int i = 0; i < 1000; ++i) p += ".a = [.a]\n";
  auto o = run_program(p);
  ASSERT_TRUE(o.compiled) << o.text;
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.text.find("nests too deeply"), std::string::npos) << o.text;
  std::string q = "x = 1\n";
  // The same growth through push and a variable checks that the cap also covers function results
  // and values outside the target.
  for (int i = 0; i < 1000; ++i) q += "x = push([], x)\n";
  auto o2 = run_program(q);
  EXPECT_FALSE(o2.ok);
  EXPECT_NE(o2.text.find("nests too deeply"), std::string::npos) << o2.text;
}

TEST(Runtime, SharedCopiesOfItselfCannotGrowAValueWithoutBound) {
  // Each line doubles what a walk of the target visits.
  std::string p = ".a = 1\n";
  for (int i = 0; i < 64; ++i) p += ".u = .\n.v = .\n";
  auto o = run_program(p);
  ASSERT_TRUE(o.compiled) << o.text;
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.text.find("value too large"), std::string::npos) << o.text;
  std::string q = "x = \"0123456789abcdef\"\n";
  // The 16-character text doubles on each line; after 20 lines it would already be 16 MiB.
  for (int i = 0; i < 64; ++i) q += "x = x + x\n";
  auto o2 = run_program(q);
  EXPECT_FALSE(o2.ok);
  EXPECT_NE(o2.text.find("text too long"), std::string::npos) << o2.text;
  std::string r = "x = [1]\n";
  // Both elements can share one value in memory, so the cap has to count what a walk would visit,
  // not what is stored.
  for (int i = 0; i < 64; ++i) r += "x = [x, x]\n";
  auto o3 = run_program(r);
  EXPECT_FALSE(o3.ok);
  EXPECT_NE(o3.text.find("value too large"), std::string::npos) << o3.text;
}

// The threads share one compiled program while each run has its own target, so running must leave
// no state in the program. Each run starts at n = 1 and must give 2; a value carried over from
// another run would lower the count.
TEST(Runtime, ProgramsRunConcurrently) {
  auto c = compile(".n = .n + 1\n.n");
  ASSERT_TRUE(c.ok());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto v = parse_json_text(R"({"n":1})");
        Value target = *v;
        auto r = c->program->run(target);
        if (r.ok() && r.value().as_int() == 2) ++good;
      }
    });
  }
  // The threads use c and good by reference, so they must finish before the count is read and
  // before either goes out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 4000);
}

}  // namespace
}  // namespace qf::vrl
