#include "shippers/opensearch/bulk.hpp"

#include "runtime/runtime.hpp"
#include "shippers/opensearch/opensearch_shipper.hpp"
#include "types/channel_registry.hpp"

#include "shippers/shippers_support.hpp"
#include "support/co_assert.hpp"
#include "support/opensearch_emulator/opensearch_emulator.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qf::shippers::opensearch {
namespace {

types::LogEventPtr event_with(std::optional<std::string> prefix, std::optional<std::string> index) {
  types::LogEventBuilder b;
  std::move(b).raw(types::SharedBytes(std::string("x")));
  if (prefix) std::move(b).tenant_prefix(types::SharedText(*prefix));
  if (index) std::move(b).index(types::SharedText(*index));
  return std::move(b).build_shared().value();
}

TEST(OpenSearchTargetIndex, JoinsTheTenantPrefixAndTheIndex) {
  struct Case {
    std::optional<std::string> prefix, index;
    std::string target;
  };
  const Case cases[] = {{"acme", "logs", "acme_logs"}, {"", "logs", "logs"}, {std::nullopt, "logs", "logs"},
                        {"acme", std::nullopt, "acme_"}, {std::nullopt, std::nullopt, ""}};
  for (const auto& c : cases) EXPECT_EQ(target_index(*event_with(c.prefix, c.index)), c.target);
}

TEST(OpenSearchIndexName, FollowsTheClusterRules) {
  for (const std::string& ok_name : std::vector<std::string>{"logs", "acme_logs-2024.01", "a+b", std::string(255, 'x')})
    EXPECT_TRUE(check_index_name(ok_name).ok()) << ok_name;
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "-x", "_x", "+x", "Logs", "a/b", "a b", "a,b", "a#b", "a:b", "a*",
                          "a?", "a\"b", "a<b", "a|b", "a\\b", std::string(256, 'x'), std::string("a\nb")})
    EXPECT_FALSE(check_index_name(bad).ok()) << bad;
}

TEST(OpenSearchIndexName, PercentEncodingKeepsAPathOneSegment) {
  EXPECT_EQ(percent_encoded("acme_logs-1.0~"), "acme_logs-1.0~");
  EXPECT_EQ(percent_encoded("a/../_bulk?x=1 #"), "a%2F..%2F_bulk%3Fx%3D1%20%23");
  EXPECT_EQ(percent_encoded("\xc3\xa9"), "%C3%A9");
}

config::OpenSearchSinkConfig limits(uint64_t batch, uint64_t docs_cap, uint64_t bytes, uint64_t overhead) {
  config::OpenSearchSinkConfig s;
  s.rate_limit.batch_size = batch;
  s.bulk_max_docs_hard_cap = docs_cap;
  s.rate_limit.batch_max_bytes = bytes;
  s.bulk_doc_metadata_overhead_bytes = overhead;
  return s;
}

std::vector<size_t> sizes_of(const std::vector<std::pair<size_t, size_t>>& chunks) {
  std::vector<size_t> out;
  size_t next = 0;
  for (auto [b, e] : chunks) {
    EXPECT_EQ(b, next);
    EXPECT_LT(b, e);
    next = e;
    out.push_back(e - b);
  }
  return out;
}

