#pragma once
// LogEvent: the one record that carries an event through the pipeline, and
// LogEventBuilder, the way producers make one.
//
// An event is immutable once built and travels as LogEventPtr
// (std::shared_ptr<const LogEvent>), so fan-out never copies it. A holder
// that needs a changed event copies it: that copies handles only (payload,
// texts, host record, extra map); the id and time are copied as values.
//
// This header stays light: Boost.JSON is only forward-declared. Code that
// touches `extra` or the JSON value form includes "types/extra_map.hpp".

#include "runtime/admission_ref.hpp"
#include "runtime/error.hpp"
#include "types/shared_text.hpp"
#include "types/uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace boost::json {
class value;
class object;
}  // namespace boost::json

namespace qf::types {

// The five host fields of an event, shared between the events of a builder
// lineage and copied on write.
struct LogEventHost {
  SharedText ip;
  SharedText hostname;
  SharedText device_id;
  std::optional<SharedText> tenant;
  std::optional<SharedText> tenant_prefix;

  bool operator==(const LogEventHost&) const = default;
};

// The four source texts of an event. Every event of a syslog read, of a
// sender or of a remap result left as it came carries the same four, so
// they live in one record the events share instead of in every event.
struct LogEventSource {
  std::optional<SharedText> sourcetype;
  std::optional<SharedText> index;
  std::optional<SharedText> source_identifier;
  std::optional<SharedText> log_source;

  bool empty() const noexcept { return !sourcetype && !index && !source_identifier && !log_source; }
  bool operator==(const LogEventSource&) const = default;
};

// Everything an event is made of, for code that assembles one without the
// builder (such as reading it back from JSON).
struct LogEventParts {
  Uuid id;
  SharedBytes raw;
  std::int64_t published_at = 0;
  SharedText trace_path;
  std::shared_ptr<const LogEventHost> host;  // null: all host fields empty
  std::optional<SharedText> sourcetype;
  std::optional<SharedText> index;
  std::optional<SharedText> source_identifier;
  std::optional<SharedText> log_source;
  std::shared_ptr<boost::json::object> extra;  // null: empty
  runtime::AdmissionRef admission;               // empty: counts for nothing
};

class LogEvent {
 public:
  // A nil id, an empty payload, time 0 and empty host fields.
  LogEvent();
  explicit LogEvent(LogEventParts parts);

  const Uuid& id() const noexcept { return id_; }
  const SharedBytes& raw() const noexcept { return raw_; }
  // The payload as UTF-8 text: the same bytes when they are valid, else a
  // new text with U+FFFD for each invalid sequence.
  SharedText raw_text() const;
  std::int64_t published_at() const noexcept { return published_at_; }
  const SharedText& trace_path() const noexcept { return trace_path_; }

  const LogEventHost& host() const noexcept { return *host_; }
  const std::shared_ptr<const LogEventHost>& shared_host() const noexcept { return host_; }
  const SharedText& ip() const noexcept { return host_->ip; }
  const SharedText& hostname() const noexcept { return host_->hostname; }
  const SharedText& device_id() const noexcept { return host_->device_id; }
  std::optional<std::string_view> tenant() const noexcept { return view_of(host_->tenant); }
  std::optional<std::string_view> tenant_prefix() const noexcept { return view_of(host_->tenant_prefix); }

  const std::optional<SharedText>& sourcetype() const noexcept { return source_->sourcetype; }
  const std::optional<SharedText>& index() const noexcept { return source_->index; }
  const std::optional<SharedText>& source_identifier() const noexcept { return source_->source_identifier; }
  const std::optional<SharedText>& log_source() const noexcept { return source_->log_source; }
  const LogEventSource& source() const noexcept { return *source_; }
  const std::shared_ptr<const LogEventSource>& shared_source() const noexcept { return source_; }

  // The extra fields (an empty map when there are none).
  const boost::json::object& extra() const noexcept;
  bool shares_extra_with(const LogEvent& other) const noexcept {
    return extra_ != nullptr && extra_ == other.extra_;
  }
  // Adds or replaces one extra field. A map shared with other copies of the
  // event is copied first, so they do not see the change.
  void insert_extra(std::string_view key, boost::json::value value);

  // The event's share of what its input was admitted (runtime/admission.hpp):
  // held by the event and every copy of it, given back once the last is
  // gone. Empty for events of inputs that are never slowed and for those
  // the delivery queue hands back (stored already).
  const runtime::AdmissionRef& admission() const noexcept { return admission_; }
  void set_admission(runtime::AdmissionRef ref) noexcept { admission_ = std::move(ref); }

