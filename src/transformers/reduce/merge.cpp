/*
 * Merges the events of a group into one, field by field, each with its own strategy.
 * merge_events() collects the values a field has across the events, apply_strategy() reduces them
 * to one JSON value, and the builder puts the results together as a new event. Fixed fields go
 * through merge_field(), while extra keys are first gathered by name over all events. Strategies
 * that find no value of the kind they need mostly fall back to the last value, so mixed types do
 * not fail a merge by themselves.
 */
#include "transformers/reduce/merge.hpp"

#include "transformers/common/keyed_hash.hpp"
#include "types/extra_map.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

namespace qf::transformers::reduce {

namespace json = boost::json;
using config::MergeStrategy;
using ValueList = std::span<const json::value* const>;

namespace {

// ---- flat_unique: a hashed set whose hash agrees with JSON equality ----
//
// Equality is boost::json's: integers compare by value whatever their
// signedness, floats only with floats, objects regardless of key order. The
// hash is keyed, so values from events cannot be made to pile up in one slot.

std::uint64_t tagged(char tag, const void* data, std::size_t n) {
  // Holds one tag byte and at most 8 bytes of data, so `n` must not exceed 8. The tag keeps kinds
  // apart whose bytes agree: -1 as int64 and the largest uint64 have the same bits but hash under
  // 'i' and 'u'.
  char buf[1 + 8];
  buf[0] = tag;
  if (n != 0) std::memcpy(buf + 1, data, n);
  return keyed_hash(std::string_view(buf, 1 + n));
}

// Values that compare equal must hash equal, or the set would keep both. The reverse is not
// needed, since Eq settles a collision.
std::uint64_t value_hash(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return tagged('n', nullptr, 0);
    case json::kind::bool_: {
      const char b = v.get_bool() ? 1 : 0;
      return tagged('b', &b, 1);
    }
    case json::kind::int64: {
      const std::int64_t i = v.get_int64();
      // A non-negative int64 is hashed as unsigned, so 5 gets the same hash in either integer
      // type. Negative numbers have no unsigned equal and keep their own tag.
      if (i >= 0) {
        const auto u = static_cast<std::uint64_t>(i);
        return tagged('u', &u, 8);
      }
      return tagged('i', &i, 8);
    }
    case json::kind::uint64: {
      const std::uint64_t u = v.get_uint64();
      return tagged('u', &u, 8);
    }
    case json::kind::double_: {
      double d = v.get_double();
      if (d == 0.0) d = 0.0;  // -0.0 equals 0.0
      return tagged('d', &d, 8);
    }
    case json::kind::string: {
      KeyedHasher h;
      h.add(std::string_view("s"));
      h.add(std::string_view(v.get_string()));
      return h.digest();
    }
    case json::kind::array: {
      KeyedHasher h;
      h.add(std::string_view("a"));
      // The element hashes go in by position, so [1,2] and [2,1] differ, as they do under
      // equality.
      for (const auto& e : v.get_array()) h.add(value_hash(e));
      return h.digest();
    }
    case json::kind::object: {
      // Key and value are hashed together per entry and the entries combined without regard to
      // order, because equal objects may list their keys differently.
      UnorderedCombiner entries;
      for (const auto& kv : v.get_object()) {
        KeyedHasher e;
        e.add(std::string_view(kv.key()));
        e.add(value_hash(kv.value()));
        entries.add(e.digest());
      }
      KeyedHasher h;
      h.add(std::string_view("o"));
      entries.add_to(h);
      return h.digest();
    }
  }
  return 0;
}

// Arrays are opened one level deep and first occurrences keep their order. The values [1,2], 2 and
// [[2],1] give [1,2,[2]]: the second 2 and the last 1 are known already, while the inner [2] is an
// element of its own.
json::value flat_unique(ValueList values) {
  // The set points into the values themselves, which outlive it: an element
  // is copied only once it is known to be new.
  struct Hash {
    using is_avalanching = void;
    std::size_t operator()(const json::value* v) const { return static_cast<std::size_t>(value_hash(*v)); }
  };
  struct Eq {
    bool operator()(const json::value* a, const json::value* b) const { return *a == *b; }
  };
  boost::unordered_flat_set<const json::value*, Hash, Eq> seen;
  json::array out;
  auto take = [&](const json::value& e) {
    // insert() reports whether the element was new, so one lookup both tests and records it.
    if (seen.insert(&e).second) out.push_back(e);
  };
  for (const json::value* v : values) {
    if (v->is_array()) {
      for (const auto& e : v->get_array()) take(e);
    } else {
      take(*v);
    }
  }
  return out;
}

// ---- the other strategies ----

json::value last_of(ValueList values) { return values.empty() ? json::value() : *values.back(); }

// Strings go in without quotes, other values as JSON text: "a" and 5 with a newline between them
// give a, a newline and 5.
json::value concat(ValueList values, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const json::value* v : values) {
    // Uses a flag and not out.empty(), so an empty first string still gets its separator after it.
    if (!first) out.append(sep);
    first = false;
    if (v->is_string()) {
      out.append(v->get_string());
    } else {
      types::append_json(out, *v);
    }
  }
  return json::value(json::string(out));
}

