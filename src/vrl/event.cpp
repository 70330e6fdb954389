/*
 * Turns a log event into an object value that a program can read or change, and turns a result
 * object back into an event. Going out, one shared builder lays down the fixed fields, then the
 * event's extra JSON entries follow through from_json_value. Coming back, fixed_index splits the
 * keys again: fixed ones feed the event builder, the others pass through to_json_value into extra.
 * Both directions lean on the kFixed table, so its order, the enum and the length switch must
 * change together. An origin event lends its host and source records to a result that left them
 * alone.
 */
#include "vrl/event.hpp"

#include "runtime/utf8.hpp"
#include "types/extra_map.hpp"
#include "vrl/json_value.hpp"
#include "vrl/render.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace qf::vrl {

// Recurses with the number of containers already around `v`, so an outside caller starts at the
// default depth. There is no error path: what cannot be represented is narrowed, a large unsigned
// number to a float and a too deep container to null.
Value from_json_value(const boost::json::value& v, std::uint32_t depth) {
  switch (v.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(v.get_bool());
    case boost::json::kind::int64: return Value(static_cast<std::int64_t>(v.get_int64()));
    case boost::json::kind::uint64: {
      // 9223372036854775807 still fits and stays an integer; 9223372036854775808 is the first
      // number that becomes a float and may lose its low digits.
      const std::uint64_t u = v.get_uint64();
      // Above the signed range: a float, never a wrapped negative number.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<std::int64_t>(u));
    }
    case boost::json::kind::double_: return Value(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return Value(SharedText(std::string_view(s.data(), s.size())));
    }
    case boost::json::kind::array: {
      // A container that would reach the depth limit is replaced by null with everything in it,
      // which also bounds this recursion. Scalars at the same depth are kept.
      if (depth + 1 >= kMaxValueDepth) return Value();
      std::vector<Value> items;
      items.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) items.push_back(from_json_value(e, depth + 1));
      return Value::array(std::move(items));
    }
    case boost::json::kind::object: {
      if (depth + 1 >= kMaxValueDepth) return Value();
      Value o = Value::object();
      auto& m = o.mut_object();
      m.reserve(v.get_object().size());
      for (const auto& kv : v.get_object()) {
        // Keys of a JSON object are distinct, which is what append_unique relies on.
        m.append_unique(SharedText(std::string_view(kv.key().data(), kv.key().size())), from_json_value(kv.value(), depth + 1));
      }
      return o;
    }
  }
  return Value();
}

// Fails on a non-finite float at any depth, and the error of one element ends the whole
// conversion. The way back is not exact: timestamps and regexes become strings, so from_json_value
// would return them as texts.
Result<boost::json::value> to_json_value(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return boost::json::value(nullptr);
    case Kind::boolean: return boost::json::value(v.as_bool());
    case Kind::integer: return boost::json::value(v.as_int());
    case Kind::floating:
      if (!std::isfinite(v.as_float())) {
        return Error(ErrorKind::invalid_input, "NaN and infinite floats cannot be written as JSON");
      }
      return boost::json::value(v.as_float());
    case Kind::bytes: {
      const auto s = v.as_view();
      if (utf8::is_valid(s)) return boost::json::value(boost::json::string_view(s.data(), s.size()));
      // The JSON value copies the characters, so the repaired text may be a local.
      const std::string t = utf8::to_valid(s);
      return boost::json::value(boost::json::string_view(t.data(), t.size()));
    }
    case Kind::timestamp: return boost::json::value(timestamp_rfc3339(v.as_timestamp()));
    case Kind::regex: return boost::json::value(v.as_regex().pattern);
    case Kind::array: {
      boost::json::array a;
      a.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) {
        auto j = to_json_value(e);
        if (!j) return std::move(j).error();
        a.push_back(std::move(j).value());
      }
      return boost::json::value(std::move(a));
    }
    case Kind::object: {
      boost::json::object o;
      o.reserve(v.as_object().size());
      for (const auto& [k, e] : v.as_object()) {
        auto j = to_json_value(e);
        if (!j) return std::move(j).error();
        // Keys of an object value are distinct: nothing to replace.
        o.emplace(boost::json::string_view(k.data(), k.size()), std::move(j).value());
      }
      return boost::json::value(std::move(o));
    }
  }
  return boost::json::value(nullptr);
}

