/*
 * Converts log events into the values that remap programs work on, runs compiled programs over
 * them and turns the results back into events. The forward direction is tried with the whole
 * event, with only the fields a program can reach, and as the target used by the remap
 * transformer. Programs change the value they run on in place, so each comparison builds its own
 * copy. The way back is tried both as a plain event and as a shared one that may reuse parts of
 * the event it came from.
 */
#include "types/extra_map.hpp"
#include "vrl/event.hpp"
#include "vrl/program.hpp"
#include "vrl/render.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace qf::vrl {
namespace {

using types::LogEvent;
using types::LogEventBuilder;

// Holds a raw line with a byte that is not valid UTF-8 and a publishing time given as text, and
// sets neither hostname nor tenant prefix. The tests below count on exactly this set of fields,
// for example on its twelve keys.
LogEvent sample() {
  auto b = LogEventBuilder()
               .raw(types::SharedBytes(std::string_view("line \xff end")))
               .index("logs")
               .source_identifier("src")
               .sourcetype(types::SharedText("rsyslog"))
               .ip("10.0.0.9")
               .device_id("dev-1")
               .tenant(types::SharedText("acme"))
               .published_at_text("1714557600000")
               .insert_extra("severity", boost::json::value("low"))
               .insert_extra("count", boost::json::value(3))
               .build();
  return std::move(b).value();
}

// Lists the keys in iteration order, so comparing the result checks the order as well as the set.
// The value must be an object.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> k;
  for (const auto& kv : v.as_object()) k.emplace_back(kv.first.view());
  return k;
}

TEST(EventValue, KeysInOrderWithoutTracePath) {
  const LogEvent ev = sample();
  const Value v = to_remap_value(ev);
  // Fixed fields come first, then the extras in the order they were inserted. The hostname appears
  // although the sample sets none, while the unset tenant prefix has no key.
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"id", "raw", "published_at", "ip", "hostname", "device_id", "tenant",
                                                   "sourcetype", "index", "source_identifier", "severity", "count"}));
  const auto& o = v.as_object();
  EXPECT_EQ(o.find("id")->as_view(), ev.id().to_string());
  // The byte 0xFF cannot stand in UTF-8 text and is replaced by U+FFFD, which takes three bytes.
  EXPECT_EQ(o.find("raw")->as_view(), "line \xEF\xBF\xBD end");
  // The time was handed to the builder as text but reaches programs as an integer, so they can
  // compare it with numbers.
  EXPECT_TRUE(o.find("published_at")->is_int());
  EXPECT_EQ(o.find("published_at")->as_int(), 1714557600000);
  EXPECT_EQ(o.find("count")->as_int(), 3);
  EXPECT_EQ(o.find("trace_path"), nullptr);
}

TEST(EventValue, EmptyIndexLeftOutAndExtraReplacesAFixedKey) {
  auto ev = LogEventBuilder()
                .raw(types::SharedBytes(std::string_view("x")))
                .index("")
                .insert_extra("ip", boost::json::value("overridden"))
                .insert_extra("big", boost::json::value(std::uint64_t{18446744073709551615ULL}))
                .build()
                .value();
  const Value v = to_remap_value(ev);
  // The extra named ip supplies the value but stays in the fixed field's place, ahead of hostname,
  // instead of being appended or listed twice.
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"id", "raw", "published_at", "ip", "hostname", "device_id", "big"}));
  EXPECT_EQ(v.as_object().find("ip")->as_view(), "overridden");
  // Above the signed range: a float, not a negative integer.
  EXPECT_TRUE(v.as_object().find("big")->is_float());
  // Reading the same 64 bits as a signed integer would give -1, which this check rules out.
  EXPECT_GT(v.as_object().find("big")->as_float(), 0);
}

