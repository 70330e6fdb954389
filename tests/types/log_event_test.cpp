/*
 * Checks log events from building to JSON text and back. A builder or a LogEventParts value yields
 * an event whose payload, host record, source record and extras are shared between copies and
 * copied when one of them is changed. The direct serializer, the reported length, the JSON value
 * form and the queue form are held against each other and against exact texts. Further tests cover
 * admission counting, which follows the copies of an event, as well as identifiers, time parsing,
 * the cached host record and the text type that stores short strings inline.
 */
#include "types/log_event.hpp"

#include "runtime/admission.hpp"
#include "types/extra_map.hpp"
#include "types/host_facts.hpp"
#include "types/local_host.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qf::types {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Expects lowercase hex, with at most 32 digits besides the dashes. n counts digits, and each pair
// fills byte n / 2: for "6f" the byte becomes 6, then 6 << 4 | 15 = 0x6f. The bytes must start at
// zero for the shift to work.
Uuid uuid_from_hex(std::string_view text) {
  Uuid::Bytes b{};
  std::size_t n = 0;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') continue;
    b[n / 2] = static_cast<std::uint8_t>(b[n / 2] << 4 | nibble(text[i]));
    ++n;
  }
  return Uuid(b);
}

constexpr std::string_view kIdText = "6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80";

// Leaves the device id and both tenant fields at their defaults. The result points to a const
// record, so a test that needs more fields copies it first.
std::shared_ptr<const LogEventHost> host_of(std::string ip, std::string hostname) {
  auto h = std::make_shared<LogEventHost>();
  h->ip = ip;
  h->hostname = hostname;
  return h;
}

// An event with a known id and time, so that its text is known exactly.
LogEventParts base_parts() {
  LogEventParts p;
  p.id = uuid_from_hex(kIdText);
  p.raw = "hello";
  p.published_at = 1700000000123;
  p.host = host_of("10.0.0.1", "gw");
  return p;
}

// Has no closing brace: each test appends either further fields or just "}".
const std::string kHead =
    R"({"id":"6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80","raw":"hello","published_at":1700000000123,"trace_path":"",)"
    R"("ip":"10.0.0.1","hostname":"gw","device_id":"")";

std::string write(const LogEvent& e) {
  std::string out;
  e.serialize(out);
  return out;
}

// Holds a function rather than finished parts, so each case builds its own records and nothing is
// shared between cases.
struct GoldenCase {
  const char* name;
  std::function<LogEventParts()> make;
  std::string expected;
};

