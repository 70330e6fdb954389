// The transforms graph check: inputs that name nothing, and cycles, through
// transforms and through route names.

#include "config/transforms/graph.hpp"

#include <gtest/gtest.h>

namespace qf::config {
namespace {

using Inputs = std::optional<std::vector<std::string>>;

// Feeds transform graphs to validate_transforms_graph and compares the outcome. The helpers build
// filters and routes whose conditions are a constant, as only inputs, keys and route names matter
// here. The cases show two stages: first each input must name a source, a transform key or a route
// name, and only when that holds are cycles reported. A route name stands for output of its route,
// so a loop may pass through one. A table covers small shapes; the later tests pin a full message,
// the untouched arguments and a very long chain.
TransformType filter(Inputs inputs, bool enabled = true) {
  FilterTransformConfig f;
  f.common.inputs = std::move(inputs);
  f.common.enabled = enabled;
  f.condition = "true";
  return f;
}

TransformType route(Inputs inputs, std::vector<std::string> names) {
  RouteTransformConfig r;
  r.common.inputs = std::move(inputs);
  for (auto& n : names) r.routes[n] = "true";
  return r;
}

// Turns literals into owned strings. `ids({})` gives an empty input list, which the cases keep
// apart from std::nullopt, a transform with no inputs set; both are valid.
std::vector<std::string> ids(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

const std::string kCycle = "Cycle detected in transforms graph!";

TEST(TransformsGraph, AcceptsAndRefuses) {
  struct Case {
    const char* name;
    std::map<std::string, TransformType> transforms;
    std::set<std::string> sources;
    std::string error;  // empty: valid
  };
  // Reporting order can be followed in `first unknown input in key order`: `b` is listed first,
  // but `a` sorts before it, and within `a` the input `ok` is a source, so `x1` is named and `x2`
  // is not.
  const std::vector<Case> cases = {
      {"empty map, no sources", {}, {}, ""},
      {"empty map, sources", {}, {"s1", "s2"}, ""},
      {"inputs absent", {{"a", filter(std::nullopt)}, {"b", route(std::nullopt, {"r"})}}, {}, ""},
      {"inputs empty", {{"a", filter(ids({}))}}, {}, ""},
      {"source input", {{"a", filter(ids({"s1"}))}}, {"s1"}, ""},
      {"chain of three", {{"a", filter(ids({"s"}))}, {"b", filter(ids({"a"}))}, {"c", filter(ids({"b"}))}}, {"s"}, ""},
      {"the same input twice", {{"a", filter(ids({"s"}))}, {"b", filter(ids({"a", "a", "s"}))}}, {"s"}, ""},
      {"diamond", {{"a", filter(ids({"s"}))}, {"b", filter(ids({"a"}))}, {"c", filter(ids({"a"}))},
                   {"d", filter(ids({"b", "c"}))}}, {"s"}, ""},
      {"a route name as input", {{"r", route(ids({"s"}), {"high", "low"})}, {"a", filter(ids({"high"}))}}, {"s"}, ""},
      {"disabled transforms count", {{"a", filter(ids({"b"}), false)}, {"b", filter(ids({"s"}), false)}}, {"s"}, ""},
      {"unknown input", {{"a", filter(ids({"s", "nope"}))}}, {"s"}, "Transform 'a' inputs unknown id 'nope'. Valid: {\"a\", \"s\"}"},
      {"star is not special", {{"a", filter(ids({"*"}))}}, {"s"}, "Transform 'a' inputs unknown id '*'. Valid: {\"a\", \"s\"}"},
      {"star known as a source", {{"a", filter(ids({"*"}))}}, {"*"}, ""},
      {"route names are listed as valid", {{"r", route(std::nullopt, {"x"})}, {"a", filter(ids({"y"}))}}, {},
       "Transform 'a' inputs unknown id 'y'. Valid: {\"a\", \"r\", \"x\"}"},
      {"quotes and control characters escaped", {{"a", filter(ids({"?"}))}}, {"q\"s\\\n"},
       "Transform 'a' inputs unknown id '?'. Valid: {\"a\", \"q\\\"s\\\\\\n\"}"},
      {"unknown input before a cycle", {{"a", filter(ids({"b"}))}, {"b", filter(ids({"a"}))}, {"c", filter(ids({"zz"}))}},
       {}, "Transform 'c' inputs unknown id 'zz'"},
      {"first unknown input in key order", {{"b", filter(ids({"x2"}))}, {"a", filter(ids({"ok", "x1"}))}}, {"ok"},
       "Transform 'a' inputs unknown id 'x1'"},
      {"own key as input", {{"a", filter(ids({"a"}))}}, {}, kCycle},
      {"two transforms feeding each other", {{"a", filter(ids({"b"}))}, {"b", filter(ids({"a"}))}}, {}, kCycle},
      {"cycle of three behind a valid part",
       {{"a", filter(ids({"s"}))}, {"b", filter(ids({"a", "d"}))}, {"c", filter(ids({"b"}))}, {"d", filter(ids({"c"}))}},
       {"s"}, kCycle},
      {"route name equal to a transform key that feeds the route",
       {{"r", route(ids({"t"}), {"t"})}, {"t", filter(ids({"s"}))}}, {"s"}, kCycle},
      {"route name equal to a key, no feedback", {{"r", route(ids({"s"}), {"t"})}, {"t", filter(ids({"s"}))}}, {"s"}, ""},
      // A route's output that comes back to the route is a loop as well.
      {"cycle through a route name", {{"r", route(ids({"s", "a"}), {"out"})}, {"a", filter(ids({"out"}))}}, {"s"}, kCycle},
      {"cycle through a route name and another transform",
       {{"r", route(ids({"b"}), {"hot", "cold"})}, {"a", filter(ids({"hot"}))}, {"b", filter(ids({"a", "s"}))}}, {"s"},
       kCycle},
      {"route consuming its own output", {{"r", route(ids({"x"}), {"x"})}}, {}, kCycle},
      {"route output consumed downstream only",
       {{"r", route(ids({"s"}), {"hot"})}, {"a", filter(ids({"hot"}))}, {"b", filter(ids({"a", "hot"}))}}, {"s"}, ""},
  };
  for (const auto& c : cases) {
    TransformConfig t;
    t.entries = c.transforms;
    auto r = validate_transforms_graph(t, c.sources);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().full());
    } else if (r.ok()) {
      ADD_FAILURE() << c.name << ": passed, expected " << c.error;
    } else {
      // Prefix comparison: a case may leave out the list of valid ids, as the one expecting
      // `Transform 'c' inputs unknown id 'zz'` does, and still fix which transform and which input
      // are reported.
      EXPECT_EQ(r.error().full().rfind(c.error, 0), 0u) << c.name << ": " << r.error().full();
    }
  }
}

TEST(TransformsGraph, ValidListOfTwoTransformsWithoutSources) {
  TransformConfig t;
  t.entries["A"] = filter(ids({"C"}));
  t.entries["B"] = filter(std::nullopt);
  auto r = validate_transforms_graph(t, {});
  ASSERT_FALSE(r.ok());
  // The list of valid ids includes the transform's own key `A`. This is why a transform that names
  // itself passes the id check and is reported as a cycle instead.
  EXPECT_EQ(r.error().full(), "Transform 'A' inputs unknown id 'C'. Valid: {\"A\", \"B\"}");
}

TEST(TransformsGraph, LeavesItsArgumentsAlone) {
  TransformConfig t;
  t.entries["r"] = route(ids({"s"}), {"x"});
  t.entries["a"] = filter(ids({"x"}));
  const TransformConfig before = t;
  const std::set<std::string> sources = {"s"};
  ASSERT_TRUE(validate_transforms_graph(t, sources).ok());
  EXPECT_EQ(t, before);
  EXPECT_EQ(sources, (std::set<std::string>{"s"}));  // route names were added to a copy
}

TEST(TransformsGraph, LongChainDoesNotRecurse) {
  TransformConfig t;
  // Deep enough that a walk using one call frame per transform would risk running out of stack.
  constexpr int kLength = 20000;
  // Each transform reads from the one before it: t0 from `s`, t1 from t0. Key order is not chain
  // order, since `t10` sorts before `t2`, so the check cannot rely on meeting inputs first.
  for (int i = 0; i < kLength; ++i)
    t.entries["t" + std::to_string(i)] = filter(ids({i == 0 ? "s" : ("t" + std::to_string(i - 1)).c_str()}));
  EXPECT_TRUE(validate_transforms_graph(t, {"s"}).ok());
  // Closes the chain into one ring: t0 now reads from t19999, so no transform is left to start
  // from. The temporary behind c_str() lives to the end of the statement, after ids has copied it.
  t.entries["t0"] = filter(ids({("t" + std::to_string(kLength - 1)).c_str()}));
  auto r = validate_transforms_graph(t, {"s"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), kCycle);
}

}  // namespace
}  // namespace qf::config
