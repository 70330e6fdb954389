#pragma once
// What the MQTT, Kafka and gRPC collectors make of one message payload.
//
// A payload that holds events in the agent's own JSON form (an object that
// carries its payload under "raw" or "_raw", or a JSON array of such
// objects) gives those events: unchanged, or rebuilt for this source when
// the source overrides them. Any other payload (plain text, other JSON, a
// list with one element that is no event, something too big or too deeply
// nested to read) gives one plain event whose raw is the whole payload, so
// nothing a device sends is lost. Decoding never fails.
//
// The collectors differ only in a few fields, chosen by the message kind:
//
//                       mqtt          kafka                 grpc
//   log_source          "mqtt"        "kafka"               "grpc"
//   index without one   "default"     "default"             the identifier
//   plain event's ip    local         ""                    local
//   plain event's extra -             kafka_topic,          grpc_topic,
//                                     kafka_partition,      grpc_source_identifier
//                                     kafka_offset
//   decoded event       as decoded    as decoded            + grpc_topic,
//                                                           grpc_source_identifier
//   overridden event's  the source's  the source's          the decoded event's
//   tenant_prefix
//
// An overridden event takes the decoded payload, host fields and extra, and
// notes what the source replaced in "original_index", "original_sourcetype"
// (when there was one) and "original_device_id"; it gets a new id and time.

#include "runtime/admission_ref.hpp"
#include "runtime/utf8.hpp"
#include "types/log_event.hpp"
#include "types/shared_text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace qf::collectors::common {

// What a source fixes when it starts: its task context (MQTT, Kafka) or its
// route (gRPC).
struct PayloadSource {
  types::SharedText identifier;
  std::optional<types::SharedText> index;  // the source's own; the fallback is per kind
  std::optional<types::SharedText> sourcetype;
  types::SharedText device_id;  // the agent's (RuntimeContext::device_id)
  std::optional<types::SharedText> tenant_prefix;  // of the context's tenant record
  bool source_override = false;
};

// What is known of the message beside its payload. The MQTT topic is not
// recorded.
struct MqttMessage {};
struct KafkaMessage {
  std::string_view topic;
  std::int32_t partition = 0;
  std::int64_t offset = 0;
};
struct GrpcMessage {
  std::string_view topic;
};
using PayloadMessage = std::variant<MqttMessage, KafkaMessage, GrpcMessage>;

// Bounds on reading a payload as events; beyond them it is a plain message.
// Nesting is bounded by the event reader itself.
struct PayloadLimits {
  // Above the default batch of the agent's own shippers (10 MiB).
  std::size_t max_json_bytes = 16 * 1024 * 1024;
  std::size_t max_events = 100'000;
};

// A payload read once, for callers that make events of it for several
// sources (gRPC routes).
struct DecodedPayload {
  types::SharedText text;  // the payload, each invalid UTF-8 sequence as U+FFFD
  std::optional<std::vector<types::LogEvent>> events;  // none: a plain message
  std::optional<utf8::Invalid> invalid;  // the first ill-formed sequence of the payload as received
};

DecodedPayload decode_payload(std::string_view payload, const PayloadLimits& limits = {});

// The events one source makes of a decoded payload, in order, ready to offer.
// With `admission`, each event gets its share of it (its raw bytes).
std::vector<types::LogEventPtr> events_for_source(const DecodedPayload& decoded, const PayloadSource& source,
                                                  const PayloadMessage& message,
                                                  runtime::AdmissionBatch* admission = nullptr);
// The same, taking the decoded events over instead of copying them.
std::vector<types::LogEventPtr> events_for_source(DecodedPayload&& decoded, const PayloadSource& source,
                                                  const PayloadMessage& message,
                                                  runtime::AdmissionBatch* admission = nullptr);
// The same two, appended to `out`.
void append_events(const DecodedPayload& decoded, const PayloadSource& source, const PayloadMessage& message,
                   std::vector<types::LogEventPtr>& out, runtime::AdmissionBatch* admission = nullptr);
void append_events(DecodedPayload&& decoded, const PayloadSource& source, const PayloadMessage& message,
                   std::vector<types::LogEventPtr>& out, runtime::AdmissionBatch* admission = nullptr);
// decode_payload, then events_for_source: the payload bytes as received.
std::vector<types::LogEventPtr> payload_to_events(std::string_view payload, const PayloadSource& source,
                                                  const PayloadMessage& message, const PayloadLimits& limits = {},
                                                  runtime::AdmissionBatch* admission = nullptr);

// The event a source with source_override makes of one decoded event.
types::LogEvent mqtt_message_to_event(const PayloadSource& source, const types::LogEvent& decoded);
types::LogEvent kafka_message_to_event(const PayloadSource& source, const types::LogEvent& decoded);

}  // namespace qf::collectors::common
