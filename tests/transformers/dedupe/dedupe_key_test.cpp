// Dedupe keys and the seen-key cache, decided at given instants.

#include "transformers/dedupe/dedupe_key.hpp"
#include "transformers/dedupe/seen_cache.hpp"
#include "types/extra_map.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qf::transformers::dedupe {
namespace {

using namespace std::chrono_literals;
using config::DedupeFieldsConfig;
using types::LogEvent;
using types::LogEventBuilder;

// An event description, changed field by field: Ev().raw("x").ip("a").
struct Ev {
  std::string raw_ = "line";
  std::string ip_ = "10.0.0.1";
  std::int64_t at_ = 1000;
  std::optional<std::string> sourcetype_;
  std::vector<std::pair<std::string, boost::json::value>> extra_;

  Ev raw(std::string v) const { Ev e = *this; e.raw_ = std::move(v); return e; }
  Ev ip(std::string v) const { Ev e = *this; e.ip_ = std::move(v); return e; }
  Ev at(std::int64_t v) const { Ev e = *this; e.at_ = v; return e; }
  Ev sourcetype(std::string v) const { Ev e = *this; e.sourcetype_ = std::move(v); return e; }
  Ev extra(std::string k, boost::json::value v) const {
    Ev e = *this;
    e.extra_.emplace_back(std::move(k), std::move(v));
    return e;
  }
};

LogEvent make(const Ev& e) {
  auto b = LogEventBuilder().raw(types::SharedBytes(e.raw_)).ip(e.ip_).published_at_text(std::to_string(e.at_));
  if (e.sourcetype_) b = std::move(b).sourcetype(types::SharedText(*e.sourcetype_));
  for (const auto& [k, v] : e.extra_) b = std::move(b).insert_extra(k, v);
  return std::move(b).build().value();
}

DedupeFieldsConfig match(std::vector<std::string> names) { return {std::move(names), std::nullopt}; }
DedupeFieldsConfig ignore(std::vector<std::string> names) { return {std::nullopt, std::move(names)}; }

struct KeyCase {
  const char* name;
  DedupeFieldsConfig fields;
  Ev a, b;
  bool same;
};

class DedupeKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DedupeKeys, AreEqualExactlyWhenTheChosenFieldsAre) {
  const auto& tc = GetParam();
  const KeySpec spec(tc.fields);
  EXPECT_EQ(spec.key_of(make(tc.a)) == spec.key_of(make(tc.b)), tc.same) << tc.name;
}

const boost::json::value kAlice("alice");
const boost::json::value kBob("bob");
const boost::json::value kEmpty("");

INSTANTIATE_TEST_SUITE_P(
    Cases, DedupeKeys,
    ::testing::Values(
        KeyCase{"default: raw alone decides", config::default_dedupe_fields(), Ev().ip("a").at(1),
                Ev().ip("b").at(2), true},
        KeyCase{"default: other raw", config::default_dedupe_fields(), Ev(), Ev().raw("other"), false},
        KeyCase{"empty match list acts as raw", match({}), Ev().ip("a"), Ev().ip("b"), true},
        KeyCase{"absent match acts as raw", DedupeFieldsConfig{}, Ev().at(5), Ev().raw("x").at(5), false},
        KeyCase{"match extra user differs", match({"raw", "extra.user"}), Ev().extra("user", kAlice),
                Ev().extra("user", kBob), false},
        KeyCase{"match extra with and without prefix name the same entry", match({"raw", "user"}),
                Ev().extra("user", kAlice), Ev().extra("user", kAlice), true},
        KeyCase{"missing extra is an empty text, a JSON empty string is not", match({"user"}), Ev(),
                Ev().extra("user", kEmpty), false},
        KeyCase{"missing standard field equals an empty one", match({"raw", "sourcetype"}), Ev(),
                Ev().sourcetype(""), true},
        KeyCase{"match ip", match({"ip"}), Ev().raw("x"), Ev().raw("y"), true},
        KeyCase{"split between name and text counts", match({"raw", "ip"}), Ev().raw("ab").ip("c"),
                Ev().raw("a").ip("bc"), false},
        KeyCase{"ignore address and time", ignore({"published_at", "ip"}), Ev().ip("a").at(1),
                Ev().ip("b").at(2), true},
        KeyCase{"ignore: other fields still count", ignore({"published_at", "ip"}), Ev(), Ev().raw("x"), false},
        KeyCase{"ignore: time counts unless listed", ignore({"ip"}), Ev().at(1), Ev().at(2), false},
        KeyCase{"ignore an extra entry by its key", ignore({"user"}), Ev().extra("user", kAlice),
                Ev().extra("user", kBob), true},
        KeyCase{"ignore an extra entry by extra. and its key", ignore({"extra.user"}),
                Ev().extra("user", kAlice), Ev().extra("user", kBob), true},
        KeyCase{"ignore: extra entries count", ignore({"published_at"}), Ev().extra("user", kAlice),
                Ev().extra("user", kBob), false},
        KeyCase{"ignore: extra order does not count", ignore({"published_at"}),
                Ev().extra("a", kAlice).extra("b", kBob), Ev().extra("b", kBob).extra("a", kAlice), true},
        KeyCase{"ignore: swapped values differ", ignore({"published_at"}),
                Ev().extra("a", kAlice).extra("b", kBob), Ev().extra("a", kBob).extra("b", kAlice), false},
        KeyCase{"ignore decides when match is given too", DedupeFieldsConfig{{{"raw"}}, {{"ip"}}},
                Ev().raw("x").ip("a"), Ev().raw("x").ip("b"), true},
        KeyCase{"ignore: an absent field differs from an empty one", ignore({"published_at"}), Ev(),
                Ev().sourcetype(""), false}));