TEST(OpenSearchBulkChunks, SplitAtTheDocumentAndByteLimits) {
  struct Case {
    const char* what;
    config::OpenSearchSinkConfig sink;
    std::vector<uint64_t> lens;
    std::vector<size_t> chunks;
  };
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {"document limit", limits(500, 5000, 10485760, 128), std::vector<uint64_t>(1200, 300), {500, 500, 200}},
      {"hard cap below batch size", limits(500, 2, 10485760, 128), std::vector<uint64_t>(5, 10), {2, 2, 1}},
      {"zero limits count as one", limits(0, 0, 10485760, 128), std::vector<uint64_t>(3, 10), {1, 1, 1}},
      {"byte limit", limits(500, 5000, 1000, 128), {300, 300, 300}, {2, 1}},
      {"a large event alone", limits(500, 5000, 1000, 128), {10, 5000, 10}, {1, 1, 1}},
      {"sizes saturate", limits(500, 5000, 1000, 128), {huge, huge, 1}, {1, 1, 1}},
      {"nothing", limits(500, 5000, 1000, 128), {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sizes_of(bulk_chunks(c.lens, c.sink)), c.chunks) << c.what;
}

TEST(OpenSearchBulkBody, IsAnActionLineAndTheDocumentPerEvent) {
  auto a = event_with("acme", "logs");
  auto b = event_with(std::nullopt, "other");
  const types::LogEvent* events[] = {a.get(), b.get()};
  std::string body;
  append_bulk_body(body, events);
  EXPECT_EQ(body, "{\"index\":{}}\n" + a->to_json_string() + "\n{\"index\":{}}\n" + b->to_json_string() + "\n");
}

TEST(OpenSearchBulkAnswer, TellsEachItemsOutcome) {
  const std::string body = R"({"took":3,"errors":true,"items":[
    {"index":{"status":201}},
    {"index":{"status":429,"error":{"type":"es_rejected_execution_exception","reason":"busy"}}},
    {"create":{"status":503,"error":{"type":"unavailable_shards_exception","reason":"x"}}},
    {"index":{"status":404,"error":{"type":"index_not_found_exception","reason":"no such index"}}},
    {"index":{"status":400,"error":{"type":"mapper_parsing_exception","reason":"bad field"}}},
    {"index":{"status":409,"error":{"type":"version_conflict_engine_exception","reason":"dup"}}}]})";
  auto a = parse_bulk_answer(body, 6);
  ASSERT_TRUE(a.ok()) << a.error().full();
  using O = ItemOutcome;
  EXPECT_EQ(a->items, (std::vector<O>{O::stored, O::retry, O::retry, O::index_missing, O::refused, O::refused}));
  EXPECT_EQ(a->first_refusal, "400 mapper_parsing_exception: bad field");

  auto clean = parse_bulk_answer(R"({"took":1,"errors":false,"items":[{"index":{"status":201}}]})", 1);
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(clean->items, std::vector<O>{O::stored});

  for (const char* bad : {"not json", "[]", R"({"errors":true,"items":[{"index":{"status":201}}]})",
                          R"({"errors":true,"items":[1,2]})", R"({"errors":false,"items":[]})"})
    EXPECT_FALSE(parse_bulk_answer(bad, 2).ok()) << bad;
}

