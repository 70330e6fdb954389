/*
 * Tests a lease lock kept as one value in the `locks` tree: 16 owner bytes followed by the expiry
 * in milliseconds since the epoch, low byte first. Several handles with different owners compete
 * for a key in the same store, while a manual clock decides which leases are still live. Tests
 * either let the lock write its value and decode it, or plant a value and look at the outcome and
 * at what is stored afterwards. Time moves only when a test moves it, so boundaries can be checked
 * to the millisecond.
 */
#include "storage/store_lock.hpp"

#include "runtime/manual_clock.hpp"
#include "storage/storage_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace qf::storage {
namespace {

using namespace std::chrono_literals;
using Outcome = StoreLock::Outcome;
using testing::TempDir;

// The cast to unsigned suits times at or after the epoch only; an earlier time would wrap to a
// huge number.
uint64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Reads bytes 16 to 23 from the last to the first, so byte 23 ends up highest: 08 07 06 05 04 03
// 02 01 gives 0x0102030405060708. The value must hold at least 24 bytes. The cast to unsigned char
// keeps bytes above 0x7f from being sign-extended.
uint64_t expiry_of(const std::string& v) {
  uint64_t e = 0;
  for (int i = 7; i >= 0; --i) e = (e << 8) | static_cast<unsigned char>(v[16 + static_cast<size_t>(i)]);
  return e;
}

class StoreLockTest : public ::testing::Test {
 protected:
  // Uses the path of `tmp_`, which therefore has to be declared before `store_`. The open result
  // is dereferenced unchecked, so these tests depend on the open succeeding.
  StoreLockTest() : store_(*Store::open(tmp_.path() / "s.db")) {}
  // Leases are dated by the manual clock, so that their ends are exact.
  StoreLock make(const char* key, std::chrono::milliseconds lease = 30s) {
    // Each call makes a handle with its own owner id, even for the same key, so two handles in one
    // test act as rivals.
    auto l = StoreLock::create(store_, key, lease, clock_);
    EXPECT_TRUE(l.ok()) << l.error().full();
    return std::move(l).value();
  }
  Tree locks() { return *store_.open_tree("locks"); }
  uint64_t now_ms() const { return ms_since_epoch(clock_->system_now()); }
  // Moves the wall clock; leases are read from it alone.
  void pass(std::chrono::milliseconds d) { clock_->set_system_now(clock_->system_now() + d); }

