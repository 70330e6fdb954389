/*
 * Checks how the current device's runtime context is saved, merged, loaded and logged, and how
 * single keys are read back, against a real store on disk. The tests reach that store in two ways:
 * persist() and load() run the code under test, while stored() and put() look at raw values or
 * plant them directly. Both ways must meet in the same database, so the working directory is
 * switched before the first open. The store lives as long as the suite, so the keys the tests
 * share are cleared before each of them.
 */
#include "storage/context_store.hpp"

#include "config/rich_config.hpp"
#include "runtime/runtime_support.hpp"
#include "storage/get_db.hpp"
#include "storage/storage_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qf::storage {
namespace {

using runtime::testing::LogCapture;
using types::RuntimeContext;
namespace fs = std::filesystem;

// The process's store `quorlen-fwd` opens once, in the working directory of
// its first open: these tests give it a temporary one, before anything else
// in this process opens it.
class ContextStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    saved_cwd_ = fs::current_path();
    fs::current_path(dir_->path());
    auto s = open_db_blocking(kStoreName);
    ASSERT_TRUE(s.ok()) << s.error().full();
    // A different path would mean that the process had already opened the store elsewhere. The
    // assertion then returns before store_ is set, so the fixture never works on that other
    // database.
    ASSERT_EQ(s->path(), dir_->path() / "quorlen-fwd.db");
    store_ = std::make_unique<Store>(std::move(s).value());
  }
  static void TearDownTestSuite() {
    // Leave the temporary directory before it is deleted, or the process would be left in a
    // working directory that no longer exists.
    fs::current_path(saved_cwd_);
    // The store stays open in the process-wide cache; its files go.
    store_.reset();
    dir_.reset();
  }
  void SetUp() override {
    // Removing an absent key must succeed too, because the store starts out empty. Some tests call
    // SetUp() themselves to get the same clean state between cases or rounds.
    for (auto key : {kRuntimeContextKey, kDeviceIdKey, kDeviceTokenKey}) ASSERT_TRUE(store_->remove(key).ok());
  }

  std::optional<std::string> stored(std::string_view key) { return *store_->get(key); }
  // The assertion sits in a helper, so a failed insert is recorded but ends only put(), not the
  // test that called it.
  void put(std::string_view key, std::string_view value) { ASSERT_TRUE(store_->insert(key, value).ok()); }

  // Blocks until load_context is done. Three outcomes are possible: an error, an empty optional
  // when nothing is stored, or the record.
  Result<std::optional<RuntimeContext>> load() { return rt_.block_on(load_context()); }
  Result<void> persist(RuntimeContext c) { return rt_.block_on(persist_context(std::move(c))); }

  // Builds a record that persist_context accepts, which needs can_persist set. `fill` runs last,
  // so it may override anything, the flag included.
  static RuntimeContext current(std::function<void(RuntimeContext&)> fill = {}) {
    RuntimeContext c;
    c.can_persist = true;
    if (fill) fill(c);
    return c;
  }
  // What reading the stored record gives.
  RuntimeContext stored_record() {
    auto text = stored(kRuntimeContextKey);
    EXPECT_TRUE(text);
    // EXPECT_TRUE does not stop the function, so a missing record still needs some text to parse.
    // On failure the caller gets a default record and its own comparisons go on.
    auto r = RuntimeContext::from_json(text.value_or("null"));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
    return r.ok() ? *r : RuntimeContext{};
  }

  runtime::Runtime rt_{runtime::testing::workers(2)};
  static inline std::unique_ptr<testing::TempDir> dir_;
  static inline fs::path saved_cwd_;
  static inline std::unique_ptr<Store> store_;
};

// The record carries an identifier but leaves can_persist at its default. The refusal has to come
// before any write, so neither the record nor the separate identifier key may appear.
TEST_F(ContextStore, PersistRefusesOtherDevicesRecords) {
  RuntimeContext other;
  other.device_id = "downstream";
  auto r = persist(other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "runtime context persistence is only allowed for current-device context");
  EXPECT_FALSE(stored(kRuntimeContextKey));
  EXPECT_FALSE(stored(kDeviceIdKey));
}

