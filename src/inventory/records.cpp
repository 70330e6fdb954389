/*
 * Turns queue messages and their delivery state into bytes and back, and builds the keys they are
 * looked up by. Encoding appends to a string through put_varint; decoding moves a Reader over the
 * input, which checks each length before using it. A message record begins with its complete meta
 * record, so read_meta serves every decoder. Nothing in the bytes marks a field, so writers and
 * readers must keep the same field order. Keys use fixed-width big-endian ids instead, so that
 * byte order is id order.
 */
#include "inventory/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace qf::inventory {

namespace {

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Picks the shortest form that holds v. 250 is the single byte 250, but 251 is itself a marker and
// takes three bytes: 251, 251, 0. 300 (0x012c) becomes 251, 0x2c, 0x01.
void put_varint(std::string& out, std::uint64_t v) {
  if (v < 251) {
    out.push_back(static_cast<char>(v));
  } else if (v <= 0xffff) {
    out.push_back(static_cast<char>(251));
    put_le(out, v, 2);
  } else if (v <= 0xffffffffULL) {
    out.push_back(static_cast<char>(252));
    put_le(out, v, 4);
  } else {
    out.push_back(static_cast<char>(253));
    put_le(out, v, 8);
  }
}

// read_meta reads these three fields back in this order.
void put_status(std::string& out, const ShipperAttemptStatus& s) {
  put_varint(out, s.attempts);
  put_varint(out, s.last_attempt_at);
  put_varint(out, static_cast<std::uint64_t>(s.state));
}

Error bad(std::string_view what) { return Error(ErrorKind::invalid_input, fmt::format("undecodable queue record: {}", what)); }

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }

  Result<std::uint64_t> varint() {
    if (remaining() < 1) return bad("unexpected end of data");
    const auto tag = static_cast<unsigned char>(in_[pos_++]);
    int bytes = 0;
    if (tag < 251) return std::uint64_t{tag};
    if (tag == 251) bytes = 2;
    else if (tag == 252) bytes = 4;
    else if (tag == 253) bytes = 8;
    else return bad(fmt::format("invalid integer marker {}", tag));
    // Checked before the loop indexes in_, so a value cut off after its marker is an error and not
    // a read past the end.
    if (remaining() < static_cast<std::size_t>(bytes)) return bad("unexpected end of data");
    std::uint64_t v = 0;
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended, and widening to
    // 64 bits first makes shifts up to 56 valid.
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{static_cast<unsigned char>(in_[pos_ + i])} << (8 * i);
    pos_ += bytes;
    return v;
  }

  Result<std::uint32_t> u32() {
    QF_TRY(auto v, varint());
    if (v > 0xffffffffULL) return bad("integer too large for 32 bits");
    return static_cast<std::uint32_t>(v);
  }

  Result<config::ShipperType> kind() {
    QF_TRY(auto v, varint());
    if (v >= config::kShipperTypeCount) return bad(fmt::format("invalid shipper kind {}", v));
    return static_cast<config::ShipperType>(v);
  }

  Result<AttemptState> state() {
    QF_TRY(auto v, varint());
    // 3 is Expired, the highest state; a new state needs this limit raised, or its records are
    // refused.
    if (v > 3) return bad(fmt::format("invalid attempt state {}", v));
    return static_cast<AttemptState>(v);
  }

  // A sequence count: every element takes at least `min_bytes`, so a count
  // beyond what is left is refused before anything is reserved.
  Result<std::uint64_t> count(std::size_t min_bytes) {
    QF_TRY(auto n, varint());
    // With 10 bytes left and 4 per element, at most 2 elements pass. The max keeps a min_bytes of
    // 0 from dividing by zero.
    if (n > remaining() / std::max<std::size_t>(min_bytes, 1)) return bad("sequence longer than the data");
    return n;
  }

  // Call count(1) for n first: substr would shorten an n that is too large, but pos_ would still
  // move by all of it and remaining() would wrap around.
  std::string_view take(std::size_t n) {
    auto v = in_.substr(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

Result<QueueMessageMeta> read_meta(Reader& r) {
  QueueMessageMeta m;
  QF_TRY(m.id, r.varint());
  QF_TRY(m.created_at, r.varint());
  QF_TRY(auto nt, r.count(1));
  m.targets.reserve(nt);
  for (std::uint64_t i = 0; i < nt; ++i) {
    QF_TRY(auto k, r.kind());
    m.targets.push_back(k);
  }
  // A status takes at least 4 bytes: one each for kind, attempts, last attempt time and state.
  QF_TRY(auto ns, r.count(4));
  m.statuses.reserve(ns);
  for (std::uint64_t i = 0; i < ns; ++i) {
    std::pair<config::ShipperType, ShipperAttemptStatus> p;
    QF_TRY(p.first, r.kind());
    QF_TRY(p.second.attempts, r.u32());
    QF_TRY(p.second.last_attempt_at, r.varint());
    QF_TRY(p.second.state, r.state());
    m.statuses.push_back(p);
  }
  return m;
}

}  // namespace

std::string_view state_name(AttemptState s) {
  switch (s) {
    case AttemptState::Pending: return "Pending";
    case AttemptState::Delivered: return "Delivered";
    case AttemptState::Failed: return "Failed";
    case AttemptState::Expired: return "Expired";
  }
  return "?";
}

// False for an empty status list, so a message without targets has nothing pending.
bool QueueMessageMeta::has_pending() const {
  return std::any_of(statuses.begin(), statuses.end(),
                     [](const auto& p) { return p.second.state == AttemptState::Pending; });
}

// The pointer leads into statuses, so growing that vector can invalidate it.
ShipperAttemptStatus* QueueMessageMeta::status_of(config::ShipperType kind) {
  for (auto& p : statuses)
    if (p.first == kind) return &p.second;
  return nullptr;
}

const ShipperAttemptStatus* QueueMessageMeta::status_of(config::ShipperType kind) const {
  // Sound only while the non-const overload changes nothing itself.
  return const_cast<QueueMessageMeta*>(this)->status_of(kind);
}

QueueMessage QueueMessage::make(MessageId id, std::uint64_t created_at, std::string payload,
                                const std::vector<config::ShipperType>& targets) {
  QueueMessage m;
  m.meta.id = id;
  m.meta.created_at = created_at;
  m.meta.targets = targets;
  m.meta.statuses.reserve(targets.size());
  // One status per target in the same order; a kind listed twice gets two, of which status_of
  // finds the first.
  for (auto k : targets) m.meta.statuses.emplace_back(k, ShipperAttemptStatus{});
  m.payload = std::move(payload);
  return m;
}

void encode(const QueueMessageMeta& meta, std::string& out) {
  put_varint(out, meta.id);
  put_varint(out, meta.created_at);
  put_varint(out, meta.targets.size());
  for (auto k : meta.targets) put_varint(out, static_cast<std::uint64_t>(k));
  put_varint(out, meta.statuses.size());
  for (const auto& [k, s] : meta.statuses) {
    put_varint(out, static_cast<std::uint64_t>(k));
    put_status(out, s);
  }
}

void encode(const QueueMessage& message, std::string& out) {
  encode(message.meta, out);
  put_varint(out, message.payload.size());
  out.append(message.payload);
  // An absent sink writes nothing, while a present but empty one writes a length of 0, so the two
  // stay distinct when decoded.
  if (message.sink) {
    put_varint(out, message.sink->size());
    out.append(*message.sink);
  }
}

std::string encode(const QueueMessageMeta& meta) {
  std::string out;
  out.reserve(16 + 8 * meta.statuses.size());
  encode(meta, out);
  return out;
}

std::string encode(const QueueMessage& message) {
  std::string out;
  out.reserve(32 + message.payload.size() + (message.sink ? message.sink->size() : 0));
  encode(message, out);
  return out;
}

Result<QueueMessageMeta> decode_meta(std::string_view bytes) {
  Reader r(bytes);
  QF_TRY(auto m, read_meta(r));
  // A whole message is refused here too, since at least its payload length follows the meta.
  if (r.remaining() != 0) return bad("trailing bytes after the record");
  return m;
}

Result<QueueMessage> decode_message(std::string_view bytes) {
  Reader r(bytes);
  QueueMessage m;
  QF_TRY(m.meta, read_meta(r));
  QF_TRY(auto n, r.count(1));
  m.payload.assign(r.take(n));
  // Leftover bytes are the only sign of a sink. Payload "{}" ends the record as 2, '{', '}'; sink
  // "a" adds 1, 'a'.
  if (r.remaining() != 0) {
    QF_TRY(auto len, r.count(1));
    m.sink.emplace(r.take(len));
  }
  if (r.remaining() != 0) return bad("trailing bytes after the record");
  return m;
}

Result<MessageView> view_message(std::string_view bytes) {
  Reader r(bytes);
  // The meta's size is not stored, so it must be decoded to find where the payload starts.
  QF_TRY(auto meta, read_meta(r));
  (void)meta;
  MessageView m;
  QF_TRY(auto n, r.count(1));
  m.payload = r.take(n);
  if (r.remaining() != 0) {
    QF_TRY(auto len, r.count(1));
    m.sink = r.take(len);
  }
  if (r.remaining() != 0) return bad("trailing bytes after the record");
  return m;
}

Result<std::uint64_t> payload_length(std::string_view encoded_message) {
  Reader r(encoded_message);
  QF_TRY(auto meta, read_meta(r));
  (void)meta;
  // Fails if the payload would run past the end, but does not look at what follows it.
  return r.count(1);
}

std::string id_key(MessageId id) {
  std::string k(8, '\0');
  // Highest byte first: id 258 ends in 1, 2 after six zero bytes, and so sorts after 257 as it
  // does numerically.
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>((id >> (8 * (7 - i))) & 0xff);
  return k;
}

std::string index_key(config::ShipperType kind, MessageId id) {
  std::string k;
  k.reserve(9);
  // The leading kind byte keeps a kind's entries together, ordered by id within it.
  k.push_back(static_cast<char>(kind));
  k.append(id_key(id));
  return k;
}

std::optional<MessageId> id_of_key(std::string_view key) {
  // A 9-byte index key gives none as well; its kind byte has to be removed first.
  if (key.size() != 8) return std::nullopt;
  MessageId id = 0;
  for (char c : key) id = (id << 8) | static_cast<unsigned char>(c);
  return id;
}

}  // namespace qf::inventory
