/*
 * Turns one message payload into events for a source. decode_payload repairs the text and tries to
 * read it as events; append_events then goes through make_events, which gives a payload without
 * decoded events to plain_event and each decoded event to forwarded, where overridden rebuilds it
 * if the source asks for that. Decoding is kept apart from event making, so one DecodedPayload can
 * serve several sources. The host and source records of plain events are kept per thread between
 * calls.
 */
#include "collectors/common/payload_events.hpp"

#include "runtime/utf8.hpp"
#include "types/extra_map.hpp"
#include "types/local_host.hpp"
#include "types/log_event_wire.hpp"

#include <boost/json/string.hpp>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace qf::collectors::common {

namespace {

namespace json = boost::json;
using types::LogEvent;
using types::LogEventBuilder;
using types::LogEventPtr;
using types::SharedBytes;
using types::SharedText;

// The JSON string copies the characters, so an event does not depend on the message's topic view
// staying alive.
json::value text_value(std::string_view s) { return json::string(s.data(), s.size()); }

struct Kind {
  std::string_view log_source;
  bool index_falls_back_to_identifier;
  bool decoded_keeps_tenant_prefix;
};

// MQTT is the fall-through: a new alternative in PayloadMessage would be treated as MQTT until it
// gets its own test here.
Kind kind_of(const PayloadMessage& m) {
  if (std::holds_alternative<KafkaMessage>(m)) return {"kafka", false, false};
  if (std::holds_alternative<GrpcMessage>(m)) return {"grpc", true, true};
  return {"mqtt", false, false};
}

// An index that is set wins even when it is empty. Without one, a gRPC source "app" gives "app",
// while a Kafka source "app" gives "default".
SharedText index_of(const PayloadSource& s, const Kind& k) {
  if (s.index) return *s.index;
  return k.index_falls_back_to_identifier ? s.identifier : SharedText("default");
}

// gRPC names the topic and the source on every event it routes.
void add_grpc_entries(LogEvent& e, const PayloadSource& s, const PayloadMessage& m) {
  if (const auto* g = std::get_if<GrpcMessage>(&m)) {
    e.insert_extra("grpc_topic", text_value(g->topic));
    e.insert_extra("grpc_source_identifier", text_value(s.identifier.view()));
  }
}

// Sender facts come from the decoded event, routing facts from the source. For example, an event
// with index "app" on an MQTT source without an index goes on with index "default" and
// "original_index" set to "app". The assignments replace entries of the same name that the payload
// brought along. An event without an index still gets "original_index", as an empty string,
// whereas "original_sourcetype" is left untouched.
LogEvent overridden(const PayloadSource& s, const PayloadMessage& m, const LogEvent& d) {
  const Kind k = kind_of(m);
  auto host = std::make_shared<types::LogEventHost>();
  host->ip = d.ip();
  host->hostname = d.hostname();
  host->device_id = d.device_id();
  host->tenant_prefix = k.decoded_keeps_tenant_prefix ? d.host().tenant_prefix : s.tenant_prefix;

  types::ExtraMap extra = d.extra();
  extra.insert_or_assign("original_index", text_value(d.index() ? d.index()->view() : std::string_view()));
  if (d.sourcetype()) extra.insert_or_assign("original_sourcetype", text_value(d.sourcetype()->view()));
  extra.insert_or_assign("original_device_id", text_value(d.device_id().view()));

  auto built = LogEventBuilder(std::move(host))
                   .raw(d.raw_text())
                   .index(index_of(s, k))
                   .source_identifier(s.identifier)
                   .sourcetype(s.sourcetype)
                   .log_source(SharedText(k.log_source))
                   .merge_extra(std::move(extra))
                   .build();
  // The payload is set, so building cannot fail.
  LogEvent e = built ? std::move(built).value() : d;
  add_grpc_entries(e, s, m);
  return e;
}

// The host and source records of a source's plain events, made once per
// thread while what they hold stays the same: each event shares them
// instead of copying a record of its own.
struct PlainRecords {
  std::shared_ptr<const types::LogEventHost> local;  // the facts `host` was made from
  std::shared_ptr<const types::LogEventHost> host;
  std::shared_ptr<const types::LogEventSource> source;
};

// The reference points at the thread's own records and holds only until the next call on that
// thread. Records are replaced, not changed, so events made earlier keep the ones they share.
// Local facts are compared by pointer, the source's fields by value. A thread that alternates
// between sources rebuilds the differing record at each switch.
const PlainRecords& plain_records(const PayloadSource& s, const Kind& k, bool empty_ip) {
  thread_local PlainRecords r;
  const auto& local = types::current_local_host();
  const SharedText ip = empty_ip ? SharedText() : local->ip;
  if (!r.host || r.local != local || r.host->device_id != s.device_id || r.host->tenant_prefix != s.tenant_prefix ||
      r.host->ip != ip) {
    auto host = std::make_shared<types::LogEventHost>(*local);
    host->ip = ip;
    host->device_id = s.device_id;
    host->tenant_prefix = s.tenant_prefix;
    r.local = local;
    r.host = std::move(host);
  }
  SharedText index = index_of(s, k);
  if (!r.source || r.source->index != index || r.source->source_identifier != s.identifier ||
      r.source->sourcetype != s.sourcetype || r.source->log_source != k.log_source)
    r.source = std::make_shared<const types::LogEventSource>(
        types::LogEventSource{s.sourcetype, std::move(index), s.identifier, SharedText(k.log_source)});
  return r;
}

// Partition and offset are stored as JSON strings, not numbers: offset 42 becomes "42".
json::value number_text(std::int64_t n) {
  const fmt::format_int f(n);
  return json::string(f.data(), f.size());
}

runtime::AdmissionRef share_of(runtime::AdmissionBatch* admission, const SharedBytes& raw) {
  return admission ? admission->add(raw.size()) : runtime::AdmissionRef();
}

// Returns null when the builder refuses the event; make_events then adds nothing to the output.
LogEventPtr plain_event(const SharedText& text, const PayloadSource& s, const PayloadMessage& m,
                        runtime::AdmissionBatch* admission) {
  const Kind k = kind_of(m);
  const auto* kafka = std::get_if<KafkaMessage>(&m);
  const PlainRecords& r = plain_records(s, k, kafka != nullptr);
  auto b = LogEventBuilder(r.host, r.source).raw(text).admission(share_of(admission, text));
  if (kafka) {
    json::object extra(3);
    extra.emplace("kafka_topic", text_value(kafka->topic));
    extra.emplace("kafka_partition", number_text(kafka->partition));
    extra.emplace("kafka_offset", number_text(kafka->offset));
    b = std::move(b).merge_extra(std::move(extra));
  } else if (const auto* grpc = std::get_if<GrpcMessage>(&m)) {
    json::object extra(2);
    extra.emplace("grpc_topic", text_value(grpc->topic));
    extra.emplace("grpc_source_identifier", text_value(s.identifier.view()));
    b = std::move(b).merge_extra(std::move(extra));
  }
  auto built = std::move(b).build_shared();
  if (!built) return nullptr;
  return std::move(built).value();
}

// One decoded event as this source forwards it. Copying an event copies a
// handful of handles, not its texts.
LogEventPtr forwarded(LogEvent d, const PayloadSource& s, const PayloadMessage& m,
                      runtime::AdmissionBatch* admission) {
  if (s.source_override) {
    LogEvent e = overridden(s, m, d);
    e.set_admission(share_of(admission, e.raw()));
    return std::make_shared<const LogEvent>(std::move(e));
  }
  // Without an override the event keeps its own host, index and source fields; only gRPC adds
  // entries.
  add_grpc_entries(d, s, m);
  d.set_admission(share_of(admission, d.raw()));
  return std::make_shared<const LogEvent>(std::move(d));
}

// A null `events` means a plain message, while an empty list adds nothing at all. The constness of
// Events picks copy or move: a const list stays intact for the next source, a mutable one has its
// events moved out.
template <typename Events>
void make_events(const SharedText& text, Events* events, const PayloadSource& s, const PayloadMessage& m,
                 std::vector<LogEventPtr>& out, runtime::AdmissionBatch* admission) {
  if (!events) {
    if (auto e = plain_event(text, s, m, admission)) out.push_back(std::move(e));
    return;
  }
  out.reserve(out.size() + events->size());
  for (auto& d : *events) {
    if constexpr (std::is_const_v<Events>) {
      out.push_back(forwarded(d, s, m, admission));
    } else {
      out.push_back(forwarded(std::move(d), s, m, admission));
    }
  }
}

// No value means the payload is to be treated as plain text. That covers text above the byte limit
// (at exactly max_json_bytes it is still read), empty or blank text, and whatever the parser
// refuses. The first character after the blanks chooses between list and single object, so
// ordinary log lines skip the JSON parser.
std::optional<std::vector<LogEvent>> read_events(std::string_view text, const PayloadLimits& limits) {
  if (text.size() > limits.max_json_bytes) return std::nullopt;
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  std::vector<LogEvent> out;
  if (text[first] == '[') {
    auto list = types::LogEventWire::parse_list(text, types::WireReading::payload, limits.max_events);
    if (!list) return std::nullopt;
    out.reserve(list->size());
    for (auto& w : *list) out.push_back(std::move(w).into_event());
  } else if (text[first] == '{') {
    auto one = types::LogEventWire::parse(text, types::WireReading::payload);
    if (!one) return std::nullopt;
    out.push_back(std::move(one).value().into_event());
  } else {
    return std::nullopt;  // no JSON text holds events unless it opens with one of the two
  }
  return out;
}

}  // namespace

