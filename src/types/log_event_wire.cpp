/*
 * Turns JSON text into LogEventWire records and those records into LogEvent values. A Reader walks
 * the text once by recursive descent; a violated rule ends the walk with a json_scan::Failure,
 * which run_reader turns into an Error with line and column. The WireReading given to the Reader
 * decides how keys are matched, whether the array form is accepted and where unmatched keys go.
 * The record keeps id, raw and published_at as loose JSON values; into_event interprets them
 * afterwards and puts defaults in place of what is missing or malformed. The LogEvent readers at
 * the end chain these two stages.
 */
#include "types/log_event_wire.hpp"

#include "runtime/debug_text.hpp"
#include "runtime/json_scan.hpp"
#include "runtime/utf8.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <memory>
#include <string>
#include <utility>

namespace qf::types {

namespace {

namespace json = boost::json;

// Nesting beyond this is refused, so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 128;
constexpr std::string_view kExpectedEvent = "struct LogEventWire";
// The 13 is written out by hand and has to follow kArrayFields. A list of 12 is accepted as well,
// because the last element, extra, may be left off.
constexpr std::string_view kExpectedLength = "struct LogEventWire with 13 elements";

// The fields in the order of the array form, then trace_path (queue only).
enum Field : int {
  // These numbers are at once the index into kFieldName, the element position in the array form
  // and the bit number in event_object's duplicate mask, so reordering them changes the accepted
  // array layout.
  fId,
  fRaw,
  fIndex,
  fSourceIdentifier,
  fLogSource,
  fSourcetype,
  fTenant,
  fIp,
  fHostname,
  fDeviceId,
  fTenantPrefix,
  fPublishedAt,
  fExtra,
  // Equals 13, which fTracePath takes over as its own number; kFieldCount is then 14. A new array
  // field belongs before this line.
  kArrayFields,
  fTracePath = kArrayFields,
  kFieldCount
};

// Indexed by Field: a name out of step with the enum would send its value to a different member.
constexpr std::string_view kFieldName[kFieldCount] = {
    "id",       "raw",       "index",         "source_identifier", "log_source", "sourcetype", "tenant", "ip",
    "hostname", "device_id", "tenant_prefix", "published_at",      "extra",      "trace_path"};

// field_of's answers besides a field.
constexpr int kUnknown = -1;
// Both answers are negative, so a test for f >= 0 tells a real field from them. A skipped key
// still has its value read, to move past it, and the value is then dropped.
constexpr int kSkipped = -2;

// Compares the key with the 13 array names first, then applies what is special to the reading. For
// example "agent_id" gives fDeviceId in the lenient and payload readings but kUnknown in the queue
// reading.
int field_of(std::string_view key, WireReading reading) {
  for (int i = 0; i < kArrayFields; ++i) {
    if (kFieldName[i] == key) return i;
  }
  // Leaves before the aliases below, so a "_raw" key in a queue text is kept as an extra entry and
  // does not become the payload.
  if (reading == WireReading::queue) return key == kFieldName[fTracePath] ? fTracePath : kUnknown;
  // An alias answers with the same number as the main name, so an object holding both "raw" and
  // "_raw" counts as giving one field twice.
  if (key == "_raw") return fRaw;
  if (key == "agent_id") return fDeviceId;
  // Always "" in what serialize() writes; kept out of extra so that the
  // event is not written with the key twice.
  if (reading == WireReading::payload && key == kFieldName[fTracePath]) return kSkipped;
  return kUnknown;
}

// Gives the address of a text member, or null for id, raw, published_at and extra. field() handles
// those four before it dereferences the result, so a new field that is not text needs its own case
// there.
std::optional<SharedText>* text_field(LogEventWire& w, int f) {
  switch (f) {
    case fIndex: return &w.index;
    case fSourceIdentifier: return &w.source_identifier;
    case fLogSource: return &w.log_source;
    case fSourcetype: return &w.sourcetype;
    case fTenant: return &w.tenant;
    case fIp: return &w.ip;
    case fHostname: return &w.hostname;
    case fDeviceId: return &w.device_id;
    case fTenantPrefix: return &w.tenant_prefix;
    case fTracePath: return &w.trace_path;
    default: return nullptr;
  }
}

// What was found, as the error texts name it.
std::string describe(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool() ? "true" : "false");
    case json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case json::kind::double_: {
      std::string n = fmt::format("{}", v.get_double());
      // The search set also holds e and n, so "1e+20", "inf" and "nan" are left without a suffix.
      if (n.find_first_of(".eEn") == std::string::npos) n += ".0";  // 1 -> 1.0, inf and nan stay
      return fmt::format("floating point `{}`", n);
    }
    case json::kind::string: {
      const auto& s = v.get_string();
      return "string " + debug_quoted(std::string_view(s.data(), s.size()));
    }
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

// "at line L column C" of a byte offset: 1-based, columns in characters.
std::string position(std::string_view s, std::size_t offset) {
  // An error at the end of the input may carry the text's size as its offset; cutting anything
  // larger keeps the loop's s[i] within the text.
  if (offset > s.size()) offset = s.size();
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a character of two
      // bytes moves the column by one.
      ++column;
    }
  }
  return fmt::format("at line {} column {}", line, column);
}

