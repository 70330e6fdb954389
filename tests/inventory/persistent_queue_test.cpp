/*
 * Runs the queue on a store in a temporary directory and checks what its trees hold after each
 * kind of write. A message is stored beside a separate meta record, and each target still Pending
 * has an index key made of kind and id; a message with nothing Pending is complete and may be
 * removed. put_many numbers the batch itself, while put takes the id the message already carries.
 * The tests also read and alter the trees directly, to catch records, index and totals drifting
 * apart.
 */
#include "inventory/persistent_queue.hpp"

#include "inventory_support.hpp"

#include <gtest/gtest.h>

#include <span>

#include <string>
#include <vector>

namespace qf::inventory {
namespace {

using config::ShipperType;
using testing::open_queue;
using testing::open_store;
using testing_support::TempDir;

std::vector<std::string> index_keys(const PersistentQueue& q) {
  auto all = q.index_tree().scan_prefix("");
  EXPECT_TRUE(all.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *all) keys.push_back(k);
  return keys;
}

std::size_t size_of(const storage::Tree& t) { return *t.count(); }

TEST(PersistentQueue, IdsStartAtOneAndContinueAfterReopen) {
  TempDir tmp;
  {
    auto store = open_store(tmp / "db");
    auto q = open_queue(store);
    EXPECT_EQ(*q.next_id(), 1u);
    EXPECT_EQ(*q.next_id(), 2u);
  }
  // The inner scope has destroyed the first queue and store, so the 3 below can come only from
  // what was written to disk.
  auto store = open_store(tmp / "db");
  auto q = open_queue(store);
  EXPECT_EQ(*q.next_id(), 3u);
  std::vector<QueueMessage> batch = {QueueMessage::make(0, 1, "a", {ShipperType::Kafka}),
                                     QueueMessage::make(0, 1, "b", {ShipperType::Kafka})};
  ASSERT_TRUE(q.put_many(batch).ok());
  // The messages were made with id 0; put_many writes the real ids into the caller's batch. Ids 1
  // to 3 were used up by next_id, though nothing was stored under them, so the batch starts at 4.
  EXPECT_EQ(batch[0].meta.id, 4u);
  EXPECT_EQ(batch[1].meta.id, 5u);
  EXPECT_EQ(*q.next_id(), 6u);
  EXPECT_EQ(*q.ids_for_kind(ShipperType::Kafka), (std::vector<MessageId>{4, 5}));
}

TEST(PersistentQueue, SequenceOfTheWrongLengthIsAStoreErrorNotARestart) {
  TempDir tmp;
  auto store = open_store(tmp / "db");
  auto q = open_queue(store);
  // The counter is overwritten with three bytes. Starting again at 1 instead of failing could hand
  // out ids that stored messages already hold.
  ASSERT_TRUE(q.seq_tree().insert("id", "\x01\x02\x03").ok());
  auto id = q.next_id();
  ASSERT_FALSE(id.ok());
  std::vector<QueueMessage> batch = {QueueMessage::make(0, 1, "a", {ShipperType::Kafka})};
  EXPECT_FALSE(q.put_many(batch).ok());
  EXPECT_EQ(size_of(q.messages_tree()), 0u);
  EXPECT_EQ(**q.seq_tree().get("id"), "\x01\x02\x03");
}

TEST(PersistentQueue, IndexFollowsPendingStatesUntilRemoval) {
  TempDir tmp;
  auto store = open_store(tmp / "db");
  auto q = open_queue(store);
  auto msg = QueueMessage::make(*q.next_id(), 100, "{}", {ShipperType::Kafka, ShipperType::Mqtt});
  ASSERT_TRUE(q.put(msg).ok());
  // Index keys begin with the kind byte, and Mqtt's sorts before Kafka's, so Mqtt comes first
  // although the message names Kafka first.
  EXPECT_EQ(index_keys(q), (std::vector<std::string>{index_key(ShipperType::Mqtt, 1), index_key(ShipperType::Kafka, 1)}));
  EXPECT_EQ(**q.get(1), msg);

  auto meta = **q.get_meta(1);
  EXPECT_EQ(*q.remove_if_complete(1, meta), false);
  EXPECT_EQ(size_of(q.messages_tree()), 1u);

  // meta is a local copy: the new state reaches the store, and Kafka's index key goes away, only
  // with update_meta.
  meta.status_of(ShipperType::Kafka)->state = AttemptState::Delivered;
  ASSERT_TRUE(q.update_meta(meta).ok());
  EXPECT_EQ(index_keys(q), (std::vector<std::string>{index_key(ShipperType::Mqtt, 1)}));
  // The stored message keeps the meta it was built with.
  EXPECT_EQ(q.get(1).value()->meta, msg.meta);

  meta.status_of(ShipperType::Mqtt)->state = AttemptState::Expired;
  ASSERT_TRUE(q.update_meta(meta).ok());
  // Expired ends a target's work just as Delivered does. With no target Pending, the message and
  // its meta are both deleted.
  EXPECT_EQ(*q.remove_if_complete(1, meta), true);
  EXPECT_EQ(size_of(q.messages_tree()), 0u);
  EXPECT_EQ(size_of(q.meta_tree()), 0u);
  EXPECT_EQ(size_of(q.index_tree()), 0u);
  EXPECT_FALSE(*q.get(1));
  EXPECT_FALSE(*q.get_meta(1));
}

TEST(PersistentQueue, MessageWithoutTargetsHasNoIndexAndIsComplete) {
  TempDir tmp;
  auto store = open_store(tmp / "db");
  auto q = open_queue(store);
  auto msg = QueueMessage::make(*q.next_id(), 100, "{}", {});
  ASSERT_TRUE(q.put(msg).ok());
  EXPECT_TRUE(index_keys(q).empty());
  for (auto k : config::kAllShipperTypes) EXPECT_TRUE(q.ids_for_kind(k)->empty());
  // With no statuses nothing can be Pending, so the message counts as complete from the moment it
  // is stored.
  EXPECT_EQ(*q.remove_if_complete(1, msg.meta), true);
  EXPECT_EQ(size_of(q.messages_tree()), 0u);
}

TEST(PersistentQueue, IdsForKindAreAscendingAndCorruptKeysFail) {
  TempDir tmp;
  auto store = open_store(tmp / "db");
  auto q = open_queue(store);
  std::vector<QueueMessage> batch;
  // Ids are i + 1, and Grpc gets i = 0, 3, ..., 297: the 100 ids 1, 4, ..., 298. Going past 255
  // makes the ascending check depend on more than the lowest byte of the id in the key.
  for (int i = 0; i < 300; ++i)
    batch.push_back(QueueMessage::make(0, 1, "x", {i % 3 == 0 ? ShipperType::Grpc : ShipperType::Kafka}));
  ASSERT_TRUE(q.put_many(batch).ok());
  auto grpc = *q.ids_for_kind(ShipperType::Grpc);
  ASSERT_EQ(grpc.size(), 100u);
  EXPECT_TRUE(std::is_sorted(grpc.begin(), grpc.end()));
  EXPECT_EQ(grpc.front(), 1u);
  EXPECT_EQ(grpc.back(), 298u);
  EXPECT_TRUE(q.ids_for_kind(ShipperType::Mqtt)->empty());

  // A proper key is 9 bytes, one for the kind and eight for the id, so these are one byte short
  // and one byte long.
  for (std::size_t len : {8u, 10u}) {
    std::string bad(len, '\0');
    bad[0] = static_cast<char>(ShipperType::Grpc);
    ASSERT_TRUE(q.index_tree().insert(bad, "").ok());
    auto r = q.ids_for_kind(ShipperType::Grpc);
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error().message(), "Corrupted index key length");
    // A pass's listing skips and counts it instead.
    auto listed = q.pending_ids(ShipperType::Grpc);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->ids, grpc);
    EXPECT_EQ(listed->bad_keys, 1u);
    ASSERT_TRUE(q.index_tree().remove(bad).ok());
  }
  EXPECT_EQ(q.ids_for_kind(ShipperType::Grpc)->size(), 100u);
}

