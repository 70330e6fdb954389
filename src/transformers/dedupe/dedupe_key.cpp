/*
 * Turns an event into a 64-bit key by feeding field names and texts to a keyed hasher. The
 * constructor sorts the configured names into standard fields and extra keys once, so the work per
 * event only reads prepared lists. Match mode hashes the listed names in list order; ignore mode
 * hashes the standard fields in a fixed order, then the remaining extra entries as a set. Extra
 * values go in as compact JSON, rendered into buffers each thread keeps for itself.
 */
#include "transformers/dedupe/dedupe_key.hpp"

#include "transformers/common/keyed_hash.hpp"
#include "types/extra_map.hpp"

#include <boost/json/serializer.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>

namespace qf::transformers::dedupe {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kExtraPrefix = "extra.";

// The standard fields in the order ignore mode visits them.
enum Standard : int {
  kRaw,
  kIndex,
  kSourceIdentifier,
  kIp,
  kLogSource,
  kDeviceId,
  kPublishedAt,
  kSourcetype,
  kTenant,
  kTenantPrefix,
  kStandardCount
};
// Indexed by Standard, so the names must stand in the enum's order. The position is also the bit
// number in ignored_standard_, which has room for 32.
constexpr std::array<std::string_view, kStandardCount> kStandardNames = {
    "raw"sv, "index"sv, "source_identifier"sv, "ip"sv, "log_source"sv,
    "device_id"sv, "published_at"sv, "sourcetype"sv, "tenant"sv, "tenant_prefix"sv};

int standard_of(std::string_view name) {
  for (int i = 0; i < kStandardCount; ++i)
    if (kStandardNames[static_cast<std::size_t>(i)] == name) return i;
  return -1;
}

std::string_view without_extra_prefix(std::string_view name) {
  return name.starts_with(kExtraPrefix) ? name.substr(kExtraPrefix.size()) : name;
}

// Scratch space of one thread for the texts that must be rendered.
struct Scratch {
  std::string text;
  boost::json::serializer json;
};
// One per thread, so tasks on different threads need no lock. The text is good only until the next
// rendering on the same thread.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The compact JSON text of an extra value, into `out`.
void render_json(std::string& out, const boost::json::value& v, boost::json::serializer& sr) {
  out.clear();
  // The serializer keeps a pointer to the value, which must live until the loop is done. The text
  // arrives in pieces of at most 512 bytes.
  sr.reset(&v);
  char buf[512];
  while (!sr.done()) out.append(sr.read(buf, sizeof buf));
}

// A field without a value and one with empty text both give an empty view, so they hash alike.
std::string_view opt_view(const std::optional<types::SharedText>& t) { return t ? t->view() : std::string_view{}; }

// The text of a standard field; none where the field has no value. A text
// that must be made is kept in `raw_tmp` or `digits`.
std::optional<std::string_view> standard_text(int field, const types::LogEvent& ev, types::SharedText& raw_tmp,
                                              char (&digits)[24]) {
  switch (field) {
    case kRaw:
      // The view points into raw_tmp, which the caller owns, so the text outlives this call.
      raw_tmp = ev.raw_text();
      return raw_tmp.view();
    case kIndex: return opt_view(ev.index());
    case kSourceIdentifier: return opt_view(ev.source_identifier());
    case kIp: return ev.ip().view();
    case kLogSource: return opt_view(ev.log_source());
    case kDeviceId: return ev.device_id().view();
    case kPublishedAt: {
      auto r = std::to_chars(digits, digits + sizeof digits, ev.published_at());
      return std::string_view(digits, static_cast<std::size_t>(r.ptr - digits));
    }
    case kSourcetype:
      // Absence is reported as none, not as empty text: ignore mode then leaves the field out,
      // name and all, while match mode hashes an empty text.
      if (!ev.sourcetype()) return std::nullopt;
      return ev.sourcetype()->view();
    case kTenant: return ev.tenant();
    case kTenantPrefix: return ev.tenant_prefix();
    default: return std::nullopt;
  }
}

}  // namespace