// A JSON number beyond the range of a double: overflow reads as an
// infinity (older queue texts hold infinities as 1e99999), underflow as zero.
double out_of_range_double(std::string_view text) {
  // strtod takes its decimal separator from the current locale; with a comma locale "1.5e999"
  // would stop at the point. The "C" locale is created once and kept for the life of the process.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  return c_locale ? ::strtod_l(copy.c_str(), nullptr, c_locale) : std::strtod(copy.c_str(), nullptr);
}

using json_scan::fail;

// Strict JSON (RFC 8259) straight into the wire record, with the wording of
// the configuration reader's errors.
class Reader : private json_scan::Scanner {
 public:
  Reader(std::string_view text, WireReading reading) : Scanner(text), reading_(reading) {}

  // What a list may hold at most; one more fails it before it is read.
  void limit_events(std::size_t n) { max_events_ = n; }

  // The depth starts at 0 for the outermost value. end() has to come after the event, since it is
  // what refuses text that follows it.
  LogEventWire document() {
    LogEventWire w = event(0);
    end();
    return w;
  }

  std::vector<LogEventWire> list_document() {
    std::vector<LogEventWire> out;
    skip_ws();
    const std::size_t start = pos();
    // An object is refused before it is read: the caller may read it next.
    if (!eof() && peek() == '{') fail("invalid type: map, expected a sequence", start);
    // The wrong value is read in full so that the message can describe it. If it is malformed, or
    // the text is empty, any() fails first with its own message and fail_type is not reached.
    if (eof() || peek() != '[') fail_type(any(0), "a sequence", start);
    advance();
    skip_ws();
    if (eof()) fail("EOF while parsing a list", pos());
    if (peek() == ']') {
      advance();
    } else {
      do {
        // Tested before an element is read: with a limit of 2, the third element fails while out
        // still holds 2, and an empty list passes even with a limit of 0.
        if (out.size() >= max_events_) {
          // Moves to the start of the surplus element, so the reported position is the element and
          // not the space before it.
          skip_ws();
          fail(fmt::format("more than {} events in a list", max_events_), pos());
        }
        // Depth 1, because the surrounding list already takes up level 0 of the nesting allowance.
        out.push_back(event(1));
      } while (next_item(']', "EOF while parsing a list"));
    }
    end();
    return out;
  }

 private:
  [[noreturn]] static void fail_type(const json::value& found, std::string_view expected, std::size_t offset) {
    fail(fmt::format("invalid type: {}, expected {}", describe(found), expected), offset);
  }

  // ---- Events ----

  LogEventWire event(int depth) {
    // Chooses the form by the first character after white space: an object or, outside the payload
    // reading, an array. Anything else is read by any() just to be named in the error.
    skip_ws();
    if (!eof() && peek() == '{') return event_object(depth);
    const std::size_t start = pos();
    if (!eof() && peek() == '[') {
      // A payload that happens to be a list of 12 or 13 values is no event.
      if (reading_ == WireReading::payload) {
        fail(fmt::format("invalid type: sequence, expected {}", kExpectedEvent), start);
      }
      return event_array(depth);
    }
    fail_type(any(depth), kExpectedEvent, start);
  }