// Only JSON numbers count; a string such as "5" is no number here.
std::optional<double> number_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64: return static_cast<double>(v.get_int64());
    case json::kind::uint64: return static_cast<double>(v.get_uint64());
    case json::kind::double_: return v.get_double();
    default: return std::nullopt;
  }
}

// The result is a double even when the inputs were integers. A sum that overflows to infinity
// becomes the integer 0.
json::value finite_or_zero(double d) { return std::isfinite(d) ? json::value(d) : json::value(std::int64_t{0}); }

template <typename Pick>
json::value fold_numbers(ValueList values, Pick pick) {
  // Starts as none and not as 0, so the first number becomes the start value; with 0 the minimum
  // of 3 and 7 would come out as 0.
  std::optional<double> acc;
  for (const json::value* v : values) {
    // Values that are not numbers are skipped: the maximum of 3, "x" and 7 is 7.0.
    if (auto n = number_of(*v)) acc = acc ? pick(*acc, *n) : *n;
  }
  return acc ? finite_or_zero(*acc) : last_of(values);
}

// `better(candidate, current)` on array sizes says when a candidate wins.
template <typename Better>
json::value pick_array(ValueList values, Better better) {
  // Stays null until the first array is seen, and that one is taken without asking `better`.
  const json::value* best = nullptr;
  for (const json::value* v : values) {
    if (v->is_array() && (best == nullptr || better(v->get_array().size(), best->get_array().size()))) best = v;
  }
  return best != nullptr ? *best : last_of(values);
}

// ---- gathering the fields ----

MergeStrategy strategy_for(const MergeStrategies& strategies, const std::string& key) {
  // A field without a configured strategy keeps its last value.
  auto it = strategies.find(key);
  return it == strategies.end() ? MergeStrategy::last : it->second;
}

// One fixed field: the values `get` gives for the events (none for an event
// without the field), combined; `present` says whether any event had it.
template <typename Get>
json::value merge_field(std::span<const types::LogEventPtr> events, MergeStrategy strategy, Get get,
                        bool* present = nullptr) {
  std::vector<json::value> owned;
  owned.reserve(events.size());
  for (const auto& e : events) {
    if (std::optional<json::value> v = get(*e)) owned.push_back(std::move(*v));
  }
  if (present != nullptr) *present = !owned.empty();
  std::vector<const json::value*> ptrs;
  ptrs.reserve(owned.size());
  // The pointers are taken only after `owned` has its final size, since growth could move the
  // values they point to.
  for (const auto& v : owned) ptrs.push_back(&v);
  return apply_strategy(strategy, ptrs);
}

