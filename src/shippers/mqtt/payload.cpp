#include "shippers/mqtt/payload.hpp"

#include <algorithm>

namespace qf::shippers::mqtt {

namespace {

// Fixed header (type byte and up to four length bytes), the topic's length
// prefix and the packet id.
constexpr size_t kPublishOverhead = 5 + 2 + 2;

}  // namespace

std::string topic_of(const types::LogEvent& event) {
  std::string_view index;
  if (const auto& i = event.index()) index = i->view();
  const auto prefix = event.tenant_prefix();
  if (!prefix || prefix->empty()) return std::string(index);
  std::string out;
  out.reserve(prefix->size() + 1 + index.size());
  out.append(*prefix).push_back('_');
  out.append(index);
  return out;
}

bool has_topic(const types::LogEvent& event, std::string_view topic) {
  std::string_view index;
  if (const auto& i = event.index()) index = i->view();
  const auto prefix = event.tenant_prefix();
  if (!prefix || prefix->empty()) return topic == index;
  return topic.size() == prefix->size() + 1 + index.size() && topic.starts_with(*prefix) &&
         topic[prefix->size()] == '_' && topic.ends_with(index);
}

size_t payload_limit(uint64_t batch_max_bytes, std::string_view topic, uint32_t packet_limit) {
  const size_t header = kPublishOverhead + topic.size();
  const size_t packet_room = packet_limit > header ? packet_limit - header : 0;
  return static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(batch_max_bytes, 1), packet_room));
}

std::vector<PayloadPiece> cut_payloads(std::span<const size_t> lens, size_t limit) {
  std::vector<PayloadPiece> out;
  size_t at = 0;
  while (at < lens.size()) {
    if (lens[at] + 2 > limit) {
      out.push_back(PayloadPiece{at, at + 1, false});
      ++at;
      continue;
    }
    size_t bytes = lens[at] + 2;
    size_t to = at + 1;
    while (to < lens.size() && bytes + lens[to] + 1 <= limit) bytes += lens[to++] + 1;
    out.push_back(PayloadPiece{at, to, true});
    at = to;
  }
  return out;
}

void write_payload(std::string& out, std::span<const types::LogEvent* const> events, size_t json_bytes) {
  // The event writer asks for room for its estimate beyond what it has
  // written: reserving that too keeps a large payload from being moved
  // (and its fresh pages touched) once more for its last event.
  size_t slack = 0;
  for (const auto* e : events) slack = std::max(slack, 2 * e->raw().size() + 320);
  out.reserve(out.size() + json_bytes + events.size() + 1 + slack);
  out.push_back('[');
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out.push_back(',');
    events[i]->serialize(out);
  }
  out.push_back(']');
}

void write_payload(std::string& out, std::span<const types::LogEvent* const> events) {
  size_t total = 0;
  for (const auto* e : events) total += e->json_len();
  write_payload(out, events, total);
}

}  // namespace qf::shippers::mqtt
