// libFuzzer target: decodes arbitrary bytes as a message payload for each
// collector kind, with and without the source override, and writes every
// event back out. Nothing may crash, hang or overflow the stack, and a
// payload that gives no decoded events must come back whole.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collectors/common/payload_events.hpp"
#include "runtime/utf8.hpp"
#include "types/log_event.hpp"

namespace {

using namespace qf::collectors::common;

void check(const DecodedPayload& d, std::string_view input, const PayloadLimits& limits) {
  if (d.text.view() != qf::utf8::to_valid(input)) std::abort();
  if (d.events && d.events->size() > limits.max_events) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Small bounds, so that inputs of the fuzzer's size reach them.
  const PayloadLimits limits{4096, 8};
  const DecodedPayload decoded = decode_payload(input, limits);
  check(decoded, input, limits);

  PayloadSource source;
  source.identifier = "src";
  source.device_id = "dev";
  source.tenant_prefix = qf::types::SharedText("tp");
  const PayloadMessage messages[] = {MqttMessage{}, KafkaMessage{"topic", 3, 42}, GrpcMessage{"t"}};
  std::string out;
  for (const bool override_ : {false, true}) {
    source.source_override = override_;
    for (const auto& m : messages) {
      const auto events = events_for_source(decoded, source, m);
      if (!decoded.events && (events.size() != 1 || events[0]->raw() != decoded.text)) std::abort();
      for (const auto& e : events) {
        out.clear();
        e->serialize(out);
        if (!qf::utf8::is_valid(out)) std::abort();
      }
    }
  }
  return 0;
}