  LogEventWire event_object(int depth) {
    // Depths 0 to 127 pass, so at most 128 containers can be nested. This check is repeated
    // wherever a container opens.
    if (depth >= kMaxDepth) fail("recursion limit exceeded", pos());
    advance();
    LogEventWire w;
    ExtraMap nested;  // queue: the entries of an "extra" object, merged last
    // One bit per Field number; the 14 fields fit easily into an unsigned.
    unsigned seen = 0;
    skip_ws();
    if (eof()) fail("EOF while parsing an object", pos());
    if (peek() == '}') {
      advance();
    } else {
      bool first = true;
      do {
        skip_ws();
        key_start(first);
        first = false;
        // Noted before the key is read, so a duplicate is reported at the repeated key and not at
        // its value.
        const std::size_t at = pos();
        // The view may point into key_scratch_, which an object inside the value overwrites. The
        // key must therefore be matched or copied before the value is read.
        const std::string_view key = string(key_scratch_);
        colon();
        const int f = field_of(key, reading_);
        if (f >= 0) {
          // The shift binds tighter than the mask. "raw" sets bit 1; a later "_raw" also maps to
          // 1, finds the bit set and fails as a duplicate of `raw`.
          if (seen >> f & 1u) fail(fmt::format("duplicate field `{}`", kFieldName[f]), at);
          seen |= 1u << f;
          field(w, f, depth + 1, nested);
        } else if (f == kUnknown && reading_ != WireReading::lenient) {
          std::string name(key);  // the value may reuse the scratch buffer
          // Unmatched keys are not checked for repetition: the later value replaces the earlier
          // one, and a null is stored as a value.
          w.extra.insert_or_assign(name, any(depth + 1));
        } else {
          (void)any(depth + 1);
        }
      } while (next_item('}', "EOF while parsing an object"));
    }
    // payload() refuses null, so an unset raw here means that neither "raw" nor "_raw" was among
    // the keys.
    if (reading_ == WireReading::payload && !w.raw) fail(fmt::format("missing field `{}`", kFieldName[fRaw]), pos());
    // Merging after the loop makes the result independent of key order: in the queue reading, an
    // "extra" object with a = 1 beside a top-level a = 2 gives a = 1 whichever comes first.
    for (auto& kv : nested) w.extra.insert_or_assign(kv.key(), std::move(kv.value()));
    return w;
  }

  // Assigns elements to fields purely by position, so trace_path cannot appear here. Elements past
  // the 13th are read and dropped, which lets the length error state the true count.
  LogEventWire event_array(int depth) {
    if (depth >= kMaxDepth) fail("recursion limit exceeded", pos());
    const std::size_t start = pos();
    advance();
    LogEventWire w;
    ExtraMap nested;
    std::size_t n = 0;
    skip_ws();
    if (eof()) fail("EOF while parsing a list", pos());
    if (peek() == ']') {
      advance();
    } else {
      do {
        if (n < kArrayFields) {
          field(w, static_cast<int>(n), depth + 1, nested);
        } else {
          (void)any(depth + 1);
        }
        ++n;
      } while (next_item(']', "EOF while parsing a list"));
    }
    // Lengths 12 and 13 pass, 11 and 14 fail. The check can only run after the closing bracket,
    // when n is final.
    if (n < kArrayFields - 1 || n > kArrayFields) {
      fail(fmt::format("invalid length {}, expected {}", n, kExpectedLength), start);
    }
    // Only the queue reading leaves entries here: the lenient one writes into w.extra directly,
    // and the payload one has refused the array form.
    for (auto& kv : nested) w.extra.insert_or_assign(kv.key(), std::move(kv.value()));
    return w;
  }

  // Reads one value into field f, for the object and the array form alike. The depth passed in is
  // that of the value, one more than that of the event.
  void field(LogEventWire& w, int f, int depth, ExtraMap& nested) {
    switch (f) {
      case fId: w.id = nullable(depth); return;
      case fRaw: w.raw = reading_ == WireReading::payload ? payload(depth) : nullable(depth); return;
      case fPublishedAt: w.published_at = nullable(depth); return;
      case fExtra: extra(w, depth, nested); return;
      default: *text_field(w, f) = text(depth); return;
    }
  }

