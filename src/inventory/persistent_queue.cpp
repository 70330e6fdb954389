/*
 * Stores queued messages, their delivery states and an index of Pending ids per kind, and changes
 * these trees together inside store transactions so that they agree. Ids come from a stored
 * sequence that is advanced in the transaction that uses it. Writes that add or remove messages
 * run through write(), whose body reports the difference to change_totals(), so the stored count
 * and byte sum commit with the change itself. When totals() cannot use the stored figures it
 * recounts and leaves the result in a seed shared by copies of the queue, for a later write to
 * store. Delivery outcomes enter through apply(), which updates a status or, once nothing is
 * Pending, removes the message from the trees.
 */
#include "inventory/persistent_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include <string>
#include <utility>

namespace qf::inventory {

namespace {

// The value is the last id used, not the next free one: with 7 stored, next_id() returns 8.
constexpr std::string_view kSeqKey = "id";
// Beside the sequence: the messages stored and their payload bytes, kept in
// the same transactions that change them, so a start reads two numbers
// instead of walking the queue.
constexpr std::string_view kTotalsKey = "totals";

std::string be64(std::uint64_t v) { return id_key(v); }

// An absent sequence reads as 0, so the first id of a new store is 1.
Result<std::uint64_t> read_seq(const std::optional<std::string>& v) {
  if (!v) return std::uint64_t{0};
  if (v->size() != 8) {
    return Error(ErrorKind::internal,
                 fmt::format("corrupted id sequence: {} bytes stored instead of 8; refusing to hand out ids",
                             v->size()));
  }
  // The length check above is what this dereference relies on.
  return *id_of_key(*v);
}

// Count first, then bytes, 8 bytes each: 3 messages with 500 payload bytes give a first half
// ending in 03 and a second half ending in 01 F4. read_totals() splits at the same offset.
std::string totals_value(const Removed& t) { return id_key(t.count) + id_key(t.bytes); }

std::optional<Removed> read_totals(std::string_view v) {
  // A wrong length is no error here: change_totals() then leaves the entry alone, and totals()
  // falls back to counting.
  if (v.size() != 16) return std::nullopt;
  return Removed{*id_of_key(v.substr(0, 8)), *id_of_key(v.substr(8, 8))};
}

// The view points into the caller's variable and copies nothing, so that variable must outlive
// every use of the view. A temporary would leave it dangling.
std::string_view kind_prefix(const config::ShipperType& kind) {
  return std::string_view(reinterpret_cast<const char*>(&kind), 1);
}

// Within a transaction: writes the meta and the index keys of its own
// targets (those Pending present, the others absent).
Result<void> write_meta(storage::Txn& txn, const storage::Tree& meta_tree, const storage::Tree& index_tree,
                        const QueueMessageMeta& meta, const std::string& key) {
  QF_TRY_VOID(txn.insert(meta_tree, key, encode(meta)));
  for (const auto& [kind, status] : meta.statuses) {
    if (status.state == AttemptState::Pending) {
      QF_TRY_VOID(txn.insert(index_tree, index_key(kind, meta.id), ""));
    } else {
      // A status that has left Pending must lose its index key in the same transaction, or the id
      // would go on being listed for that kind. Whether the key was still there makes no
      // difference.
      QF_TRY(bool gone, txn.remove(index_tree, index_key(kind, meta.id)));
      (void)gone;
    }
  }
  return ok();
}

// Within a transaction: removes the message, its meta and its own index
// keys; returns its payload length (0 when the message value was absent or
// unreadable).
Result<std::uint64_t> remove_message(storage::Txn& txn, const PersistentQueue& q, const QueueMessageMeta& meta,
                                     const std::string& key) {
  std::uint64_t bytes = 0;
  QF_TRY(auto raw, txn.get(q.messages_tree(), key));
  if (raw) {
    auto len = payload_length(*raw);
    // With an unreadable value the message still goes, but 0 bytes are reported, matching the 0
    // that totals() counts for such a value.
    if (len.ok()) bytes = *len;
  }
  QF_TRY(bool a, txn.remove(q.messages_tree(), key));
  QF_TRY(bool b, txn.remove(q.meta_tree(), key));
  (void)a;
  (void)b;
  // Keys are removed for the kinds in targets and then for those in statuses. For a kind in both,
  // the second removal finds nothing, which is fine because the result is ignored.
  for (auto kind : meta.targets) {
    QF_TRY(bool c, txn.remove(q.index_tree(), index_key(kind, meta.id)));
    (void)c;
  }
  for (const auto& p : meta.statuses) {
    QF_TRY(bool c, txn.remove(q.index_tree(), index_key(p.first, meta.id)));
    (void)c;
  }
  return bytes;
}

}  // namespace

// Totals counted at open, for a store without them (or with wrong ones):
// the first write transaction stores them with its own change, so opening
// itself writes nothing. `claim` is the write call using them, held across
// the reruns of its body; released when it fails, dropped once it commits.
struct PersistentQueue::TotalsSeed {
  std::mutex mu;
  // Empty means that the entry stored under kTotalsKey is the base for changes.
  std::optional<Removed> value;
  // The address of a local in write(), compared for identity and not dereferenced.
  const void* claim = nullptr;
};

namespace {

// Marks the seed used by the write call `token` once it returns.
struct SeedUse {
  std::shared_ptr<PersistentQueue::TotalsSeed> seed;
  const void* token;
  bool committed = false;
  ~SeedUse() {
    std::lock_guard lock(seed->mu);
    // Another call may hold the claim, or totals() may have cleared it while setting a fresh
    // count; in both cases the value is not this call's to drop.
    if (seed->claim != token) return;
    seed->claim = nullptr;
    // After a commit the store holds the totals, so later writes must start from there. After a
    // failure the value stays for the next write to use.
    if (committed) seed->value.reset();
  }
};

}  // namespace

// Works out new totals from the seed if this call can claim it, else from the stored entry.
// Replacing a 300-byte payload by one of 500 in a store of 10 messages and 4000 bytes passes added
// 1/500 and taken 1/300, and stores 10/4200.
Result<void> PersistentQueue::change_totals(storage::Txn& txn, const void* token, const Removed& added,
                                            const Removed& taken) const {
  std::optional<Removed> base;
  {
    std::lock_guard lock(seed_->mu);
    // A rerun of the same body finds its own token here and starts again from the same base, so
    // its change is not counted twice.
    if (seed_->value && (seed_->claim == nullptr || seed_->claim == token)) {
      seed_->claim = token;
      base = seed_->value;
    }
  }
  if (!base) {
    // Without a seed, an empty change needs neither a read nor a write. With one, even an empty
    // change goes on to store the counted totals.
    if (added.count == 0 && added.bytes == 0 && taken.count == 0 && taken.bytes == 0) return ok();
    QF_TRY(auto v, txn.get(seq_, kTotalsKey));
    if (!v) return ok();  // counted at the next open
    base = read_totals(*v);
    if (!base) return ok();
  }
  Removed t = *base;
  t.count += added.count;
  t.bytes += added.bytes;
  // Adding comes before subtracting, and the subtraction stops at 0, since these unsigned numbers
  // would otherwise wrap to huge values: 2 counted and 3 taken gives 0.
  t.count -= std::min(t.count, taken.count);
  t.bytes -= std::min(t.bytes, taken.bytes);
  return txn.insert(seq_, kTotalsKey, totals_value(t));
}

// Runs a write that changes the totals; `body` gets the call's token.
Result<void> PersistentQueue::write(const std::function<Result<void>(storage::Txn&, const void*)>& body) const {
  // The address of this local serves as the token: it differs between calls in progress and stays
  // the same while the body is rerun.
  const char token = 0;
  SeedUse use{seed_, &token};
  auto r = store_.transaction([&](storage::Txn& txn) { return body(txn, &token); });
  // Set only once the transaction has returned; the destructor of `use` reads it on leaving the
  // function, so a failed write releases the seed without dropping it.
  use.committed = r.ok();
  return r;
}

std::shared_ptr<PersistentQueue::TotalsSeed> PersistentQueue::make_seed() { return std::make_shared<TotalsSeed>(); }

Result<PersistentQueue> PersistentQueue::open(const storage::Store& store) {
  QF_TRY(auto messages, store.open_tree("messages"));
  QF_TRY(auto index, store.open_tree("index"));
  QF_TRY(auto meta, store.open_tree("meta"));
  QF_TRY(auto seq, store.open_tree("seq"));
  return PersistentQueue(store, std::move(messages), std::move(index), std::move(meta), std::move(seq));
}

// Reading and raising the sequence in one transaction keeps two callers from getting the same id.
// The id is used up at commit, whether or not a message is stored under it later.
Result<MessageId> PersistentQueue::next_id() const {
  MessageId id = 0;
  QF_TRY_VOID(store_.transaction([&](storage::Txn& txn) -> Result<void> {
    QF_TRY(auto v, txn.get(seq_, kSeqKey));
    QF_TRY(auto last, read_seq(v));
    id = last + 1;
    return txn.insert(seq_, kSeqKey, be64(id));
  }));
  return id;
}

Result<void> PersistentQueue::touch() const {
  return store_.transaction([&](storage::Txn& txn) -> Result<void> {
    QF_TRY(auto v, txn.get(seq_, kSeqKey));
    // Without a sequence there is no value to write back, and inserting one here would change what
    // the queue reads.
    if (!v) return ok();
    return txn.insert(seq_, kSeqKey, *v);
  });
}

// Stores under the id already in message.meta and leaves the sequence alone, unlike put_many(). A
// message stored under that id is replaced.
Result<void> PersistentQueue::put(const QueueMessage& message) const {
  const std::string value = encode(message);
  const std::string meta = encode(message.meta);
  const std::string key = id_key(message.meta.id);
  return write([&](storage::Txn& txn, const void* token) -> Result<void> {
    // Read before the insert overwrites it: the old value tells whether this is a replacement and
    // how many bytes to take off the totals.
    QF_TRY(auto had, txn.get(messages_, key));
    QF_TRY_VOID(txn.insert(messages_, key, value));
    QF_TRY_VOID(txn.insert(meta_, key, meta));
    for (const auto& [kind, status] : message.meta.statuses) {
      if (status.state == AttemptState::Pending) QF_TRY_VOID(txn.insert(index_, index_key(kind, message.meta.id), ""));
    }
    Removed taken;
    if (had) {
      taken.count = 1;
      if (auto len = payload_length(*had); len.ok()) taken.bytes = *len;
    }
    return change_totals(txn, token, Removed{1, message.payload.size()}, taken);
  });
}

Result<void> PersistentQueue::put_many(std::span<QueueMessage> messages) const {
  if (messages.empty()) return ok();
  std::string value;
  std::string meta;
  return write([&](storage::Txn& txn, const void* token) -> Result<void> {
    QF_TRY(auto v, txn.get(seq_, kSeqKey));
    QF_TRY(auto last, read_seq(v));
    Removed added;
    for (auto& m : messages) {
      // Ids follow the sequence read in this run, so a rerun assigns them afresh: with 7 stored,
      // three messages get 8, 9 and 10, and 10 is stored at the end. If the call fails, the ids
      // left in the span belong to no stored message.
      m.meta.id = ++last;
      const std::string key = id_key(m.meta.id);
      value.clear();
      encode(m, value);
      meta.clear();
      encode(m.meta, meta);
      // New ids are past every stored one: appended, the pages fill up.
      QF_TRY_VOID(txn.append(messages_, key, value));
      QF_TRY_VOID(txn.append(meta_, key, meta));
      for (const auto& [kind, status] : m.meta.statuses) {
        if (status.state == AttemptState::Pending) QF_TRY_VOID(txn.append(index_, index_key(kind, m.meta.id), ""));
      }
      added.count += 1;
      added.bytes += m.payload.size();
    }
    QF_TRY_VOID(change_totals(txn, token, added, Removed{}));
    return txn.insert(seq_, kSeqKey, be64(last));
  });
}

Result<std::optional<std::string>> PersistentQueue::get_raw(MessageId id) const { return messages_.get(id_key(id)); }

// An absent message is an empty optional; a value that cannot be decoded is an error.
Result<std::optional<QueueMessage>> PersistentQueue::get(MessageId id) const {
  QF_TRY(auto raw, messages_.get(id_key(id)));
  if (!raw) return std::optional<QueueMessage>{};
  QF_TRY(auto m, decode_message(*raw));
  return std::optional<QueueMessage>(std::move(m));
}

Result<std::optional<QueueMessageMeta>> PersistentQueue::get_meta(MessageId id) const {
  QF_TRY(auto raw, meta_.get(id_key(id)));
  if (!raw) return std::optional<QueueMessageMeta>{};
  QF_TRY(auto m, decode_meta(*raw));
  return std::optional<QueueMessageMeta>(std::move(m));
}

// Replaces the stored meta with the caller's without comparing them. It bypasses write() because
// no message is added or removed and the totals stay as they are.
Result<void> PersistentQueue::update_meta(const QueueMessageMeta& meta) const {
  const std::string key = id_key(meta.id);
  return store_.transaction(
      [&](storage::Txn& txn) -> Result<void> { return write_meta(txn, meta_, index_, meta, key); });
}

Result<bool> PersistentQueue::remove_if_complete(MessageId id, const QueueMessageMeta& meta) const {
  // The decision rests on the meta passed in; the stored one is not read again, so the caller's
  // copy must be current.
  if (meta.has_pending()) return false;
  const std::string key = id_key(id);
  QueueMessageMeta m = meta;
  // The index keys to remove are built from the meta's id, so it is made to match the id that
  // names the message.
  m.id = id;
  QF_TRY_VOID(write([&](storage::Txn& txn, const void* token) -> Result<void> {
    QF_TRY(auto had, txn.get(messages_, key));
    QF_TRY(auto bytes, remove_message(txn, *this, m, key));
    // If the message value was already gone, both the count and the bytes taken are 0, so a
    // repeated call does not lower the totals again.
    return change_totals(txn, token, Removed{}, Removed{had ? 1u : 0u, bytes});
  }));
  return true;
}

Result<std::vector<storage::Entry>> PersistentQueue::scan_kind(config::ShipperType kind) const {
  return index_.scan_prefix(kind_prefix(kind));
}

Result<std::vector<MessageId>> PersistentQueue::ids_for_kind(config::ShipperType kind) const {
  QF_TRY(auto entries, scan_kind(kind));
  std::vector<MessageId> ids;
  ids.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    // One kind byte and 8 id bytes: dropping the first leaves exactly the 8 that the dereference
    // below needs.
    if (key.size() != 9) return Error(ErrorKind::invalid_input, "Corrupted index key length");
    ids.push_back(*id_of_key(std::string_view(key).substr(1)));
  }
  return ids;
}