TEST_F(ContextStore, NothingStoredThenPersistWritesTheRecordAndItsKeys) {
  auto none = load();
  ASSERT_TRUE(none.ok()) << none.error().full();
  EXPECT_FALSE(*none);

  struct Case {
    const char* title;
    std::optional<std::string> id;
    std::optional<std::string> token;
  };
  // The identifier and the token are stored inside the record and also under keys of their own. A
  // field that is not set must leave its key absent.
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt},
      {"identifier only", "d1", std::nullopt},
      {"token only", std::nullopt, "t1"},
      {"both", "d2", "t2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Persisting merges with what is stored. Without this reset the "d1" of the second case would
    // survive into the third, which expects no identifier.
    SetUp();
    RuntimeContext rec = current([&](RuntimeContext& r) {
      r.device_id = c.id;
      r.device_token = c.token;
      r.name = "gw";
      r.device_status = types::DeviceStatus::Active;
      r.config = config::testing::rich_config();
    });
    ASSERT_TRUE(persist(rec).ok());
    RuntimeContext want = rec;
    // The flag does not survive storage: a record read back has it false, and must have it set
    // again before it can be persisted.
    want.can_persist = false;
    EXPECT_EQ(stored_record(), want);
    EXPECT_EQ(stored(kDeviceIdKey), c.id);
    EXPECT_EQ(stored(kDeviceTokenKey), c.token);

    auto loaded = load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, want);
    EXPECT_FALSE((*loaded)->can_persist);
  }
}

TEST_F(ContextStore, PersistMergesWithTheStoredRecord) {
  ASSERT_TRUE(persist(current([](RuntimeContext& r) {
                r.device_token = "k";
                r.device_id = "d1";
                r.config = config::testing::rich_config();
                r.os_version = "12";
              }))
                  .ok());
  // A later record without token or configuration keeps the stored ones.
  ASSERT_TRUE(persist(current([](RuntimeContext& r) { r.os_version = "13"; })).ok());
  RuntimeContext now = stored_record();
  EXPECT_EQ(now.device_token, "k");
  EXPECT_EQ(now.device_id, "d1");
  EXPECT_EQ(now.config, config::testing::rich_config());
  EXPECT_EQ(now.os_version, "13");
  // The separate keys must follow the merged record, not the incoming one, whose token and
  // identifier were empty.
  EXPECT_EQ(stored(kDeviceTokenKey), "k");
  EXPECT_EQ(stored(kDeviceIdKey), "d1");

  // A new token wins.
  ASSERT_TRUE(persist(current([](RuntimeContext& r) { r.device_token = "k2"; })).ok());
  EXPECT_EQ(stored_record().device_token, "k2");
  EXPECT_EQ(stored(kDeviceTokenKey), "k2");
}

TEST_F(ContextStore, ConcurrentPersistsKeepEachOthersValues) {
  // Each persist reads, merges and writes in one transaction: a value that
  // one of them adds is never overwritten by the other's older view.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    SetUp();
    // The round number goes into both values, so a leftover from an earlier round cannot pass for
    // this round's write.
    const std::string tag = std::to_string(round);
    // The two threads fill different fields of otherwise empty records. If one read the store
    // before the other's write and wrote after it, the other's field would be missing below.
    std::thread a([&] { EXPECT_TRUE(persist(current([&](RuntimeContext& r) { r.name = "a" + tag; })).ok()); });
    std::thread b([&] { EXPECT_TRUE(persist(current([&](RuntimeContext& r) { r.description = "b" + tag; })).ok()); });
    a.join();
    b.join();
    RuntimeContext now = stored_record();
    EXPECT_EQ(now.name, "a" + tag);
    EXPECT_EQ(now.description, "b" + tag);
  }
}

TEST_F(ContextStore, UnreadableStoredValues) {
  struct Case {
    const char* title;
    std::string value;
    // Part of the message that load must give. In the last case the bad byte is at index 23,
    // because the opening up to the token's first quote takes 10 bytes and `leaked-secret` takes
    // 13.
    std::string load_error;
  };
  const std::vector<Case> cases = {
      {"not JSON", R"({"token":"leaked-secret", broken)", "at line 1"},
      {"not a record", R"({"status":"ACTIVE","token":"leaked-secret"})", "unknown variant `ACTIVE`"},
      {"not UTF-8", std::string("{\"token\":\"leaked-secret\xff\"}"), "invalid utf-8 sequence of 1 bytes from index 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Overwrites the "fresh" record that the previous case left, so no reset is needed here.
    put(kRuntimeContextKey, c.value);
    auto loaded = load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().message().find(c.load_error), std::string::npos) << loaded.error().message();

    // Persisting replaces the broken value instead of failing on it forever,
    // and says so without showing the stored secrets.
    LogCapture capture;
    ASSERT_TRUE(persist(current([](RuntimeContext& r) { r.device_id = "fresh"; })).ok());
    EXPECT_TRUE(capture.contains("Replacing unreadable stored runtime context"));
    EXPECT_FALSE(capture.contains("leaked-secret"));
    EXPECT_EQ(stored_record().device_id, "fresh");
    auto again = load();
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_EQ((*again)->device_id, "fresh");
  }
}

