/*
 * Checks the index that remembers which token was issued for which address, and the parser of its
 * stored records. Tests write through the index, then look at the result as the raw stored value,
 * as a record loaded by address, and through the token set, which answers whether a token is
 * issued and for whom. Opening the index again over the same store must give the same answers.
 */
#include "storage/device_tokens.hpp"

#include "storage/storage_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qf::storage {
namespace {

class DeviceTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::open(dir_.path() / "tokens.db");
    ASSERT_TRUE(s.ok()) << s.error().full();
    store_ = std::make_unique<Store>(std::move(s).value());
  }
  std::shared_ptr<DeviceTokenIndex> open() {
    auto index = DeviceTokenIndex::open(*store_);
    EXPECT_TRUE(index.ok()) << index.error().full();
    return index.ok() ? *index : nullptr;
  }

  // Declared before store_, so it is destroyed after it: the store is closed before its directory
  // goes.
  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(DeviceTokens, RecordIsWrittenUnderTheAddressAsSentAndReadBack) {
  auto index = open();
  ASSERT_TRUE(index->store("10.0.0.7", "fw-1", "tok-a").ok());
  ASSERT_TRUE(index->store("10.0.0.07", std::nullopt, "tok-b").ok());

  auto raw = store_->get("device_token:10.0.0.7");
  ASSERT_TRUE(raw.ok() && raw->has_value());
  // rfind with position 0 tests for a prefix. The comparison stops at the opening quote of
  // updated_at, since the time differs on each run, but it does pin the field order.
  EXPECT_EQ(raw->value().rfind("{\"ip_address\":\"10.0.0.7\",\"token\":\"tok-a\",\"name\":\"fw-1\",\"updated_at\":\"", 0),
            0u)
      << **raw;

  auto a = index->load("10.0.0.7");
  auto b = index->load("10.0.0.07");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->has_value() && b->has_value());
  EXPECT_EQ((*a)->token, "tok-a");
  EXPECT_EQ((*b)->token, "tok-b");
  EXPECT_EQ((*b)->name, std::nullopt);
  EXPECT_TRUE(is_rfc3339((*a)->updated_at)) << (*a)->updated_at;
  auto none = index->load("10.0.0.8");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// The token set knows, for each token, the addresses it was issued for.
TEST_F(DeviceTokens, TokenSetFollowsWritesAndSurvivesReopening) {
  using Addresses = std::vector<std::string>;
  auto index = open();
  ASSERT_TRUE(index->store("10.0.0.7", "a", "old").ok());
  ASSERT_TRUE(index->store("10.0.0.8", "b", "shared").ok());
  ASSERT_TRUE(index->store("10.0.0.9", "c", "shared").ok());
  EXPECT_TRUE(index->is_issued("old"));
  EXPECT_EQ(index->issued_addresses("old"), Addresses{"10.0.0.7"});
  auto shared = index->issued_addresses("shared");
  // Sorted first, so the test does not depend on the order in which the addresses come back.
  std::sort(shared.begin(), shared.end());
  EXPECT_EQ(shared, (Addresses{"10.0.0.8", "10.0.0.9"}));
  // A rejoin replaces the address's token: the old one is no longer issued.
  ASSERT_TRUE(index->store("10.0.0.7", "a", "new").ok());
  EXPECT_FALSE(index->is_issued("old"));
  EXPECT_EQ(index->issued_addresses("old"), Addresses{});
  EXPECT_TRUE(index->is_issued("new"));
  EXPECT_EQ(index->issued_addresses("new"), Addresses{"10.0.0.7"});
  // One of two holders of a token rejoins: the other still holds it.
  ASSERT_TRUE(index->store("10.0.0.8", "b", "other").ok());
  EXPECT_TRUE(index->is_issued("shared"));
  EXPECT_EQ(index->issued_addresses("shared"), Addresses{"10.0.0.9"});
  EXPECT_FALSE(index->is_issued(""));

  // A damaged record is left out of the set but reported by a load.
  ASSERT_TRUE(store_->insert("device_token:10.0.0.10", "{\"ip_address\":\"10.0.0.10\",\"token\":\"bad\"}").ok());
  auto again = open();
  EXPECT_TRUE(again->is_issued("new"));
  EXPECT_TRUE(again->is_issued("shared"));
  EXPECT_TRUE(again->is_issued("other"));
  EXPECT_EQ(again->issued_addresses("other"), Addresses{"10.0.0.8"});
  EXPECT_EQ(again->issued_addresses("shared"), Addresses{"10.0.0.9"});
  EXPECT_FALSE(again->is_issued("old"));
  EXPECT_FALSE(again->is_issued("bad"));
  // A damaged record is an error, whereas an address without a record loads successfully as empty.
  EXPECT_FALSE(again->load("10.0.0.10").ok());
}

TEST(StoredDeviceTokenJson, ReadingRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Field order and unknown fields do not matter, and the name may be null or missing. The token
  // and a valid updated_at are required, and a token or name of the wrong type fails the whole
  // record.
  const Case cases[] = {
      {R"({"ip_address":"a","token":"t","name":null,"updated_at":"2024-05-01T10:00:00Z"})", true},
      {R"({"token":"t","ip_address":"a","updated_at":"2024-05-01T10:00:00.123456+02:00","x":1})", true},
      {R"({"ip_address":"a","token":"t","name":"n"})", false},
      {R"({"ip_address":"a","token":"t","updated_at":"yesterday"})", false},
      {R"({"ip_address":"a","updated_at":"2024-05-01T10:00:00Z"})", false},
      {R"({"ip_address":"a","token":7,"updated_at":"2024-05-01T10:00:00Z"})", false},
      {R"({"ip_address":"a","token":"t","name":3,"updated_at":"2024-05-01T10:00:00Z"})", false},
      {R"(["a"])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto r = StoredDeviceToken::from_json(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
  }
  // In turn: month 13, no offset, an offset without its colon, a fraction dot without digits, and
  // hour 24.
  for (const char* bad : {"2024-13-01T10:00:00Z", "2024-05-01T10:00:00", "2024-05-01T10:00:00+0200",
                          "2024-05-01 10:00:00.Z", "2024-05-01T24:00:00Z"})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

}  // namespace
}  // namespace qf::storage
