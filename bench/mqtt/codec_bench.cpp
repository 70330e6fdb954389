// The codec on the hot path of a broker and a source: decoding a 300-byte
// PUBLISH from a buffer of many, encoding one, and matching a topic against
// a set of filters. A plain memcpy of the same bytes runs beside them as the
// reference of the same machine and moment.

#include "mqtt/codec.hpp"
#include "mqtt/topic.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qf::mqtt;

constexpr std::size_t kPerBuffer = 1000;

// A PUBLISH of exactly 300 bytes on the wire, QoS 1.
Publish sample_publish(const std::string& payload) {
  return Publish{false, Qos::at_least_once, false, "devices/fw01/syslog", 17, payload};
}

std::string payload_for_300() {
  const Publish probe = sample_publish("");
  // Past 127 bytes the remaining length takes a second byte.
  return std::string(300 - publish_wire_size(probe) - 1, 'x');
}

std::string publish_stream() {
  const std::string payload = payload_for_300();
  std::string wire;
  for (std::size_t i = 0; i < kPerBuffer; ++i)
    if (!encode(wire, sample_publish(payload)).ok()) std::abort();
  if (wire.size() != 300 * kPerBuffer) std::abort();
  return wire;
}

void BM_DecodePublish300(benchmark::State& state) {
  const std::string wire = publish_stream();
  std::size_t payload_bytes = 0;
  for (auto _ : state) {
    Decoder decoder({Side::broker, 100'000});
    std::string_view rest = wire;
    for (;;) {
      const Decoded d = decoder.next(rest);
      if (d.status != DecodeStatus::packet) break;
      payload_bytes += std::get<Publish>(d.packet).payload.size();
      rest.remove_prefix(d.consumed);
    }
    benchmark::DoNotOptimize(payload_bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerBuffer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodePublish300);

// The reference: copying the same 300-byte packets one by one.
void BM_Memcpy300(benchmark::State& state) {
  const std::string wire = publish_stream();
  std::string out(300, '\0');
  for (auto _ : state) {
    for (std::size_t i = 0; i < kPerBuffer; ++i) {
      std::memcpy(out.data(), wire.data() + i * 300, 300);
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerBuffer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_Memcpy300);

void BM_EncodePublish300(benchmark::State& state) {
  const std::string payload = payload_for_300();
  const Publish p = sample_publish(payload);
  std::string out;
  out.reserve(300 * kPerBuffer);
  for (auto _ : state) {
    out.clear();
    for (std::size_t i = 0; i < kPerBuffer; ++i)
      if (!encode(out, p).ok()) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPerBuffer));
}
BENCHMARK(BM_EncodePublish300);

// One publish against 1,000 subscriptions of a broker, a tenth of them
// with wildcards, plainly one after another.
void BM_MatchTopicAgainst1000Filters(benchmark::State& state) {
  std::vector<std::string> filters;
  for (int i = 0; i < 1000; ++i) {
    if (i % 10 == 0) filters.push_back("devices/+/syslog/" + std::to_string(i));
    else if (i % 10 == 1) filters.push_back("tenant" + std::to_string(i) + "/#");
    else filters.push_back("devices/fw" + std::to_string(i) + "/syslog");
  }
  filters.push_back("devices/#");
  const std::string topic = "devices/fw500/syslog";
  for (auto _ : state) {
    int matches = 0;
    for (const std::string& f : filters) matches += topic_matches(f, topic) ? 1 : 0;
    benchmark::DoNotOptimize(matches);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * filters.size()));
}
BENCHMARK(BM_MatchTopicAgainst1000Filters);

}  // namespace