std::optional<json::value> text_of(std::string_view s) { return json::value(json::string(s)); }

// Index, source identifier and log source count as empty texts when absent;
// sourcetype and the tenant fields only from events that have them.
std::optional<json::value> text_or_empty_of(const std::optional<types::SharedText>& t) {
  return text_of(t ? t->view() : std::string_view());
}
std::optional<json::value> text_if_set(std::optional<std::string_view> t) {
  if (!t) return std::nullopt;
  return text_of(*t);
}

// A merged value that is not a string, such as the array of the array strategy or the null of
// discard, becomes empty text. The view points into `v`, which has to outlive it.
std::string_view text_or_empty(const json::value& v) {
  return v.is_string() ? std::string_view(v.get_string()) : std::string_view();
}

std::optional<types::SharedText> optional_text(bool present, const json::value& v) {
  if (present && v.is_string()) return types::SharedText(std::string_view(v.get_string()));
  return std::nullopt;
}

}  // namespace

// Also has to cope with no values, as merge_field() may find none: array and flat_unique then give
// [], the concat strategies "", and the others null.
json::value apply_strategy(MergeStrategy strategy, ValueList values) {
  switch (strategy) {
    case MergeStrategy::array: {
      json::array out;
      out.reserve(values.size());
      for (const json::value* v : values) out.push_back(*v);
      return out;
    }
    case MergeStrategy::concat:
    case MergeStrategy::concat_raw: return concat(values, "");
    case MergeStrategy::concat_newline: return concat(values, "\n");
    case MergeStrategy::discard: return json::value();
    case MergeStrategy::flat_unique: return flat_unique(values);
    case MergeStrategy::longest_array:
      // On equal length the later array wins here and the earlier one wins below: [1,2] and [3,4]
      // give [3,4] as longest and [1,2] as shortest.
      return pick_array(values, [](std::size_t cand, std::size_t cur) { return cand >= cur; });
    case MergeStrategy::shortest_array:
      return pick_array(values, [](std::size_t cand, std::size_t cur) { return cand < cur; });
    case MergeStrategy::max: return fold_numbers(values, [](double a, double b) { return b > a ? b : a; });
    case MergeStrategy::min: return fold_numbers(values, [](double a, double b) { return b < a ? b : a; });
    case MergeStrategy::sum: {
      double acc = 0.0;
      // Tells a sum of 0 from having found no number: 1 and -1 give 0.0, while "a" and "b" give
      // "b".
      bool any = false;
      for (const json::value* v : values) {
        if (auto n = number_of(*v)) {
          acc += *n;
          any = true;
        }
      }
      return any ? finite_or_zero(acc) : last_of(values);
    }
    case MergeStrategy::first: return values.empty() ? json::value() : *values.front();
    // Treated just like last.
    case MergeStrategy::retain:
    case MergeStrategy::last: return last_of(values);
  }
  return last_of(values);
}

