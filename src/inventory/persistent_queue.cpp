#include "inventory/persistent_queue.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace qf::inventory {

namespace {

constexpr std::string_view kSeqKey = "id";

std::string be64(std::uint64_t v) { return id_key(v); }

Result<std::uint64_t> read_seq(const std::optional<std::string>& v) {
  if (!v) return std::uint64_t{0};
  if (v->size() != 8) {
    return Error(ErrorKind::internal,
                 fmt::format("corrupted id sequence: {} bytes stored instead of 8; refusing to hand out ids",
                             v->size()));
  }
  return *id_of_key(*v);
}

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
    if (len.ok()) bytes = *len;
  }
  QF_TRY(bool a, txn.remove(q.messages_tree(), key));
  QF_TRY(bool b, txn.remove(q.meta_tree(), key));
  (void)a;
  (void)b;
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

Result<PersistentQueue> PersistentQueue::open(const storage::Store& store) {
  QF_TRY(auto messages, store.open_tree("messages"));
  QF_TRY(auto index, store.open_tree("index"));
  QF_TRY(auto meta, store.open_tree("meta"));
  QF_TRY(auto seq, store.open_tree("seq"));
  return PersistentQueue(store, std::move(messages), std::move(index), std::move(meta), std::move(seq));
}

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

Result<void> PersistentQueue::put(const QueueMessage& message) const {
  const std::string value = encode(message);
  const std::string meta = encode(message.meta);
  const std::string key = id_key(message.meta.id);
  return store_.transaction([&](storage::Txn& txn) -> Result<void> {
    QF_TRY_VOID(txn.insert(messages_, key, value));
    QF_TRY_VOID(txn.insert(meta_, key, meta));
    for (const auto& [kind, status] : message.meta.statuses) {
      if (status.state == AttemptState::Pending) QF_TRY_VOID(txn.insert(index_, index_key(kind, message.meta.id), ""));
    }
    return ok();
  });
}

Result<void> PersistentQueue::put_many(std::span<QueueMessage> messages) const {
  if (messages.empty()) return ok();
  std::string value;
  std::string meta;
  return store_.transaction([&](storage::Txn& txn) -> Result<void> {
    QF_TRY(auto v, txn.get(seq_, kSeqKey));
    QF_TRY(auto last, read_seq(v));
    for (auto& m : messages) {
      m.meta.id = ++last;
      const std::string key = id_key(m.meta.id);
      value.clear();
      encode(m, value);
      meta.clear();
      encode(m.meta, meta);
      QF_TRY_VOID(txn.insert(messages_, key, value));
      QF_TRY_VOID(txn.insert(meta_, key, meta));
      for (const auto& [kind, status] : m.meta.statuses) {
        if (status.state == AttemptState::Pending) QF_TRY_VOID(txn.insert(index_, index_key(kind, m.meta.id), ""));
      }
    }
    return txn.insert(seq_, kSeqKey, be64(last));
  });
}

Result<std::optional<std::string>> PersistentQueue::get_raw(MessageId id) const { return messages_.get(id_key(id)); }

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

Result<void> PersistentQueue::update_meta(const QueueMessageMeta& meta) const {
  const std::string key = id_key(meta.id);
  return store_.transaction(
      [&](storage::Txn& txn) -> Result<void> { return write_meta(txn, meta_, index_, meta, key); });
}

Result<bool> PersistentQueue::remove_if_complete(MessageId id, const QueueMessageMeta& meta) const {
  if (meta.has_pending()) return false;
  const std::string key = id_key(id);
  QueueMessageMeta m = meta;
  m.id = id;
  QF_TRY_VOID(store_.transaction([&](storage::Txn& txn) -> Result<void> {
    QF_TRY(auto bytes, remove_message(txn, *this, m, key));
    (void)bytes;
    return ok();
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
    if (key.size() != 9) return Error(ErrorKind::invalid_input, "Corrupted index key length");
    ids.push_back(*id_of_key(std::string_view(key).substr(1)));
  }
  return ids;
}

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
  QF_TRY_VOID(store_.transaction([&](storage::Txn& txn) -> Result<void> {
    applied = Applied{};  // the body may run again
    for (const auto& o : outcomes) {
      const std::string key = id_key(o.id);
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
      if (!status || status->state != AttemptState::Pending) {
        ++applied.skipped;
        continue;
      }
      switch (o.change) {
        case Change::delivered: status->state = AttemptState::Delivered; break;
        case Change::failed: status->state = AttemptState::Failed; break;
        case Change::expired: status->state = AttemptState::Expired; break;
        case Change::attempt_failed:
          if (status->attempts < UINT32_MAX) ++status->attempts;
          status->last_attempt_at = o.now;
          break;
      }
      ++applied.changed;
      if (meta.has_pending()) {
        QF_TRY_VOID(write_meta(txn, meta_, index_, meta, key));
      } else {
        QF_TRY(auto bytes, remove_message(txn, *this, meta, key));
        ++applied.removed;
        applied.removed_bytes += bytes;
      }
    }
    return ok();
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
  QF_TRY_VOID(store_.transaction([&](storage::Txn& txn) -> Result<void> {
    dropped = Dropped{};
    for (MessageId id : candidates) {
      if (enough(dropped.removed)) break;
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
    return ok();
  }));
  return dropped;
}

Result<Removed> PersistentQueue::totals() const {
  QF_TRY(auto entries, messages_.scan_prefix(""));
  Removed t;
  for (const auto& [key, value] : entries) {
    ++t.count;
    auto len = payload_length(value);
    if (len.ok()) t.bytes += *len;
  }
  return t;
}

}  // namespace qf::inventory
