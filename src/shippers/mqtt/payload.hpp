#pragma once
// The messages of one topic: its events as JSON arrays, cut so that no
// payload passes the sink's byte limit nor the packet limit.

#include "types/log_event.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf::shippers::mqtt {

// The topic of an event: its tenant prefix, '_' and its index when the
// prefix is present and not empty, else its index alone (either may be
// empty).
std::string topic_of(const types::LogEvent& event);

// topic_of(event) == topic, without building the text.
bool has_topic(const types::LogEvent& event, std::string_view topic);

// Events [from, to) of a topic's list. One that does not fit is a lone
// event whose array alone is over the limit: it is never sent.
struct PayloadPiece {
  size_t from = 0;
  size_t to = 0;
  bool fits = true;

  bool operator==(const PayloadPiece&) const = default;
};

// The payload bytes a message to `topic` may hold: `batch_max_bytes`, and
// what a QoS 1 PUBLISH of at most `packet_limit` bytes leaves after its
// header and topic.
size_t payload_limit(uint64_t batch_max_bytes, std::string_view topic, uint32_t packet_limit);

// Cuts the events, in order, into arrays of at most `limit` bytes ("[",
// the events' JSON lengths `lens`, "," between them, "]"), each as full as
// it can be. Never an empty piece.
std::vector<PayloadPiece> cut_payloads(std::span<const size_t> lens, size_t limit);

// The events as one compact JSON array.
void write_payload(std::string& out, std::span<const types::LogEvent* const> events);
// The same, given the sum of the events' JSON lengths (no second count).
void write_payload(std::string& out, std::span<const types::LogEvent* const> events, size_t json_bytes);

}  // namespace qf::shippers::mqtt