  // Appends the event as compact JSON text to `out`. Fixed fields come first
  // in a fixed order; an extra field whose key equals a written fixed field
  // takes that field's place, so no key is ever written twice. A double in
  // extra is written as the shortest decimal that reads back as the same
  // double, always as a float ("1.5", "2.0", "1e300"); NaN and infinities,
  // which JSON cannot hold, as null.
  void serialize(std::string& out) const;
  std::string to_json_string() const;
  // The length in bytes of the JSON text serialize() writes.
  std::size_t json_len() const noexcept;
  // The same object as a JSON value, keys in the same order. Extra values
  // are carried as they are (the text form writes invalid UTF-8 inside them
  // as U+FFFD; the payload is U+FFFD-replaced in both forms).
  boost::json::object to_json_value() const;

  // The text the delivery queue stores: serialize() with nothing lost, so
  // that from_queue_json() gives back an equal event. It differs from
  // serialize() only where that loses something: a payload that is not
  // valid UTF-8 is written as an array of its byte values, the time as its
  // unsigned 64 bits (readers take a negative number for 0), index,
  // source_identifier and log_source when set even if empty, and extra
  // fields named like a field of the readers (a fixed field, "extra",
  // "_raw", "agent_id") in one nested "extra" object instead of in a fixed
  // field's place. So from_json() reads it too, with all but the flattened
  // extra fields.
  void serialize_for_queue(std::string& out) const;
  std::string to_queue_json() const;

  // Reading events back from JSON; the rules are in log_event_wire.hpp.
  // One event (object or array form), lenient: keys that match no field
  // are skipped.
  static Result<LogEvent> from_json(std::string_view text);
  static Result<LogEvent> from_json(std::span<const std::uint8_t> bytes);
  // A JSON array of events; one bad element fails the whole list.
  static Result<std::vector<LogEvent>> from_json_list(std::string_view text);
  // The inverse of serialize_for_queue() (and of serialize(), but for what
  // that loses): keys that match no field come back into extra.
  static Result<LogEvent> from_queue_json(std::string_view text);

 private:
  friend class LogEventBuilder;
  struct Unfilled {};

 public:
  // For the builder: every field is set right after (no shared empty host
  // touched, so building scales across threads).
  explicit LogEvent(Unfilled) noexcept {}

 private:

  static std::optional<std::string_view> view_of(const std::optional<SharedText>& t) noexcept {
    if (!t) return std::nullopt;
    return t->view();
  }
  const boost::json::object* extra_or_null() const noexcept;

  Uuid id_;
  std::int64_t published_at_ = 0;
  SharedBytes raw_;
  SharedText trace_path_;
  std::shared_ptr<const LogEventHost> host_;      // never null
  std::shared_ptr<const LogEventSource> source_;  // never null
  std::shared_ptr<boost::json::object> extra_;    // null when empty; copied on write
  runtime::AdmissionRef admission_;
};

using LogEventPtr = std::shared_ptr<const LogEvent>;

// The event as a holder that keeps it for long keeps it (a transformer that
// gathers events): a copy that no longer counts against its input's
// admission, the event itself when it never did. The event and its other
// copies still count until they are gone.
LogEventPtr detach_admission(LogEventPtr event);

// Why a builder could not make an event.
class LogEventError {
 public:
  enum class Kind { MissingField, InvalidField };

  static LogEventError missing_field(std::string field) {
    return LogEventError(Kind::MissingField, std::move(field), {});
  }
  static LogEventError invalid_field(std::string field, std::string reason) {
    return LogEventError(Kind::InvalidField, std::move(field), std::move(reason));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& field() const noexcept { return field_; }
  const std::string& reason() const noexcept { return reason_; }

  // "Missing required field: raw" / "Invalid field 'x': reason"
  std::string message() const;
  // MissingField("raw") / InvalidField("x", "reason")
  std::string debug() const;
  Error to_error() const { return Error(message()); }

  bool operator==(const LogEventError&) const = default;

 private:
  LogEventError(Kind k, std::string field, std::string reason)
      : kind_(k), field_(std::move(field)), reason_(std::move(reason)) {}

  Kind kind_;
  std::string field_;
  std::string reason_;
};

// The outcome of LogEventBuilder::build: a value or a LogEventError.
template <typename T>
class [[nodiscard]] BuildResult {
 public:
  BuildResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  BuildResult(LogEventError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const LogEventError& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, LogEventError> v_;
};

// Builds one event. Start with LogEventBuilder() (or LogEventBuilder::create()),
// chain setters on the temporary and finish with build():
//
//   auto ev = LogEventBuilder().raw(line).sourcetype("rsyslog").build();
//
// Setters take the builder as an rvalue and hand it back; a setter called
// twice keeps the last value. A builder is move-only and used once.
class LogEventBuilder {
 public:
  // Host fields from the local host facts (ip, hostname), device_id empty,
  // tenant fields unset. The facts are cached per thread and asked anew at
  // most every few seconds, so starting a builder is cheap.
  LogEventBuilder();
  // Starts from the given host record (shared until a host setter changes it).
  explicit LogEventBuilder(std::shared_ptr<const LogEventHost> host);
  // Starts from the given host and source records (each shared until one of
  // its setters changes it).
  LogEventBuilder(std::shared_ptr<const LogEventHost> host, std::shared_ptr<const LogEventSource> source);
  static LogEventBuilder create() { return LogEventBuilder(); }