std::vector<GoldenCase> golden_cases() {
  return {
      {"payload only", base_parts, kHead + "}"},
      {"empty optional texts",
       [] {
         auto p = base_parts();
         // The record behind p.host is const, so it is copied, changed and put back.
         auto h = std::make_shared<LogEventHost>(*p.host);
         h->tenant = "";
         h->tenant_prefix = "";
         p.host = h;
         p.sourcetype = "";
         p.index = "";
         p.source_identifier = "";
         p.log_source = "";
         return p;
       },
       // Empty index, source_identifier and log_source are left out; the
       // other optional texts are written when set, even empty.
       kHead + R"(,"tenant":"","tenant_prefix":"","sourcetype":""})"},
      {"every field",
       [] {
         auto p = base_parts();
         auto h = std::make_shared<LogEventHost>(*p.host);
         h->device_id = "dev-9";
         h->tenant = "acme";
         h->tenant_prefix = "ac";
         p.host = h;
         p.sourcetype = "rsyslog";
         p.index = "logs-acme";
         p.source_identifier = "syslog_in";
         p.log_source = "Rsyslog:10.0.0.1";
         return p;
       },
       R"({"id":"6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80","raw":"hello","published_at":1700000000123,"trace_path":"",)"
       R"("ip":"10.0.0.1","hostname":"gw","device_id":"dev-9","tenant":"acme","tenant_prefix":"ac",)"
       R"("sourcetype":"rsyslog","index":"logs-acme","source_identifier":"syslog_in","log_source":"Rsyslog:10.0.0.1"})"},
      {"escaping",
       [] {
         auto p = base_parts();
         p.raw = std::string("q\"b\\s/\n\r\t\b\f\x01\x1f") + "\x7f" + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
         p.host = host_of("10.0.0.1", "h\"1");
         p.published_at = -5;
         return p;
       },
       std::string(R"({"id":"6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80","raw":"q\"b\\s/\n\r\t\b\f\u0001\u001f)") + "\x7f" +
           "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" +
           R"(","published_at":-5,"trace_path":"","ip":"10.0.0.1","hostname":"h\"1","device_id":""})"},
      {"invalid utf-8",
       [] {
         // The number of U+FFFD marks depends on how far a sequence was valid. FF gives one; C0
         // AF, ED A0 80 and F4 90 80 80 give one per byte, as their first two bytes can never go
         // together; the cut F0 9F 98 and E2 82 give one each. The literals are split after \xFF
         // because a following b would be read as another hex digit.
         auto p = base_parts();
         // bad byte, overlong pair, surrogate, above U+10FFFF, a cut
         // sequence followed by ASCII, and a cut sequence at the end
         p.raw = std::string("a\xFF" "b\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xF0\x9F\x98x|\xE2\x82");
         return p;
       },
       std::string(R"({"id":"6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80","raw":")") +
           "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
           "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBDx|\xEF\xBF\xBD" +
           R"(","published_at":1700000000123,"trace_path":"","ip":"10.0.0.1","hostname":"gw","device_id":""})"},
      {"extra fields",
       [] {
         auto p = base_parts();
         auto h = std::make_shared<LogEventHost>(*p.host);
         h->tenant = "acme";
         p.host = h;
         p.index = "";  // not written, so an extra "index" joins the other extras
         p.extra = std::make_shared<ExtraMap>();
         // An extra whose key is already written replaces that value in place, so "id" stays first
         // and "tenant" keeps its position. The remaining extras follow in insertion order, which
         // puts "index" after "count".
         auto& x = *p.extra;
         x["id"] = "custom-id";
         x["count"] = 3;
         x["index"] = "from-extra";
         x["tenant"] = "t2";
         x["nested"] = json::parse(R"({"a":[1,true,null,"x\n"],"b":{}})");
         x["ratio"] = 1.5;
         x["neg"] = -7;
         // The largest unsigned 64-bit value, which would come out wrong if it went through a
         // signed integer or a double.
         x["big"] = std::uint64_t{18446744073709551615ULL};
         x["bad \"key\""] = json::array();
         return p;
       },
       R"({"id":"custom-id","raw":"hello","published_at":1700000000123,"trace_path":"",)"
       R"("ip":"10.0.0.1","hostname":"gw","device_id":"","tenant":"t2","count":3,"index":"from-extra",)"
       R"("nested":{"a":[1,true,null,"x\n"],"b":{}},"ratio":1.5,"neg":-7,"big":18446744073709551615,)"
       R"("bad \"key\"":[]})"},
      {"extra replaces fixed fields in place",
       [] {
         auto p = base_parts();
         p.log_source = "Rsyslog:x";
         p.extra = std::make_shared<ExtraMap>();
         // The replacement may be of any JSON type, null included: raw becomes a number and
         // device_id an array. "sourcetype" is not set on the event, so it has no place to take
         // over and goes to the end.
         auto& x = *p.extra;
         x["log_source"] = nullptr;
         x["raw"] = 5;
         x["published_at"] = "later";
         x["device_id"] = json::array({1, 2});
         x["sourcetype"] = "unset fixed key";
         return p;
       },
       R"({"id":"6f1c2a4e-9b3d-4c8e-a1f2-3b4c5d6e7f80","raw":5,"published_at":"later","trace_path":"",)"
       R"("ip":"10.0.0.1","hostname":"gw","device_id":[1,2],"log_source":null,"sourcetype":"unset fixed key"})"},
  };
}

