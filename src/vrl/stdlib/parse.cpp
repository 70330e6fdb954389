// Parsers of common log formats: JSON, syslog (RFC 3164 and RFC 5424),
// key=value pairs and CSV records.

#include "vrl/stdlib/common.hpp"
#include "vrl/time_util.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>

namespace qf::vrl {

using namespace lib;

namespace {

// Parses JSON, syslog lines, key=value pairs and single CSV records into values. The results are
// built locally and moved to out at the end, so a failed call leaves no half-read fields there.
// For syslog one cursor runs through the line: f_parse_syslog reads the priority, picks one of the
// two formats by what follows, and passes cursor and result object on to that parser. The other
// formats keep a plain index into the text.
bool f_parse_json(Ctx& ctx, Args& a, Value& out) {
  std::uint32_t depth = 128;
  if (a.has(1)) {
    const std::int64_t d = a[1].as_int();
    if (d < 1 || d > 128) return ctx.fail("max_depth must be between 1 and 128");
    depth = static_cast<std::uint32_t>(d);
  }
  auto r = parse_json_text(a[0].as_view(), depth);
  if (!r) return ctx.fail("unable to parse json: " + r.error().message());
  out = std::move(r).value();
  return true;
}

// ---- syslog ----

constexpr const char* kSeverities[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
// Indexed by priority / 8. The largest priority let through is 191, which gives 23, the last
// entry, so the order and number of entries must stay as they are.
constexpr const char* kFacilities[] = {"kern",     "user",     "mail",     "daemon",  "auth",   "syslog",
                                       "lpr",      "news",     "uucp",     "cron",    "authpriv", "ftp",
                                       "ntp",      "security", "console",  "solaris-cron", "local0", "local1",
                                       "local2",   "local3",   "local4",   "local5",  "local6", "local7"};

// A forward cursor over the line. The words it returns are views into the input text, so they are
// valid only as long as that text.
struct Scan {
  std::string_view s;
  std::size_t p = 0;
  bool eof() const { return p >= s.size(); }
  // The '\0' at the end lets callers compare with an expected character without testing for the
  // end first. Loops that must tell the end from a NUL in the text use eof.
  char peek() const { return eof() ? '\0' : s[p]; }
  // Stops at the blank without consuming it and returns an empty view when already on one, so
  // callers skip blanks before the next word.
  std::string_view word() {
    const std::size_t b = p;
    while (!eof() && s[p] != ' ') ++p;
    return s.substr(b, p - b);
  }
  void spaces() {
    while (!eof() && s[p] == ' ') ++p;
  }
};

// For keys that may come up more than once, such as repeated parameters in structured data.
void put(ObjectData& o, std::string_view k, Value v) { o.insert(SharedText(k), std::move(v)); }
// For a key put at most once per line.
void put_new(ObjectData& o, std::string_view k, Value v) { o.append_unique(SharedText(k), std::move(v)); }

// A missing id ("-" or empty) becomes null, which parse_5424 takes as a sign to leave the key out.
// "1234" gives an integer, while "worker-1" stays a text.
Value procid_value(std::string_view w) {
  if (w.empty() || w == "-") return Value();
  std::int64_t v = 0;
  bool digits = w.size() < 19;
  for (char c : w) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      digits = false;
      break;
    }
    v = v * 10 + (c - '0');
  }
  return digits ? Value(v) : str(w);
}

// A date without a year (RFC 3164) is put in the latest year that does
// not place it more than a little ahead of now: a December line read in
// early January belongs to last year, a January line from a sender whose
// clock runs slightly ahead on New Year's Eve to next year.
constexpr std::int64_t kYearlessAheadNs = 3LL * 24 * 3600 * 1'000'000'000;

std::optional<std::int64_t> yearless_date(std::int64_t now_ns, unsigned month, unsigned day, unsigned hh, unsigned mm,
                                          unsigned ss, std::int64_t nanos) {
  const std::int64_t year = civil_from_ns(now_ns).year;
  // Goes from the latest year down, so the first date that fits is the one wanted. On 2025-01-02 a
  // line of Dec 31 is tried as 2026 and 2025, both too far ahead, and ends up in 2024. Years in
  // which the date does not exist are passed over.
  for (std::int64_t y = year + 1; y >= year - 1; --y) {
    const auto ns = ns_from_civil(y, month, day, hh, mm, ss, nanos);
    if (ns && *ns <= now_ns + kYearlessAheadNs) return ns;
  }
  // Feb 29 with no leap year near: the latest leap year before now.
  for (std::int64_t y = year - 2; y >= year - 8; --y) {
    // Eight years are needed because a century year can lack its leap day: in 2103 the search runs
    // from 2101 down to 2095 and finds 2096. A date no year has, such as Feb 30, falls through to
    // the empty result.
    if (const auto ns = ns_from_civil(y, month, day, hh, mm, ss, nanos)) return ns;
  }
  return std::nullopt;
}

// Expects the cursor right after the version digit. The header words have a fixed order, and "-"
// stands for a missing one, whose key is then left out. On false, err holds the reason and o may
// be partly filled; the caller drops it.
bool parse_5424(Scan& sc, ObjectData& o, std::string& err) {
  // VERSION already read by the caller.
  sc.spaces();
  const auto ts = sc.word();
  if (ts != "-") {
    const auto ns = parse_rfc3339(ts);
    if (!ns) {
      err = "invalid timestamp";
      return false;
    }
    put_new(o, "timestamp", Value(Timestamp{*ns}));
  }
  sc.spaces();
  const auto host = sc.word();
  sc.spaces();
  const auto app = sc.word();
  sc.spaces();
  const auto proc = sc.word();
  sc.spaces();
  const auto msgid = sc.word();
  sc.spaces();
  if (host != "-") put_new(o, "hostname", str(host));
  if (app != "-") put_new(o, "appname", str(app));
  if (auto pv = procid_value(proc); !pv.is_null()) put_new(o, "procid", std::move(pv));
  if (msgid != "-" && !msgid.empty()) put_new(o, "msgid", str(msgid));
  // Structured data: [id k="v" ...]... or "-".
  if (sc.peek() == '-') {
    ++sc.p;
  } else {
    // Elements follow each other without a blank, as in [a x="1"][b y="2"], so a blank after a
    // closing bracket ends the structured data.
    while (sc.peek() == '[') {
      ++sc.p;
      const std::size_t b = sc.p;
      while (!sc.eof() && sc.s[sc.p] != ' ' && sc.s[sc.p] != ']') ++sc.p;
      const std::string id(sc.s.substr(b, sc.p - b));
      while (!sc.eof() && sc.peek() != ']') {
        sc.spaces();
        const std::size_t kb = sc.p;
        while (!sc.eof() && sc.s[sc.p] != '=' && sc.s[sc.p] != ']') ++sc.p;
        const std::string key(sc.s.substr(kb, sc.p - kb));
        // Reached at the closing bracket when a blank stands before it, or at the end of the text;
        // the check after the loop tells the two apart.
        if (sc.peek() != '=') break;
        ++sc.p;
        if (sc.peek() != '"') {
          err = "invalid structured data";
          return false;
        }
        ++sc.p;
        std::string val;
        while (!sc.eof() && sc.s[sc.p] != '"') {
          // Steps over the backslash so that an escaped quote does not end the value: a\"b is read
          // as a"b.
          if (sc.s[sc.p] == '\\' && sc.p + 1 < sc.s.size()) ++sc.p;
          val += sc.s[sc.p++];
        }
        if (sc.eof()) {
          err = "invalid structured data";
          return false;
        }
        ++sc.p;  // closing quote
        put(o, id + "." + key, str(val));
      }
      if (sc.peek() != ']') {
        err = "invalid structured data";
        return false;
      }
      ++sc.p;
    }
  }
  // Removes just the one separating blank; further blanks belong to the message.
  if (sc.peek() == ' ') ++sc.p;
  auto msg = sc.s.substr(std::min(sc.p, sc.s.size()));
  if (msg.size() >= 3 && msg.substr(0, 3) == "\xEF\xBB\xBF") msg.remove_prefix(3);  // BOM
  put_new(o, "message", str(msg));
  return true;
}

// Time, host and tag are each optional, and what is not recognised stays in the message. A line
// that begins like a timestamp but cannot be read as one is an error, though. The current time is
// passed in because the short date form has no year.
bool parse_3164(Scan& sc, ObjectData& o, std::string& err, std::int64_t now_ns) {
  // Timestamp: "Mmm dd hh:mm:ss" (day possibly space-padded), or RFC 3339.
  const std::size_t start = sc.p;
  const int month = month_from_abbrev(sc.s.substr(sc.p));
  if (month != 0 && sc.p + 3 < sc.s.size() && sc.s[sc.p + 3] == ' ') {
    // Skips the three letters and the blank; spaces then takes care of a padded day as in "May
    // 1".
    sc.p += 4;
    sc.spaces();
    unsigned day = 0, hh = 0, mm = 0, ss = 0;
    // Reads up to maxd digits and returns false when there is none. It does not check the range of
    // the number.
    auto num = [&](unsigned& v, std::size_t maxd) {
      std::size_t n = 0;
      v = 0;
      while (n < maxd && !sc.eof() && std::isdigit(static_cast<unsigned char>(sc.peek()))) {
        v = v * 10 + static_cast<unsigned>(sc.peek() - '0');
        ++sc.p;
        ++n;
      }
      return n > 0;
    };
    if (!num(day, 2) || sc.peek() != ' ') {
      err = "invalid timestamp";
      return false;
    }
    ++sc.p;
    // The order of the tests matters: the cursor steps over a colon only after the test before it
    // has found one there.
    if (!num(hh, 2) || sc.peek() != ':' || (++sc.p, !num(mm, 2)) || sc.peek() != ':' || (++sc.p, !num(ss, 2))) {
      err = "invalid timestamp";
      return false;
    }
    std::int64_t nanos = 0;
    if (sc.peek() == '.') {
      ++sc.p;
      // The first digit counts as hundreds of millions of nanoseconds: ".25" gives 200,000,000 +
      // 50,000,000. After nine digits the scale is 0, so further digits are consumed without
      // effect.
      std::int64_t scale = 100'000'000;
      while (!sc.eof() && std::isdigit(static_cast<unsigned char>(sc.peek()))) {
        nanos += (sc.peek() - '0') * scale;
        scale /= 10;
        ++sc.p;
      }
    }
    const auto ns = yearless_date(now_ns, static_cast<unsigned>(month), day, hh, mm, ss, nanos);
    if (!ns) {
      err = "invalid timestamp";
      return false;
    }
    put_new(o, "timestamp", Value(Timestamp{*ns}));
  } else if (sc.p + 4 < sc.s.size() && std::isdigit(static_cast<unsigned char>(sc.s[sc.p]))) {
    // Once a longer line starts with a digit here, its first word must be a full timestamp, or the
    // call fails.
    const auto w = sc.word();
    const auto ns = parse_rfc3339(w);
    if (!ns) {
      err = "invalid timestamp";
      return false;
    }
    put_new(o, "timestamp", Value(Timestamp{*ns}));
  } else {
    sc.p = start;
  }
  sc.spaces();
  // Host name, unless the next word is already the tag ("app:" or "app[1]:").
  const std::size_t save = sc.p;
  const auto w = sc.word();
  // In "web1 sshd[42]: hi" the first word is the host. In "sshd[42]: hi" the first word has a
  // bracket, so the cursor goes back and the word is read again as the tag.
  if (!w.empty() && w.back() != ':' && w.find('[') == std::string_view::npos) {
    put_new(o, "hostname", str(w));
    sc.spaces();
  } else {
    sc.p = save;
  }
  // Tag: app[pid]: message
  const std::size_t tb = sc.p;
  // The tag ends at the first ':' or '[' within 48 characters. If a blank, the limit or the end
  // comes first, there is no tag and the text stays in the message.
  std::size_t i = tb;
  while (i < sc.s.size() && i - tb < 48 && sc.s[i] != ':' && sc.s[i] != '[' && sc.s[i] != ' ') ++i;
  if (i > tb && i < sc.s.size() && (sc.s[i] == ':' || sc.s[i] == '[')) {
    const auto app = sc.s.substr(tb, i - tb);
    std::string_view pid;
    std::size_t j = i;
    bool ok = true;
    if (sc.s[j] == '[') {
      const std::size_t close = sc.s.find(']', j);
      if (close == std::string_view::npos) {
        ok = false;
      } else {
        pid = sc.s.substr(j + 1, close - j - 1);
        j = close + 1;
      }
    }
    // The cursor moves only when a colon closes the tag. "sshd[42]: hi" gives the appname sshd,
    // the procid 42 and the message "hi", while "sshd[42] hi" stays whole as the message.
    if (ok && j < sc.s.size() && sc.s[j] == ':') {
      put_new(o, "appname", str(app));
      if (!pid.empty()) put_new(o, "procid", procid_value(pid));
      sc.p = j + 1;
      if (sc.peek() == ' ') ++sc.p;
    }
  }
  // substr throws when its start lies past the end, hence the clamp.
  put_new(o, "message", str(sc.s.substr(std::min(sc.p, sc.s.size()))));
  return true;
}

bool f_parse_syslog(Ctx& ctx, Args& a, Value& out) {
  Scan sc{a[0].as_view()};
  while (!sc.eof() && (sc.peek() == ' ')) ++sc.p;
  Value res = Value::object();
  auto& o = res.mut_object();
  o.reserve(10);
  if (sc.peek() == '<') {
    ++sc.p;
    unsigned pri = 0;
    std::size_t n = 0;
    // No test for the end is needed, as peek then returns '\0', which is not a digit.
    while (n < 3 && std::isdigit(static_cast<unsigned char>(sc.peek()))) {
      pri = pri * 10 + static_cast<unsigned>(sc.peek() - '0');
      ++sc.p;
      ++n;
    }
    // 191 is 23 * 8 + 7, the highest facility with the highest severity, so both table lookups
    // below stay in range.
    if (n == 0 || sc.peek() != '>' || pri > 191) return ctx.fail("unable to parse the text as syslog: invalid priority");
    ++sc.p;
    // The lowest three bits are the severity and the rest is the facility: <34> gives 34 % 8 = 2,
    // "crit", and 34 / 8 = 4, "auth".
    put_new(o, "severity", str(kSeverities[pri % 8]));
    put_new(o, "facility", str(kFacilities[pri / 8]));
  }
  std::string err;
  // RFC 5424 starts with a version number and a blank.
  if (std::isdigit(static_cast<unsigned char>(sc.peek())) && sc.p + 1 < sc.s.size() && sc.s[sc.p + 1] == ' ') {
    // Only a single digit followed by a blank counts as a version. A line that starts with a date
    // such as 2024-05-01 has another digit in second place and goes to parse_3164.
    put_new(o, "version", Value(static_cast<std::int64_t>(sc.peek() - '0')));
    sc.p += 1;
    if (!parse_5424(sc, o, err)) return ctx.fail("unable to parse the text as syslog: " + err);
  } else if (!parse_3164(sc, o, err, ctx.now_ns())) {
    return ctx.fail("unable to parse the text as syslog: " + err);
  }
  out = std::move(res);
  return true;
}

// ---- key=value ----

bool f_parse_key_value(Ctx& ctx, Args& a, Value& out) {
  // One index runs through the text, and each turn of the main loop reads a key and, if the
  // delimiter follows, its value. With the defaults, level=info msg="a b" debug gives level
  // "info", msg "a b" and debug true.
  const auto s = a[0].as_view();
  const auto kv = opt_str(a, 1, "=");
  const auto fd = opt_str(a, 2, " ");
  const auto ws = opt_str(a, 3, "lenient");
  const bool standalone = opt_bool(a, 4, true);
  // An empty delimiter would match at every position without moving the index, so the loops below
  // would not end.
  if (kv.empty() || fd.empty()) return ctx.fail("delimiters must not be empty");
  if (ws != "lenient" && ws != "strict") return ctx.fail("whitespace must be \"lenient\" or \"strict\"");
  const bool lenient = ws == "lenient";
  Value res = Value::object();
  auto& o = res.mut_object();
  // Room for about as many pairs as there are delimiters (the object goes
  // on into the event, so not a fixed 32).
  std::size_t pairs = 1;
  for (auto at = s.find(kv); at != std::string_view::npos && pairs < 32; at = s.find(kv, at + kv.size())) ++pairs;
  o.reserve(pairs);
  std::size_t p = 0;
  // The position must not be past the end, because compare throws there. At the very end neither
  // form matches.
  auto starts = [&](std::string_view d) {
    if (d.size() == 1) return p < s.size() && s[p] == d[0];
    return s.compare(p, d.size(), d) == 0;
  };
  // Stops at the field delimiter even when that is a blank or tab itself. So "a= b=1" gives a the
  // empty text instead of swallowing the next pair.
  auto skip_ws = [&] {
    if (!lenient) return;
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t') && !starts(fd)) ++p;
  };
  auto quoted = [&](std::string& v) {
    ++p;
    while (p < s.size() && s[p] != '"') {
      if (s[p] == '\\' && p + 1 < s.size() && (s[p + 1] == '"' || s[p + 1] == '\\')) ++p;
      v += s[p++];
    }
    if (p < s.size()) ++p;
  };
  // A repeated key collects its values: a=1 a=2 a=3 gives ["1","2","3"]. The values added here are
  // texts or true, so an array found under a key was made by an earlier repeat. The old weight is
  // taken first because the entry is changed in place.
  auto add = [&](std::string_view key, Value v) {
    if (Value* old = o.find_mut(key)) {
      const std::uint64_t before = old->weight();
      if (old->is_array()) {
        old->mut_array().push(std::move(v));
      } else {
        Value arr = Value::array();
        arr.mut_array().push(std::move(*old));
        arr.mut_array().push(std::move(v));
        *old = std::move(arr);
      }
      o.note_change(before, *old);
    } else {
      o.append_unique(SharedText(key), std::move(v));
    }
  };
  auto trim_end = [&](std::string_view t) {
    if (lenient) {
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    }
    return t;
  };
  // Two buffers are needed, since key may still be a view into the first while the value is read
  // into the second.
  std::string kbuf, vbuf;  // unescaped quoted texts
  while (p < s.size()) {
    // Takes whole runs of delimiters, so empty fields between them leave nothing in the result.
    while (p < s.size() && (starts(fd) || (lenient && (s[p] == ' ' || s[p] == '\t')))) {
      p += starts(fd) ? fd.size() : 1;
    }
    if (p >= s.size()) break;
    std::string_view key;
    if (s[p] == '"') {
      kbuf.clear();
      quoted(kbuf);
      key = kbuf;
    } else {
      const std::size_t b = p;
      if (kv.size() == 1 && fd.size() == 1) {
        // A plain loop: find_first_of looks each byte up with a call.
        const char k = kv[0], f = fd[0];
        while (p < s.size() && s[p] != k && s[p] != f) ++p;
      } else {
        while (p < s.size() && !starts(kv) && !starts(fd)) ++p;
      }
      // With "," between fields, "a = 1" is cut to "a " first and trimmed to "a". Quoted keys skip
      // this and keep their blanks.
      key = trim_end(s.substr(b, p - b));
    }
    skip_ws();
    if (p < s.size() && starts(kv)) {
      p += kv.size();
      skip_ws();
      std::string_view val;
      if (p < s.size() && s[p] == '"') {
        vbuf.clear();
        quoted(vbuf);
        // Text glued to a closing quote belongs to the value.
        while (p < s.size() && !starts(fd)) vbuf += s[p++];
        val = vbuf;
      } else {
        const std::size_t b = p;
        // Without another delimiter find returns npos, and the minimum turns that into the end of
        // the text.
        p = std::min(s.find(fd, p), s.size());
        val = trim_end(s.substr(b, p - b));
      }
      // A value without a key, as in "=x", is read past but not stored.
      if (!key.empty()) add(key, str(val));
    } else if (!key.empty()) {
      if (standalone) add(key, Value(true));
    }
  }
  out = std::move(res);
  return true;
}

// ---- CSV ----

bool f_parse_csv(Ctx& ctx, Args& a, Value& out) {
  const auto s = a[0].as_view();
  const auto d = opt_str(a, 1, ",");
  if (d.size() != 1) return ctx.fail("delimiter must be a single character");
  const char delim = d[0];
  Value res = Value::array();
  auto& items = res.mut_array();
  std::size_t p = 0;
  // Line breaks at the end are left out, so they do not become part of the last field.
  std::size_t end = s.size();
  while (end > 0 && (s[end - 1] == '\n' || s[end - 1] == '\r')) --end;
  // Each turn reads exactly one field, also after a final delimiter: a,"b ""c""", gives "a", then
  // b "c" and an empty text. An empty input gives one empty field.
  while (true) {
    std::string field;
    if (p < end && s[p] == '"') {
      ++p;
      bool closed = false;
      while (p < end) {
        if (s[p] == '"') {
          // Two quotes in a row inside a quoted field stand for one quote and do not close it.
          if (p + 1 < end && s[p + 1] == '"') {
            field += '"';
            p += 2;
            continue;
          }
          ++p;
          closed = true;
          break;
        }
        field += s[p++];
      }
      if (!closed) return ctx.fail("unable to parse the text as CSV: unterminated quote");
      while (p < end && s[p] != delim) field += s[p++];
    } else {
      const std::size_t b = p;
      while (p < end && s[p] != delim) {
        // An unquoted line break would begin a second record, which is refused; inside quotes it
        // is part of the field.
        if (s[p] == '\n') return ctx.fail("unable to parse the text as CSV: more than one record");
        ++p;
      }
      field = std::string(s.substr(b, p - b));
    }
    items.push(str(field));
    if (p >= end) break;
    ++p;  // delimiter
  }
  out = std::move(res);
  return true;
}

}  // namespace

// The functions read their arguments by position, so the order of the parameters here must match
// the indexes used above.
void add_parse_functions(std::vector<FunctionDef>& t) {
  t.push_back({"parse_json", {req("value", kStr), opt("max_depth", kInt)}, kAny, true, f_parse_json});
  t.push_back({"parse_syslog", {req("value", kStr)}, kObj, true, f_parse_syslog});
  t.push_back({"parse_key_value",
               {req("value", kStr), opt("key_value_delimiter", kStr), opt("field_delimiter", kStr),
                opt("whitespace", kStr), opt("accept_standalone_key", kBool)},
               kObj, true, f_parse_key_value});
  t.push_back({"parse_csv", {req("value", kStr), opt("delimiter", kStr)}, kArr, true, f_parse_csv});
}

}  // namespace qf::vrl