  TempDir tmp_;
  Store store_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
};

TEST_F(StoreLockTest, OutcomesAndTheStoredLease) {
  StoreLock a = make("job");
  StoreLock b = make("job");
  EXPECT_NE(a.owner_id(), b.owner_id());
  EXPECT_EQ(a.owner_id().version(), 4);
  EXPECT_EQ(a.tree().name(), "locks");

  EXPECT_EQ(*a.try_acquire(), Outcome::acquired);
  auto stored = locks().get("job");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  ASSERT_EQ((*stored)->size(), kLockValueLength);
  EXPECT_EQ(std::memcmp((*stored)->data(), a.owner_id().bytes().data(), 16), 0);
  EXPECT_EQ(expiry_of(**stored), now_ms() + 30000);

  EXPECT_EQ(*a.try_acquire(), Outcome::held_already);
  EXPECT_EQ(*b.try_acquire(), Outcome::busy);

  // b cannot release a's lock; a can.
  ASSERT_TRUE(b.release().ok());
  // Releasing a lock held by someone else reports success yet changes nothing, so the stored value
  // is what has to be checked.
  EXPECT_TRUE(locks().get("job")->has_value());
  ASSERT_TRUE(a.release().ok());
  EXPECT_FALSE(locks().get("job")->has_value());
  EXPECT_TRUE(a.release().ok());  // nothing to release
  EXPECT_EQ(*b.try_acquire(), Outcome::acquired);
}

TEST_F(StoreLockTest, LeaseBoundaryToTheMillisecond) {
  // A lease is live while its expiry is after now: one that ends one tick
  // before now or at now is taken over, one that ends one tick after is not.
  StoreLock a = make("job");
  const types::Uuid stranger = types::Uuid::random_v4();
  // Read once for all cases: the clock is not moved in this test, so expiries built from it stay
  // exact.
  const uint64_t now = now_ms();
  struct Case {
    const char* title;
    bool own;  // this handle's own earlier lease
    uint64_t expiry;
    Outcome want;
  };
  const Case cases[] = {
      {"expired at the epoch", false, 0, Outcome::taken_over},
      {"ended one tick before now", false, now - 1, Outcome::taken_over},
      {"ends now", false, now, Outcome::taken_over},
      {"ends one tick after now", false, now + 1, Outcome::busy},
      {"live for an hour", false, now + 3600000, Outcome::busy},
      {"own, ends now", true, now, Outcome::taken_over},
      {"own, ends one tick after now", true, now + 1, Outcome::held_already},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string before = encode_lock_value(c.own ? a.owner_id() : stranger, c.expiry);
    // Overwrites whatever the previous case left, so the cases do not depend on their order.
    ASSERT_TRUE(locks().insert("job", before).ok());
    auto r = a.try_acquire();
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(*r, c.want);
    auto v = locks().get("job");
    if (c.want == Outcome::taken_over) {
      // A takeover writes this handle's id and a full new lease of 30000 ms from now, also when
      // the expired lease was its own.
      EXPECT_EQ(**v, encode_lock_value(a.owner_id(), now + 30000));
    } else {
      EXPECT_EQ(**v, before) << "a live lease is left as it is";
    }
  }
}

TEST_F(StoreLockTest, LeaseEndsOneLeaseAfterItWasTaken) {
  StoreLock a = make("job", 30s);
  StoreLock b = make("job", 5s);
  ASSERT_EQ(*a.try_acquire(), Outcome::acquired);
  // One millisecond of a's lease is left, so b is still refused; the next step brings the clock to
  // the exact end.
  pass(30s - 1ms);
  EXPECT_EQ(*b.try_acquire(), Outcome::busy);
  pass(1ms);
  EXPECT_EQ(*b.try_acquire(), Outcome::taken_over);
  // b's own 5 s lease started at the takeover, so the former owner is now the one refused.
  EXPECT_EQ(*a.try_acquire(), Outcome::busy);
  // A zero lease ends at once, so even its owner takes it over again.
  StoreLock quick = make("quick", 0ms);
  EXPECT_EQ(*quick.try_acquire(), Outcome::acquired);
  EXPECT_EQ(*quick.try_acquire(), Outcome::taken_over);
}

TEST_F(StoreLockTest, WallClockBeforeTheEpochIsAnError) {
  StoreLock a = make("job");
  clock_->set_system_now(std::chrono::system_clock::time_point{} - 1500ms);
  auto r = a.try_acquire();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "System time error: clock is 1500 ms before the Unix epoch");
  // The error comes before anything is written; a negative time must not become an expiry.
  EXPECT_FALSE(locks().get("job")->has_value());
}

TEST_F(StoreLockTest, ValueOfTheWrongLengthIsAnError) {
  StoreLock a = make("job");
  // A valid value has 24 bytes. 23 and 25 miss it by one on either side, and 0 shows that an empty
  // value is not treated as an absent key.
  for (size_t len : {0u, 5u, 23u, 25u}) {
    ASSERT_TRUE(locks().insert("job", std::string(len, 'x')).ok());
    auto r = a.try_acquire();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Invalid lock value length: " + std::to_string(len));
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    // Release leaves what is not this owner's.
    ASSERT_TRUE(a.release().ok());
    EXPECT_EQ(locks().get("job")->value(), std::string(len, 'x'));
  }
}

TEST(StoreLockValue, Layout) {
  types::Uuid::Bytes b{};
  // Distinct bytes 1 to 16 make a swapped or reversed owner id show up in the comparison.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i + 1);
  const std::string v = encode_lock_value(types::Uuid(b), 0x0102030405060708ull);
  ASSERT_EQ(v.size(), 24u);
  EXPECT_EQ(v.substr(0, 16), std::string(reinterpret_cast<const char*>(b.data()), 16));
  // The explicit length states that all 8 bytes belong to the expected expiry, lowest byte first.
  EXPECT_EQ(v.substr(16), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
}

}  // namespace
}  // namespace qf::storage