// An event's share of its input's admission: held by the event and every
// copy of it, so the count follows the event however it is copied; a
// detached copy no longer counts; the queue's form carries none.
TEST(LogEventAdmission, CopiesShareItAndADetachedCopyLetsGo) {
  auto gauge = std::make_shared<runtime::AdmissionGauge>(runtime::AdmissionGauge::Bound{10, 1000});
  runtime::AdmissionBatch batch(gauge);
  // The 3 is the payload size of "abc" and comes back as gauge->bytes() below.
  auto ev = LogEventBuilder().raw(SharedBytes(std::string_view("abc"))).admission(batch.add(3)).build_shared();
  ASSERT_TRUE(ev);
  // Moved out of the result so that ev does not stay behind as another owner; the count could then
  // not reach 0 at the end.
  LogEventPtr event = std::move(ev).value();
  batch.seal();
  EXPECT_EQ(gauge->events(), 1u);
  EXPECT_EQ(gauge->bytes(), 3u);

  // A changed copy (as a transformer makes), and one made from parts.
  auto changed = std::make_shared<LogEvent>(*event);
  changed->insert_extra("k", json::value(1));
  LogEventParts parts;
  parts.raw = event->raw();
  parts.admission = event->admission();
  // The parts are moved in for the same reason: a ticket left behind in parts would still count
  // after all events are gone.
  auto assembled = std::make_shared<const LogEvent>(std::move(parts));
  EXPECT_TRUE(changed->admission().same_ticket(event->admission()));
  EXPECT_TRUE(assembled->admission().same_ticket(event->admission()));

  // A holder that keeps it for long keeps a copy that no longer counts.
  LogEventPtr kept = detach_admission(event);
  // Only the ticket is dropped; the detached copy is still the same event, with its id and
  // payload.
  EXPECT_FALSE(kept->admission());
  EXPECT_EQ(kept->id(), event->id());
  EXPECT_EQ(detach_admission(kept), kept) << "nothing to detach: the same event";

  // The queue's form does not carry it.
  auto back = LogEvent::from_queue_json(event->to_queue_json());
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->admission());

  // The three counted holders go one by one. With event and changed gone, assembled still keeps
  // the count at 1, and its reset brings it to 0 while the detached copy lives on.
  event.reset();
  changed.reset();
  EXPECT_EQ(gauge->events(), 1u) << "a copy is still out";
  assembled.reset();
  EXPECT_EQ(gauge->events(), 0u);
  EXPECT_EQ(gauge->bytes(), 0u);
  EXPECT_EQ(kept->raw().view(), "abc");
}

TEST(LogEventJson, GoldenTexts) {
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    const LogEvent e(c.make());
    const std::string text = write(e);
    EXPECT_EQ(text, c.expected);
    // The length is in bytes of the finished text, so it has to allow for escapes, replaced bytes
    // and substituted extras exactly as the writer does.
    EXPECT_EQ(e.json_len(), text.size());
    EXPECT_EQ(e.to_json_string(), text);

    // Valid JSON, and the value form holds the same keys, in the same
    // order, with the same values. (The JSON library writes numbers in its
    // own layout, so both go through it.)
    json::error_code ec;
    auto parsed = json::parse(text, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(json::serialize(parsed), json::serialize(e.to_json_value()));
  }
}

TEST(LogEventJson, ExtraNumbersAreShortestDecimals) {
  // A double is written with the fewest digits that read back as the same
  // double and always as a float, so that it reads back as a double; JSON
  // has no NaN or infinities, so they are null.
  struct Case {
    json::value value;
    const char* text;
  };
  // The value 2.0 keeps its ".0" and -0.0 its sign, because "2" would read back as an integer and
  // "0.0" would lose the sign. The integer rows show that integers get no fraction.
  const std::vector<Case> cases = {
      {1.5, "1.5"},
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e300, "1e300"},
      {1.5e-7, "1.5e-7"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {json::parse("[0.5,{\"d\":-1e-9}]"), "[0.5,{\"d\":-1e-9}]"},
      {std::int64_t{-7}, "-7"},
      {std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = base_parts();
    p.extra = std::make_shared<ExtraMap>();
    (*p.extra)["n"] = c.value;
    const LogEvent e(std::move(p));
    const std::string expected = kHead + ",\"n\":" + c.text + "}";
    EXPECT_EQ(write(e), expected);
    EXPECT_EQ(e.json_len(), expected.size());
    EXPECT_EQ(e.to_queue_json(), expected);

    // The queue form gives the same number back, of the same kind.
    auto back = LogEvent::from_queue_json(e.to_queue_json());
    ASSERT_TRUE(back.ok()) << back.error().message();
    const json::value& n = back->extra().at("n");
    // NaN and the infinities are the one lossy case: they were written as null and come back as
    // null.
    if (c.value.is_double() && !std::isfinite(c.value.get_double())) {
      EXPECT_TRUE(n.is_null());
    } else if (c.value.is_double()) {
      ASSERT_TRUE(n.is_double());
      // Needed besides the comparison below, since -0.0 == 0.0 holds and a lost sign would go
      // unnoticed.
      EXPECT_EQ(std::signbit(n.get_double()), std::signbit(c.value.get_double()));
      EXPECT_EQ(n.get_double(), c.value.get_double());
    } else {
      // The nested array ends up here too, so the doubles inside it are compared as well.
      EXPECT_EQ(n, c.value);
    }
  }
}

TEST(LogEventJson, EscapingAgreesWithTheJsonLibrary) {
  // Random payloads mixing plain text with every kind of byte that needs
  // care, at every offset the word-at-a-time scan can meet them. The value
  // form goes through the JSON library's own writer, so the two must agree.
  const std::vector<std::string> fragments = {
      "a", "plain text ", "\"", "\\", "\x01", "\x1f", "\n", "\t", "\x7f", "\xC3\xA9", "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80", "/"};
  // A fixed seed gives the same payloads on each run, so a failure can be repeated.
  std::uint64_t seed = 42;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a generator that wraps at a power of two repeat quickly, so the upper ones
    // are used.
    return seed >> 33;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string raw;
    // Between 0 and 23 fragments, so an empty payload is covered too.
    const auto n = next() % 24;
    for (std::uint64_t k = 0; k < n; ++k) raw += fragments[next() % fragments.size()];
    auto p = base_parts();
    p.raw = raw;
    const LogEvent e(std::move(p));
    const std::string text = write(e);
    ASSERT_EQ(text, json::serialize(e.to_json_value())) << testing::PrintToString(raw);
    ASSERT_EQ(e.json_len(), text.size());
  }

  // A payload that grows many times over when escaped.
  auto p = base_parts();
  p.raw = std::string(5000, '\x01');
  const LogEvent big(std::move(p));
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "\\u0001";
  const std::string text = write(big);
  EXPECT_NE(text.find("\"raw\":\"" + expected + "\""), std::string::npos);
  EXPECT_EQ(big.json_len(), text.size());
}