  // Turns null into an empty optional, so that later code cannot tell a null from an absent key.
  std::optional<json::value> nullable(int depth) {
    json::value v = any(depth);
    if (v.is_null()) return std::nullopt;
    return v;
  }

  // The payload reading takes only what carries a payload.
  json::value payload(int depth) {
    skip_ws();
    const std::size_t start = pos();
    json::value v = any(depth);
    // Only the kind is checked here, not the elements of a list; raw_from decides which of them
    // are bytes.
    if (!v.is_string() && !v.is_array()) fail_type(v, "a string or a list of bytes", start);
    return v;
  }

  std::optional<SharedText> text(int depth) {
    skip_ws();
    const std::size_t start = pos();
    // The common case goes straight from the scanned text to SharedText, without a json::value in
    // between. An empty string counts as a value here, unlike null.
    if (!eof() && peek() == '"') return SharedText(string(scratch_));
    json::value v = any(depth);
    if (v.is_null()) return std::nullopt;
    fail_type(v, "a string", start);
  }

  void extra(LogEventWire& w, int depth, ExtraMap& nested) {
    skip_ws();
    const std::size_t start = pos();
    json::value v = any(depth);
    // The lenient reading has no other source of extra entries and can store the object at once.
    // The other readings also collect unmatched keys in w.extra, so the object waits in nested, to
    // be merged and not to replace them.
    if (v.is_object()) {
      (reading_ == WireReading::lenient ? w.extra : nested) = std::move(v.get_object());
    } else if (reading_ != WireReading::lenient) {
      // Plain serialize() text flattens an extra field named "extra".
      w.extra.insert_or_assign("extra", std::move(v));
    } else {
      // Reached for null too: the lenient reading takes nothing but an object for "extra".
      fail_type(v, "a map", start);
    }
  }

  // ---- Values ----

  json::value any(int depth) {
    // Passes its depth on unchanged; object() and array() test it and hand depth + 1 to their
    // children, which is what bounds the mutual recursion.
    skip_ws();
    if (eof()) fail("EOF while parsing a value", pos());
    switch (peek()) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        // The view may lie in scratch_, which the next string reuses, so the characters are copied
        // into a json::string at once.
        const std::string_view s = string(scratch_);
        return json::string(s.data(), s.size());
      }
      case 't': literal("true"); return true;
      case 'f': literal("false"); return false;
      case 'n': literal("null"); return nullptr;
      default:
        // A leading "+" or "." starts no JSON number and ends in "expected value".
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        fail("expected value", pos());
    }
  }

  json::value object(int depth) {
    if (depth >= kMaxDepth) fail("recursion limit exceeded", pos());
    advance();
    json::object o;
    skip_ws();
    if (eof()) fail("EOF while parsing an object", pos());
    if (peek() == '}') {
      advance();
      return o;
    }
    bool first = true;
    do {
      skip_ws();
      key_start(first);
      first = false;
      // Copied, because reading the value may run object() again and overwrite key_scratch_.
      std::string key(string(key_scratch_));
      colon();
      o.insert_or_assign(key, any(depth + 1));  // a repeated key keeps its later value
    } while (next_item('}', "EOF while parsing an object"));
    return o;
  }

  json::value array(int depth) {
    if (depth >= kMaxDepth) fail("recursion limit exceeded", pos());
    advance();
    json::array a;
    skip_ws();
    if (eof()) fail("EOF while parsing a list", pos());
    if (peek() == ']') {
      advance();
      return a;
    }
    do {
      a.push_back(any(depth + 1));
    } while (next_item(']', "EOF while parsing a list"));
    return a;
  }

  json::value number() {
    // Named with its class because this method hides the scanner's method of the same name.
    const json_scan::NumberToken t = Scanner::number("EOF while parsing a value");
    // Integers as the JSON library's parser gives them: int64 where they
    // fit, uint64 above, a double beyond.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!t.is_float && !t.overflow) {
      if (!t.negative) {
        // 9223372036854775807 still becomes an int64, while 9223372036854775808 is returned as a
        // uint64 by the next line.
        if (t.magnitude < kMinMagnitude) return static_cast<std::int64_t>(t.magnitude);
        return t.magnitude;
      }
      if (t.magnitude < kMinMagnitude) return -static_cast<std::int64_t>(t.magnitude);
      // The magnitude 2^63 has no positive int64 to negate, so the smallest value is returned by
      // name. Anything lower falls through to the double.
      if (t.magnitude == kMinMagnitude) return std::numeric_limits<std::int64_t>::min();
    }
    const std::string_view text = t.text;
    double v = 0.0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars leaves v untouched when out of range, so without this step 1e999 would read as 0.
    if (r.ec == std::errc::result_out_of_range) v = out_of_range_double(text);
    return v;
  }

  WireReading reading_;
  std::size_t max_events_ = SIZE_MAX;
  // Values and keys have separate buffers, so that reading a string value does not overwrite the
  // key it belongs to.
  std::string scratch_;
  std::string key_scratch_;
};