// A program's reachable fields, and the value built from them alone: every
// condition gives the same answer on it as on the whole event.
TEST(EventValue, ProgramsSeeTheSameFieldsOnThePartialValue) {
  struct Case {
    const char* program;
    // Set when a program uses the event as a whole, as keys(.) does. No list of names can describe
    // that, so names stays empty.
    bool all;
    std::vector<std::string> names;
  };
  // Names are top-level keys in sorted order: .a.b counts as a. Assigned, deleted and absent
  // fields are listed too, while variables and %x are not.
  const Case cases[] = {
      {R"(.sourcetype == "rsyslog" && .index == "logs")", false, {"index", "sourcetype"}},
      {R"(.count > 2 && exists(.severity) && !exists(.missing))", false, {"count", "missing", "severity"}},
      {R"(.tenant == "acme" && %x == null)", false, {"tenant"}},
      {R"(x = .raw; contains(string!(x), "end"))", false, {"raw"}},
      {R"(.a.b == null && .published_at > 0)", false, {"a", "published_at"}},
      {R"(.ip = "1.2.3.4"; .ip == "1.2.3.4")", false, {"ip"}},
      {R"(length(keys(.)) == 12)", true, {}},
      {R"(del(.severity) == "low")", false, {"severity"}},
      {R"(true)", false, {}},
  };
  const LogEvent ev = sample();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto compiled = compile(c.program);
    ASSERT_TRUE(compiled.ok()) << compiled.error().message();
    const auto& fields = compiled->program->fields();
    EXPECT_EQ(fields.all, c.all);
    EXPECT_EQ(fields.names, c.names);
    // Two separate values are needed, because a program that assigns or deletes would change what
    // the second run sees.
    Value whole = to_remap_value(ev);
    Value part = to_remap_value(ev, fields);
    auto a = compiled->program->run(whole);
    auto b = compiled->program->run(part);
    ASSERT_TRUE(a.ok()) << a.error().message;
    ASSERT_TRUE(b.ok()) << b.error().message;
    // Every program in the table holds on the sample, so the comparison below cannot succeed
    // merely because both runs answered false.
    EXPECT_TRUE(a.holds());
    EXPECT_EQ(a.holds(), b.holds());
    if (!c.all) {
      // At most, not exactly: a listed field that the event lacks, such as missing or a, adds no
      // key.
      EXPECT_LE(part.as_object().size(), c.names.size());
    }
  }
  // An extra entry named like a fixed field still takes its place.
  auto ev2 = LogEventBuilder()
                 .raw(types::SharedBytes(std::string_view("x")))
                 .insert_extra("ip", boost::json::value("overridden"))
                 .build()
                 .value();
  // Field sets can also be filled by hand, which tests the restricted conversion without compiling
  // a program.
  EventFields ip;
  ip.names = {"ip"};
  const Value part = to_remap_value(ev2, ip);
  EXPECT_EQ(keys_of(part), std::vector<std::string>{"ip"});
  EXPECT_EQ(part.as_object().find("ip")->as_view(), "overridden");

  EventFields merged = compile(".b == 1")->program->fields();
  // Merging gives a sorted union without repeats: b joined with a and b yields a, b. Adding
  // everything() then makes contains true for a name that was never listed.
  merged.merge(compile(".a == 1 || .b == 2")->program->fields());
  EXPECT_EQ(merged.names, (std::vector<std::string>{"a", "b"}));
  merged.merge(EventFields::everything());
  EXPECT_TRUE(merged.all);
  EXPECT_TRUE(merged.contains("anything"));
}

TEST(EventValue, ResultBackToEvent) {
  const LogEvent ev = sample();
  Value v = to_remap_value(ev);
  auto c = compile(".severity = \"high\"\n.added = {\"k\": [1, 2.5]}");
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->program->run(v).ok());
  auto back = remap_value_to_event(v);
  ASSERT_TRUE(back.ok()) << back.error().message();
  const LogEvent& e = *back;
  // The result is a new event with an id of its own; the id in the value is neither reused nor, as
  // the last check shows, kept as an extra.
  EXPECT_NE(e.id(), ev.id());
  // The replacement character stays: the original byte was lost on the way into the value and
  // cannot be restored.
  EXPECT_EQ(e.raw().view(), "line \xEF\xBF\xBD end");
  EXPECT_EQ(e.published_at(), 1714557600000);
  EXPECT_EQ(e.index()->view(), "logs");
  EXPECT_EQ(e.source_identifier()->view(), "src");
  EXPECT_EQ(e.ip().view(), "10.0.0.9");
  EXPECT_EQ(e.device_id().view(), "dev-1");
  EXPECT_EQ(e.hostname().view(), ev.hostname().view());
  EXPECT_EQ(*e.tenant(), "acme");
  EXPECT_FALSE(e.tenant_prefix().has_value());
  EXPECT_EQ(e.sourcetype()->view(), "rsyslog");
  EXPECT_EQ(e.extra().at("severity").as_string(), "high");
  EXPECT_EQ(e.extra().at("count").as_int64(), 3);
  // Boost.JSON writes doubles in exponent form, hence 2.5E0. The 1 beside it shows that integers
  // stay integers.
  EXPECT_EQ(boost::json::serialize(e.extra().at("added")), R"({"k":[1,2.5E0]})");
  EXPECT_EQ(e.extra().find("id"), e.extra().end());
}