TEST(LogEventJson, SerializeAppendsToTheBuffer) {
  const LogEvent e(base_parts());
  // The buffer is not empty on entry, so a serializer that cleared it or wrote from its start
  // would lose the bracket or the first event.
  std::string out = "[";
  e.serialize(out);
  out += ",";
  e.serialize(out);
  EXPECT_EQ(out, "[" + kHead + "}," + kHead + "}");
}

TEST(LogEventJson, BuiltEventWithOnlyAPayloadHasTheBaseKeys) {
  auto r = LogEventBuilder(host_of("192.0.2.7", "node")).raw("x").build();
  ASSERT_TRUE(r.ok());
  auto v = r.value().to_json_value();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  // Compares the order as well as the set of keys. Optional fields that were not set are absent
  // rather than null.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "raw", "published_at", "trace_path", "ip", "hostname", "device_id"}));
  EXPECT_EQ(v.at("trace_path").as_string(), "");
  EXPECT_EQ(v.at("device_id").as_string(), "");
  EXPECT_EQ(v.at("ip").as_string(), "192.0.2.7");
  EXPECT_EQ(v.at("id").as_string(), r.value().id().to_string());
}

TEST(LogEventRawText, ReplacesInvalidSequencesAndKeepsTheBytes) {
  LogEventParts p = base_parts();
  // Has to be too long for inline storage, as inline text is copied with its holder and never
  // reported as shared.
  p.raw = "a valid payload longer than inline";
  const LogEvent valid(std::move(p));
  EXPECT_TRUE(valid.raw_text().shares_with(valid.raw()));  // no copy for valid text

  p = base_parts();
  // The cut pair E2 82 becomes one mark and FF another, so two marks are expected. The replacement
  // shows in raw_text alone; raw keeps the original bytes.
  const std::string bytes = "ok\xE2\x82\xFF" "end";
  p.raw = bytes;
  const LogEvent invalid(std::move(p));
  EXPECT_EQ(invalid.raw_text(), "ok\xEF\xBF\xBD\xEF\xBF\xBD" "end");
  EXPECT_EQ(invalid.raw(), bytes);
}

TEST(LogEventError, MessagesAndDebugForms) {
  // Sets nearly everything except the payload, which shows that raw is the one field whose absence
  // is reported here.
  auto r = LogEventBuilder(host_of("1.2.3.4", "h"))
               .index("i")
               .source_identifier("s")
               .log_source("l")
               .sourcetype("rsyslog")
               .published_at_text("5")
               .ip("9.9.9.9")
               .insert_extra("k", 1)
               .build();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), LogEventError::missing_field("raw"));
  EXPECT_EQ(r.error().message(), "Missing required field: raw");
  EXPECT_EQ(r.error().debug(), "MissingField(\"raw\")");
  EXPECT_EQ(fmt::format("{}", r.error()), "Missing required field: raw");
  EXPECT_EQ(r.error().to_error().message(), "Missing required field: raw");

  auto shared = LogEventBuilder(host_of("1.2.3.4", "h")).build_shared();
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error().debug(), "MissingField(\"raw\")");

  // The message inserts the reason as it is, line break included, whereas the debug form escapes
  // quotes and control characters and so stays on one line.
  auto inv = LogEventError::invalid_field("index", "bad \"name\"\n");
  EXPECT_EQ(inv.message(), "Invalid field 'index': bad \"name\"\n");
  EXPECT_EQ(inv.debug(), R"(InvalidField("index", "bad \"name\"\n"))");
}