TEST_F(ContextStore, LoadDebugLineMasksTokenAndConfigurations) {
  RuntimeContext rec = current([](RuntimeContext& r) {
    r.device_token = "tok-SECRET";
    r.device_id = "d1";
    r.config = config::testing::rich_config();  // registry API key "k-123"
    r.base_config = config::testing::rich_config();
  });
  ASSERT_TRUE(persist(rec).ok());
  LogCapture capture;
  // The line under test is written at debug level, so the filter must let it through before load()
  // runs.
  log::set_filter("debug");
  ASSERT_TRUE(load().ok());
  auto lines = capture.lines();
  // Without this flag the loop would pass even if the line were never logged.
  bool found = false;
  for (const auto& l : lines) {
    if (l.find("loading runtime context: ") == std::string::npos) continue;
    found = true;
    EXPECT_NE(l.find(R"("token":"***")"), std::string::npos) << l;
    EXPECT_NE(l.find(R"("_id":"d1")"), std::string::npos) << l;
  }
  EXPECT_TRUE(found);
  // These two checks cover every captured line, not just the one matched above.
  EXPECT_FALSE(capture.contains("tok-SECRET"));
  EXPECT_FALSE(capture.contains("k-123"));
}

TEST(MaskedContextText, Forms) {
  struct Case {
    std::string stored;
    std::string want;
  };
  // Null stays null, so a missing value can be told from a hidden one. In the array form fields go
  // by position: the first is the token, the fourth and fifth the configurations. Text that is no
  // record shows only its length, as with `"token"`, which is 7 bytes with its quotes.
  const std::vector<Case> cases = {
      {R"({"token":"t","_id":"d","baseConfig":{"registry":{"api_key":"k"}},"config":null})",
       R"({"token":"***","_id":"d","baseConfig":"***","config":null})"},
      {R"({"token":null,"name":"n"})", R"({"token":null,"name":"n"})"},
      {R"(["t","d",null,{"a":1},{"b":2},3])", R"(["***","d",null,"***","***",3])"},
      {R"({"token":"t", oops)", "<18 bytes, not JSON>"},
      {R"("token")", "<7 bytes, not a record>"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked_context_text(c.stored), c.want) << c.stored;
}

TEST_F(ContextStore, ReadContextKey) {
  put(kDeviceIdKey, "plain-id");
  EXPECT_EQ(read_context_key(kDeviceIdKey), "plain-id");
  EXPECT_EQ(read_context_key("no-such-key"), std::nullopt);
  // The byte 0xC3 opens a two-byte UTF-8 sequence that never ends. Such a value reads as none,
  // just like an absent key.
  put(kDeviceTokenKey, std::string("bad\xc3", 4));
  EXPECT_EQ(read_context_key(kDeviceTokenKey), std::nullopt);
}

TEST_F(ContextStore, AccessorsFallBackToTheStoreForTheCurrentDeviceOnly) {
  put(kDeviceIdKey, "stored-id");
  put(kDeviceTokenKey, "stored-token");

  LogCapture capture;
  // The store's reuse message serves as the sign of a lookup. It must be able to show up, or its
  // absence below would prove nothing.
  log::set_filter("debug");
  RuntimeContext other;  // not the current device: the store is never asked
  EXPECT_EQ(device_id(other), "");
  EXPECT_EQ(device_token(other), std::nullopt);
  EXPECT_FALSE(capture.contains("Reusing existing database connection"));

  RuntimeContext own = current();
  EXPECT_EQ(device_id(own), "stored-id");
  EXPECT_FALSE(own.device_id);  // not kept
  EXPECT_EQ(device_token(own), "stored-token");
  EXPECT_EQ(own.device_token, "stored-token");  // kept
  // An answer from memory adds no log line, so an unchanged line count shows that the store was
  // not asked again.
  const size_t lookups = capture.lines().size();
  EXPECT_EQ(device_token(own), "stored-token");  // from the record
  EXPECT_EQ(capture.lines().size(), lookups);

  // A record with its own values answers from memory.
  RuntimeContext carrying = current([](RuntimeContext& r) {
    r.device_id = "mine";
    r.device_token = "my-token";
  });
  // The store still holds "stored-id" and "stored-token", so a wrong preference for it would show
  // here.
  EXPECT_EQ(device_id(carrying), "mine");
  EXPECT_EQ(device_token(carrying), "my-token");

  // Missing in the store too: none, and the next call asks again.
  ASSERT_TRUE(store_->remove(kDeviceTokenKey).ok());
  RuntimeContext empty = current();
  EXPECT_EQ(device_token(empty), std::nullopt);
  put(kDeviceTokenKey, "late");
  EXPECT_EQ(device_token(empty), "late");
}

}  // namespace
}  // namespace qf::storage
