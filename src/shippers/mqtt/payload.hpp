#pragma once
// The messages of one topic: its events as JSON arrays, cut so that no
// payload passes the sink's byte limit nor the packet limit.

#include "types/log_event.hpp"

#include <algorithm>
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

// The JSON of a cycle's first events, each written once, in order.
struct GatheredJson {
  std::string bytes;
  std::vector<size_t> ends;  // where each event's JSON ends in `bytes`

  // Writes the next event; its length.
  size_t add(const types::LogEvent& event) {
    const size_t before = bytes.size();
    event.serialize(bytes);
    ends.push_back(bytes.size());
    return bytes.size() - before;
  }
  bool has(size_t i) const { return i < ends.size(); }
  std::string_view of(size_t i) const {
    const size_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(from, ends[i] - from);
  }
  void clear() {
    bytes.clear();
    ends.clear();
  }
};

// The events at `positions` as one JSON array: copied from `json` where it
// holds them, written otherwise (`event_at(position)` gives the event).
// `json_bytes` is the sum of their JSON lengths.
template <class EventAt>
void write_payload(std::string& out, std::span<const size_t> positions, size_t json_bytes, const GatheredJson& json,
                   EventAt&& event_at) {
  size_t slack = 0;
  for (size_t p : positions)
    if (!json.has(p)) slack = std::max(slack, 2 * event_at(p).raw().size() + 320);
  out.reserve(out.size() + json_bytes + positions.size() + 1 + slack);
  out.push_back('[');
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (json.has(positions[i])) out.append(json.of(positions[i]));
    else event_at(positions[i]).serialize(out);
  }
  out.push_back(']');
}

}  // namespace qf::shippers::mqtt