// Reads the whole index of the kind at once and leaves `visited` and `next` unset; the pieces come
// from pending_ids_from().
Result<KindIds> PersistentQueue::pending_ids(config::ShipperType kind) const {
  QF_TRY(auto entries, scan_kind(kind));
  KindIds out;
  out.ids.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    if (key.size() != 9) {
      ++out.bad_keys;
      continue;
    }
    out.ids.push_back(*id_of_key(std::string_view(key).substr(1)));
  }
  return out;
}

Result<Applied> PersistentQueue::apply(std::span<const Outcome> outcomes) const {
  Applied applied;
  if (outcomes.empty()) return applied;
  QF_TRY_VOID(write([&](storage::Txn& txn, const void* token) -> Result<void> {
    applied = Applied{};  // the body may run again
    for (const auto& o : outcomes) {
      const std::string key = id_key(o.id);
      // Read inside the transaction, so each outcome sees those before it. If message 5 is Pending
      // for two kinds and both are delivered in one span, the first rewrites the meta, the second
      // removes the message, and a third outcome for 5 is skipped.
      QF_TRY(auto raw, txn.get(meta_, key));
      if (!raw) {
        ++applied.skipped;
        continue;
      }
      auto decoded = decode_meta(*raw);
      if (!decoded.ok()) {
        ++applied.skipped;
        continue;
      }
      QueueMessageMeta meta = std::move(decoded).value();
      ShipperAttemptStatus* status = meta.status_of(o.kind);
      // A status that has ended is final here: a late or duplicate outcome changes nothing and is
      // counted as skipped.
      if (!status || status->state != AttemptState::Pending) {
        ++applied.skipped;
        continue;
      }
      switch (o.change) {
        case Change::delivered: status->state = AttemptState::Delivered; break;
        case Change::failed: status->state = AttemptState::Failed; break;
        case Change::expired: status->state = AttemptState::Expired; break;
        case Change::attempt_failed:
          // The attempt count stops at its maximum instead of wrapping to 0, which would make the
          // message look untried.
          if (status->attempts < UINT32_MAX) ++status->attempts;
          status->last_attempt_at = o.now;
          break;
      }
      ++applied.changed;
      if (meta.has_pending()) {
        QF_TRY_VOID(write_meta(txn, meta_, index_, meta, key));
      } else {
        // The changed meta is not written first, since it is removed together with the message.
        QF_TRY(auto bytes, remove_message(txn, *this, meta, key));
        ++applied.removed;
        applied.removed_bytes += bytes;
      }
      switch (o.change) {
        case Change::delivered: ++applied.delivered; break;
        case Change::failed: ++applied.failed; break;
        case Change::expired: ++applied.expired; break;
        case Change::attempt_failed: ++applied.attempts; break;
      }
    }
    return change_totals(txn, token, Removed{}, Removed{applied.removed, applied.removed_bytes});
  }));
  return applied;
}

