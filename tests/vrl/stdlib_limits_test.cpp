// Functions whose result could outgrow the value caps must refuse before
// building it: programs can come from a remote registry.

#include "support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf::vrl {
namespace {

Value filled(std::size_t n, char c) { return Value(SharedText(std::string(n, c))); }

struct Hostile {
  std::string program;
  std::string error;
};

TEST(StdlibLimits, LargeResultsFailBeforeTheyAreBuilt) {
  // The inputs are put straight into the target, not built by a program, so the failure comes from
  // the function under test. Sizes are in bytes: 16 KiB for small and with, 16 MiB for big and 33
  // MiB for huge.
  Value target = Value::object();
  auto& m = target.mut_object();
  m.insert(SharedText("small"), filled(16U << 10, 'a'));
  m.insert(SharedText("with"), filled(16U << 10, 'b'));
  m.insert(SharedText("big"), filled(16U << 20, 'a'));
  m.insert(SharedText("huge"), filled(33U << 20, 'a'));
  // The group (a+) captures all 16,384 characters of small, so 5000 references would expand to
  // about 82 million bytes from a short template.
  std::string refs;
  for (int i = 0; i < 5000; ++i) refs += "$1";
  // Modest inputs multiply: replacing 16,384 letters with 16 KiB each would give 256 MiB.
  // Splitting big makes over 16 million pieces, where the number of values is the problem, not the
  // text. Three items with two separators add up to 80 MiB, the same as five items without.
  const std::vector<Hostile> rows = {
      {"replace(.small, \"a\", .with)", "result too large"},
      {"replace(.small, r'a', .with)", "result too large"},
      {"replace(.small, r'(a+)', \"" + refs + "\")", "result too large"},
      {"split(.big, \"\")", "value too large"},
      {"split(.big, \"a\")", "value too large"},
      {"split(.big, r'')", "value too large"},
      {"parse_regex_all(.big, r'')", "value too large"},
      {"parse_regex_all(.big, r'(?P<c>a)', numeric_groups: true)", "value too large"},
      {"join!([.big, .big, .big, .big, .big])", "text too long"},
      {"join!([.big, .big, .big], separator: .big)", "text too long"},
      {".huge + .huge", "text too long"},
  };
  // The program must compile and then fail in the run. No row assigns to the target, so all rows
  // can share it.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.program);
    auto c = compile(r.program);
    ASSERT_TRUE(c.ok()) << c.error().message();
    auto res = c->program->run(target);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().message.find(r.error), std::string::npos) << res.error().message;
  }
  // Just under the caps, the same functions still answer.
  test::check_cases({
      {"length(replace(\"" + std::string(100, 'a') + "\", \"a\", \"bb\"))", "", "200"},
      {"length(split(\"" + std::string(1000, 'x') + "\", \"\"))", "", "1000"},
      {"split(\"a,b,,c\", \",\", limit: 3)", "", R"(["a","b",",c"])"},
      {"split(\"a1b22c\", r'\\d+')", "", R"(["a","b","c"])"},
      {"length(parse_regex_all(\"" + std::string(1000, 'x') + "\", r''))", "", "1001"},
      {"parse_regex_all(\"a1 b2\", r'(?P<k>[a-z])(\\d)', numeric_groups: true)", "",
       R"([{"0":"a1","1":"a","2":"1","k":"a"},{"0":"b2","1":"b","2":"2","k":"b"}])"},
      {"join!([\"a\", \"b\", \"c\"], separator: \"-\")", "", R"("a-b-c")"},
      {"join!([])", "", R"("")"},
      {"replace(\"a-b\", r'(\\w)', \"<$1>\")", "", R"("<a>-<b>")"},
  });
}

}  // namespace
}  // namespace qf::vrl