KeySpec::KeySpec(const config::DedupeFieldsConfig& fields) {
  if (fields.ignore) {
    ignore_mode_ = true;
    for (const auto& name : *fields.ignore) {
      const int s = standard_of(name);
      // Listing "ip" sets bit 3, and the name also goes to the extra list, so an extra entry
      // called "ip" is left out too.
      if (s >= 0) ignored_standard_ |= 1u << s;
      // An extra key k is left out when listed as k or as "extra." + k.
      ignored_extra_.push_back(name);
      if (name.starts_with(kExtraPrefix)) ignored_extra_.emplace_back(without_extra_prefix(name));
    }
    // ignores_extra does a binary search, which needs a sorted list.
    std::sort(ignored_extra_.begin(), ignored_extra_.end());
    ignored_extra_.erase(std::unique(ignored_extra_.begin(), ignored_extra_.end()), ignored_extra_.end());
    return;
  }
  const std::vector<std::string> raw_only{"raw"};
  const auto& names = fields.match && !fields.match->empty() ? *fields.match : raw_only;
  for (const auto& name : names) {
    const int s = standard_of(name);
    // A standard name wins over an extra key of the same name. "extra.raw" is not a standard name,
    // so it reaches the extra key "raw".
    match_.push_back({name, s, s >= 0 ? std::string() : std::string(without_extra_prefix(name))});
  }
}

std::uint64_t KeySpec::key_of(const types::LogEvent& event) const {
  return ignore_mode_ ? ignore_key(event) : match_key(event);
}

std::uint64_t KeySpec::match_key(const types::LogEvent& ev) const {
  KeyedHasher h;
  types::SharedText raw_tmp;
  char digits[24];
  for (const auto& m : match_) {
    h.add(m.name);
    if (m.standard >= 0) {
      h.add(standard_text(m.standard, ev, raw_tmp, digits).value_or(std::string_view{}));
      continue;
    }
    const auto& extra = ev.extra();
    const auto it = extra.find(m.extra_key);
    if (it == extra.end()) {
      // A missing key adds empty text. That differs from a null value, rendered as the word null,
      // and from an empty string, rendered as two quotes.
      h.add(std::string_view{});
      continue;
    }
    Scratch& sc = scratch();
    render_json(sc.text, it->value(), sc.json);
    h.add(sc.text);
  }
  return h.digest();
}

bool KeySpec::ignores_extra(std::string_view key) const {
  return std::binary_search(ignored_extra_.begin(), ignored_extra_.end(), key);
}

std::uint64_t KeySpec::ignore_key(const types::LogEvent& ev) const {
  KeyedHasher h;
  types::SharedText raw_tmp;
  char digits[24];
  for (int s = 0; s < kStandardCount; ++s) {
    if (ignored_standard_ & (1u << s)) continue;
    const auto text = standard_text(s, ev, raw_tmp, digits);
    if (!text) continue;
    // The name goes in with the text, so the same text under "index" and under "log_source" is
    // hashed as different input.
    h.add(kStandardNames[static_cast<std::size_t>(s)]);
    h.add(*text);
  }
  // The extra entries as a set: the same entries in another order give the
  // same key.
  UnorderedCombiner entries;
  Scratch& sc = scratch();
  for (const auto& kv : ev.extra()) {
    const std::string_view key = kv.key();
    if (ignores_extra(key)) continue;
    // Each entry gets its own hasher, which ties its key to its value before the digests are
    // combined without regard to order.
    KeyedHasher entry;
    entry.add(key);
    render_json(sc.text, kv.value(), sc.json);
    entry.add(sc.text);
    entries.add(entry.digest());
  }
  entries.add_to(h);
  return h.digest();
}

}  // namespace qf::transformers::dedupe
