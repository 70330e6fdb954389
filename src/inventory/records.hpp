#pragma once
// The delivery queue's stored records and their compact byte encoding:
// variable-length little-endian integers (below 251 one byte; 251 + 2 bytes;
// 252 + 4 bytes; 253 + 8 bytes), sequences as a count and their elements,
// records as their fields in order, variants as their index. No header, no
// field names: the bytes are the stored format, so they never change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/shipper_type.hpp"
#include "inventory/delivery.hpp"
#include "runtime/error.hpp"

namespace qf::inventory {

enum class AttemptState : std::uint8_t { Pending = 0, Delivered = 1, Failed = 2, Expired = 3 };

std::string_view state_name(AttemptState s);

struct ShipperAttemptStatus {
  std::uint32_t attempts = 0;         // failed deliveries to this kind
  std::uint64_t last_attempt_at = 0;  // Unix seconds of the last failure, 0 before one
  AttemptState state = AttemptState::Pending;

  bool operator==(const ShipperAttemptStatus&) const = default;
};

struct QueueMessageMeta {
  MessageId id = 0;
  std::uint64_t created_at = 0;  // Unix seconds
  std::vector<config::ShipperType> targets;
  std::vector<std::pair<config::ShipperType, ShipperAttemptStatus>> statuses;

  bool has_pending() const;
  // The first status of `kind`, or null.
  ShipperAttemptStatus* status_of(config::ShipperType kind);
  const ShipperAttemptStatus* status_of(config::ShipperType kind) const;

  bool operator==(const QueueMessageMeta&) const = default;
};

struct QueueMessage {
  QueueMessageMeta meta;
  std::string payload;  // the event's queue form (JSON text)
  // The one sink the event is owed to (the sink that failed it), for kinds
  // with several sinks; none: every sink of the target kinds. Encoded after
  // the payload only when present, so records written without it read as
  // none.
  std::optional<std::string> sink = std::nullopt;

  // A fresh message: every target Pending, nothing tried.
  static QueueMessage make(MessageId id, std::uint64_t created_at, std::string payload,
                           const std::vector<config::ShipperType>& targets);

  bool operator==(const QueueMessage&) const = default;
};

void encode(const QueueMessageMeta& meta, std::string& out);
void encode(const QueueMessage& message, std::string& out);
std::string encode(const QueueMessageMeta& meta);
std::string encode(const QueueMessage& message);

// Decoding refuses truncated data, trailing bytes, a kind outside 0..5 and a
// state outside 0..3, with kind invalid_input.
Result<QueueMessageMeta> decode_meta(std::string_view bytes);
Result<QueueMessage> decode_message(std::string_view bytes);
// An encoded message's payload and sink, pointing into `bytes`.
struct MessageView {
  std::string_view payload;
  std::optional<std::string_view> sink;
};
Result<MessageView> view_message(std::string_view bytes);
// The payload length of an encoded message, without copying the payload.
Result<std::uint64_t> payload_length(std::string_view encoded_message);

// Store keys: the id as 8 bytes big-endian, and the index key (kind byte,
// then the id).
std::string id_key(MessageId id);
std::string index_key(config::ShipperType kind, MessageId id);
// The id of an 8-byte key (none when the key has another length).
std::optional<MessageId> id_of_key(std::string_view key);

}  // namespace qf::inventory