DecodedPayload decode_payload(std::string_view payload, const PayloadLimits& limits) {
  DecodedPayload d;
  // The position in `invalid` refers to the bytes as received, not to `text`, where replacements
  // may have shifted what follows. Repair comes before reading, so the size limit applies to the
  // repaired text: one stray byte 0xFF becomes the three bytes of U+FFFD.
  d.invalid = utf8::first_invalid(payload);
  d.text = d.invalid ? SharedText(utf8::to_valid(payload)) : SharedText(payload);
  d.events = read_events(d.text.view(), limits);
  return d;
}

std::vector<LogEventPtr> events_for_source(const DecodedPayload& decoded, const PayloadSource& source,
                                           const PayloadMessage& message, runtime::AdmissionBatch* admission) {
  std::vector<LogEventPtr> out;
  append_events(decoded, source, message, out, admission);
  return out;
}

std::vector<LogEventPtr> events_for_source(DecodedPayload&& decoded, const PayloadSource& source,
                                           const PayloadMessage& message, runtime::AdmissionBatch* admission) {
  std::vector<LogEventPtr> out;
  // The named parameter is an lvalue, so without std::move the const overload would be chosen and
  // the events copied.
  append_events(std::move(decoded), source, message, out, admission);
  return out;
}

void append_events(const DecodedPayload& decoded, const PayloadSource& source, const PayloadMessage& message,
                   std::vector<LogEventPtr>& out, runtime::AdmissionBatch* admission) {
  make_events(decoded.text, decoded.events ? &*decoded.events : nullptr, source, message, out, admission);
}

void append_events(DecodedPayload&& decoded, const PayloadSource& source, const PayloadMessage& message,
                   std::vector<LogEventPtr>& out, runtime::AdmissionBatch* admission) {
  // Here the pointer is to a mutable vector, which makes make_events move the events out;
  // `decoded` should not be used for another source afterwards.
  make_events(decoded.text, decoded.events ? &*decoded.events : nullptr, source, message, out, admission);
}

std::vector<LogEventPtr> payload_to_events(std::string_view payload, const PayloadSource& source,
                                           const PayloadMessage& message, const PayloadLimits& limits,
                                           runtime::AdmissionBatch* admission) {
  return events_for_source(decode_payload(payload, limits), source, message, admission);
}

// Rebuilds the event whatever source_override says; the caller decides whether that is wanted.
LogEvent mqtt_message_to_event(const PayloadSource& source, const LogEvent& decoded) {
  return overridden(source, MqttMessage{}, decoded);
}

// An empty KafkaMessage is enough, because overridden looks only at the kind: topic, partition and
// offset are noted on plain events alone.
LogEvent kafka_message_to_event(const PayloadSource& source, const LogEvent& decoded) {
  return overridden(source, KafkaMessage{}, decoded);
}

}  // namespace qf::collectors::common
