#include "types/log_event.hpp"

#include "runtime/debug_text.hpp"
#include "runtime/double_text.hpp"
#include "runtime/utf8.hpp"

#include "types/extra_map.hpp"
#include "types/host_facts.hpp"
#include "types/local_host.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qf::types {

namespace {

// ---- Shared empty parts ----

const std::shared_ptr<const LogEventHost>& empty_host() {
  static const auto host = std::make_shared<const LogEventHost>();
  return host;
}

const std::shared_ptr<const LogEventSource>& empty_source() {
  static const auto source = std::make_shared<const LogEventSource>();
  return source;
}

// The record for a built event's source texts: the last one this thread
// made when it is equal (producers build runs of events of one source),
// else a new one.
std::shared_ptr<const LogEventSource> shared_source_of(LogEventSource&& source) {
  if (source.empty()) return empty_source();
  thread_local std::shared_ptr<const LogEventSource> last;
  if (last && *last == source) return last;
  last = std::make_shared<const LogEventSource>(std::move(source));
  return last;
}

const ExtraMap& empty_extra() {
  static const ExtraMap map;
  return map;
}

// Makes `p` the only owner of its map, copying it when others share it.
ExtraMap& unshare(std::shared_ptr<ExtraMap>& p) {
  if (!p) {
    p = std::make_shared<ExtraMap>();
  } else if (p.use_count() != 1) {
    p = std::make_shared<ExtraMap>(std::as_const(*p));
  } else {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer does not model fences: copy, which is always safe.
    p = std::make_shared<ExtraMap>(std::as_const(*p));
#else
    // Pairs with the release in the last other owner's decrement, so its
    // reads of the map happen before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
  }
  return *p;
}

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::int64_t> parse_published_at(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return static_cast<std::int64_t>(v);  // the same 64 bits
}


// ---- JSON text writer ----
//
// One writer serves serialize() (into a string) and json_len() (counting),
// so the two can never disagree.

// Writes straight into the string's storage: the string is grown ahead
// (by doubling) and cut back to what was written at commit(), so each
// fragment costs a bounds check and a copy, not a library call. Without a
// commit (an exception on the way) the string gets its old length back.
class StringSink {
 public:
  StringSink(std::string& out, std::size_t estimate) : out_(out), base_(out.size()) {
    out_.resize(base_ + estimate);
    p_ = out_.data() + base_;
    end_ = out_.data() + out_.size();
  }
  ~StringSink() { out_.resize(committed_ ? static_cast<std::size_t>(p_ - out_.data()) : base_); }
  void commit() { committed_ = true; }
  StringSink(const StringSink&) = delete;
  StringSink& operator=(const StringSink&) = delete;

  // Room for n more bytes at the returned cursor.
  [[gnu::always_inline]] char* ensure(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]] grow(n);
    return p_;
  }
  [[gnu::always_inline]] void advance(std::size_t n) { p_ += n; }
  [[gnu::always_inline]] void put(char c) {
    ensure(1);
    *p_++ = c;
  }
  [[gnu::always_inline]] void append(const char* s, std::size_t n) {
    ensure(n);
    std::memcpy(p_, s, n);
    p_ += n;
  }
  [[gnu::always_inline]] void append(std::string_view s) { append(s.data(), s.size()); }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(p_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used + n + 64));
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  std::size_t base_;
  char* p_;
  char* end_;
  bool committed_ = false;
};

// Counts what StringSink would write.
class CountSink {
 public:
  // Only short fixed-size items (the id, numbers) are written in place.
  char* ensure([[maybe_unused]] std::size_t n) {
    assert(n <= sizeof scratch_);
    return scratch_;
  }
  void advance(std::size_t n) { n_ += n; }
  void put(char) { ++n_; }
  void append(const char*, std::size_t len) { n_ += len; }
  void append(std::string_view s) { n_ += s.size(); }
  std::size_t count() const { return n_; }

 private:
  std::size_t n_ = 0;
  char scratch_[64];
};

// Bytes that go into a JSON string as they are: printable ASCII other than
// the quote and the backslash. Bytes >= 0x80 are checked as UTF-8.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr auto kPlain = make_plain_table();