TEST(PersistentQueue, OutcomesUpdateTheSameMessageInOneTransaction) {
  TempDir tmp;
  auto store = open_store(tmp / "db");
  auto q = open_queue(store);
  std::vector<QueueMessage> batch = {QueueMessage::make(0, 77, "aaaa", {ShipperType::Kafka, ShipperType::Mqtt}),
                                     QueueMessage::make(0, 78, "bb", {ShipperType::Kafka})};
  ASSERT_TRUE(q.put_many(batch).ok());
  // Each entry is applied on top of the ones before it: the two failures on message 1 add up to 2
  // attempts with the later time, 600. Those two and the first delivery for each message make four
  // changes. Message 2 is then complete and is removed with its 2 payload bytes, so its repeat
  // finds nothing to change.
  std::vector<Outcome> outcomes = {
      {1, ShipperType::Kafka, Change::attempt_failed, 500},
      {1, ShipperType::Kafka, Change::attempt_failed, 600},
      {1, ShipperType::Mqtt, Change::delivered, 0},
      {2, ShipperType::Kafka, Change::delivered, 0},
      {2, ShipperType::Kafka, Change::delivered, 0},  // already done: skipped
      {9, ShipperType::Kafka, Change::delivered, 0},  // absent: skipped
  };
  auto applied = q.apply(outcomes);
  ASSERT_TRUE(applied.ok()) << applied.error().full();
  EXPECT_EQ(applied->changed, 4u);
  EXPECT_EQ(applied->removed, 1u);
  EXPECT_EQ(applied->removed_bytes, 2u);
  EXPECT_EQ(applied->skipped, 2u);

  auto meta = **q.get_meta(1);
  EXPECT_EQ(meta.id, 1u);
  EXPECT_EQ(meta.created_at, 77u);
  EXPECT_EQ(*meta.status_of(ShipperType::Kafka), (ShipperAttemptStatus{2, 600, AttemptState::Pending}));
  EXPECT_EQ(meta.status_of(ShipperType::Mqtt)->state, AttemptState::Delivered);
  EXPECT_EQ(index_keys(q), (std::vector<std::string>{index_key(ShipperType::Kafka, 1)}));
  EXPECT_FALSE(*q.get(2));

  auto totals = *q.totals();
  EXPECT_EQ(totals.count, 1u);
  EXPECT_EQ(totals.bytes, 4u);
}

