#pragma once
// The delivery queue's persistent layer: four trees of the agent's store.
//   "messages"  id (8 bytes big-endian) -> QueueMessage, written once
//   "meta"      id                      -> QueueMessageMeta, the current states
//   "index"     kind byte + id          -> empty, exactly while that kind is Pending
//   "seq"       "id"                    -> the last id handed out, 8 bytes big-endian
// Every change touching more than one tree is one transaction. Every call
// blocks on the disk: run it on the blocking pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/shipper_type.hpp"
#include "inventory/records.hpp"
#include "runtime/error.hpp"
#include "storage/store.hpp"

namespace qf::inventory {

// What a delivery outcome does to the status of one kind of one message.
enum class Change : std::uint8_t {
  delivered,       // -> Delivered
  attempt_failed,  // stays Pending, attempts + 1, last_attempt_at = now
  failed,          // -> Failed (out of retries)
  expired,         // -> Expired (past its ttl)
};

struct Outcome {
  MessageId id = 0;
  config::ShipperType kind = config::ShipperType::File;
  Change change = Change::delivered;
  std::uint64_t now = 0;  // Unix seconds, for attempt_failed
};

struct Applied {
  std::size_t changed = 0;          // statuses changed
  std::size_t removed = 0;          // messages removed because none is Pending any more
  std::uint64_t removed_bytes = 0;  // their payload bytes
  std::size_t skipped = 0;          // absent, undecodable, or that kind no longer Pending
  // Of `changed`, by change: what the log lines count, so that a message
  // ended twice (by a pass and by the sweep) is counted once.
  std::size_t delivered = 0;
  std::size_t failed = 0;
  std::size_t expired = 0;
  std::size_t attempts = 0;
};

struct Removed {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;  // payload bytes
};

struct Dropped {
  Removed removed;
  std::size_t visited = 0;  // candidates looked at: removed, gone, or Pending after all
};

// The Pending ids of a kind, and the "index" keys under its prefix that do
// not hold an id (not 9 bytes long).
struct KindIds {
  std::vector<MessageId> ids;
  std::size_t bad_keys = 0;
  std::size_t visited = 0;  // index keys looked at
  std::string next;         // where the next piece begins
};

// A piece of the walk for complete messages: those found, the last id
// looked at, and whether the walk reached the end.
struct CompletePiece {
  std::vector<MessageId> ids;
  MessageId last = 0;
  bool done = false;
};

class PersistentQueue {
 public:
  // Opens "messages", "index", "meta" and "seq", in this order.
  static Result<PersistentQueue> open(const storage::Store& store);

  // Increments the sequence and returns the new id (1 on a new store). A
  // stored value that is not 8 bytes is a store error: restarting at 1 would
  // overwrite stored messages.
  Result<MessageId> next_id() const;

  // Commits one write that changes nothing the queue reads: the pages the
  // commit before it freed are then free to every later reader and writer.
  Result<void> touch() const;

  // Stores a message, its meta and the index keys of its Pending kinds.
  Result<void> put(const QueueMessage& message) const;
  // Gives each message the next id (its meta.id is overwritten) and stores
  // them all in one transaction, sequence included.
  Result<void> put_many(std::span<QueueMessage> messages) const;

  Result<std::optional<QueueMessage>> get(MessageId id) const;
  Result<std::optional<QueueMessageMeta>> get_meta(MessageId id) const;
  // The stored "messages" value, undecoded.
  Result<std::optional<std::string>> get_raw(MessageId id) const;

  // Rewrites the meta and the index keys of its own targets.
  Result<void> update_meta(const QueueMessageMeta& meta) const;
  // Removes the message when none of its statuses is Pending: true when it
  // did; false (nothing changed) while one is.
  Result<bool> remove_if_complete(MessageId id, const QueueMessageMeta& meta) const;

  // The "index" entries of a kind, in key order.
  Result<std::vector<storage::Entry>> scan_kind(config::ShipperType kind) const;
  // The Pending ids of a kind, ascending. An index key that is not 9 bytes
  // fails with "Corrupted index key length".
  Result<std::vector<MessageId>> ids_for_kind(config::ShipperType kind) const;
  // The same for a pass: a key of another length is skipped and counted,
  // so that one stray key does not stop every pass of its kind.
  Result<KindIds> pending_ids(config::ShipperType kind) const;

  // At most `limit` Pending ids of a kind after `after`, ascending: the
  // bounded pieces a pass reads (nothing is copied but the ids).
  Result<KindIds> pending_ids_after(config::ShipperType kind, MessageId after, std::size_t limit) const;
  // The same from an "index" key on (KindIds::next of the piece before).
  Result<KindIds> pending_ids_from(config::ShipperType kind, std::string_view from_key, std::size_t limit) const;

  // Applies the outcomes in order, in one transaction: each reads the
  // current meta, changes its kind's status if it is still Pending, and
  // removes the message once none is.
  Result<Applied> apply(std::span<const Outcome> outcomes) const;

  // The ids whose meta has no Pending status, ascending: one walk of
  // "meta". The queue removes a message once none of its statuses is
  // Pending, so such messages are left only by older stores, by messages
  // stored without targets, or by changes made behind the queue's back.
  Result<std::vector<MessageId>> complete_ids() const;
  // The same in pieces of at most `limit` meta records after `after`.
  Result<CompletePiece> complete_ids_after(MessageId after, std::size_t limit) const;

  // Removes those of `candidates` (ascending) that are complete, oldest
  // first, until `enough(removed so far)` says so, in one transaction; each
  // is read again inside it. Only the candidates are visited, so the cost
  // follows what is removed, not what is stored.
  Result<Dropped> drop_complete(std::span<const MessageId> candidates,
                                const std::function<bool(const Removed&)>& enough) const;

  // Messages stored and the sum of their payload lengths: two numbers the
  // queue keeps beside its sequence; counted (once) for a store without them.
  Result<Removed> totals() const;

  const storage::Store& store() const { return store_; }
  const storage::Tree& messages_tree() const { return messages_; }
  const storage::Tree& meta_tree() const { return meta_; }
  const storage::Tree& index_tree() const { return index_; }
  const storage::Tree& seq_tree() const { return seq_; }

  struct TotalsSeed;

 private:
  PersistentQueue(storage::Store store, storage::Tree messages, storage::Tree index, storage::Tree meta,
                  storage::Tree seq)
      : store_(std::move(store)),
        messages_(std::move(messages)),
        index_(std::move(index)),
        meta_(std::move(meta)),
        seq_(std::move(seq)),
        seed_(make_seed()) {}

  static std::shared_ptr<TotalsSeed> make_seed();
  Result<void> write(const std::function<Result<void>(storage::Txn&, const void*)>& body) const;
  Result<void> change_totals(storage::Txn& txn, const void* token, const Removed& added, const Removed& taken) const;

  storage::Store store_;
  storage::Tree messages_;
  storage::Tree index_;
  storage::Tree meta_;
  storage::Tree seq_;
  std::shared_ptr<TotalsSeed> seed_;  // shared by copies: one queue
};

}  // namespace qf::inventory