template <class Sink>
void write_escape(Sink& s, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': s.append("\\\"", 2); return;
    case '\\': s.append("\\\\", 2); return;
    case '\b': s.append("\\b", 2); return;
    case '\f': s.append("\\f", 2); return;
    case '\n': s.append("\\n", 2); return;
    case '\r': s.append("\\r", 2); return;
    case '\t': s.append("\\t", 2); return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0F]};
      s.append(u, 6);
    }
  }
}

// True when none of the 8 bytes needs attention: all printable ASCII,
// none a quote or a backslash.
inline bool plain8(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  const std::uint64_t ctl = (x - ones * 0x20) & ~x;  // a byte below 0x20
  const std::uint64_t q = x ^ (ones * '"');
  const std::uint64_t bs = x ^ (ones * '\\');
  const std::uint64_t quote = (q - ones) & ~q;
  const std::uint64_t backslash = (bs - ones) & ~bs;
  return ((x | ctl | quote | backslash) & high) == 0;
}

// The first byte at or after p that is not plain, or end. Most payloads
// are long runs of plain ASCII, so they are checked 16 or 8 bytes at once.
inline const unsigned char* skip_plain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 count as below 0x20 as well.
    const __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const int mask = _mm_movemask_epi8(bad);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if (!plain8(x)) break;
    p += 8;
  }
  while (p < end && kPlain[*p]) ++p;
  return p;
}

// A JSON string: standard escapes, valid UTF-8 as it is, each invalid
// sequence as U+FFFD.
template <class Sink>
void write_string(Sink& s, std::string_view text) {
  s.put('"');
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const auto end = p + text.size();
  auto run = p;
  auto flush = [&] {
    if (p != run) s.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  };
  for (;;) {
    p = skip_plain(p, end);
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t n = utf8::sequence(p, end, bad);
      if (n != 0) {
        p += n;
        continue;
      }
      flush();
      s.append(utf8::kReplacement);
      p += bad;
      run = p;
      continue;
    }
    flush();
    write_escape(s, c);
    ++p;
    run = p;
  }
  flush();
  s.put('"');
}

template <class Sink, class Int>
void write_int(Sink& s, Int v) {
  char* p = s.ensure(24);
  auto r = std::to_chars(p, p + 24, v);
  s.advance(static_cast<std::size_t>(r.ptr - p));
}

template <class Sink>
void write_value(Sink& s, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: s.append("null", 4); return;
    case boost::json::kind::bool_:
      if (v.get_bool()) {
        s.append("true", 4);
      } else {
        s.append("false", 5);
      }
      return;
    case boost::json::kind::int64: write_int(s, v.get_int64()); return;
    case boost::json::kind::uint64: write_int(s, v.get_uint64()); return;
    case boost::json::kind::double_: {
      // The shortest text that reads back as the same double, as the
      // configuration writers use; JSON has no NaN or infinities.
      const double d = v.get_double();
      if (!std::isfinite(d)) {
        s.append("null", 4);
        return;
      }
      char* p = s.ensure(kDoubleTextMax);
      s.advance(static_cast<std::size_t>(write_shortest_double(p, d) - p));
      return;
    }
    case boost::json::kind::string: write_string(s, v.get_string()); return;
    case boost::json::kind::array: {
      s.put('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) s.put(',');
        first = false;
        write_value(s, e);
      }
      s.put(']');
      return;
    }
    case boost::json::kind::object: {
      s.put('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) s.put(',');
        first = false;
        write_string(s, kv.key());
        s.put(':');
        write_value(s, kv.value());
      }
      s.put('}');
      return;
    }
  }
}

enum FixedKey : int {
  kId,
  kRaw,
  kPublishedAt,
  kTracePath,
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

constexpr std::string_view kFixedName[kFixedCount] = {
    "id",         "raw",           "published_at", "trace_path", "ip",     "hostname",          "device_id",
    "tenant",     "tenant_prefix", "sourcetype",   "index",      "source_identifier", "log_source"};

// What goes before each fixed value: the separator and the quoted key.
constexpr std::string_view kFixedPrefix[kFixedCount] = {
    "{\"id\":",         ",\"raw\":",           ",\"published_at\":", ",\"trace_path\":", ",\"ip\":",
    ",\"hostname\":",   ",\"device_id\":",     ",\"tenant\":",       ",\"tenant_prefix\":",
    ",\"sourcetype\":", ",\"index\":",         ",\"source_identifier\":", ",\"log_source\":"};

int fixed_key_index(std::string_view key) {
  for (int i = 0; i < kFixedCount; ++i) {
    if (kFixedName[i] == key) return i;
  }
  return -1;
}

bool written_unless_empty(const std::optional<SharedText>& t) { return t && !t->empty(); }

// Queue: the lossless form of serialize_for_queue(), where no extra field
// replaces a fixed one.
template <class Sink, bool Queue = false>
class EventWriter {
 public:
  EventWriter(Sink& s, const ExtraMap* extra) : s_(s), extra_(extra) {}