  LogEventBuilder(LogEventBuilder&&) noexcept = default;
  LogEventBuilder& operator=(LogEventBuilder&&) noexcept = default;
  LogEventBuilder(const LogEventBuilder&) = delete;
  LogEventBuilder& operator=(const LogEventBuilder&) = delete;
  ~LogEventBuilder();

  LogEventBuilder&& raw(SharedBytes payload) &&;
  LogEventBuilder&& raw(std::span<const std::uint8_t> payload) && {
    return std::move(*this).raw(SharedBytes(payload));
  }
  LogEventBuilder&& index(SharedText v) &&;
  LogEventBuilder&& source_identifier(SharedText v) &&;
  LogEventBuilder&& log_source(SharedText v) &&;
  LogEventBuilder&& sourcetype(std::optional<SharedText> v) &&;
  // All four source texts at once.
  LogEventBuilder&& source(LogEventSource v) &&;
  // Decimal milliseconds with an optional leading "+". Anything else
  // (empty, a sign alone, "-", other characters, more than 64 bits) clears
  // the time, which build() then takes from the clock.
  LogEventBuilder&& published_at_text(std::string_view text) &&;
  // Milliseconds since the Unix epoch: for a producer that reads the clock
  // once for a batch of events.
  LogEventBuilder&& published_at(std::int64_t millis) &&;

  LogEventBuilder&& ip(SharedText v) &&;
  LogEventBuilder&& hostname(SharedText v) &&;
  LogEventBuilder&& device_id(SharedText v) &&;
  LogEventBuilder&& tenant(std::optional<SharedText> v) &&;
  LogEventBuilder&& tenant_prefix(std::optional<SharedText> v) &&;

  // Adds one extra field, replacing the value of an equal key.
  LogEventBuilder&& insert_extra(std::string_view key, boost::json::value value) &&;
  // Moves every entry in, replacing the values of equal keys.
  LogEventBuilder&& merge_extra(boost::json::object entries) &&;
  // The event's share of its input's admission (an event made from another
  // one takes the other's, so it counts as long as either is out).
  LogEventBuilder&& admission(runtime::AdmissionRef ref) &&;

  // The event, or MissingField("raw") when no payload was set.
  BuildResult<LogEvent> build() &&;
  // Same, as the shared handle channels carry (one allocation).
  BuildResult<LogEventPtr> build_shared() &&;

  const std::optional<std::int64_t>& published_at() const noexcept { return published_at_; }
  const LogEventHost& host() const noexcept;

 private:
  LogEventHost& own_host();
  LogEventSource& own_source();
  void fill(LogEvent& ev);

  std::optional<SharedBytes> raw_;
  std::optional<std::int64_t> published_at_;
  SharedText trace_path_;
  // The given source record until a source setter runs, then `source_`
  // (`own_source_` true), which build() shares with equal earlier ones.
  std::shared_ptr<const LogEventSource> shared_source_;
  LogEventSource source_;
  bool own_source_ = false;
  // Exactly one of these is set: the shared record until a host setter runs,
  // then the builder's own copy.
  std::shared_ptr<const LogEventHost> shared_host_;
  std::shared_ptr<LogEventHost> own_host_;
  std::shared_ptr<boost::json::object> extra_;  // created on first insert
  runtime::AdmissionRef admission_;
};

}  // namespace qf::types

// Formats the message text. Written against fmt/core.h only, so that this
// header does not need fmt/format.h.
template <>
struct fmt::formatter<qf::types::LogEventError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const qf::types::LogEventError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};
