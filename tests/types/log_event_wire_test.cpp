/*
 * Pins down how log events are read from JSON and written back, by running tables of inputs
 * through the LogEvent calls and comparing every outcome exactly. Each table is built by a
 * function or inside its test, and the loop over it names the current row with SCOPED_TRACE. The
 * reading tests cover from_json and from_json_list, with accepted input checked field by field and
 * rejected input by its full message. The round-trip tests build events from parts, write them
 * with to_queue_json or to_json_string, and read them back. Two reading rules are contrasted
 * throughout: from_json is lenient about keys, while from_queue_json restores what the queue form
 * wrote.
 */
#include "types/log_event_wire.hpp"

#include "types/extra_map.hpp"
#include "types/log_event.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qf::types {
namespace {

namespace json = boost::json;
using namespace std::string_view_literals;

// Written in the lower-case hyphenated form that to_string() gives back, so the upper-case,
// braced, URN and 32-digit spellings in the read cases can all be compared with this one text.
constexpr std::string_view kId = "6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80";

// Milliseconds since the epoch, the unit of published_at. Calls placed before and after a read
// give the bounds for an event that took the time of reading.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Keeps unset apart from set-but-empty: an unset text gives nullopt, an empty one gives an
// optional holding "". Comparing plain strings would let the two pass for each other.
std::optional<std::string> text_of(const std::optional<SharedText>& t) {
  if (!t) return std::nullopt;
  return t->str();
}

// Used for failure messages alone. The checks compare the maps themselves, so the order of keys in
// this text never decides a result.
std::string extra_text(const LogEvent& e) { return json::serialize(e.extra()); }

// What an event read from the wire form should hold. A missing id means
// "a fresh random one"; a missing time means "the time of reading".
struct Expect {
  std::optional<std::string> id;
  std::string raw;
  std::optional<std::int64_t> published_at;
  // The one text default that is not empty. It applies when the key is missing or null; an
  // explicit "ip":"" must stay empty, which the case about empty texts checks.
  std::string ip = "127.0.0.1";
  std::string hostname;
  std::string device_id;
  // Optional from here on because the event tells an unset field from an empty one; the plain
  // strings above have no unset state.
  std::optional<std::string> tenant;
  std::optional<std::string> tenant_prefix;
  std::optional<std::string> sourcetype;
  std::optional<std::string> index;
  std::optional<std::string> source_identifier;
  std::optional<std::string> log_source;
  // JSON text that check() parses, so it must be an object: as_object() throws on any other kind
  // of value.
  std::string extra = "{}";
};

// The two times are bounds taken around the read. They matter only when the expectation names no
// published_at; otherwise the time must match exactly.
void check(const LogEvent& e, const Expect& x, std::int64_t before, std::int64_t after) {
  if (x.id) {
    EXPECT_EQ(e.id().to_string(), *x.id);
  } else {
    // A random id cannot be predicted, so only its shape is tested: version 4 and the RFC 4122
    // variant. An all-zero id left in place of a fresh one would fail here.
    EXPECT_EQ(e.id().version(), 4);
    EXPECT_TRUE(e.id().is_rfc4122_variant());
  }
  EXPECT_EQ(e.raw().str(), x.raw);
  if (x.published_at) {
    EXPECT_EQ(e.published_at(), *x.published_at);
  } else {
    // Both bounds are inclusive, since a read can start and finish within the same millisecond.
    EXPECT_GE(e.published_at(), before);
    EXPECT_LE(e.published_at(), after);
  }
  EXPECT_EQ(e.ip().str(), x.ip);
  EXPECT_EQ(e.hostname().str(), x.hostname);
  EXPECT_EQ(e.device_id().str(), x.device_id);
  EXPECT_EQ(e.tenant(), x.tenant);
  EXPECT_EQ(e.tenant_prefix(), x.tenant_prefix);
  EXPECT_EQ(text_of(e.sourcetype()), x.sourcetype);
  EXPECT_EQ(text_of(e.index()), x.index);
  EXPECT_EQ(text_of(e.source_identifier()), x.source_identifier);
  EXPECT_EQ(text_of(e.log_source()), x.log_source);
  // Compared as parsed objects, so {"a":3,"b":2} equals {"b":2,"a":3}: key order does not count,
  // values do.
  EXPECT_EQ(e.extra(), json::parse(x.extra).as_object()) << extra_text(e);
  // Holds for every read case, including the one whose input has "trace_path":"x": from_json does
  // not take a trace path from the text.
  EXPECT_TRUE(e.trace_path().empty());
}

struct ReadCase {
  const char* name;
  std::string json;
  Expect expect;
};

// Starts from the defaults and applies the changes in f, so a row names only the fields in which
// it differs from an event read from "{}".
Expect with(std::function<void(Expect&)> f) {
  Expect x;
  f(x);
  return x;
}

// A row with {} as its expectation wants all defaults, including a fresh id and the time of
// reading. Bad ids therefore never fail a read. Bad times split in two: numbers and texts that do
// not fit, such as -12, 1.5 or "12a", give 0, while a boolean or an object counts as no time at
// all.
std::vector<ReadCase> read_cases() {
  // Integer ids fill the low end of the UUID: 5 ends in ...0005, and 18446744073709551615, the
  // largest 64-bit value, sets the last 16 hex digits to f. One more no longer fits and gives a
  // fresh id. In a byte-array payload, elements that are not integers from 0 to 255 are dropped:
  // [104,"x",300,-1,1.5,null,[7],105,0,255] leaves 104, 105, 0, 255. The expected string gives its
  // length, 4, because a plain literal would stop at the zero byte.
  return {
      {"empty object takes every default", "{}", {}},
      {"every field",
       R"({"id":"6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80","raw":"line","index":"idx","source_identifier":"src",)"
       R"("log_source":"Rsyslog:1","sourcetype":"rsyslog","tenant":"t","ip":"10.0.0.9","hostname":"gw",)"
       R"("device_id":"dev","tenant_prefix":"tp","published_at":1700000000123,"extra":{"k":[1,{"n":null}]}})",
       with([](Expect& x) {
         // Every field gets a value different from its default, so a field that was dropped or
         // stored in another's place shows up.
         x.id = std::string(kId);
         x.raw = "line";
         x.index = "idx";
         x.source_identifier = "src";
         x.log_source = "Rsyslog:1";
         x.sourcetype = "rsyslog";
         x.tenant = "t";
         x.ip = "10.0.0.9";
         x.hostname = "gw";
         x.device_id = "dev";
         x.tenant_prefix = "tp";
         x.published_at = 1700000000123;
         x.extra = R"({"k":[1,{"n":null}]})";
       })},
      {"null fields are missing fields",
       R"({"id":null,"raw":null,"index":null,"ip":null,"tenant":null,"published_at":null})", {}},
      {"empty texts stay set",
       R"({"index":"","sourcetype":"","tenant":"","ip":"","log_source":""})", with([](Expect& x) {
         x.index = "";
         x.sourcetype = "";
         x.tenant = "";
         x.ip = "";
         x.log_source = "";
       })},
      {"aliases", R"({"_raw":"p","agent_id":"a7"})", with([](Expect& x) {
         x.raw = "p";
         x.device_id = "a7";
       })},
      {"unknown keys are skipped whatever they hold",
       R"({"trace_path":"x","Raw":"no","other":{"deep":[1,2,{"raw":"no"}]},"raw":"yes"})",
       with([](Expect& x) { x.raw = "yes"; })},
      {"escapes and non-ASCII text", R"({"raw":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00 \u20ac ü"})",
       with([](Expect& x) { x.raw = "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80 \xE2\x82\xAC \xC3\xBC"; })},
      {"a repeated key inside extra keeps the later value", R"({"extra":{"a":1,"b":2,"a":3}})",
       with([](Expect& x) { x.extra = R"({"a":3,"b":2})"; })},
      // Identifiers
      {"upper-case hyphenated id", R"({"id":"6F1C2A4E-9B3D-4C8E-A1F2-3B4C5D6E7F80"})",
       with([](Expect& x) { x.id = std::string(kId); })},
      {"braced id", R"({"id":"{6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80}"})",
       with([](Expect& x) { x.id = std::string(kId); })},
      {"URN id", R"({"id":"urn:uuid:6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80"})",
       with([](Expect& x) { x.id = std::string(kId); })},
      {"32-digit id", R"({"id":"6f1c2a4e9b3d4c8ea1f23b4c5d6e7f80"})",
       with([](Expect& x) { x.id = std::string(kId); })},
      {"integer id", R"({"id":5})", with([](Expect& x) { x.id = "00000000-0000-0000-0000-000000000005"; })},
      {"largest integer id", R"({"id":18446744073709551615})",
       with([](Expect& x) { x.id = "00000000-0000-0000-ffff-ffffffffffff"; })},
      {"id that is not a UUID", R"({"id":"6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f8"})", {}},
      {"id with a misplaced hyphen", R"({"id":"6f1c2a4e9-b3d-4c8e-a1f2-3b4c5d6e7f80"})", {}},
      {"id with a wrong URN prefix", R"({"id":"urn:uuix:6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80"})", {}},
      {"id with a non-hex digit", R"({"id":"6f1c2a4e9b3d4c8ea1f23b4c5d6e7f8g"})", {}},
      {"negative id", R"({"id":-5})", {}},
      {"fractional id", R"({"id":1.5})", {}},
      {"id beyond 64 bits", R"({"id":18446744073709551616})", {}},
      {"boolean id", R"({"id":true})", {}},
      {"array id", R"({"id":[1]})", {}},
      // Payloads
      {"payload as bytes", R"({"raw":[104,105]})", with([](Expect& x) { x.raw = "hi"; })},
      {"payload bytes out of range are skipped", R"({"raw":[104,"x",300,-1,1.5,null,[7],105,0,255]})",
       with([](Expect& x) { x.raw = std::string("hi\0\xFF", 4); })},
      {"numeric payload", R"({"raw":5})", {}},
      {"object payload", R"({"raw":{"a":"b"}})", {}},
      {"boolean payload", R"({"_raw":false})", {}},
      // Times
      {"time as text", R"({"published_at":"42"})", with([](Expect& x) { x.published_at = 42; })},
      {"time as number", R"({"published_at":42})", with([](Expect& x) { x.published_at = 42; })},
      {"time with a plus", R"({"published_at":"+12"})", with([](Expect& x) { x.published_at = 12; })},
      {"negative time text", R"({"published_at":"-12"})", with([](Expect& x) { x.published_at = 0; })},
      {"time text with a letter", R"({"published_at":"12a"})", with([](Expect& x) { x.published_at = 0; })},
      {"empty time text", R"({"published_at":""})", with([](Expect& x) { x.published_at = 0; })},
      {"lone plus", R"({"published_at":"+"})", with([](Expect& x) { x.published_at = 0; })},
      {"negative time", R"({"published_at":-12})", with([](Expect& x) { x.published_at = 0; })},
      {"fractional time", R"({"published_at":1.5})", with([](Expect& x) { x.published_at = 0; })},
      {"time with an exponent", R"({"published_at":1e3})", with([](Expect& x) { x.published_at = 0; })},
      {"time beyond 64 bits", R"({"published_at":18446744073709551616})",
       with([](Expect& x) { x.published_at = 0; })},
      {"time text beyond 64 bits", R"({"published_at":"18446744073709551616"})",
       with([](Expect& x) { x.published_at = 0; })},
      {"largest unsigned time keeps its bits", R"({"published_at":"18446744073709551615"})",
       with([](Expect& x) { x.published_at = -1; })},
      {"boolean time is the time of reading", R"({"published_at":true})", {}},
      {"object time is the time of reading", R"({"published_at":{}})", {}},
      // Array form
      {"array form of 12 fields",
       R"(["6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80","line","idx",null,null,"rsyslog",null,"10.1.1.1","h","d",null,7])",
       with([](Expect& x) {
         // In the array form position decides the field. Counting from 0, id is 0, raw 1, index 2,
         // sourcetype 5, ip 7, hostname 8, device_id 9 and published_at 11. A null leaves its
         // field at the default, and the thirteenth element, extra, may be left off.
         x.id = std::string(kId);
         x.raw = "line";
         x.index = "idx";
         x.sourcetype = "rsyslog";
         x.ip = "10.1.1.1";
         x.hostname = "h";
         x.device_id = "d";
         x.published_at = 7;
       })},
      {"array form with extra",
       R"([null,[104,105],null,null,null,null,"t",null,null,null,"p","9",{"k":"v"}])", with([](Expect& x) {
         // Elements follow the same rules as object fields: the payload may be a byte list, here
         // 104 and 105 for "hi", and the time may be text, here "9". This row also fixes tenant at
         // position 6, tenant_prefix at 10 and extra at 12.
         x.raw = "hi";
         x.tenant = "t";
         x.tenant_prefix = "p";
         x.published_at = 9;
         x.extra = R"({"k":"v"})";
       })},
      {"white space around everything", " \n\t{ \"raw\" :\r\n \"x\" } \n", with([](Expect& x) { x.raw = "x"; })},
  };
}