  // Writes the key of a fixed field; returns the extra value that replaces
  // the field's own value, if any.
  const boost::json::value* key(FixedKey k) {
    written_ |= 1u << k;
    s_.append(kFixedPrefix[k]);
    if constexpr (Queue) return nullptr;
    return extra_ ? extra_->if_contains(kFixedName[k]) : nullptr;
  }

  void queue_time(std::uint64_t v) {
    key(kPublishedAt);
    write_int(s_, v);
  }

  // The payload: text when it is valid UTF-8, else its byte values, which
  // the readers take back as they are.
  void queue_raw(std::string_view v) {
    key(kRaw);
    if (utf8::is_valid(v)) {
      write_string(s_, v);
      return;
    }
    s_.put('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) s_.put(',');
      write_int(s_, static_cast<unsigned>(static_cast<unsigned char>(v[i])));
    }
    s_.put(']');
  }

  void text(FixedKey k, std::string_view v) {
    if (const auto* e = key(k)) {
      write_value(s_, *e);
    } else {
      write_string(s_, v);
    }
  }

  void id(const Uuid& id) {
    if (const auto* e = key(kId)) {
      write_value(s_, *e);
      return;
    }
    char* p = s_.ensure(Uuid::kTextLength + 2);
    p[0] = '"';
    id.write_text(p + 1);
    p[Uuid::kTextLength + 1] = '"';
    s_.advance(Uuid::kTextLength + 2);
  }

  void integer(FixedKey k, std::int64_t v) {
    if (const auto* e = key(k)) {
      write_value(s_, *e);
    } else {
      write_int(s_, v);
    }
  }

  // The extra fields that did not take the place of a written fixed field.
  void rest() {
    if constexpr (Queue) {
      queue_rest();
      return;
    }
    if (extra_) {
      for (const auto& kv : *extra_) {
        const int k = fixed_key_index(kv.key());
        if (k >= 0 && (written_ >> k & 1u)) continue;
        s_.put(',');
        write_string(s_, kv.key());
        s_.put(':');
        write_value(s_, kv.value());
      }
    }
    s_.put('}');
  }

 private:
  // Keys that a reader of events takes for a field: the fixed ones,
  // "extra" and the aliases "_raw" and "agent_id".
  static bool reserved(std::string_view key) {
    return fixed_key_index(key) >= 0 || key == "extra" || key == "_raw" || key == "agent_id";
  }

  // Extra fields with reserved keys go into one nested "extra" object, so
  // that both readers take the text; all others are flattened.
  void queue_rest() {
    bool nested = false;
    if (extra_) {
      for (const auto& kv : *extra_) {
        if (reserved(kv.key())) {
          nested = true;
          continue;
        }
        entry(kv);
      }
    }
    if (nested) {
      s_.append(",\"extra\":{", 10);
      bool first = true;
      for (const auto& kv : *extra_) {
        if (!reserved(kv.key())) continue;
        if (!first) s_.put(',');
        first = false;
        write_string(s_, kv.key());
        s_.put(':');
        write_value(s_, kv.value());
      }
      s_.put('}');
    }
    s_.put('}');
  }

  void entry(const boost::json::key_value_pair& kv) {
    s_.put(',');
    write_string(s_, kv.key());
    s_.put(':');
    write_value(s_, kv.value());
  }