Result<std::vector<MessageId>> PersistentQueue::complete_ids() const {
  QF_TRY(auto entries, meta_.scan_prefix(""));
  std::vector<MessageId> out;
  for (const auto& [key, value] : entries) {
    auto id = id_of_key(key);
    if (!id) continue;  // not a key this queue writes; leave it
    auto meta = decode_meta(value);
    if (meta.ok() && !meta->has_pending()) out.push_back(*id);  // undecodable: the passes report it
  }
  return out;
}

Result<Dropped> PersistentQueue::drop_complete(std::span<const MessageId> candidates,
                                               const std::function<bool(const Removed&)>& enough) const {
  Dropped dropped;
  if (candidates.empty()) return dropped;
  QF_TRY_VOID(write([&](storage::Txn& txn, const void* token) -> Result<void> {
    dropped = Dropped{};
    for (MessageId id : candidates) {
      // Asked before each removal, so the last one may overshoot: if 1000 bytes are enough and
      // each message has 600, two go and 1200 bytes are freed. A rerun asks again from zero, so
      // the answer should depend on the argument alone.
      if (enough(dropped.removed)) break;
      // Counted before the checks below, so `visited` is the length of the front part of
      // `candidates` that has been dealt with, removed or not.
      ++dropped.visited;
      const std::string key = id_key(id);
      QF_TRY(auto raw, txn.get(meta_, key));
      if (!raw) continue;
      auto current = decode_meta(*raw);
      if (!current.ok() || current->has_pending()) continue;
      current->id = id;
      QF_TRY(auto bytes, remove_message(txn, *this, *current, key));
      ++dropped.removed.count;
      dropped.removed.bytes += bytes;
    }
    return change_totals(txn, token, Removed{}, dropped.removed);
  }));
  return dropped;
}