// In expected, nullopt means the time is left unset. That is not a build error: the event is still
// built and takes the current time.
struct PublishedAtCase {
  std::vector<std::string> texts;  // applied in order
  std::optional<std::int64_t> expected;
};

TEST(LogEventBuilder, PublishedAtText) {
  // Accepted are decimal digits with at most one leading plus, in the unsigned 64-bit range; the
  // bits are then taken as signed. So 18446744073709551615 becomes -1 and 9223372036854775808 the
  // minimum, while "-5" is refused although the field can hold -5. Leading zeros do not mean
  // octal.
  const std::vector<PublishedAtCase> cases = {
      {{"+42"}, 42},
      {{"42"}, 42},
      {{"0"}, 0},
      {{"007"}, 7},
      {{"18446744073709551615"}, -1},  // the unsigned maximum, same 64 bits
      {{"9223372036854775808"}, std::numeric_limits<std::int64_t>::min()},
      {{""}, std::nullopt},
      {{"+"}, std::nullopt},
      {{"-"}, std::nullopt},
      {{"-5"}, std::nullopt},
      {{"4x2"}, std::nullopt},
      {{"++1"}, std::nullopt},
      {{" 1"}, std::nullopt},
      {{"1.5"}, std::nullopt},
      {{"18446744073709551616"}, std::nullopt},  // one above the maximum
      {{"99999999999999999999"}, std::nullopt},
      {{"42", "x"}, std::nullopt},  // the last call wins
      {{"x", "7"}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.texts));
    auto b = LogEventBuilder(host_of("1.2.3.4", "h"));
    // The texts go through one builder in turn, so a bad text after a good one clears the value:
    // "42" then "x" ends up unset.
    for (const auto& t : c.texts) b = std::move(b).published_at_text(t);
    EXPECT_EQ(b.published_at(), c.expected);
    auto r = std::move(b).raw("x").build();
    ASSERT_TRUE(r.ok());
    if (c.expected) {
      EXPECT_EQ(r.value().published_at(), *c.expected);
    }
  }
}

TEST(LogEventBuilder, UnsetTimeIsTakenAtBuild) {
  using namespace std::chrono;
  // Uses the unit of published_at, milliseconds since the epoch, so the readings around the build
  // bracket the time it took.
  auto ms = [] { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); };
  const auto before = ms();
  auto r = LogEventBuilder(host_of("1.2.3.4", "h")).raw("x").published_at_text("bad").build();
  const auto after = ms();
  ASSERT_TRUE(r.ok());
  EXPECT_GE(r.value().published_at(), before);
  EXPECT_LE(r.value().published_at(), after);
}

TEST(LogEventBuilder, IdsAreRandomVersion4) {
  std::set<Uuid> seen;
  for (int i = 0; i < 2000; ++i) {
    // The payload is the same each time, so an id derived from the content would repeat and show
    // up in the set.
    auto r = LogEventBuilder(host_of("1.2.3.4", "h")).raw("same").build();
    ASSERT_TRUE(r.ok());
    const Uuid& id = r.value().id();
    EXPECT_EQ(id.version(), 4);
    EXPECT_TRUE(id.is_rfc4122_variant());
    seen.insert(id);
    const std::string t = id.to_string();
    ASSERT_EQ(t.size(), 36u);
    for (std::size_t k = 0; k < t.size(); ++k) {
      // These four positions follow from the 8-4-4-4-12 grouping of the text form.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(t[k], '-');
      } else {
        EXPECT_TRUE((t[k] >= '0' && t[k] <= '9') || (t[k] >= 'a' && t[k] <= 'f')) << t;
      }
    }
    // Character 14 starts the third group and holds the version. Character 19 starts the fourth,
    // whose top bits 10 leave just 8, 9, a or b.
    EXPECT_EQ(t[14], '4');
    EXPECT_NE(std::string_view("89ab").find(t[19]), std::string_view::npos) << t;
  }
  EXPECT_EQ(seen.size(), 2000u);

  // Other threads get their own, differently seeded generators.
  std::vector<Uuid> other(500);
  // The thread is joined on the spot, so the vector is read below without a race.
  std::thread([&] {
    for (auto& u : other) u = Uuid::random_v4();
  }).join();
  // The set already holds the 2000 ids of this thread, so a failed insert reveals a clash with
  // those or within the new 500.
  for (const auto& u : other) EXPECT_TRUE(seen.insert(u).second);
}

