// libFuzzer target: the MQTT decoder over streams in both directions, the
// topic rules, the broker URL reader, proxy answers and the embedded
// broker's sessions. Nothing may crash, hang or read out of bounds, and each
// of the first parts is checked against a second way of getting the same
// answer (the sessions against the broker's bounds, broker_session.cpp):
//  - a stream decoded whole and fed in pieces yields the same packets;
//  - every packet the decoder accepts, the encoder accepts, and decoding
//    what it wrote gives the packet back;
//  - topic matching agrees with a plain split-into-levels matcher;
//  - an identifier added by ensure_client_id is what the reader reads, and
//    the client's flattened view agrees with the reader;
//  - a proxy's answer is accepted exactly for a 2xx HTTP/1.x status line,
//    and a refusal's text carries no line break or NUL of the peer's.
//
// The first byte chooses the part: 0 and 1 the decoder as broker and as
// client (the second byte sets the size limit), 2 topics, 3 URLs, 4 proxy
// answers, 5 the broker's sessions (broker_session.cpp).

#include "broker_session.hpp"
#include "mqtt/codec.hpp"
#include "mqtt/connect_proxy.hpp"
#include "mqtt/topic.hpp"
#include "mqtt/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace qf::mqtt;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// What a stream yields, as text that outlives the buffer.
std::vector<std::string> run_stream(std::string_view wire, DecoderOptions options, std::size_t seed) {
  std::vector<std::string> events;
  Decoder decoder(options);
  std::string buffer;
  std::size_t at = 0;
  uint32_t rng = static_cast<uint32_t>(seed) * 2654435761u + 1;
  bool done = false;
  while (!done) {
    std::size_t step = wire.size() - at;
    if (seed != 0) {
      rng = rng * 1103515245u + 12345u;
      step = std::min<std::size_t>(step, 1 + (rng >> 16) % 17);
    }
    buffer.append(wire.substr(at, step));
    at += step;
    for (;;) {
      const Decoded d = decoder.next(buffer);
      check(d.consumed <= buffer.size());
      if (d.status == DecodeStatus::packet) {
        std::string again;
        auto r = encode(again, d.packet);
        check(r.ok());
        Decoder second(options);
        const Decoded back = second.next(again);
        check(back.status == DecodeStatus::packet && back.consumed == again.size() && back.packet == d.packet);
        events.push_back("P" + again);
      } else if (d.status == DecodeStatus::oversized) {
        check(d.oversized.remaining_length > options.max_payload_size);
        events.push_back("O" + std::to_string(static_cast<int>(d.oversized.type)) + std::string(d.oversized.topic) +
                         "/" + std::to_string(d.oversized.packet_id));
      } else if (d.status == DecodeStatus::error) {
        events.push_back("E" + d.error.text);
        done = true;
      } else {
        // Never asks to buffer more than the limit allows.
        check(d.wanted <= std::size_t{options.max_payload_size} + 65'540 + decoder.skipping());
      }
      buffer.erase(0, d.consumed);
      if (d.status == DecodeStatus::need_more || d.status == DecodeStatus::error) break;
    }
    if (at >= wire.size()) done = true;
  }
  return events;
}

void fuzz_stream(Side side, std::string_view data) {
  if (data.empty()) return;
  const uint32_t limits[] = {0, 2, 16, 64, 300, 1000, 100'000, kMaxRemainingLength};
  const DecoderOptions options{side, limits[static_cast<uint8_t>(data[0]) % 8]};
  data.remove_prefix(1);
  const auto whole = run_stream(data, options, 0);
  const auto pieces = run_stream(data, options, data.size() + 1);
  check(whole == pieces);
}

std::vector<std::string_view> levels(std::string_view t) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = t.find('/', start);
    out.push_back(t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool reference_match(std::string_view filter, std::string_view name) {
  if (!name.empty() && name[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) return false;
  const auto f = levels(filter), n = levels(name);
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == "#") return true;
    if (i >= n.size()) return false;
    if (f[i] != "+" && f[i] != n[i]) return false;
  }
  return f.size() == n.size();
}

void fuzz_topics(std::string_view data) {
  const std::size_t split = data.find('\n');
  const std::string_view filter = data.substr(0, split);
  const std::string_view name = split == std::string_view::npos ? std::string_view() : data.substr(split + 1);
  const bool filter_ok = is_valid_topic_filter(filter);
  const bool name_ok = is_valid_topic_name(name);
  (void)topic_matches(filter, name);  // any answer, on any input
  if (is_valid_topic_name(filter)) check(filter_ok && topic_matches(filter, filter));
  if (filter_ok && name_ok) check(topic_matches(filter, name) == reference_match(filter, name));
  if (name_ok && name[0] != '$') check(topic_matches("#", name));
}

void fuzz_url(std::string_view data) {
  const auto ignored = read_broker_url(data, UnknownOptions::ignore);
  const auto refused = read_broker_url(data, UnknownOptions::refuse);
  if (refused.ok()) check(ignored.ok() && *ignored == *refused);
  const std::string id = "fz+id &%";
  const std::string with_id = ensure_client_id(data, id);
  if (with_id != data) {
    const auto r = read_broker_url(with_id, UnknownOptions::ignore);
    if (r.ok()) check(r->client_id == id);
  }
  const auto flat = read_client_url(data, UnknownOptions::refuse);
  check(flat.ok() == refused.ok());
  if (flat.ok())
    check(flat->host == refused->host && flat->port == refused->port && flat->client_id == refused->client_id &&
          flat->tls == (refused->transport == UrlScheme::tls) && flat->username.has_value() == refused->credentials.has_value());
}

bool digit(char c) { return c >= '0' && c <= '9'; }

void fuzz_proxy_answer(std::string_view data) {
  const auto length = proxy_head_length(data);
  if (!length) return;
  check(*length <= data.size() && data[*length - 1] == '\n');
  const std::string_view head = data.substr(0, *length);
  const auto answer = check_proxy_answer(head, "proxy:3128", "broker:1883", data.size() % 2 == 0);
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const bool two_xx = line.size() >= 12 && line.starts_with("HTTP/1.") && line[8] == ' ' && line[9] == '2' &&
                      digit(line[10]) && digit(line[11]) && (line.size() == 12 || line[12] == ' ');
  check(answer.ok() == two_xx);
  if (!answer) {
    const std::string& text = answer.error().message;
    check(text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: fuzz_stream(Side::broker, rest); break;
    case 1: fuzz_stream(Side::client, rest); break;
    case 2: fuzz_topics(rest); break;
    case 3: fuzz_url(rest); break;
    case 4: fuzz_proxy_answer(rest); break;
    default: fuzz_broker_session(rest); break;
  }
  return 0;
}
