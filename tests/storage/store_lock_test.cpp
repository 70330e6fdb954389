#include "storage/store_lock.hpp"

#include "storage/storage_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace qf::storage {
namespace {

using namespace std::chrono_literals;
using Outcome = StoreLock::Outcome;
using testing::TempDir;

uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

uint64_t expiry_of(const std::string& v) {
  uint64_t e = 0;
  for (int i = 7; i >= 0; --i) e = (e << 8) | static_cast<unsigned char>(v[16 + static_cast<size_t>(i)]);
  return e;
}

class StoreLockTest : public ::testing::Test {
 protected:
  StoreLockTest() : store_(*Store::open(tmp_.path() / "s.db")) {}
  StoreLock make(const char* key, std::chrono::milliseconds lease = 30s) {
    auto l = StoreLock::create(store_, key, lease);
    EXPECT_TRUE(l.ok()) << l.error().full();
    return std::move(l).value();
  }
  Tree locks() { return *store_.open_tree("locks"); }

  TempDir tmp_;
  Store store_;
};

TEST_F(StoreLockTest, OutcomesAndTheStoredLease) {
  StoreLock a = make("job");
  StoreLock b = make("job");
  EXPECT_NE(a.owner_id(), b.owner_id());
  EXPECT_EQ(a.owner_id().version(), 4);
  EXPECT_EQ(a.tree().name(), "locks");

  const uint64_t before = now_ms();
  EXPECT_EQ(*a.try_acquire(), Outcome::acquired);
  const uint64_t after = now_ms();
  auto stored = locks().get("job");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  ASSERT_EQ((*stored)->size(), kLockValueLength);
  EXPECT_EQ(std::memcmp((*stored)->data(), a.owner_id().bytes().data(), 16), 0);
  EXPECT_GE(expiry_of(**stored), before + 30000);
  EXPECT_LE(expiry_of(**stored), after + 30000);

  EXPECT_EQ(*a.try_acquire(), Outcome::held_already);
  EXPECT_EQ(*b.try_acquire(), Outcome::busy);

  // b cannot release a's lock; a can.
  ASSERT_TRUE(b.release().ok());
  EXPECT_TRUE(locks().get("job")->has_value());
  ASSERT_TRUE(a.release().ok());
  EXPECT_FALSE(locks().get("job")->has_value());
  EXPECT_TRUE(a.release().ok());  // nothing to release
  EXPECT_EQ(*b.try_acquire(), Outcome::acquired);
}

TEST_F(StoreLockTest, ExpiredLeasesAreTakenOver) {
  StoreLock a = make("job");
  const types::Uuid stranger = types::Uuid::random_v4();
  struct Case {
    const char* title;
    uint64_t expiry;
    Outcome want;
  };
  const Case cases[] = {
      {"expired at the epoch", 0, Outcome::taken_over},
      {"expired a second ago", now_ms() - 1000, Outcome::taken_over},
      {"live for an hour", now_ms() + 3600000, Outcome::busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ASSERT_TRUE(locks().insert("job", encode_lock_value(stranger, c.expiry)).ok());
    auto r = a.try_acquire();
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(*r, c.want);
    auto v = locks().get("job");
    const bool ours = std::memcmp((*v)->data(), a.owner_id().bytes().data(), 16) == 0;
    EXPECT_EQ(ours, c.want == Outcome::taken_over);
  }
  // This owner's own expired lease is taken over as well.
  StoreLock quick = make("quick", 0ms);
  EXPECT_EQ(*quick.try_acquire(), Outcome::acquired);
  EXPECT_EQ(*quick.try_acquire(), Outcome::taken_over);
}

TEST_F(StoreLockTest, ValueOfTheWrongLengthIsAnError) {
  StoreLock a = make("job");
  for (size_t len : {0u, 5u, 23u, 25u}) {
    ASSERT_TRUE(locks().insert("job", std::string(len, 'x')).ok());
    auto r = a.try_acquire();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Invalid lock value length: " + std::to_string(len));
    // Release leaves what is not this owner's.
    ASSERT_TRUE(a.release().ok());
    EXPECT_EQ(locks().get("job")->value(), std::string(len, 'x'));
  }
}

TEST(StoreLockValue, Layout) {
  types::Uuid::Bytes b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i + 1);
  const std::string v = encode_lock_value(types::Uuid(b), 0x0102030405060708ull);
  ASSERT_EQ(v.size(), 24u);
  EXPECT_EQ(v.substr(0, 16), std::string(reinterpret_cast<const char*>(b.data()), 16));
  EXPECT_EQ(v.substr(16), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
}

}  // namespace
}  // namespace qf::storage