TEST(Uuid, TextForm) {
  EXPECT_EQ(uuid_from_hex(kIdText).to_string(), kIdText);
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(uuid_from_hex(kIdText), uuid_from_hex(kIdText));
  EXPECT_NE(uuid_from_hex(kIdText), Uuid());
}

TEST(LogEventBuilder, FieldsReachTheEvent) {
  // Calls raw and tenant_prefix twice to show that the last call counts: the payload ends as
  // "pay", and nullopt takes back the prefix set before it.
  auto r = LogEventBuilder(host_of("1.2.3.4", "h"))
               .raw("first")
               .raw(std::vector<std::uint8_t>{'p', 'a', 'y'})
               .index("idx")
               .source_identifier("src")
               .log_source("Rsyslog:1.2.3.4")
               .sourcetype("rsyslog")
               .ip("10.9.8.7")
               .hostname("dev")
               .device_id("d-1")
               .tenant("acme")
               .tenant_prefix("ac")
               .tenant_prefix(std::nullopt)
               .build();
  ASSERT_TRUE(r.ok());
  const LogEvent& e = r.value();
  EXPECT_EQ(e.raw(), "pay");
  EXPECT_EQ(e.index(), SharedText("idx"));
  EXPECT_EQ(e.source_identifier(), SharedText("src"));
  EXPECT_EQ(e.log_source(), SharedText("Rsyslog:1.2.3.4"));
  EXPECT_EQ(e.sourcetype(), SharedText("rsyslog"));
  EXPECT_EQ(e.ip(), "10.9.8.7");
  EXPECT_EQ(e.hostname(), "dev");
  EXPECT_EQ(e.device_id(), "d-1");
  EXPECT_EQ(e.tenant(), "acme");
  EXPECT_EQ(e.tenant_prefix(), std::nullopt);
  EXPECT_EQ(e.trace_path(), "");
  EXPECT_TRUE(e.extra().empty());

  auto none = LogEventBuilder(host_of("1.2.3.4", "h")).raw("x").sourcetype("a").sourcetype(std::nullopt).build();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().sourcetype(), std::nullopt);
}

TEST(LogEventBuilder, ExtraInsertAndMergeReplaceEqualKeys) {
  json::object more;
  more["b"] = "merged";
  more["c"] = 3;
  auto r = LogEventBuilder(host_of("1.2.3.4", "h"))
               .raw("x")
               .insert_extra("a", 1)
               .insert_extra("b", 2)
               .insert_extra("a", "again")
               .merge_extra(std::move(more))
               .build();
  ASSERT_TRUE(r.ok());
  // A replaced key keeps its first position, so "b" stays between "a" and "c" although its value
  // came from the merge.
  EXPECT_EQ(json::serialize(r.value().extra()), R"({"a":"again","b":"merged","c":3})");

  json::object only;
  only["z"] = true;
  // Merging into a builder that has no extras yet takes a path of its own, as there is no map to
  // merge into.
  auto m = LogEventBuilder(host_of("1.2.3.4", "h")).raw("x").merge_extra(std::move(only)).build();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(json::serialize(m.value().extra()), R"({"z":true})");
}