// Reads each case twice, once as a string and once as a byte span, and holds both results to the
// same expectation.
TEST(LogEventWireRead, ObjectAndArrayForms) {
  for (const auto& c : read_cases()) {
    SCOPED_TRACE(c.name);
    // Must be taken before the read, and its partner straight after it, or a default time could
    // fall outside the bounds.
    const auto before = now_ms();
    auto r = LogEvent::from_json(c.json);
    const auto after = now_ms();
    // Stops the whole test on a failed read, because the result is dereferenced on the next line.
    ASSERT_TRUE(r.ok()) << r.error().message();
    check(*r, c.expect, before, after);

    // Bytes read the same as text.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.json.data()), c.json.size());
    auto b = LogEvent::from_json(bytes);
    ASSERT_TRUE(b.ok());
    // The earlier lower bound still holds for this second read, but the upper one does not, so a
    // new time is taken once the read is done.
    check(*b, c.expect, before, now_ms());
  }
}

// "nope" is no UUID, so each read must make its own id. The shape check in check() would accept
// one fixed version 4 id used for every event; this test would not.
TEST(LogEventWireRead, FreshIdsDiffer) {
  auto a = LogEvent::from_json(R"({"id":"nope"})");
  auto b = LogEvent::from_json(R"({"id":"nope"})");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->id(), b->id());
}