TEST(PersistentQueue, DropPassRemovesOnlyCompleteMessagesOldestFirst) {
  TempDir tmp;
  auto store = open_store(tmp / "db");
  auto q = open_queue(store);
  std::vector<QueueMessage> batch;
  for (int i = 0; i < 4; ++i) batch.push_back(QueueMessage::make(0, 1, "xyz", {ShipperType::Kafka}));
  ASSERT_TRUE(q.put_many(batch).ok());
  // Complete 1, 2 and 4 behind the queue's back (as a crash between writes
  // of an older version could leave them).
  for (MessageId id : {1, 2, 4}) {
    auto m = **q.get_meta(id);
    m.status_of(ShipperType::Kafka)->state = AttemptState::Delivered;
    // update_meta drops the index key but leaves the message in place, which is how a complete
    // message can linger until drop_complete.
    ASSERT_TRUE(q.update_meta(m).ok());
  }
  EXPECT_EQ(*q.complete_ids(), (std::vector<MessageId>{1, 2, 4}));
  // Only the candidates are visited; 3 (Pending) is never touched.
  const std::vector<MessageId> candidates = {1, 2, 4};
  // The callback sees the running tally and ends the pass by returning true. After 1 and 2 the
  // count is 2, with 2 * 3 = 6 bytes, so 4 is neither visited nor removed.
  auto r = q.drop_complete(candidates, [](const Removed& r) { return r.count >= 2; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->removed.count, 2u);
  EXPECT_EQ(r->removed.bytes, 6u);
  EXPECT_EQ(r->visited, 2u);
  EXPECT_FALSE(*q.get(1));
  EXPECT_FALSE(*q.get(2));
  EXPECT_TRUE(*q.get(3));
  EXPECT_TRUE(*q.get(4));
  // A candidate that turned out Pending, or is gone, is visited and kept.
  const std::vector<MessageId> again = {2, 3, 4};
  // This pass is never stopped: 2 is already gone, 3 is Pending, and 4 is dropped, giving 3
  // visited and 1 removed.
  r = q.drop_complete(again, [](const Removed&) { return false; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->removed.count, 1u);
  EXPECT_EQ(r->visited, 3u);
  EXPECT_TRUE(*q.get(3));
  EXPECT_FALSE(*q.get(4));
}

// The totals a start reads are kept by every write that changes what is
// stored, and agree with a count of the trees; a store without them (or
// with totals that disagree) is counted once when opened.
TEST(PersistentQueue, StoredTotalsFollowEveryChangeAndAreRecountedWhenWrong) {
  TempDir tmp;
  auto store = open_store(tmp / "db");
  auto q = open_queue(store);
  EXPECT_EQ(q.totals()->count, 0u);  // a new store: counted (nothing) and kept
  std::vector<QueueMessage> batch;
  for (int i = 0; i < 6; ++i) batch.push_back(QueueMessage::make(0, 1, std::string(i + 1, 'x'), {ShipperType::Kafka}));
  ASSERT_TRUE(q.put_many(batch).ok());
  ASSERT_TRUE(q.put(QueueMessage::make(100, 1, "seven!!", {ShipperType::Mqtt})).ok());
  const std::vector<Outcome> done = {{1, ShipperType::Kafka, Change::delivered, 0},
                                     {2, ShipperType::Kafka, Change::expired, 0}};
  ASSERT_TRUE(q.apply(done).ok());
  auto m3 = **q.get_meta(3);
  m3.status_of(ShipperType::Kafka)->state = AttemptState::Failed;
  ASSERT_TRUE(q.update_meta(m3).ok());
  ASSERT_TRUE(q.remove_if_complete(3, m3).ok());
  // Left: 4, 5, 6 (4 + 5 + 6 bytes) and 100 (7 bytes).
  auto reopened_store = [&] {
    // Opening another queue over the same store repeats what a start does, without closing the
    // store.
    return open_queue(store).totals();
  };
  auto t = reopened_store();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->count, 4u);
  EXPECT_EQ(t->bytes, 22u);

  // Changed behind the queue's back: the entry count no longer agrees.
  auto seq = *store.open_tree("seq");
  ASSERT_TRUE(seq.insert("totals", std::string(16, '\0')).ok());
  t = reopened_store();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->count, 4u);
  EXPECT_EQ(t->bytes, 22u);
  ASSERT_TRUE(seq.remove("totals").ok());
  EXPECT_EQ(reopened_store()->bytes, 22u);
}