// The items are read whenever there are any, whatever "errors" says; the
// flag alone stands only for an answer without items.
TEST(OpenSearchBulkAnswer, ItemsAreReadWhateverTheErrorsFlagSays) {
  using O = ItemOutcome;
  struct Case {
    const char* what;
    std::string body;
    size_t documents;
    std::optional<std::vector<O>> items;  // none: an error
  };
  const std::string created = R"({"index":{"status":201}})";
  const std::string busy = R"({"index":{"status":429,"error":{"type":"es_rejected_execution_exception"}}})";
  const std::string bad = R"({"index":{"status":400,"error":{"type":"mapper_parsing_exception","reason":"x"}}})";
  const Case cases[] = {
      {"no errors, all stored", R"({"errors":false,"items":[)" + created + "," + created + "]}", 2,
       std::vector<O>{O::stored, O::stored}},
      {"no errors, yet items failed", R"({"errors":false,"items":[)" + created + "," + busy + "," + bad + "]}", 3,
       std::vector<O>{O::stored, O::retry, O::refused}},
      {"no errors, no items", R"({"took":2,"errors":false})", 3, std::vector<O>(3, O::stored)},
      {"no errors, an item without status or error", R"({"errors":false,"items":[{"index":{"_id":"a"}}]})", 1,
       std::vector<O>{O::stored}},
      {"errors, an item without status", R"({"errors":true,"items":[{"index":{"_id":"a"}}]})", 1,
       std::vector<O>{O::refused}},
      {"no flag, items read", R"({"items":[)" + busy + "]}", 1, std::vector<O>{O::retry}},
      {"no errors, too few items", R"({"errors":false,"items":[)" + created + "]}", 2, std::nullopt},
      {"no errors, too many items", R"({"errors":false,"items":[)" + created + "," + created + "]}", 1,
       std::nullopt},
      {"no errors, empty items", R"({"errors":false,"items":[]})", 1, std::nullopt},
      {"no errors, items not a list", R"({"errors":false,"items":null})", 1, std::nullopt},
      {"errors, no items", R"({"errors":true})", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = parse_bulk_answer(c.body, c.documents);
    if (!c.items) {
      EXPECT_FALSE(a.ok()) << c.what;
      continue;
    }
    if (!a.ok()) {
      ADD_FAILURE() << c.what << ": " << a.error().full();
      continue;
    }
    EXPECT_EQ(a->items, *c.items) << c.what;
  }
  auto lying = parse_bulk_answer(R"({"errors":false,"items":[)" + created + "," + bad + "]}", 2);
  ASSERT_TRUE(lying.ok());
  EXPECT_EQ(lying->first_refusal, "400 mapper_parsing_exception: x");
}

// A cluster that answers "errors": false while items failed: each item is
// still settled by its own status, so the busy one is queued, the refused
// one dropped, and only the stored ones confirm.
TEST(OpenSearchBulkAnswer, ItemFailuresBehindAClearedErrorsFlagAreSettledPerItem) {
  using testing_support::ItemFailure;
  testing_support::OpenSearchEmulator os;
  os.report_errors_as(false);
  auto raw_of = [](const testing_support::BulkItem& item) {
    auto ev = types::LogEvent::from_json(item.source);
    return ev ? std::string(ev->raw_text().view()) : std::string();
  };
  os.item_rule([&](const testing_support::BulkItem& item) -> std::optional<ItemFailure> {
    const auto raw = raw_of(item);
    if (raw.starts_with("busy")) return ItemFailure::too_many_requests();
    if (raw.starts_with("bad")) return ItemFailure::mapper_parsing();
    return std::nullopt;
  });
  config::OpenSearchSinkConfig cfg;
  cfg.identifier = "main";
  cfg.url = os.url();
  cfg.inputs = std::vector<std::string>{"in"};
  // One cycle of the six, closed by their count (a second one would meet
  // the back-off the busy items start).
  cfg.rate_limit.batch_size = 6;
  cfg.rate_limit.batch_interval = 60'000;
  auto queue = std::make_shared<testing::RecordingQueue>();
  OpenSearchShipper shipper({cfg}, config::ChannelBufferConfig{});
  shipper.set_inventory(inventory::InventoryHandle::for_test(queue));
  auto registry = types::ChannelRegistry::create();
  runtime::Runtime rt{runtime::Runtime::Options{2, 2}};
  auto logged = [](std::string raw) {
    return types::LogEventBuilder().raw(types::SharedBytes(std::move(raw))).index(types::SharedText("logs")).build_shared().value();
  };
  testing::run(rt, [&]() -> runtime::Task<void> {
    auto tx = co_await shipper.start(registry);
    CO_ASSERT_TRUE(tx.ok());
    auto in = co_await registry->get_or_create_sender("in", 64);
    for (const char* raw : {"fresh-ok", "busy-fresh", "bad-fresh"}) co_await in.send(logged(raw));
    uint64_t id = 1;
    for (const char* raw : {"back-ok", "busy-back", "bad-back"}) {
      inventory::ShipperEvent ev{logged(raw), id++};
      co_await tx->send(std::move(ev));
    }
    EXPECT_TRUE(co_await testing::eventually([&] {
      return os.document_count() == 2 && queue->enqueued() == 1 && queue->confirmed().size() == 1 &&
             queue->failed().size() == 1 && queue->released().size() == 1;
    }));
    (void)co_await shipper.stop();
  }());
  EXPECT_EQ(os.document_count(), 2u);
  EXPECT_EQ(queue->enqueued(), 1u) << "only the busy fresh event is queued";
  EXPECT_EQ(queue->confirmed(), std::vector<inventory::MessageId>{1});
  // Refused for good spends an attempt; refused for now (429) does not.
  EXPECT_EQ(queue->failed(), std::vector<inventory::MessageId>{3});
  EXPECT_EQ(queue->released(), std::vector<inventory::MessageId>{2});
}

TEST(OpenSearchAnswerText, IsCutOnACharacterBoundary) {
  EXPECT_EQ(shown_answer("short", 10), "short");
  EXPECT_EQ(shown_answer("ab\xc3\xa9z", 3), "ab... (5 bytes)");
}

TEST(OpenSearchIndexCreation, BodyIsTheFixedMapping) {
  boost::system::error_code ec;
  auto v = boost::json::parse(index_creation_body(), ec);
  ASSERT_FALSE(ec);
  const auto& props = v.at("mappings").at("properties").as_object();
  EXPECT_EQ(props.size(), 13u);
  // SNMP values of every type go to one field: a keyword takes them all.
  EXPECT_EQ(props.at("snmp").at("properties").at("varbinds").at("properties").at("value").at("type").as_string(),
            "keyword");
  EXPECT_EQ(props.at("published_at").at("format").as_string(), "epoch_millis");
  EXPECT_EQ(props.at("ip").at("type").as_string(), "ip");
  EXPECT_EQ(props.at("agent_id").at("type").as_string(), "keyword");
  EXPECT_EQ(v.at("settings").at("number_of_shards").as_int64(), 1);
  EXPECT_EQ(v.at("settings").at("number_of_replicas").as_int64(), 1);
}

}  // namespace
}  // namespace qf::shippers::opensearch