Result<Removed> PersistentQueue::totals() const {
  // The stored totals, while they agree with the tree's own entry count
  // (read in constant time); otherwise (an older store, a change behind the
  // queue's back) counted once, without copying a record, and stored.
  QF_TRY(auto stored, seq_.get(kTotalsKey));
  QF_TRY(auto entries, messages_.count());
  if (stored) {
    if (auto t = read_totals(*stored); t && t->count == entries) return *t;
  }
  Removed t;
  QF_TRY(auto visited, messages_.visit("", "", SIZE_MAX, [&](std::string_view, std::string_view value) {
    ++t.count;
    // A value whose length cannot be read still counts as a message, with 0 bytes.
    if (auto len = payload_length(value); len.ok()) t.bytes += *len;
    return true;
  }));
  (void)visited;
  // Stored by the next write, not here: opening writes nothing (a full
  // disk, a writer holding the store).
  std::lock_guard lock(seed_->mu);
  seed_->value = t;
  // Clearing the claim keeps a write still in progress from dropping this new value when it ends.
  seed_->claim = nullptr;
  return t;
}

Result<KindIds> PersistentQueue::pending_ids_after(config::ShipperType kind, MessageId after, std::size_t limit) const {
  // Here after + 1 would wrap to 0 and start the walk again from the first id.
  if (after == UINT64_MAX) return KindIds{};
  return pending_ids_from(kind, index_key(kind, after + 1), limit);
}