namespace {

// The order is a contract: the enum below indexes this table, and the field sets of to_remap_value
// use the same positions as bit numbers.
constexpr std::string_view kFixed[] = {"id", "raw", "published_at", "ip", "hostname", "device_id", "tenant",
                                       "tenant_prefix", "sourcetype", "index", "source_identifier", "log_source"};
// Positions in kFixed.
enum FixedField : int {
  kId,
  kRaw,
  kPublishedAt,
  kIp,
  kHostname,
  kDeviceId,
  kTenant,
  kTenantPrefix,
  kSourcetype,
  kIndex,
  kSourceIdentifier,
  kLogSource,
  kFixedCount
};
// Catches an entry added on one side only. Two swapped entries keep the count equal and pass, so
// the order needs care by hand.
static_assert(std::size(kFixed) == kFixedCount);

// The position of a fixed key, else -1. Every key of every result is asked,
// so the length picks the one candidate to compare.
int fixed_index(std::string_view k) noexcept {
  // The one candidate is still compared in full, so a key that merely has a fixed key's length is
  // refused: "xd" is tried against "id" and gives -1.
  auto is = [&](int i) { return k == kFixed[i] ? i : -1; };
  switch (k.size()) {
    // "id" and "ip" share a length and differ in the second letter; "sourcetype" and "log_source"
    // below differ in the first. A new fixed key whose length is taken needs such a test too, or
    // it is not found.
    case 2: return k[1] == 'd' ? is(kId) : is(kIp);
    case 3: return is(kRaw);
    case 5: return is(kIndex);
    case 6: return is(kTenant);
    case 8: return is(kHostname);
    case 9: return is(kDeviceId);
    case 10: return k[0] == 's' ? is(kSourcetype) : is(kLogSource);
    case 12: return is(kPublishedAt);
    case 13: return is(kTenantPrefix);
    case 17: return is(kSourceIdentifier);
    default: return -1;
  }
}

// Tests eight bytes at a time for a set high bit, then the rest singly: 11 bytes take one word and
// three single steps. An empty text counts as ASCII.
bool is_ascii(std::string_view s) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    // Copied because the text may start at any address, where a direct 64-bit read could be
    // misaligned. The mask is the same for each byte, so byte order does not matter.
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

bool is_fixed(std::string_view k) noexcept { return fixed_index(k) >= 0; }

}  // namespace

namespace {

// One builder of the fixed fields for the whole value and for a chosen set,
// so the two can never disagree on a field's form.
template <typename Want>
Value build_fixed_fields(const types::LogEvent& ev, Want want, std::size_t room = 12) {
  // `want` is asked by key name before a field is added, and `room` is just the capacity to
  // reserve. A field without a value is left out rather than set to null, so a program sees it as
  // missing.
  Value out = Value::object();
  auto& o = out.mut_object();
  o.reserve(room);
  if (want("id")) {
    char id[types::Uuid::kTextLength];
    ev.id().write_text(id);
    // The length is passed along, so the buffer needs no terminating zero.
    o.append_unique("id", Value(std::string_view(id, sizeof id)));
  }
  if (want("raw")) {
    // Most payloads are ASCII: they need no UTF-8 check.
    const auto raw = ev.raw().view();
    o.append_unique("raw", Value(is_ascii(raw) ? ev.raw() : ev.raw_text()));
  }
  if (want("published_at")) o.append_unique("published_at", Value(static_cast<std::int64_t>(ev.published_at())));
  if (want("ip")) o.append_unique("ip", Value(ev.ip()));
  if (want("hostname")) o.append_unique("hostname", Value(ev.hostname()));
  if (want("device_id")) o.append_unique("device_id", Value(ev.device_id()));
  const auto& host = ev.host();
  if (host.tenant && want("tenant")) o.append_unique("tenant", Value(*host.tenant));
  if (host.tenant_prefix && want("tenant_prefix")) o.append_unique("tenant_prefix", Value(*host.tenant_prefix));
  if (ev.sourcetype() && want("sourcetype")) o.append_unique("sourcetype", Value(*ev.sourcetype()));
  // Stricter than the tenant fields and sourcetype above: those are added when set, even if empty,
  // while these three must also hold some text.
  auto opt_nonempty = [&](const SharedText& key, const std::optional<SharedText>& v) {
    if (v && !v->empty() && want(key.view())) o.append_unique(key, Value(*v));
  };
  // Too long to be inline: one block per thread, not one per event.
  thread_local const SharedText source_identifier_key(kFixed[kSourceIdentifier]);
  opt_nonempty(SharedText(kFixed[kIndex]), ev.index());
  opt_nonempty(source_identifier_key, ev.source_identifier());
  opt_nonempty(SharedText(kFixed[kLogSource]), ev.log_source());
  return out;
}

// Without `with_id` the event's own id is left out, yet an extra entry called "id" would still be
// added by the loop below.
Value whole_value(const types::LogEvent& ev, bool with_id) {
  const auto& extra = ev.extra();
  // Reserves the upper bound: with 5 extra entries that is 17 slots, or 16 without the id. Unset
  // fields leave some of them unused.
  Value out = with_id ? build_fixed_fields(ev, [](std::string_view) { return true; }, kFixedCount + extra.size())
                      : build_fixed_fields(ev, [](std::string_view k) { return k != kFixed[kId]; },
                                           kFixedCount - 1 + extra.size());
  auto& o = out.mut_object();
  for (const auto& kv : extra) {
    const std::string_view k(kv.key().data(), kv.key().size());
    Value v = from_json_value(kv.value());
    // A fixed name may already be in the object, so it needs insert, which replaces. Other names
    // can clash neither with the fixed fields nor with each other, and skip that search.
    if (is_fixed(k)) {
      o.insert(SharedText(k), std::move(v));
    } else {
      o.append_unique(SharedText(k), std::move(v));
    }
  }
  return out;
}

}  // namespace