// The remap transformer's road (target without an unreachable id, result
// built as a shared handle beside the received event) gives the event the
// general conversion gives, field for field, and shares what it can.
TEST(EventValue, RemapRoadGivesTheSameEvent) {
  // Sets the hostname, log source and tenant prefix that the sample lacks, and one extra for each
  // kind of JSON value, so a difference between the two conversions has many places to show.
  auto origin = LogEventBuilder()
                    .raw(types::SharedBytes(std::string_view("<13>May  1 10:00:00 h app: k=v")))
                    .index("logs")
                    .source_identifier("src")
                    .log_source("Rsyslog:0.0.0.0:514")
                    .sourcetype(types::SharedText("rsyslog"))
                    .ip("10.0.0.9")
                    .hostname("sender-host")
                    .device_id("dev-1")
                    .tenant(types::SharedText("acme"))
                    .tenant_prefix(types::SharedText("ac"))
                    .published_at_text("1714557600000")
                    .insert_extra("s", boost::json::value("low"))
                    .insert_extra("i", boost::json::value(-3))
                    .insert_extra("f", boost::json::value(1.5))
                    .insert_extra("b", boost::json::value(true))
                    .insert_extra("n", boost::json::value(nullptr))
                    .insert_extra("a", boost::json::array{1, "x"})
                    .insert_extra("o", boost::json::object{{"k", "v"}, {"e", boost::json::object{}}})
                    .build_shared()
                    .value();
  // Ids are new, and a result without a time is stamped now.
  auto comparable = [](const LogEvent& e, bool with_time) {
    // Works on a fresh JSON copy of the event, so the erasures leave the event itself untouched.
    // The comparison is made on text, where key order counts.
    auto o = e.to_json_value();
    o.erase("id");
    if (!with_time) o.erase("published_at");
    return boost::json::serialize(o);
  };
  struct Case {
    const char* program;
    // Whether the result must point to the origin's own host record, not merely to an equal one;
    // source_shared says the same of the source record.
    bool host_shared;
    bool source_shared = true;
  };
  // Changing ip, hostname or tenant_prefix costs the shared host record, and changing index or
  // sourcetype the shared source record. Edits to extras, or removing the time, cost neither.
  const Case cases[] = {
      {"true", true},
      {".added = {\"k\": [1, 2.5]}\n.s = \"high\"", true},
      {"del(.published_at)\n.copy = .id", true},
      {".ip = \"10.0.0.10\"", false},
      {"del(.hostname)", false},
      {"del(.tenant_prefix)", false},
      {".index = \"other\"", true, false},
      {"del(.sourcetype)", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto compiled = compile(c.program);
    ASSERT_TRUE(compiled.ok()) << compiled.error().message();
    const auto& program = *compiled->program;
    Value general = to_remap_value(*origin);
    Value target = to_remap_target(*origin, program.fields());
    // The id is left out of the target unless the program can reach it; the case that copies .id
    // needs it there.
    EXPECT_EQ(target.as_object().find("id") != nullptr, program.fields().contains("id"));
    ASSERT_TRUE(program.run(general).ok());
    ASSERT_TRUE(program.run(target).ok());
    auto expected = remap_value_to_event(general);
    // The origin is passed as a plain pointer for comparing and sharing, so its owner must stay
    // alive during the call.
    auto made = remap_value_to_shared_event(target, origin.get());
    ASSERT_TRUE(expected.ok()) << expected.error().message();
    ASSERT_TRUE(made.ok()) << made.error().message();
    const LogEvent& e = **made;
    EXPECT_NE(e.id(), origin->id());
    EXPECT_EQ(e.shared_host() == origin->shared_host(), c.host_shared);
    EXPECT_EQ(e.shared_source() == origin->shared_source(), c.source_shared);
    // Taken from the value after the run: once a program has deleted the time, each conversion
    // stamps its own, and the two stamps may differ.
    const bool timed = general.as_object().find("published_at") != nullptr;
    EXPECT_EQ(comparable(e, timed), comparable(*expected, timed));
    if (!timed) {
      // Only the case that deletes the time gets here, and it also sets copy. The copied text is
      // the origin's id, although the event itself received a new one.
      EXPECT_EQ(e.extra().at("copy").as_string(), origin->id().to_string());
    }
  }
  // Without an origin, the host record is the result's own.
  auto alone = remap_value_to_shared_event(to_remap_value(*origin), nullptr);
  ASSERT_TRUE(alone.ok());
  // The pointers differ because there was nothing to share, while the check below shows that the
  // contents are equal.
  EXPECT_NE((*alone)->shared_host(), origin->shared_host());
  EXPECT_EQ((*alone)->host(), origin->host());
  EXPECT_EQ(remap_value_to_shared_event(Value::array(), origin.get()).error().message(), "VRL result is not an object");
}

TEST(EventValue, ConversionTable) {
  struct Row {
    std::string program;
    std::function<void(const LogEvent&)> check;
  };
  // Each program replaces the whole value with a literal object. A time may be an integer or
  // numeric text, so "+42" gives 42; text that is no number gives way to a recent time, tested
  // only by a lower bound.
  const std::vector<Row> rows = {
      {". = {\"raw\": \"r\", \"published_at\": \"+42\"}", [](const LogEvent& e) { EXPECT_EQ(e.published_at(), 42); }},
      {". = {\"raw\": \"r\", \"published_at\": 7}", [](const LogEvent& e) { EXPECT_EQ(e.published_at(), 7); }},
      {". = {\"raw\": \"r\", \"published_at\": \"soon\"}", [](const LogEvent& e) { EXPECT_GT(e.published_at(), 1700000000000); }},
      {". = {\"raw\": 5, \"index\": 3, \"hostname\": \"h2\"}",
       [](const LogEvent& e) {
         // A fixed field of the wrong type becomes empty text and is not converted: the number 5
         // does not turn into "5". The index is likewise present but empty.
         EXPECT_EQ(e.raw().view(), "");
         EXPECT_EQ(e.index()->view(), "");
         EXPECT_EQ(e.hostname().view(), "h2");
       }},
      {". = {}",
       [](const LogEvent& e) {
         EXPECT_EQ(e.ip().view(), "");
         EXPECT_FALSE(e.sourcetype().has_value());
         // Without a hostname in the result, the event gets the one a fresh builder starts with,
         // so the expected text depends on the machine and is read from there.
         EXPECT_EQ(e.hostname().view(), types::LogEventBuilder().host().hostname.view());
       }},
      {". = {\"ts\": t'2024-01-01T00:00:00Z', \"re\": r'x+'}",
       [](const LogEvent& e) {
         // Extras are stored as JSON, which has neither timestamps nor patterns, so both become
         // text.
         EXPECT_EQ(e.extra().at("ts").as_string(), "2024-01-01T00:00:00Z");
         EXPECT_EQ(e.extra().at("re").as_string(), "x+");
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.program);
    auto c = compile(r.program);
    ASSERT_TRUE(c.ok()) << c.error().message();
    // Starts from a new empty object for each row, so nothing is carried over from the previous
    // program.
    Value v = Value::object();
    ASSERT_TRUE(c->program->run(v).ok());
    auto e = remap_value_to_event(v);
    ASSERT_TRUE(e.ok()) << e.error().message();
    r.check(*e);
  }
}

TEST(EventValue, ConversionErrors) {
  EXPECT_EQ(remap_value_to_event(Value("text")).error().message(), "VRL result is not an object");
  EXPECT_EQ(remap_value_to_event(Value::array()).error().message(), "VRL result is not an object");
  Value nan = Value::object();
  // Inserted directly, without running a program. JSON has no notation for NaN, so the conversion
  // has to fail instead of storing something else.
  nan.mut_object().insert("f", Value(std::nan("")));
  auto r = remap_value_to_event(nan);
  ASSERT_FALSE(r.ok());
  // Only the start of the message is fixed; what follows the colon may change without breaking the
  // test.
  EXPECT_EQ(r.error().message().rfind("Failed to serialize VRL Value to JSON: ", 0), 0U) << r.error().message();
}

}  // namespace
}  // namespace qf::vrl