Result<KindIds> PersistentQueue::pending_ids_from(config::ShipperType kind, std::string_view from_key,
                                                  std::size_t limit) const {
  KindIds out;
  QF_TRY(auto n, index_.visit(kind_prefix(kind), from_key, limit, [&](std::string_view key, std::string_view) {
    // Bad keys are visited too, so `ids` can be shorter than `visited` without the walk having
    // reached its end.
    if (key.size() != 9) ++out.bad_keys;
    else out.ids.push_back(*id_of_key(key.substr(1)));
    // Recorded for bad keys as well, so the next piece moves past them instead of meeting them
    // again.
    out.next.assign(key);
    return true;
  }));
  out.next.push_back('\0');  // the least key after the last one visited
  out.visited = n;
  return out;
}

Result<CompletePiece> PersistentQueue::complete_ids_after(MessageId after, std::size_t limit) const {
  CompletePiece out;
  if (after == UINT64_MAX) return out;
  const std::string from = id_key(after + 1);
  QF_TRY(auto n, meta_.visit("", from, limit, [&](std::string_view key, std::string_view value) {
    auto id = id_of_key(key);
    if (!id) return true;  // not a key this queue writes; leave it
    // Set before decoding, so records that are still Pending or undecodable also move the walk
    // forward.
    out.last = *id;
    auto meta = decode_meta(value);
    if (meta.ok() && !meta->has_pending()) out.ids.push_back(*id);
    return true;
  }));
  // A full piece does not prove that more follows: with a limit of 100 and exactly 100 records
  // left, this is false, and the next call visits none and reports true.
  out.done = n < limit;
  return out;
}

}  // namespace qf::inventory