Value to_remap_value(const types::LogEvent& ev) { return whole_value(ev, true); }

// Just the id depends on what the program reaches. The other fields must be there even when it
// does not touch them, because the changed object becomes the next event and a missing field would
// be lost.
Value to_remap_target(const types::LogEvent& ev, const EventFields& reach) {
  return whole_value(ev, reach.contains(kFixed[kId]));
}

// `fields.names` must be free of duplicates, since a repeated extra name would be appended twice.
// Program and EventFields::merge keep the list sorted and unique.
Value to_remap_value(const types::LogEvent& ev, const EventFields& fields) {
  if (fields.all) return to_remap_value(ev);
  // A condition reaches few fields: look each one up instead of testing
  // every field and extra entry of the event against the list.
  std::uint32_t fixed = 0;
  // Bit i stands for kFixed[i]: the names "ip" and "raw" set bits 3 and 1, so `fixed` is 10. Names
  // outside the table set no bit and are looked up in extra below.
  for (const auto& name : fields.names) {
    for (std::size_t i = 0; i < std::size(kFixed); ++i) {
      if (kFixed[i] == name) fixed |= 1U << i;
    }
  }
  auto want_fixed = [&](std::string_view k) {
    for (std::size_t i = 0; i < std::size(kFixed); ++i) {
      if (kFixed[i] == k) return (fixed & (1U << i)) != 0;
    }
    return false;
  };
  // One name yields at most one entry, so the number of names is room enough.
  Value out = build_fixed_fields(ev, want_fixed, fields.names.size());
  auto& o = out.mut_object();
  const auto& extra = ev.extra();
  if (extra.empty()) return out;
  for (const auto& name : fields.names) {
    const auto* v = extra.if_contains(boost::json::string_view(name.data(), name.size()));
    if (v == nullptr) continue;
    if (is_fixed(name)) {
      o.insert(SharedText(name), from_json_value(*v));
    } else {
      o.append_unique(SharedText(name), from_json_value(*v));
    }
  }
  return out;
}

