#pragma once
// Helpers of the language tests: run a program on a JSON target and get
// its result as JSON (or its error text).

#include "vrl/program.hpp"
#include "vrl/render.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qf::vrl::test {

struct Outcome {
  bool compiled = false;
  bool ok = false;
  bool aborted = false;
  std::string text;    // result as JSON, or the error text
  std::string target;  // the target as JSON after the run
};

inline Outcome run_program(const std::string& program, const std::string& target_json = "{}") {
  Outcome o;
  auto c = compile(program);
  if (!c) {
    o.text = c.error().message();
    return o;
  }
  o.compiled = true;
  auto t = parse_json_text(target_json);
  EXPECT_TRUE(t.ok()) << target_json;
  Value target = t ? std::move(t).value() : Value::object();
  auto r = c->program->run(target);
  o.ok = r.ok();
  if (r.ok()) {
    auto j = to_json(r.value());
    o.text = j ? *j : "<not JSON>";
  } else {
    o.aborted = r.error().is_abort();
    o.text = r.error().message;
  }
  auto tj = to_json(target);
  o.target = tj ? *tj : "<not JSON>";
  return o;
}

// A row of a program table: the result as JSON, or with `error` a text the
// error must contain.
struct Case {
  std::string program;
  std::string target;
  std::string expect;
  bool error = false;
};

inline void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const Outcome o = run_program(c.program, c.target.empty() ? "{}" : c.target);
    ASSERT_TRUE(o.compiled) << o.text;
    if (c.error) {
      EXPECT_FALSE(o.ok) << "result: " << o.text;
      EXPECT_NE(o.text.find(c.expect), std::string::npos) << "error: " << o.text;
    } else {
      EXPECT_TRUE(o.ok) << "error: " << o.text;
      EXPECT_EQ(o.text, c.expect);
    }
  }
}

}  // namespace qf::vrl::test