Result<types::LogEventPtr> merge_events(std::span<const types::LogEventPtr> events, const MergeStrategies& strategies) {
  if (events.empty()) return Error(ErrorKind::invalid_input, "Cannot merge empty event list");
  // A single event is handed back as the same object, without applying any strategy.
  if (events.size() == 1) return events.front();

  const auto field = [&](const char* key) { return strategy_for(strategies, key); };

  using types::LogEvent;
  const json::value raw =
      merge_field(events, field("raw"), [](const LogEvent& e) { return text_of(e.raw_text().view()); });
  // Fails the merge for strategies whose result is no string, such as array or discard. A numeric
  // strategy gets through, since it finds no numbers among texts and falls back to the last one.
  if (!raw.is_string()) return Error(ErrorKind::invalid_input, "Merged raw is not a string");
  const json::value index = merge_field(events, field("index"), [](const LogEvent& e) { return text_or_empty_of(e.index()); });
  const json::value source_identifier = merge_field(
      events, field("source_identifier"), [](const LogEvent& e) { return text_or_empty_of(e.source_identifier()); });
  const json::value ip = merge_field(events, field("ip"), [](const LogEvent& e) { return text_of(e.ip().view()); });
  const json::value log_source =
      merge_field(events, field("log_source"), [](const LogEvent& e) { return text_or_empty_of(e.log_source()); });
  // The device id's strategy stands under the key the registry uses for it.
  const json::value device_id =
      merge_field(events, field("agent_id"), [](const LogEvent& e) { return text_of(e.device_id().view()); });
  // Merged as decimal text, so the strategy sees strings here as for the other fixed fields.
  const json::value published_at = merge_field(events, field("published_at"), [](const LogEvent& e) {
    return text_of(std::to_string(e.published_at()));
  });
  // These flags keep an absent field absent. Concatenating no values gives "", which is a string,
  // so the merged value alone would set the field to empty text.
  bool has_sourcetype = false;
  bool has_tenant = false;
  bool has_tenant_prefix = false;
  const json::value sourcetype = merge_field(
      events, field("sourcetype"),
      [](const LogEvent& e) {
        return text_if_set(e.sourcetype() ? std::optional<std::string_view>(e.sourcetype()->view()) : std::nullopt);
      },
      &has_sourcetype);
  const json::value tenant =
      merge_field(events, field("tenant"), [](const LogEvent& e) { return text_if_set(e.tenant()); }, &has_tenant);
  const json::value tenant_prefix = merge_field(
      events, field("tenant_prefix"), [](const LogEvent& e) { return text_if_set(e.tenant_prefix()); },
      &has_tenant_prefix);

  // The views passed in point into the JSON values above, which live until the function returns.
  auto builder = types::LogEventBuilder()
                     .raw(types::SharedBytes(std::string_view(raw.get_string())))
                     .index(text_or_empty(index))
                     .source_identifier(text_or_empty(source_identifier))
                     .ip(text_or_empty(ip))
                     .log_source(text_or_empty(log_source))
                     .device_id(text_or_empty(device_id))
                     .published_at_text(text_or_empty(published_at))
                     .sourcetype(optional_text(has_sourcetype, sourcetype))
                     .tenant(optional_text(has_tenant, tenant))
                     .tenant_prefix(optional_text(has_tenant_prefix, tenant_prefix));

  // Extra keys in first-seen order, each with the values of the events that
  // have it. The keys come from events: the index is keyed-hashed.
  struct ExtraField {
    // Key and value pointers refer to the extra objects of the input events, so the events must
    // stay alive until the merge is done.
    std::string_view key;
    std::vector<const json::value*> values;
  };
  std::vector<ExtraField> extra;
  boost::unordered_flat_map<std::string_view, std::size_t, KeyedHash> slot;
  for (const auto& e : events) {
    for (const auto& kv : e->extra()) {
      const std::string_view key = kv.key();
      // A new key gets the next free position in `extra`, a known one yields its old position.
      // Events with the keys a, b and then b, c give a=0, b=1, c=2, with two values under b.
      auto [it, inserted] = slot.try_emplace(key, extra.size());
      if (inserted) extra.push_back(ExtraField{key, {}});
      extra[it->second].values.push_back(&kv.value());
    }
  }
  std::string strategy_key;
  for (const auto& f : extra) {
    // The prefix keeps the two kinds of field apart: an extra key "index" looks up "extra.index"
    // and not the strategy of the fixed field "index".
    strategy_key.assign("extra.").append(f.key);
    builder = std::move(builder).insert_extra(f.key, apply_strategy(strategy_for(strategies, strategy_key), f.values));
  }

  auto built = std::move(builder).build_shared();
  // The builder can still refuse the merged fields; its reason is passed on in the error.
  if (!built) return Error::format(ErrorKind::invalid_input, "Failed to build merged LogEvent: {}", built.error().message());
  return std::move(built).value();
}

}  // namespace qf::transformers::reduce