constexpr runtime::Clock::time_point kT0{std::chrono::hours(100)};

WindowParams window(std::uint64_t ms, bool refresh = false) {
  return WindowParams{WindowParams::window_of(ms), refresh};
}

// Sends one key at each offset (ms) and returns which were let through.
std::vector<bool> run(SeenCache& cache, const WindowParams& p, const std::vector<int>& offsets_ms) {
  std::vector<bool> out;
  for (int at : offsets_ms) out.push_back(cache.decide(42, kT0 + std::chrono::milliseconds(at), p));
  return out;
}

TEST(SeenCache, WindowDecidesRepeats) {
  {
    SeenCache c(100);
    EXPECT_EQ(run(c, window(60000), {0, 30'000, 61'000}), (std::vector<bool>{true, false, true}));
  }
  {
    // Exactly one window later is no longer a repeat.
    SeenCache c(100);
    EXPECT_EQ(run(c, window(1000), {0, 999, 1000, 1999, 2000}),
              (std::vector<bool>{true, false, true, false, true}));
  }
  {
    SeenCache c(100);
    EXPECT_EQ(run(c, window(0), {0, 0, 0}), (std::vector<bool>{true, true, true}));
  }
}

TEST(SeenCache, RefreshOnDropKeepsRepeatsOut) {
  std::vector<int> every_10s;
  for (int i = 0; i <= 12; ++i) every_10s.push_back(i * 10'000);
  SeenCache plain(100);
  const auto without = run(plain, window(60000, false), every_10s);
  // One per minute: at 0, 60 s and 120 s.
  EXPECT_EQ(without, (std::vector<bool>{true, false, false, false, false, false, true, false, false, false, false,
                                        false, true}));
  SeenCache refreshing(100);
  const auto with = run(refreshing, window(60000, true), every_10s);
  EXPECT_EQ(std::count(with.begin(), with.end(), true), 1);
  EXPECT_TRUE(with.front());
}

TEST(SeenCache, BatchDecidesInOrderAndKeysAreIndependent) {
  SeenCache c(100);
  const std::vector<std::uint64_t> keys{1, 2, 1, 3, 2};
  std::vector<bool> fwd;
  c.decide(keys, kT0, window(1000), fwd);
  EXPECT_EQ(fwd, (std::vector<bool>{true, true, false, true, false}));
}

TEST(SeenCache, ExpiryAndTheCapKeepItBounded) {
  SeenCache c(1000);
  const auto p = window(1000);
  for (std::uint64_t k = 0; k < 500; ++k) ASSERT_TRUE(c.decide(k, kT0, p));
  EXPECT_EQ(c.expire(kT0 + 999ms, p.window, 64), 0u);
  // Slices of 64: seven full ones, then the rest.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(c.expire(kT0 + 1000ms, p.window, 64), 64u);
  EXPECT_EQ(c.expire(kT0 + 1000ms, p.window, 64), 500u - 7 * 64);
  EXPECT_EQ(c.size(), 0u);
  // More live keys than fit: the oldest go, the newest still block repeats.
  for (std::uint64_t k = 0; k < 3000; ++k) ASSERT_TRUE(c.decide(k, kT0 + 2s, p));
  EXPECT_EQ(c.size(), 1000u);
  EXPECT_GT(c.evicted_live(), 0u);
  EXPECT_FALSE(c.decide(2999, kT0 + 2s, p));
  // Expired keys make room before any live key is lost.
  const auto lost = c.evicted_live();
  for (std::uint64_t k = 10'000; k < 11'000; ++k) ASSERT_TRUE(c.decide(k, kT0 + 4s, p));
  EXPECT_EQ(c.evicted_live(), lost);
}

TEST(SeenCache, AFullCacheDropsExpiredKeysFirstThenTheLeastRecentlySeen) {
  SeenCache c(3);
  const WindowParams p{10s, false};
  ASSERT_TRUE(c.decide(1, kT0, p));
  ASSERT_TRUE(c.decide(2, kT0 + 6s, p));
  ASSERT_TRUE(c.decide(3, kT0 + 7s, p));
  // A repeat of 1 dropped without refresh: a use, not a new window, so 1
  // still expires 10 s after it was let through.
  EXPECT_FALSE(c.decide(1, kT0 + 8s, p));

  // At 11 s, 1 has expired although it is the most recently seen: it makes
  // room, not 2 (the least recently seen, still live).
  EXPECT_TRUE(c.decide(4, kT0 + 11s, p));
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.evicted_live(), 0u);
  EXPECT_FALSE(c.decide(2, kT0 + 11s, p));
  EXPECT_FALSE(c.decide(3, kT0 + 11s, p));
  EXPECT_FALSE(c.decide(4, kT0 + 11s, p));

  // All live: the least recently seen goes. 3 and 4 were seen after 2 at
  // 11 s; seeing 2 again makes 3 the least recent.
  EXPECT_FALSE(c.decide(2, kT0 + 12s, p));
  EXPECT_TRUE(c.decide(5, kT0 + 12s, p));
  EXPECT_EQ(c.evicted_live(), 1u);
  EXPECT_FALSE(c.decide(2, kT0 + 12s, p));
  EXPECT_FALSE(c.decide(4, kT0 + 12s, p));
  EXPECT_FALSE(c.decide(5, kT0 + 12s, p));
  EXPECT_EQ(c.size(), 3u);
  // 3 was forgotten while live: its repeat passes (what the warning is for).
  EXPECT_TRUE(c.decide(3, kT0 + 13s, p));
}

