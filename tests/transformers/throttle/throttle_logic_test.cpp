// Throttle key templates, event classification and the bucket table,
// decided at given instants.

#include "runtime/log.hpp"
#include "transformers/throttle/bucket_table.hpp"
#include "transformers/throttle/throttle_programs.hpp"
#include "types/extra_map.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qf::transformers::throttle {
namespace {

using namespace std::chrono_literals;

struct TemplateCase {
  const char* text;
  std::optional<std::string> expression;
};

class KeyTemplate : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(KeyTemplate, GivesTheExpression) {
  EXPECT_EQ(key_expression(GetParam().text), GetParam().expression) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyTemplate,
                         ::testing::Values(TemplateCase{"{{ .ip }}", ".ip"}, TemplateCase{"  .ip  ", ".ip"},
                                           TemplateCase{"{{.ip}}", ".ip"}, TemplateCase{" {{ .a }} ", ".a"},
                                           TemplateCase{"{{}}", std::nullopt},
                                           TemplateCase{"{{   }}", std::nullopt},
                                           TemplateCase{"{{ .ip", "{{ .ip"}, TemplateCase{"{{}}}", "}"}));

config::ThrottleTransformConfig record(std::uint64_t threshold, std::uint64_t window_ms,
                                       std::optional<std::string> key = std::nullopt,
                                       std::optional<std::string> exclude = std::nullopt) {
  config::ThrottleTransformConfig r;
  r.threshold = threshold;
  r.window_ms = window_ms;
  r.key_field = std::move(key);
  r.exclude = std::move(exclude);
  return r;
}

log::Logger& test_log() { return log::get("transformers::throttle"); }

types::LogEvent event(std::string ip, std::optional<boost::json::value> vip = std::nullopt) {
  auto b = types::LogEventBuilder().raw(types::SharedBytes("line")).ip(std::move(ip));
  if (vip) b = std::move(b).insert_extra("vip", *vip);
  return std::move(b).build().value();
}

Classified classified(const ThrottlePrograms& p, const types::LogEvent& ev) {
  Classified c;
  classify(p, ev, c);
  return c;
}

TEST(ThrottleClassify, BracedAndBareKeysGiveTheSameBuckets) {
  const auto braced = compile_programs(record(1, 1000, "{{ .ip }}"), "t", test_log());
  const auto bare = compile_programs(record(1, 1000, ".ip"), "t", test_log());
  ASSERT_TRUE(braced.key && bare.key);
  for (const char* ip : {"10.0.0.1", "10.0.0.2"}) {
    EXPECT_EQ(classified(braced, event(ip)).bucket, ip);
    EXPECT_EQ(classified(bare, event(ip)).bucket, ip);
  }
}

TEST(ThrottleClassify, KeyResultsAndFailures) {
  struct Case {
    std::optional<std::string> key;
    std::string bucket;
    bool error;
  };
  for (const Case& c : {Case{std::nullopt, "default", false}, Case{"{{}}", "default", false},
                        Case{".missing", "null", false}, Case{"1 + 2", "3", false},
                        Case{"[.ip, 1]", "[\"10.0.0.9\",1]", false}, Case{"this is not vrl (", "default", false},
                        Case{"parse_json!(\"{\")", "default", true}}) {
    const auto p = compile_programs(record(1, 1000, c.key), "t", test_log());
    const auto got = classified(p, event("10.0.0.9"));
    EXPECT_FALSE(got.excluded);
    EXPECT_EQ(got.bucket, c.bucket) << c.key.value_or("(none)");
    EXPECT_EQ(!got.key_error.empty(), c.error) << c.key.value_or("(none)") << ": " << got.key_error;
  }
}

TEST(ThrottleClassify, ExcludeTrueBypassesAndErrorsCountAsFalse) {
  const auto p = compile_programs(record(1, 1000, ".ip", ".vip == true"), "t", test_log());
  ASSERT_TRUE(p.exclude);
  EXPECT_TRUE(classified(p, event("a", boost::json::value(true))).excluded);
  EXPECT_FALSE(classified(p, event("a", boost::json::value(false))).excluded);
  EXPECT_FALSE(classified(p, event("a")).excluded);
  // A program that changes its copy of the event does not change what the
  // key program sees.
  const auto meddling = compile_programs(record(1, 1000, ".ip", ".ip = \"forged\"; false"), "t", test_log());
  EXPECT_EQ(classified(meddling, event("10.1.1.1")).bucket, "10.1.1.1");
  const auto failing = compile_programs(record(1, 1000, ".ip", "parse_json!(\"{\")"), "t", test_log());
  const auto got = classified(failing, event("10.1.1.1"));
  EXPECT_FALSE(got.excluded);
  EXPECT_FALSE(got.exclude_error.empty());
  EXPECT_EQ(got.bucket, "10.1.1.1");
}

constexpr runtime::Clock::time_point kT0{std::chrono::hours(100)};

std::vector<bool> burst(BucketTable& t, const std::string& key, int n, runtime::Clock::time_point at) {
  std::vector<bool> out;
  for (int i = 0; i < n; ++i) out.push_back(t.admit(key, at));
  return out;
}

TEST(BucketTable, EachBucketHasItsOwnAllowance) {
  BucketTable t(100, Gcra::from_millis(1000, 5));
  const std::vector<bool> five_of_ten{true, true, true, true, true, false, false, false, false, false};
  EXPECT_EQ(burst(t, "a", 10, kT0), five_of_ten);
  EXPECT_EQ(burst(t, "b", 10, kT0), five_of_ten);
  EXPECT_FALSE(t.admit("a", kT0 + 200ms));
  EXPECT_TRUE(t.admit("a", kT0 + 1000ms));
  EXPECT_FALSE(t.admit("a", kT0 + 1000ms));
  // A batch decides in order under one lock hold.
  const std::string c = "c";
  const std::string* keys[] = {&c, &c, &c, &c, &c, &c};
  std::vector<bool> pass;
  t.admit(keys, kT0, pass);
  EXPECT_EQ(pass, (std::vector<bool>{true, true, true, true, true, false}));
}

TEST(BucketTable, ResetRefillsAndTakesTheNewLimits) {
  BucketTable t(100, Gcra::from_millis(1000, 1));
  EXPECT_EQ(burst(t, "a", 3, kT0), (std::vector<bool>{true, false, false}));
  t.reset(Gcra::from_millis(1000, 2));
  EXPECT_EQ(burst(t, "a", 3, kT0), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(t.size(), 1u);
}

TEST(BucketTable, ZeroWindowLimitsNothing) {
  const auto p = compile_programs(record(1, 0), "t", test_log());
  EXPECT_FALSE(p.limiter);
  BucketTable t(100, p.limiter);
  EXPECT_EQ(burst(t, "default", 5, kT0), std::vector<bool>(5, true));
  EXPECT_EQ(t.size(), 0u);
}

TEST(BucketTable, ManyKeysStayWithinTheCapDroppingRefilledBucketsFirst) {
  BucketTable t(1000, Gcra::from_millis(10, 1));
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(t.admit("k" + std::to_string(i), kT0 + std::chrono::milliseconds(i)));
  EXPECT_LE(t.size(), 1000u);
  // Each bucket refilled 10 ms after its event: none had to go live.
  EXPECT_EQ(t.evicted_live(), 0u);
  // Exhausted buckets beyond the cap: the least recently used go.
  BucketTable full(100, Gcra::from_millis(60'000, 1));
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(full.admit("k" + std::to_string(i), kT0));
  EXPECT_EQ(full.size(), 100u);
  EXPECT_GT(full.evicted_live(), 0u);
  EXPECT_FALSE(full.admit("k299", kT0));
}

TEST(BucketTable, LargeKeysCostOneEntryEachAndNoneOfTheirText) {
  BucketTable t(100'000, Gcra::from_millis(60'000, 1));
  constexpr int kKeys = 2000;
  constexpr std::size_t kKeySize = 64 * 1024;
  std::string key(kKeySize, 'x');
  // Warm the table up so that its own growth is not counted as key text.
  for (int i = 0; i < kKeys; ++i) {
    key.replace(0, 8, fmt::format("{:08}", i));
    ASSERT_TRUE(t.admit("w" + key.substr(0, 16), kT0));
  }
  // The measure must see kept text at all (a sanitizer's allocator does not
  // report through mallinfo): only then is the heap's growth compared.
  bool measurable = false;
  {
    const std::size_t empty = mallinfo2().uordblks;
    std::vector<std::string> kept(200, key);
    const std::size_t with_text = mallinfo2().uordblks;
    measurable = with_text - std::min(with_text, empty) > (std::size_t{8} << 20);
  }
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < kKeys; ++i) {
    key.replace(0, 8, fmt::format("{:08}", i));
    ASSERT_TRUE(t.admit(key, kT0)) << i;
  }
  EXPECT_EQ(t.size(), 2u * kKeys);
  // Stored text would be 2000 x 64 KiB = 125 MiB; entries are a few MiB at most.
  const std::size_t after = mallinfo2().uordblks;
  if (measurable) {
    EXPECT_LT(after - std::min(after, before), std::size_t{8} << 20);
  }
  // The same text finds its bucket again, another does not.
  key.replace(0, 8, fmt::format("{:08}", 7));
  EXPECT_FALSE(t.admit(key, kT0 + 1s));
  key[kKeySize - 1] = 'y';
  EXPECT_TRUE(t.admit(key, kT0 + 1s));
}

TEST(BucketTable, TheSweepRemovesBucketsOnceTheyRefilledInSlices) {
  // One event per second per key, a burst of 2.
  BucketTable t(1000, Gcra::from_millis(1000, 2));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(t.admit("k" + std::to_string(i), kT0 + std::chrono::milliseconds(i * 100)));
  // A refused event does not keep a bucket alive: "k0" is spent at 0 s.
  ASSERT_TRUE(t.admit("k0", kT0));
  ASSERT_FALSE(t.admit("k0", kT0 + 500ms));
  // Nothing has refilled before 1 s after its last take.
  EXPECT_EQ(t.expire(kT0 + 900ms, 100), 0u);
  EXPECT_EQ(t.size(), 10u);
  // k1..k9 refill at 1.1 s .. 1.9 s; k0, renewed last by its second take,
  // at 2 s. The sweep goes in renewal order and stops at the first still
  // refilling.
  EXPECT_EQ(t.expire(kT0 + 1500ms, 100), 5u);
  EXPECT_EQ(t.size(), 5u);
  EXPECT_EQ(t.expire(kT0 + 2s, 3), 3u);
  EXPECT_EQ(t.expire(kT0 + 2s, 100), 2u);
  EXPECT_EQ(t.size(), 0u);
  // A forgotten bucket starts again full.
  EXPECT_TRUE(t.admit("k0", kT0 + 2s));
  EXPECT_TRUE(t.admit("k0", kT0 + 2s));
  EXPECT_FALSE(t.admit("k0", kT0 + 2s));
}

}  // namespace
}  // namespace qf::transformers::throttle