TEST(LogEventSharing, CopiesShareEverything) {
  // The host name, payload and source identifier are long enough to live on the heap; for short
  // texts shares_with would be false even between copies.
  auto r = LogEventBuilder(host_of("1.2.3.4", "a host name longer than inline"))
               .raw("a payload that does not fit inline")
               .source_identifier("a source identifier too long")
               .insert_extra("k", 1)
               .build();
  ASSERT_TRUE(r.ok());
  const LogEvent& original = r.value();
  LogEvent copy = original;
  EXPECT_EQ(copy.id(), original.id());
  EXPECT_EQ(copy.published_at(), original.published_at());
  EXPECT_TRUE(copy.raw().shares_with(original.raw()));
  EXPECT_TRUE(copy.source_identifier()->shares_with(*original.source_identifier()));
  EXPECT_EQ(copy.shared_host(), original.shared_host());
  EXPECT_TRUE(copy.shares_extra_with(original));
  EXPECT_EQ(write(copy), write(original));

  // A change through the copy leaves the original alone.
  copy.insert_extra("stamp", 99);
  copy.insert_extra("k", 2);
  EXPECT_FALSE(copy.shares_extra_with(original));
  EXPECT_EQ(json::serialize(original.extra()), R"({"k":1})");
  EXPECT_EQ(json::serialize(copy.extra()), R"({"k":2,"stamp":99})");

  // An event without extras gets its own map on first insert.
  LogEvent plain(base_parts());
  LogEvent plain_copy = plain;
  plain_copy.insert_extra("x", 1);
  EXPECT_TRUE(plain.extra().empty());
  EXPECT_EQ(plain_copy.extra().size(), 1u);
}

TEST(LogEventSharing, HostRecordIsCopiedOnWrite) {
  const auto shared = host_of("1.2.3.4", "h");
  auto a = LogEventBuilder(shared).raw("a").build();
  auto b = LogEventBuilder(shared).raw("b").build();
  // Setting one host field gives this builder a record of its own; fields it does not set, such as
  // the host name, carry over from the shared one.
  auto c = LogEventBuilder(shared).raw("c").ip("5.6.7.8").tenant("t").build();
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a.value().shared_host(), shared);
  EXPECT_EQ(b.value().shared_host(), shared);
  EXPECT_NE(c.value().shared_host(), shared);
  EXPECT_EQ(c.value().ip(), "5.6.7.8");
  EXPECT_EQ(c.value().hostname(), "h");
  EXPECT_EQ(c.value().tenant(), "t");
  // The shared record and the events made from it are unchanged.
  EXPECT_EQ(shared->ip, "1.2.3.4");
  EXPECT_EQ(shared->tenant, std::nullopt);
  EXPECT_EQ(a.value().ip(), "1.2.3.4");
  EXPECT_EQ(a.value().tenant(), std::nullopt);
}

TEST(LogEventSharing, SourceRecordIsCopiedOnWrite) {
  // The texts are sourcetype, index, source identifier and log source, in that order.
  const auto shared = std::make_shared<const LogEventSource>(
      LogEventSource{SharedText("rsyslog"), SharedText("idx"), SharedText("main"), SharedText("Rsyslog:10.0.0.1")});
  auto a = LogEventBuilder(nullptr, shared).raw("a").build();
  // Changing the index separates the whole source record, and the other three texts are carried
  // into the new one.
  auto b = LogEventBuilder(nullptr, shared).raw("b").index("other").build();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().shared_source(), shared);
  EXPECT_EQ(a.value().log_source(), SharedText("Rsyslog:10.0.0.1"));
  EXPECT_NE(b.value().shared_source(), shared);
  EXPECT_EQ(b.value().index(), SharedText("other"));
  EXPECT_EQ(b.value().sourcetype(), SharedText("rsyslog"));
  EXPECT_EQ(b.value().source_identifier(), SharedText("main"));
  EXPECT_EQ(shared->index, SharedText("idx"));

  // Events built with equal texts one after another share one record; a
  // different text gets its own.
  auto c = LogEventBuilder().raw("c").sourcetype(SharedText("st")).index("i").build();
  auto d = LogEventBuilder().raw("d").sourcetype(SharedText("st")).index("i").build();
  auto e = LogEventBuilder().raw("e").sourcetype(SharedText("st")).index("j").build();
  auto none = LogEventBuilder().raw("f").build();
  ASSERT_TRUE(c.ok() && d.ok() && e.ok() && none.ok());
  EXPECT_EQ(c.value().shared_source(), d.value().shared_source());
  EXPECT_NE(d.value().shared_source(), e.value().shared_source());
  EXPECT_EQ(d.value().index(), SharedText("i"));
  EXPECT_EQ(e.value().index(), SharedText("j"));
  EXPECT_EQ(none.value().sourcetype(), std::nullopt);
  EXPECT_EQ(none.value().index(), std::nullopt);
}