// A pass reads the index in pieces after an id; the walk for complete
// messages likewise.
TEST(PersistentQueue, PendingIdsAndCompleteIdsComeInPieces) {
  TempDir tmp;
  auto store = open_store(tmp / "db");
  auto q = open_queue(store);
  std::vector<QueueMessage> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(QueueMessage::make(0, 1, "p", {ShipperType::Kafka}));
  batch.push_back(QueueMessage::make(0, 1, "none", {}));
  ASSERT_TRUE(q.put_many(batch).ok());
  ASSERT_TRUE(q.put_many(std::span<QueueMessage>(batch.data(), 2)).ok());  // ids 12, 13 (the span is renumbered)
  auto first = q.pending_ids_after(ShipperType::Kafka, 0, 4);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->ids, (std::vector<MessageId>{1, 2, 3, 4}));
  // The starting id is excluded. 11 is missing from the list because it has no targets and so no
  // index key.
  auto next = q.pending_ids_after(ShipperType::Kafka, 4, 100);
  EXPECT_EQ(next->ids, (std::vector<MessageId>{5, 6, 7, 8, 9, 10, 12, 13}));
  EXPECT_TRUE(q.pending_ids_after(ShipperType::Kafka, 13, 100)->ids.empty());
  EXPECT_TRUE(q.pending_ids_after(ShipperType::Mqtt, 0, 100)->ids.empty());

  // The limit counts the messages walked, not the matches: 1 to 6 are all Pending, so the piece is
  // empty, yet last moves to 6 and done is false. A caller must go on until done, not until an
  // empty piece.
  auto piece = q.complete_ids_after(0, 6);
  ASSERT_TRUE(piece.ok());
  EXPECT_TRUE(piece->ids.empty());
  EXPECT_EQ(piece->last, 6u);
  EXPECT_FALSE(piece->done);
  // Going on from 6 walks 7 to 13, and just 11, with no targets, is complete. The end came before
  // the limit of 100, so done is true.
  piece = q.complete_ids_after(piece->last, 100);
  EXPECT_EQ(piece->ids, (std::vector<MessageId>{11}));
  EXPECT_TRUE(piece->done);
}

}  // namespace
}  // namespace qf::inventory