// The one place where the reader's exceptions become a Result. The text must be the one the Reader
// scanned, since the failure's offset is resolved against it.
template <typename T, typename Run>
Result<T> run_reader(std::string_view text, Run&& run) {
  try {
    return run();
  } catch (const json_scan::Failure& f) {
    return Error(fmt::format("{} {}", f.message, position(text, f.offset)));
  } catch (const std::bad_alloc&) {
    return Error("out of memory while reading an event");
  }
}

// ---- Conversion ----

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, or the hyphenated 8-4-4-4-12 form, bare, in braces or
// after "urn:uuid:".
std::optional<Uuid> parse_uuid(std::string_view s) {
  // The lengths are 9 + 36 and 36 + 2, so both wrapped forms need the hyphens inside: 32 bare
  // digits in braces are refused.
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  const bool hyphenated = s.size() == 36;
  if (!hyphenated && s.size() != 32) return std::nullopt;
  Uuid::Bytes b{};
  std::size_t digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    const int d = hex_value(s[i]);
    if (d < 0) return std::nullopt;
    // Two digits make a byte, the high one first: "a7" gives 0x0a, then 0xa7. Both forms contain
    // exactly 32 digits, so the index stays within 0 to 15.
    b[digits / 2] = static_cast<std::uint8_t>(b[digits / 2] << 4 | d);
    ++digits;
  }
  return Uuid(b);
}

// Writes the number big-endian into the last 8 bytes and leaves the first 8 zero: 258 sets byte 14
// to 1 and byte 15 to 2.
Uuid uuid_of_number(std::uint64_t n) {
  Uuid::Bytes b{};
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(15 - i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return Uuid(b);
}

// A UUID text or a non-negative integer gives the same id each time. Anything else, such as other
// text, a negative number or a fraction, gets a random id, so reading the same text twice gives
// two ids.
Uuid id_from(const std::optional<json::value>& v) {
  if (v) {
    if (v->is_string()) {
      const auto& s = v->get_string();
      if (auto id = parse_uuid(std::string_view(s.data(), s.size()))) return *id;
    } else if (v->is_uint64()) {
      return uuid_of_number(v->get_uint64());
    } else if (v->is_int64() && v->get_int64() >= 0) {
      return uuid_of_number(static_cast<std::uint64_t>(v->get_int64()));
    }
  }
  return Uuid::random_v4();
}

SharedBytes raw_from(const std::optional<json::value>& v) {
  if (!v) return {};
  if (v->is_string()) {
    const auto& s = v->get_string();
    return SharedBytes(std::string_view(s.data(), s.size()));
  }
  if (v->is_array()) {
    std::string bytes;
    // Elements that are not integers from 0 to 255 are left out without an error: 104, 300, 105
    // gives the two bytes "hi".
    for (const auto& e : v->get_array()) {
      if (e.is_int64() && e.get_int64() >= 0 && e.get_int64() <= 255) {
        bytes.push_back(static_cast<char>(e.get_int64()));
      } else if (e.is_uint64() && e.get_uint64() <= 255) {
        bytes.push_back(static_cast<char>(e.get_uint64()));
      }
    }
    return SharedBytes(bytes);
  }
  return {};
}

// Unsigned decimal with an optional "+", at most 64 bits; 0 otherwise.
std::int64_t time_from_text(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint64_t v = 0;
  if (t.empty()) return 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, a last digit of 5 gives
    // exactly the 64-bit maximum and passes, while a 6 lowers the bound by one and yields 0.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return static_cast<std::int64_t>(v);  // the same 64 bits
}

// An absent time means now, but a number that cannot be a time means 0: -5 and 1.5 both give 0.
std::int64_t time_from(const std::optional<json::value>& v) {
  if (!v) return now_millis();
  switch (v->kind()) {
    case json::kind::int64: return v->get_int64() >= 0 ? v->get_int64() : 0;
    // Values from 2^63 up keep their bits and come out negative, just as in time_from_text.
    case json::kind::uint64: return static_cast<std::int64_t>(v->get_uint64());
    case json::kind::double_: return 0;
    case json::kind::string: {
      const auto& s = v->get_string();
      return time_from_text(std::string_view(s.data(), s.size()));
    }
    default: return now_millis();  // boolean, array, object
  }
}

}  // namespace