namespace {

// A missing field and one of another kind both read as empty text: a program that sets index to 5
// gets an event without an index.
SharedText text_of(const Value* v) { return (v != nullptr && v->is_bytes()) ? v->as_bytes() : SharedText(); }

// Keeps "not set" apart from "set to an empty text", which text_of merges.
std::optional<SharedText> opt_text_of(const Value* v) {
  if (v != nullptr && v->is_bytes()) return v->as_bytes();
  return std::nullopt;
}

// A result that leaves the host fields as they came shares the origin's
// record instead of allocating its own.
std::shared_ptr<const types::LogEventHost> result_host(const Value* const* fixed, const types::LogEvent* origin) {
  // The second member, the host name, starts empty and is filled in below.
  types::LogEventHost host{text_of(fixed[kIp]), SharedText(), text_of(fixed[kDeviceId]), opt_text_of(fixed[kTenant]),
                           opt_text_of(fixed[kTenantPrefix])};
  // A host name that is text is taken as it is, even when empty. When it is missing or of another
  // kind, a fresh builder's default is used.
  if (const Value* h = fixed[kHostname]; h != nullptr && h->is_bytes()) {
    host.hostname = h->as_bytes();
  } else {
    host.hostname = types::LogEventBuilder().host().hostname;
  }
  if (origin != nullptr && host == origin->host()) return origin->shared_host();
  return std::make_shared<const types::LogEventHost>(std::move(host));
}

// Works in two passes: the first finds the fixed fields and counts them, the second converts the
// remaining keys and is skipped when there are none. The pointers in `fixed` lead into `value`, so
// they serve only within this call.
Result<types::LogEventBuilder> result_builder(const Value& value, const types::LogEvent* origin) {
  if (!value.is_object()) return Error(ErrorKind::invalid_input, "VRL result is not an object");
  const auto& o = value.as_object();
  // The keys are distinct, so each is a fixed field's or extra's.
  const Value* fixed[kFixedCount] = {};
  std::size_t fixed_seen = 0;
  for (const auto& [k, v] : o) {
    const int f = fixed_index(k.view());
    if (f < 0) continue;
    // An "id" lands here as well and is not read again, which keeps it out of extra and leaves the
    // new event with an id of its own.
    fixed[f] = &v;
    ++fixed_seen;
  }
  // The map lives as long as the event: sized for what it holds.
  boost::json::object extra;
  if (fixed_seen < o.size()) {
    extra.reserve(o.size() - fixed_seen);
    for (const auto& [k, v] : o) {
      if (fixed_index(k.view()) >= 0) continue;
      auto j = to_json_value(v);
      // One value that JSON cannot hold refuses the whole result rather than dropping that key.
      if (!j) return Error(ErrorKind::invalid_input, fmt::format("Failed to serialize VRL Value to JSON: {}", j.error().message()));
      extra.emplace(boost::json::string_view(k.data(), k.size()), std::move(j).value());
    }
  }
  types::LogEventSource source{opt_text_of(fixed[kSourcetype]), text_of(fixed[kIndex]),
                               text_of(fixed[kSourceIdentifier]), text_of(fixed[kLogSource])};
  // Left as they came, the origin's source texts are shared, not copied.
  const bool same_source = origin != nullptr && source == origin->source();
  // The builder gets either the origin's source record here or a null one, and then the new texts
  // on the next line.
  types::LogEventBuilder b(result_host(fixed, origin), same_source ? origin->shared_source() : nullptr);
  if (!same_source) std::move(b).source(std::move(source));
  std::move(b).raw(text_of(fixed[kRaw]));
  // A negative integer, a float or a null sets nothing, so the builder's default time stays in
  // force.
  if (const Value* p = fixed[kPublishedAt]) {
    // A negative number is no time, as its decimal text would not be.
    if (p->is_int()) {
      if (p->as_int() >= 0) std::move(b).published_at(p->as_int());
    } else if (p->is_bytes()) {
      std::move(b).published_at_text(p->as_view());
    }
  }
  if (!extra.empty()) std::move(b).merge_extra(std::move(extra));
  // The result stands for its origin on its way: it counts where that did.
  if (origin) std::move(b).admission(origin->admission());
  return b;
}

Error build_error(const types::LogEventError& e) {
  return Error(ErrorKind::invalid_input, fmt::format("Failed to build LogEvent: {}", e.debug()));
}

}  // namespace

// Has no origin to share with, so the event gets its own host and source records.
Result<types::LogEvent> remap_value_to_event(const Value& value) {
  QF_TRY(auto b, result_builder(value, nullptr));
  auto built = std::move(b).build();
  if (!built) return build_error(built.error());
  return std::move(built).value();
}

// `origin` affects sharing and the admission that is carried over; the fields themselves come from
// `value`.
Result<types::LogEventPtr> remap_value_to_shared_event(const Value& value, const types::LogEvent* origin) {
  QF_TRY(auto b, result_builder(value, origin));
  auto built = std::move(b).build_shared();
  if (!built) return build_error(built.error());
  return std::move(built).value();
}

}  // namespace qf::vrl