struct ErrorCase {
  const char* name;
  std::string json;
  // Compared in full, so wording, quoting, line and column are all part of what callers can rely
  // on.
  std::string message;
};

// Lines and columns count from 1. In {"ip":5} the 5 is the seventh character, hence column 7. A
// duplicate is reported at the opening quote of the second key, a wrong type at the start of the
// value, and input that ends early one past its last character, so "nul" gives column 4. For a
// wrong array length the position is that of the opening bracket.
std::vector<ErrorCase> error_cases() {
  // Some rows fix finer points. Columns count characters, not bytes: with two 2-byte letters ahead
  // of it, the bracket is at column 20, where bytes would give 22. In {"raw":nope} the n still
  // matches null, so the error is at the o, column 9. In the nesting row the brackets start at
  // column 15, so column 141 is the 127th of them; with the two objects around it, that is the
  // 129th open level.
  return {
      {"payload under both names", R"({"raw":"a","_raw":"b"})", "duplicate field `raw` at line 1 column 12"},
      {"device under both names", R"({"agent_id":"a","device_id":"b"})",
       "duplicate field `device_id` at line 1 column 17"},
      {"a field twice, the first null", R"({"ip":null,"ip":"x"})", "duplicate field `ip` at line 1 column 12"},
      {"extra twice", R"({"extra":{},"extra":{}})", "duplicate field `extra` at line 1 column 13"},
      {"null extra", R"({"extra":null})", "invalid type: null, expected a map at line 1 column 10"},
      {"list extra", R"({"extra":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {"integer text field", R"({"ip":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"negative integer text field", R"({"index":-5})",
       "invalid type: integer `-5`, expected a string at line 1 column 10"},
      {"float text field", R"({"hostname":1.5})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 13"},
      {"whole float text field", R"({"hostname":2e0})",
       "invalid type: floating point `2.0`, expected a string at line 1 column 13"},
      {"boolean text field", R"({"tenant":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 11"},
      {"list text field", R"({"sourcetype":["a"]})",
       "invalid type: sequence, expected a string at line 1 column 15"},
      {"map text field", R"({"agent_id":{}})", "invalid type: map, expected a string at line 1 column 13"},
      {"short array", R"([null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 11, expected struct LogEventWire with 13 elements at line 1 column 1"},
      {"empty array", "[]", "invalid length 0, expected struct LogEventWire with 13 elements at line 1 column 1"},
      {"long array", R"([null,null,null,null,null,null,null,null,null,null,null,null,{},null])",
       "invalid length 14, expected struct LogEventWire with 13 elements at line 1 column 1"},
      {"array element of the wrong type", R"([null,null,5,null,null,null,null,null,null,null,null,null])",
       "invalid type: integer `5`, expected a string at line 1 column 12"},
      {"null extra in the array form", R"([null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "invalid type: null, expected a map at line 1 column 62"},
      {"string", R"("x")", "invalid type: string \"x\", expected struct LogEventWire at line 1 column 1"},
      {"number", "  12", "invalid type: integer `12`, expected struct LogEventWire at line 1 column 3"},
      {"null", "null", "invalid type: null, expected struct LogEventWire at line 1 column 1"},
      {"boolean", "false", "invalid type: boolean `false`, expected struct LogEventWire at line 1 column 1"},
      {"trailing text", "{} x", "trailing characters at line 1 column 4"},
      {"two objects", "{}{}", "trailing characters at line 1 column 3"},
      {"empty text", "", "EOF while parsing a value at line 1 column 1"},
      {"plain text", "hello world", "expected value at line 1 column 1"},
      {"misspelt literal", "nul", "EOF while parsing a value at line 1 column 4"},
      {"wrong literal", "{\"raw\":nope}", "expected ident at line 1 column 9"},
      {"syslog line", "<13>Oct 11 host app: msg", "expected value at line 1 column 1"},
      {"cut after a key", R"({"raw":)", "EOF while parsing a value at line 1 column 8"},
      {"cut inside a string", R"({"raw":"ab)", "EOF while parsing a string at line 1 column 11"},
      {"cut inside an object", R"({"raw":"ab")", "EOF while parsing an object at line 1 column 12"},
      {"missing colon", R"({"raw" "x"})", "expected `:` at line 1 column 8"},
      {"missing comma", R"({"raw":"x" "ip":"y"})", "expected `,` or `}` at line 1 column 12"},
      {"trailing comma", R"({"raw":"x",})", "trailing comma at line 1 column 12"},
      {"unquoted key", R"({raw:"x"})", "key must be a string at line 1 column 2"},
      {"bad escape", R"({"raw":"\x"})", "invalid escape at line 1 column 10"},
      {"lone surrogate", R"({"raw":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 9"},
      {"control character", "{\"raw\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {"invalid UTF-8", "{\"raw\":\"\xFF\"}", "invalid unicode code point at line 1 column 9"},
      {"invalid UTF-8 in a skipped key", "{\"x\xC3\":1}", "invalid unicode code point at line 1 column 4"},
      {"leading zero", R"({"published_at":012})", "invalid number at line 1 column 18"},
      {"position on a later line", "{\n  \"raw\": \"x\",\n  \"ip\": 5\n}",
       "invalid type: integer `5`, expected a string at line 3 column 9"},
      {"columns count characters", "{\"raw\":\"\xC3\xA9\xC3\xA9\", \"ip\": []}",
       "invalid type: sequence, expected a string at line 1 column 20"},
      {"nesting too deep", "{\"extra\":{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}}",
       "recursion limit exceeded at line 1 column 141"},
  };
}

TEST(LogEventWireRead, ErrorsNameTheFaultAndItsPosition) {
  for (const auto& c : error_cases()) {
    SCOPED_TRACE(c.name);
    auto r = LogEvent::from_json(c.json);
    // Must come before error() is read, and stops the test if a bad input was accepted.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(LogEventWireRead, Lists) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string> raws;  // empty with `error` set: fails
    // Decides which branch a row takes. An empty raws cannot do so, because the empty list is a
    // valid input that also gives no events.
    std::string error;
  };
  // Twelve elements with "a" in the id place. That is no UUID, so the event gets a fresh id, and
  // the byte list gives the payload "hi". Passed to from_json_list by itself, the outer brackets
  // are taken as the list, so "a" is read as the first event and refused at column 2.
  const std::string array_event = R"(["a",[104,105],null,null,null,null,null,null,null,null,null,null])";
  const std::vector<Case> cases = {
      {"two events", R"([{"raw":"a"}, {"_raw":"b","ip":"1.2.3.4"}])", {"a", "b"}, ""},
      {"mixed forms", "[{\"raw\":\"a\"}," + array_event + "]", {"a", "hi"}, ""},
      {"empty list", " [ ] ", {}, ""},
      {"one bad element fails all", R"([{"raw":"a"},5])", {},
       "invalid type: integer `5`, expected struct LogEventWire at line 1 column 14"},
      {"one bad field fails all", R"([{"raw":"a"},{"ip":1}])", {},
       "invalid type: integer `1`, expected a string at line 1 column 20"},
      {"an event in array form is not a list", array_event, {},
       "invalid type: string \"a\", expected struct LogEventWire at line 1 column 2"},
      {"an object is not a list", R"({"raw":"a"})", {}, "invalid type: map, expected a sequence at line 1 column 1"},
      {"trailing text", "[] ]", {}, "trailing characters at line 1 column 4"},
      {"trailing comma", R"([{},])", {}, "trailing comma at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LogEvent::from_json_list(c.json);
    // A failing row yields no events even when earlier elements were good, as in [{"raw":"a"},5]:
    // the result is an error for the whole list.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> raws;
    for (const auto& e : *r) raws.push_back(e.raw().str());
    // Comparing the collected payloads checks both the number of events and their order.
    EXPECT_EQ(raws, c.raws);
  }
  // The array-form event on its own is one event.
  auto one = LogEvent::from_json(array_event);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->raw().str(), "hi");
}

// ---- Round trips through the writer ----

Uuid uuid(std::string_view text) {
  // Gets a Uuid by reading a small event. The text is pasted in unescaped, so it must hold no
  // quotes or backslashes, and text that is not a UUID does not fail: it quietly gives a random
  // id.
  auto r = LogEvent::from_json(R"({"id":")" + std::string(text) + "\"}");
  EXPECT_TRUE(r.ok());
  return r->id();
}

// Base for the writer tests. Id, time, ip and hostname are fixed so that the written text is the
// same on each run, which the test that compares against a literal needs. Optional texts, trace
// path and extra stay as LogEventParts sets them until a caller changes them.
LogEventParts parts(std::string raw) {
  LogEventParts p;
  p.id = uuid(kId);
  p.raw = SharedBytes(raw);
  p.published_at = 1700000000123;
  auto h = std::make_shared<LogEventHost>();
  h->ip = "10.0.0.1";
  h->hostname = "gw";
  p.host = h;
  return p;
}

// Replaces any extra already in the parts. The text must be a JSON object, since as_object()
// throws on anything else.
LogEvent event_with_extra(LogEventParts p, std::string_view extra_json) {
  p.extra = std::make_shared<ExtraMap>(json::parse(extra_json).as_object());
  return LogEvent(std::move(p));
}

void expect_same(const LogEvent& got, const LogEvent& want) {
  EXPECT_EQ(got.id(), want.id());
  EXPECT_EQ(got.raw(), want.raw());
  EXPECT_EQ(got.published_at(), want.published_at());
  EXPECT_EQ(got.trace_path(), want.trace_path());
  // Covers ip, hostname, device id, tenant and tenant prefix together, as the tests set all of
  // these through LogEventHost.
  EXPECT_EQ(got.host(), want.host());
  EXPECT_EQ(got.sourcetype(), want.sourcetype());
  EXPECT_EQ(got.index(), want.index());
  EXPECT_EQ(got.source_identifier(), want.source_identifier());
  EXPECT_EQ(got.log_source(), want.log_source());
  EXPECT_EQ(got.extra(), want.extra()) << extra_text(got) << " vs " << extra_text(want);
}

struct RoundTrip {
  const char* name;
  // A function rather than a finished event, so each event is built inside the loop, after the
  // row's name is on the trace.
  std::function<LogEvent()> make;
};

// Each row aims at something plain JSON text could lose: empty against unset, bytes that are not
// valid UTF-8, zero bytes, the top bit of the time, and extra keys that clash with fixed ones.
// Payloads with a zero byte use sv literals, which carry their length and so keep what follows it.
std::vector<RoundTrip> round_trips() {
  return {
      {"payload only", [] { return LogEvent(parts("hello")); }},
      {"empty payload", [] { return LogEvent(parts("")); }},
      {"every optional text set, some empty",
       [] {
         auto p = parts("x");
         // Copies the base host before changing it, so the ip and hostname from parts() are kept.
         auto h = std::make_shared<LogEventHost>(*p.host);
         h->device_id = "d";
         h->tenant = "";
         h->tenant_prefix = "tp";
         p.host = h;
         // Set to empty on purpose: the queue form must bring these back as set, whereas the plain
         // form loses an empty index.
         p.sourcetype = SharedText("");
         p.index = SharedText("");
         p.source_identifier = SharedText("");
         p.log_source = SharedText("Rsyslog:x");
         return LogEvent(std::move(p));
       }},
      {"invalid UTF-8 payload",
       [] { return LogEvent(parts(std::string("a\xFF\xC3(\xE2\x82 \xED\xA0\x80\xF4\x90\x80\x80 \0z"sv))); }},
      {"lone continuation byte", [] { return LogEvent(parts("\x80")); }},
      {"NUL and control bytes in valid UTF-8", [] { return LogEvent(parts(std::string("a\0\x01\n\"\\"sv))); }},
      {"time with the top bit set",
       [] {
         auto p = parts("t");
         // As an unsigned number these bits are 18446744073709551615. A negative number in the
         // text is read as 0, so the value survives only when it travels in the unsigned form.
         p.published_at = -1;
         return LogEvent(std::move(p));
       }},
      {"a trace path",
       [] {
         auto p = parts("t");
         // Only the queue reading can restore this. from_json skips the key and leaves the path
         // empty.
         p.trace_path = "a>b";
         return LogEvent(std::move(p));
       }},
      {"ordinary extra fields",
       [] {
         // Includes an integer above the signed 64-bit range, a fraction, a null, nested values
         // and a non-ASCII key, all of which must come back equal.
         return event_with_extra(parts("e"), R"({"a":1,"b":"x","n":null,"big":18446744073709551615,)"
                                             R"("f":0.1,"neg":-3,"nested":{"l":[true,false,{"z":"\u00e9"}]},"é":"k"})");
       }},
      {"extra fields named like fixed ones",
       [] {
         // Written flat, these keys would repeat or replace the event's own fields. Their values
         // also have types the fixed fields would refuse or misread, such as a list for
         // trace_path.
         return event_with_extra(parts("e"), R"({"raw":5,"id":"other","published_at":"later","trace_path":[1],)"
                                             R"("ip":null,"index":"i","log_source":{},"z":1})");
       }},
      {"extra fields named extra, _raw and agent_id",
       [] { return event_with_extra(parts("e"), R"({"extra":{"deep":1},"_raw":"r","agent_id":"a"})"); }},
      {"an extra field named extra that is no map",
       [] { return event_with_extra(parts("e"), R"({"extra":5})"); }},
  };
}

// Writes each event once and reads that text by both sets of rules. The queue reading must match
// in every field; the lenient one is held to id, payload, time and host.
TEST(LogEventWireRoundTrip, QueueFormGivesBackTheEvent) {
  for (const auto& c : round_trips()) {
    SCOPED_TRACE(c.name);
    const LogEvent e = c.make();
    const std::string text = e.to_queue_json();
    // Adds the written text to the trace, so a failure shows what the reader was given as well as
    // the row's name.
    SCOPED_TRACE(text);
    auto back = LogEvent::from_queue_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    expect_same(*back, e);
    // No field is written twice, so the collectors' reading takes it too,
    // with all but the flattened extra fields.
    auto lenient = LogEvent::from_json(text);
    // Also shows why an extra field named extra that holds 5 has to be nested: from_json accepts
    // only a map under that key, so "extra":5 at the top level would fail here.
    ASSERT_TRUE(lenient.ok()) << lenient.error().message();
    EXPECT_EQ(lenient->id(), e.id());
    EXPECT_EQ(lenient->raw(), e.raw());
    EXPECT_EQ(lenient->published_at(), e.published_at());
    EXPECT_EQ(lenient->host(), e.host());
  }
}

TEST(LogEventWireRoundTrip, QueueFormOfAnOrdinaryEventIsItsOrdinaryText) {
  auto p = parts("hello \xC3\xA9");
  p.sourcetype = SharedText("rsyslog");
  p.index = SharedText("logs");
  const LogEvent e = event_with_extra(std::move(p), R"({"k":"v","n":[1,2]})");
  // Equal because nothing here needs special treatment: the payload is valid UTF-8 and no extra
  // key has the name of a fixed field. The two forms part only where the plain one would lose
  // something.
  EXPECT_EQ(e.to_queue_json(), e.to_json_string());

  // So the queue reading also gives back events stored as plain text.
  auto back = LogEvent::from_queue_json(e.to_json_string());
  ASSERT_TRUE(back.ok());
  expect_same(*back, e);
}

TEST(LogEventWireRoundTrip, QueueFormOfLossyCases) {
  // The byte-array payload and the nested extra object, written out.
  const LogEvent e = event_with_extra(parts("a\xFF"), R"({"raw":1,"k":2})");
  // The byte FF cannot stand in JSON text, so the payload turns into the list 97, 255. Of the
  // extra fields, k is written flat, while raw clashes with the payload's key and moves into a
  // nested extra object after it. Unset optional fields are left out, but the empty trace_path and
  // device_id are written. Key order counts, as whole strings are compared.
  EXPECT_EQ(e.to_queue_json(),
            R"({"id":"6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80","raw":[97,255],"published_at":1700000000123,)"
            R"("trace_path":"","ip":"10.0.0.1","hostname":"gw","device_id":"","k":2,"extra":{"raw":1}})");
}

TEST(LogEventWireRoundTrip, PlainFormLosesWhatItDoesNotWrite) {
  // Reading plain serialize() text with the collectors' rules: the fixed
  // fields come back; extra fields and invalid UTF-8 do not.
  auto p = parts(std::string("ok\xFF", 3));
  // Set but empty, to show below that the plain form does not keep it.
  p.index = SharedText("");
  p.log_source = SharedText("L");
  auto h = std::make_shared<LogEventHost>(*p.host);
  h->tenant = "t";
  p.host = h;
  const LogEvent e = event_with_extra(std::move(p), R"({"k":"v"})");
  auto back = LogEvent::from_json(e.to_json_string());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->id(), e.id());
  EXPECT_EQ(back->published_at(), e.published_at());
  EXPECT_EQ(back->host(), e.host());
  // The three bytes EF BF BD are U+FFFD, the replacement character, which has taken the place of
  // the single byte FF.
  EXPECT_EQ(back->raw().str(), "ok\xEF\xBF\xBD");
  // It was set to an empty text and comes back unset, so the plain form does not tell the two
  // apart for this field.
  EXPECT_FALSE(back->index().has_value());
  EXPECT_EQ(text_of(back->log_source()), "L");
  // The writer put k at the top level, where from_json treats it as an unknown key and skips it.
  EXPECT_TRUE(back->extra().empty());
}

// from_queue_json keeps the keys that from_json would skip. It also knows no aliases, so _raw and
// agent_id land in extra and leave the payload and device id empty.
TEST(LogEventWireQueueRead, UnmatchedKeysComeBackAsExtra) {
  struct Case {
    const char* name;
    std::string json;
    std::string raw;
    std::string device_id;
    std::string extra;
  };
  // In the merge row a is first 1 from the top level, then 2 from the nested extra object, and b
  // joins from after it, giving a 2, raw 3, b 4. The nested value wins because that is where the
  // writer puts fields it could not write flat. A null extra, an error for from_json, is kept here
  // as an ordinary field.
  const std::vector<Case> cases = {
      {"flattened keys", R"({"raw":"x","a":1,"b":{"c":[2]}})", "x", "", R"({"a":1,"b":{"c":[2]}})"},
      {"no aliases", R"({"_raw":"x","agent_id":"d"})", "", "", R"({"_raw":"x","agent_id":"d"})"},
      {"nested extra merged, nested wins", R"({"a":1,"extra":{"a":2,"raw":3},"b":4})", "", "",
       R"({"a":2,"raw":3,"b":4})"},
      {"extra that is no map is a field named extra", R"({"extra":null})", "", "", R"({"extra":null})"},
      {"a repeated unmatched key keeps the later value", R"({"a":1,"a":2})", "", "", R"({"a":2})"},
      {"array form", R"([null,"x",null,null,null,null,null,null,null,"d",null,null,{"k":1}])", "x", "d",
       R"({"k":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LogEvent::from_queue_json(c.json);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->raw().str(), c.raw);
    EXPECT_EQ(r->device_id().str(), c.device_id);
    EXPECT_EQ(r->extra(), json::parse(c.extra).as_object()) << extra_text(*r);
  }

  // The fixed fields keep their rules.
  auto dup = LogEvent::from_queue_json(R"({"raw":"a","raw":"b"})");
  // Repeating an unmatched key is allowed and the later value stays, but repeating a fixed field
  // is still an error, placed at the second key.
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "duplicate field `raw` at line 1 column 12");
  auto bad = LogEvent::from_queue_json(R"({"trace_path":1})");
  // Here trace_path is a fixed field whose type is checked, unlike in from_json, which skips the
  // key.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid type: integer `1`, expected a string at line 1 column 15");
}

}  // namespace
}  // namespace qf::types