  Sink& s_;
  const ExtraMap* extra_;
  unsigned written_ = 0;
};

template <class Sink>
void write_event(Sink& s, const LogEvent& e, const ExtraMap* extra) {
  EventWriter<Sink> w(s, extra);
  w.id(e.id());
  w.text(kRaw, e.raw().view());
  w.integer(kPublishedAt, e.published_at());
  w.text(kTracePath, e.trace_path().view());
  const LogEventHost& h = e.host();
  w.text(kIp, h.ip.view());
  w.text(kHostname, h.hostname.view());
  w.text(kDeviceId, h.device_id.view());
  if (h.tenant) w.text(kTenant, h.tenant->view());
  if (h.tenant_prefix) w.text(kTenantPrefix, h.tenant_prefix->view());
  if (e.sourcetype()) w.text(kSourcetype, e.sourcetype()->view());
  if (written_unless_empty(e.index())) w.text(kIndex, e.index()->view());
  if (written_unless_empty(e.source_identifier())) w.text(kSourceIdentifier, e.source_identifier()->view());
  if (written_unless_empty(e.log_source())) w.text(kLogSource, e.log_source()->view());
  w.rest();
}

template <class Sink>
void write_queue_event(Sink& s, const LogEvent& e, const ExtraMap* extra) {
  EventWriter<Sink, true> w(s, extra);
  w.id(e.id());
  w.queue_raw(e.raw().view());
  // The readers take a negative number for 0, but keep all 64 bits of an
  // unsigned one.
  w.queue_time(static_cast<std::uint64_t>(e.published_at()));
  w.text(kTracePath, e.trace_path().view());
  const LogEventHost& h = e.host();
  w.text(kIp, h.ip.view());
  w.text(kHostname, h.hostname.view());
  w.text(kDeviceId, h.device_id.view());
  if (h.tenant) w.text(kTenant, h.tenant->view());
  if (h.tenant_prefix) w.text(kTenantPrefix, h.tenant_prefix->view());
  if (e.sourcetype()) w.text(kSourcetype, e.sourcetype()->view());
  if (e.index()) w.text(kIndex, e.index()->view());
  if (e.source_identifier()) w.text(kSourceIdentifier, e.source_identifier()->view());
  if (e.log_source()) w.text(kLogSource, e.log_source()->view());
  w.rest();
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

// ---- Local host record ----

std::shared_ptr<const LogEventHost> make_local_host(const Result<std::string>& ip, std::string hostname) {
  auto host = std::make_shared<LogEventHost>();
  host->ip = ip.ok() ? SharedText(ip.value()) : SharedText("127.0.0.1");
  host->hostname = SharedText(hostname);
  return host;
}

std::shared_ptr<const LogEventHost> probe_local_host() {
  return make_local_host(local_ip_string(), local_hostname());
}

const std::shared_ptr<const LogEventHost>& current_local_host() {
  thread_local LocalHostCache cache(&probe_local_host, kLocalHostRefresh);
  // The coarse monotonic clock (same origin, a few ms of lag) is read
  // without touching the TSC, and seconds-scale refreshes need no more.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  const auto now = LocalHostCache::Clock::time_point(std::chrono::duration_cast<LocalHostCache::Clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  return cache.get(now);
}

// ---- LogEvent ----

// With its shared count the event's block fits jemalloc's 128-byte class.
static_assert(sizeof(LogEvent) <= 112);

LogEvent::LogEvent() : host_(empty_host()), source_(empty_source()) {}

LogEvent::LogEvent(LogEventParts parts)
    : id_(parts.id),
      published_at_(parts.published_at),
      raw_(std::move(parts.raw)),
      trace_path_(std::move(parts.trace_path)),
      host_(parts.host ? std::move(parts.host) : empty_host()),
      source_(shared_source_of(LogEventSource{std::move(parts.sourcetype), std::move(parts.index),
                                              std::move(parts.source_identifier), std::move(parts.log_source)})),
      extra_(std::move(parts.extra)),
      admission_(std::move(parts.admission)) {}

SharedText LogEvent::raw_text() const {
  if (utf8::is_valid(raw_.view())) return raw_;
  std::string fixed;
  fixed.reserve(raw_.size() + 8);
  utf8::append_lossy(fixed, raw_.view());
  return SharedText(fixed);
}

const ExtraMap* LogEvent::extra_or_null() const noexcept {
  return extra_ && !extra_->empty() ? extra_.get() : nullptr;
}

void append_json(std::string& out, const boost::json::value& v) {
  StringSink s(out, 32);
  write_value(s, v);
  s.commit();
}

const ExtraMap& LogEvent::extra() const noexcept { return extra_ ? *extra_ : empty_extra(); }

void LogEvent::insert_extra(std::string_view key, boost::json::value value) {
  unshare(extra_).insert_or_assign(key, std::move(value));
}

void LogEvent::serialize(std::string& out) const {
  // Enough for the usual event in one go: the fixed keys, host texts and a
  // payload with little escaping.
  StringSink s(out, 2 * raw_.size() + 320);
  write_event(s, *this, extra_or_null());
  s.commit();
}

void LogEvent::serialize_for_queue(std::string& out) const {
  StringSink s(out, 2 * raw_.size() + 320);
  write_queue_event(s, *this, extra_or_null());
  s.commit();
}

std::string LogEvent::to_queue_json() const {
  std::string out;
  out.reserve(128 + raw_.size());
  serialize_for_queue(out);
  return out;
}

std::string LogEvent::to_json_string() const {
  std::string out;
  out.reserve(128 + raw_.size());
  serialize(out);
  return out;
}

std::size_t LogEvent::json_len() const noexcept {
  // Counting needs no buffer and allocates nothing.
  try {
    CountSink s;
    write_event(s, *this, extra_or_null());
    return s.count();
  } catch (...) {
    return 0;
  }
}

boost::json::object LogEvent::to_json_value() const {
  ExtraMap o;
  const ExtraMap* extra = extra_or_null();
  o.reserve(kFixedCount + (extra ? extra->size() : 0));
  auto text = [&](FixedKey k, std::string_view v) { o.emplace(kFixedName[k], v); };
  o.emplace(kFixedName[kId], id_.to_string());
  text(kRaw, raw_text().view());
  o.emplace(kFixedName[kPublishedAt], published_at_);
  text(kTracePath, trace_path_.view());
  text(kIp, host_->ip.view());
  text(kHostname, host_->hostname.view());
  text(kDeviceId, host_->device_id.view());
  if (host_->tenant) text(kTenant, host_->tenant->view());
  if (host_->tenant_prefix) text(kTenantPrefix, host_->tenant_prefix->view());
  const LogEventSource& src = *source_;
  if (src.sourcetype) text(kSourcetype, src.sourcetype->view());
  if (written_unless_empty(src.index)) text(kIndex, src.index->view());
  if (written_unless_empty(src.source_identifier)) text(kSourceIdentifier, src.source_identifier->view());
  if (written_unless_empty(src.log_source)) text(kLogSource, src.log_source->view());
  // An extra key equal to a fixed key takes its value in place.
  if (extra) {
    for (const auto& kv : *extra) o.insert_or_assign(kv.key(), kv.value());
  }
  return o;
}

// ---- LogEventError ----

std::string LogEventError::message() const {
  switch (kind_) {
    case Kind::MissingField: return fmt::format("Missing required field: {}", field_);
    case Kind::InvalidField: return fmt::format("Invalid field '{}': {}", field_, reason_);
  }
  return {};
}

std::string LogEventError::debug() const {
  std::string out;
  switch (kind_) {
    case Kind::MissingField:
      out = "MissingField(";
      qf::append_debug_quoted(out, field_);
      break;
    case Kind::InvalidField:
      out = "InvalidField(";
      qf::append_debug_quoted(out, field_);
      out += ", ";
      qf::append_debug_quoted(out, reason_);
      break;
  }
  out.push_back(')');
  return out;
}

// ---- LogEventBuilder ----

LogEventBuilder::LogEventBuilder() : shared_host_(current_local_host()) {}

LogEventBuilder::LogEventBuilder(std::shared_ptr<const LogEventHost> host)
    : shared_host_(host ? std::move(host) : empty_host()) {}

LogEventBuilder::LogEventBuilder(std::shared_ptr<const LogEventHost> host, std::shared_ptr<const LogEventSource> source)
    : shared_source_(std::move(source)), shared_host_(host ? std::move(host) : empty_host()) {}

LogEventBuilder::~LogEventBuilder() = default;

LogEventHost& LogEventBuilder::own_host() {
  if (!own_host_) {
    own_host_ = shared_host_ ? std::make_shared<LogEventHost>(*shared_host_) : std::make_shared<LogEventHost>();
    shared_host_.reset();
  }
  return *own_host_;
}

LogEventSource& LogEventBuilder::own_source() {
  if (!own_source_) {
    if (shared_source_) source_ = *shared_source_;
    shared_source_.reset();
    own_source_ = true;
  }
  return source_;
}

const LogEventHost& LogEventBuilder::host() const noexcept {
  if (own_host_) return *own_host_;
  return shared_host_ ? *shared_host_ : *empty_host();
}

LogEventBuilder&& LogEventBuilder::raw(SharedBytes payload) && {
  raw_ = std::move(payload);
  return std::move(*this);
}

LogEventBuilder&& LogEventBuilder::index(SharedText v) && {
  own_source().index = std::move(v);
  return std::move(*this);
}

LogEventBuilder&& LogEventBuilder::source_identifier(SharedText v) && {
  own_source().source_identifier = std::move(v);
  return std::move(*this);
}

LogEventBuilder&& LogEventBuilder::log_source(SharedText v) && {
  own_source().log_source = std::move(v);
  return std::move(*this);
}

LogEventBuilder&& LogEventBuilder::sourcetype(std::optional<SharedText> v) && {
  own_source().sourcetype = std::move(v);
  return std::move(*this);
}

LogEventBuilder&& LogEventBuilder::source(LogEventSource v) && {
  own_source() = std::move(v);
  return std::move(*this);
}

LogEventBuilder&& LogEventBuilder::published_at_text(std::string_view text) && {
  published_at_ = parse_published_at(text);
  return std::move(*this);
}

LogEventBuilder&& LogEventBuilder::published_at(std::int64_t millis) && {
  published_at_ = millis;
  return std::move(*this);
}

LogEventBuilder&& LogEventBuilder::ip(SharedText v) && {
  own_host().ip = std::move(v);
  return std::move(*this);
}

LogEventBuilder&& LogEventBuilder::hostname(SharedText v) && {
  own_host().hostname = std::move(v);
  return std::move(*this);
}

LogEventBuilder&& LogEventBuilder::device_id(SharedText v) && {
  own_host().device_id = std::move(v);
  return std::move(*this);
}

LogEventBuilder&& LogEventBuilder::tenant(std::optional<SharedText> v) && {
  own_host().tenant = std::move(v);
  return std::move(*this);
}

LogEventBuilder&& LogEventBuilder::tenant_prefix(std::optional<SharedText> v) && {
  own_host().tenant_prefix = std::move(v);
  return std::move(*this);
}

LogEventBuilder&& LogEventBuilder::insert_extra(std::string_view key, boost::json::value value) && {
  unshare(extra_).insert_or_assign(key, std::move(value));
  return std::move(*this);
}

LogEventBuilder&& LogEventBuilder::merge_extra(boost::json::object entries) && {
  if (entries.empty()) return std::move(*this);
  if (!extra_ || extra_->empty()) {
    extra_ = std::make_shared<ExtraMap>(std::move(entries));
    return std::move(*this);
  }
  ExtraMap& map = unshare(extra_);
  for (auto& kv : entries) map.insert_or_assign(kv.key(), std::move(kv.value()));
  return std::move(*this);
}

LogEventBuilder&& LogEventBuilder::admission(runtime::AdmissionRef ref) && {
  admission_ = std::move(ref);
  return std::move(*this);
}

void LogEventBuilder::fill(LogEvent& ev) {
  ev.id_ = Uuid::random_v4();
  ev.published_at_ = published_at_ ? *published_at_ : now_millis();
  ev.raw_ = std::move(*raw_);
  ev.trace_path_ = std::move(trace_path_);
  if (own_host_) {
    ev.host_ = std::move(own_host_);
  } else if (shared_host_) {
    ev.host_ = std::move(shared_host_);
  } else {
    ev.host_ = empty_host();  // a builder that was moved from
  }
  if (own_source_) {
    ev.source_ = shared_source_of(std::move(source_));
  } else if (shared_source_) {
    ev.source_ = std::move(shared_source_);
  } else {
    ev.source_ = empty_source();
  }
  ev.extra_ = std::move(extra_);
  ev.admission_ = std::move(admission_);
}

LogEventPtr detach_admission(LogEventPtr event) {
  if (!event || !event->admission()) return event;
  auto copy = std::make_shared<LogEvent>(*event);
  copy->set_admission({});
  return copy;
}

BuildResult<LogEvent> LogEventBuilder::build() && {
  if (!raw_) return LogEventError::missing_field("raw");
  LogEvent ev(LogEvent::Unfilled{});
  fill(ev);
  return ev;
}

BuildResult<LogEventPtr> LogEventBuilder::build_shared() && {
  if (!raw_) return LogEventError::missing_field("raw");
  auto ev = std::make_shared<LogEvent>(LogEvent::Unfilled{});
  fill(*ev);
  return LogEventPtr(std::move(ev));
}

}  // namespace qf::types