TEST(LogEventSharing, CopiesAcrossThreads) {
  // Copies made and dropped on several threads at once; run under the
  // sanitizers this checks the counts are atomic.
  auto r = LogEventBuilder(host_of("1.2.3.4", "a host name longer than inline"))
               .raw("a payload that does not fit inline")
               .insert_extra("k", 1)
               .build_shared();
  ASSERT_TRUE(r.ok());
  const LogEventPtr ev = r.value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captures the pointer by value, so each thread holds its own reference to the event.
    threads.emplace_back([ev, t] {
      for (int i = 0; i < 20000; ++i) {
        LogEvent copy = *ev;
        // Twenty times per thread the copy is also changed, which separates its extras while other
        // threads are copying the same map.
        if (i % 1000 == 0) copy.insert_extra("t", t);
      }
    });
  }
  for (auto& th : threads) th.join();
  // None of the inserted "t" keys may reach the original, which still has just "k".
  EXPECT_EQ(ev->extra().size(), 1u);
  EXPECT_EQ(ev->raw(), "a payload that does not fit inline");
}

TEST(LocalHost, BuilderStartsFromTheHostFacts) {
  auto r = LogEventBuilder().raw("x").build();
  ASSERT_TRUE(r.ok());
  auto ip = local_ip_string();
  // Repeats the builder's own rule, so the test passes with or without a default route.
  EXPECT_EQ(r.value().ip(), ip.ok() ? *ip : "127.0.0.1");
  EXPECT_EQ(r.value().hostname(), local_hostname());
  EXPECT_EQ(r.value().device_id(), "");
  EXPECT_EQ(r.value().tenant(), std::nullopt);
  EXPECT_EQ(r.value().tenant_prefix(), std::nullopt);

  // Builders on one thread share the cached record.
  auto again = LogEventBuilder::create().raw("y").build();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().shared_host(), r.value().shared_host());
}

TEST(LocalHost, FailedAddressLookupGivesLoopback) {
  // The lookup result is passed in, error or address, so the fallback can be tested without
  // breaking the network.
  auto h = make_local_host(Error("Network is unreachable"), "box");
  EXPECT_EQ(h->ip, "127.0.0.1");
  EXPECT_EQ(h->hostname, "box");
  EXPECT_EQ(h->device_id, "");
  EXPECT_EQ(h->tenant, std::nullopt);
  EXPECT_EQ(make_local_host(std::string("10.1.1.1"), "box")->ip, "10.1.1.1");
}

TEST(LocalHost, CacheRefreshesAfterItsInterval) {
  int probes = 0;
  // The probe puts its running number into the address, so a record shows which probe made it.
  LocalHostCache cache(
      [&] {
        ++probes;
        return host_of("10.0.0." + std::to_string(probes), "h");
      },
      5s);
  // The time is handed to get() by the test, so the interval is checked to the millisecond without
  // sleeping.
  const auto t0 = LocalHostCache::Clock::time_point{} + 100s;
  auto first = cache.get(t0);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(cache.get(t0 + 4999ms), first);
  EXPECT_EQ(probes, 1);
  // An age of exactly the interval already counts as expired: 4999 ms still returned the first
  // record, 5000 ms triggers a new probe.
  auto second = cache.get(t0 + 5s);
  EXPECT_EQ(probes, 2);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->ip, "10.0.0.2");
  EXPECT_EQ(first->ip, "10.0.0.1");  // holders of the old record keep it
}

TEST(SharedText, InlineAndHeapForms) {
  const SharedText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, "");

  const SharedText small("fifteen bytes!!");  // exactly the inline capacity
  SharedText small_copy = small;
  EXPECT_EQ(small_copy, "fifteen bytes!!");
  // Inline text has no shared buffer, so even equal copies report no sharing; one byte more, as in
  // the next case, changes that.
  EXPECT_FALSE(small_copy.shares_with(small));

  const SharedText big("sixteen bytes!!!");
  SharedText big_copy = big;
  EXPECT_TRUE(big_copy.shares_with(big));
  // A move hands over the heap buffer and leaves the source as a valid empty text.
  SharedText moved = std::move(big_copy);
  EXPECT_TRUE(moved.shares_with(big));
  EXPECT_TRUE(big_copy.empty());  // NOLINT: checking the moved-from state

  // Replaces a heap text by an inline one, so the assignment has to let go of the shared buffer as
  // well as change the form.
  moved = small;
  EXPECT_EQ(moved, small);
  moved = moved;  // self-assignment keeps the text
  EXPECT_EQ(moved, "fifteen bytes!!");

  // The length is given explicitly because construction from a plain literal would stop at the
  // zero byte.
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(SharedText(with_nul).size(), 3u);
  EXPECT_EQ(SharedText(with_nul).view(), with_nul);
}

}  // namespace
}  // namespace qf::types