Result<LogEventWire> LogEventWire::parse(std::string_view json, WireReading reading) {
  // The Reader is built inside the callback, so that run_reader's handlers cover its construction
  // too.
  return run_reader<LogEventWire>(json, [&] { return Reader(json, reading).document(); });
}

Result<std::vector<LogEventWire>> LogEventWire::parse_list(std::string_view json, WireReading reading,
                                                          std::size_t max_events) {
  return run_reader<std::vector<LogEventWire>>(json, [&] {
    Reader r(json, reading);
    r.limit_events(max_events);
    return r.list_document();
  });
}

// Consumes the record: text fields and extra are moved out, so it should not be read afterwards.
// The loose values are converted by id_from, raw_from and time_from, none of which reports an
// error.
LogEvent LogEventWire::into_event() && {
  LogEventParts p;
  p.id = id_from(id);
  p.raw = raw_from(raw);
  p.published_at = time_from(published_at);
  if (trace_path) p.trace_path = std::move(*trace_path);
  auto host = std::make_shared<LogEventHost>();
  // The default stands in only for a missing or null address; an empty string is kept as given.
  host->ip = ip ? std::move(*ip) : SharedText("127.0.0.1");
  if (hostname) host->hostname = std::move(*hostname);
  if (device_id) host->device_id = std::move(*device_id);
  host->tenant = std::move(tenant);
  host->tenant_prefix = std::move(tenant_prefix);
  p.host = std::move(host);
  p.sourcetype = std::move(sourcetype);
  p.index = std::move(index);
  p.source_identifier = std::move(source_identifier);
  p.log_source = std::move(log_source);
  // No map is allocated for an event without extra entries, so p.extra then keeps its initial
  // state.
  if (!extra.empty()) p.extra = std::make_shared<ExtraMap>(std::move(extra));
  return LogEvent(std::move(p));
}

// ---- LogEvent's JSON readers ----

namespace {

Result<LogEvent> read_one(std::string_view text, WireReading reading) {
  auto wire = LogEventWire::parse(text, reading);
  if (!wire.ok()) return std::move(wire).error();
  return std::move(wire).value().into_event();
}

}  // namespace

Result<LogEvent> LogEvent::from_json(std::string_view text) { return read_one(text, WireReading::lenient); }

Result<LogEvent> LogEvent::from_json(std::span<const std::uint8_t> bytes) {
  // Views the same bytes as characters without copying them; the length travels along, so no
  // terminator is needed.
  return from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// All or nothing: events are built only after the whole list has been read. No maximum is passed,
// so the length is not limited here.
Result<std::vector<LogEvent>> LogEvent::from_json_list(std::string_view text) {
  auto wires = LogEventWire::parse_list(text, WireReading::lenient);
  if (!wires.ok()) return std::move(wires).error();
  std::vector<LogEvent> out;
  out.reserve(wires->size());
  for (auto& w : *wires) out.push_back(std::move(w).into_event());
  return out;
}

Result<LogEvent> LogEvent::from_queue_json(std::string_view text) { return read_one(text, WireReading::queue); }

}  // namespace qf::types