TEST(SeenCache, OnlyARefreshRenewsAKeysWindowAndItsPlaceInExpiry) {
  for (const bool refresh : {false, true}) {
    SeenCache c(100);
    const WindowParams p{10s, refresh};
    ASSERT_TRUE(c.decide(1, kT0, p));
    ASSERT_TRUE(c.decide(2, kT0 + 1s, p));
    EXPECT_FALSE(c.decide(1, kT0 + 5s, p));
    // At 10 s, 1's first window is over; 2's is not.
    EXPECT_EQ(c.expire(kT0 + 10s, 10s, 100), refresh ? 0u : 1u) << refresh;
    EXPECT_EQ(c.decide(1, kT0 + 10s, p), !refresh) << refresh;
    // A refreshed 1 (at 5 s) lies behind 2 in expiry order and goes after it.
    if (refresh) {
      EXPECT_EQ(c.expire(kT0 + 11s, 10s, 100), 1u);
      EXPECT_FALSE(c.decide(1, kT0 + 14s, p));
      // Dropped at 10 s and 14 s with refresh: open until 24 s.
      EXPECT_EQ(c.expire(kT0 + 23s, 10s, 100), 0u);
      EXPECT_EQ(c.expire(kT0 + 24s, 10s, 100), 1u);
      EXPECT_EQ(c.size(), 0u);
    }
  }
}

}  // namespace
}  // namespace qf::transformers::dedupe
