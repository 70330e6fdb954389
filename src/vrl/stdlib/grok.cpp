// parse_grok: grok patterns expanded to one Oniguruma expression when the
// program is compiled, matched with a retry limit so that a pattern with
// heavy backtracking cannot stall a worker on hostile input.

#include "vrl/stdlib/common.hpp"

#include <oniguruma.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace qf::vrl {

using namespace lib;

namespace {

// Turns a grok pattern into one regular expression at compile time and applies it to texts at run
// time. compile_grok expands the %{...} references through a fixed table, compiles the result and
// looks up the group number of each field, keeping all this in a GrokState. f_parse_grok only
// reads that state and makes its own match region and limits on each call. The figure here bounds
// the retries of one match attempt, and ten times as many are allowed for a whole search.
constexpr unsigned long kRetryLimit = 100'000;

// Built on the first call and kept for the life of the program; the views point at string
// literals. Definitions may refer to each other with the same %{...} syntax and may name fields
// themselves: using SYSLOGPROG adds the fields program and pid to the result.
const std::unordered_map<std::string_view, std::string_view>& grok_patterns() {
  static const std::unordered_map<std::string_view, std::string_view> p = {
      {"USERNAME", R"([a-zA-Z0-9._-]+)"},
      {"USER", "%{USERNAME}"},
      {"EMAILLOCALPART", R"([a-zA-Z][a-zA-Z0-9_.+-=:]+)"},
      {"EMAILADDRESS", "%{EMAILLOCALPART}@%{HOSTNAME}"},
      {"INT", R"((?:[+-]?(?:[0-9]+)))"},
      {"BASE10NUM", R"((?<![0-9.+-])(?>[+-]?(?:(?:[0-9]+(?:\.[0-9]+)?)|(?:\.[0-9]+))))"},
      {"NUMBER", "(?:%{BASE10NUM})"},
      {"BASE16NUM", R"((?<![0-9A-Fa-f])(?:[+-]?(?:0x)?(?:[0-9A-Fa-f]+)))"},
      {"POSINT", R"(\b(?:[1-9][0-9]*)\b)"},
      {"NONNEGINT", R"(\b(?:[0-9]+)\b)"},
      {"WORD", R"(\b\w+\b)"},
      {"NOTSPACE", R"(\S+)"},
      {"SPACE", R"(\s*)"},
      {"DATA", R"(.*?)"},
      {"GREEDYDATA", R"(.*)"},
      {"QUOTEDSTRING", R"((?>(?<!\\)(?>"(?>\\.|[^\\"]+)+"|""|(?>'(?>\\.|[^\\']+)+')|''|(?>`(?>\\.|[^\\`]+)+`)|``)))"},
      {"QS", "%{QUOTEDSTRING}"},
      {"UUID", R"([A-Fa-f0-9]{8}-(?:[A-Fa-f0-9]{4}-){3}[A-Fa-f0-9]{12})"},
      {"MAC", R"((?:(?:[A-Fa-f0-9]{2}[:-]){5}[A-Fa-f0-9]{2}|(?:[A-Fa-f0-9]{4}\.){2}[A-Fa-f0-9]{4}))"},
      {"IPV6", R"((?:[0-9A-Fa-f]{0,4}:){2,7}[0-9A-Fa-f]{0,4}(?:%\w+)?)"},
      {"IPV4", R"((?<![0-9])(?:(?:[0-1]?[0-9]{1,2}|2[0-4][0-9]|25[0-5])[.](?:[0-1]?[0-9]{1,2}|2[0-4][0-9]|25[0-5])[.](?:[0-1]?[0-9]{1,2}|2[0-4][0-9]|25[0-5])[.](?:[0-1]?[0-9]{1,2}|2[0-4][0-9]|25[0-5]))(?![0-9]))"},
      {"IP", "(?:%{IPV6}|%{IPV4})"},
      {"HOSTNAME", R"(\b(?:[0-9A-Za-z][0-9A-Za-z-]{0,62})(?:\.(?:[0-9A-Za-z][0-9A-Za-z-]{0,62}))*(?:\.?|\b))"},
      {"IPORHOST", "(?:%{IP}|%{HOSTNAME})"},
      {"HOSTPORT", "%{IPORHOST}:%{POSINT}"},
      {"PATH", R"((?:/[^\s]*)+)"},
      {"URIPATH", R"((?:/[A-Za-z0-9$.+!*'(){},~:;=@#%&_\-]*)+)"},
      {"MONTH", R"(\b(?:[Jj]an(?:uary)?|[Ff]eb(?:ruary)?|[Mm]ar(?:ch)?|[Aa]pr(?:il)?|[Mm]ay|[Jj]un(?:e)?|[Jj]ul(?:y)?|[Aa]ug(?:ust)?|[Ss]ep(?:tember)?|[Oo]ct(?:ober)?|[Nn]ov(?:ember)?|[Dd]ec(?:ember)?)\b)"},
      {"MONTHNUM", R"((?:0?[1-9]|1[0-2]))"},
      {"MONTHDAY", R"((?:(?:0[1-9])|(?:[12][0-9])|(?:3[01])|[1-9]))"},
      {"DAY", R"((?:Mon(?:day)?|Tue(?:sday)?|Wed(?:nesday)?|Thu(?:rsday)?|Fri(?:day)?|Sat(?:urday)?|Sun(?:day)?))"},
      {"YEAR", R"((?>\d\d){1,2})"},
      {"HOUR", R"((?:2[0123]|[01]?[0-9]))"},
      {"MINUTE", R"((?:[0-5][0-9]))"},
      {"SECOND", R"((?:(?:[0-5]?[0-9]|60)(?:[:.,][0-9]+)?))"},
      {"TIME", R"((?!<[0-9])%{HOUR}:%{MINUTE}(?::%{SECOND})(?![0-9]))"},
      {"ISO8601_TIMEZONE", R"((?:Z|[+-]%{HOUR}(?::?%{MINUTE})))"},
      {"TIMESTAMP_ISO8601", R"(%{YEAR}-%{MONTHNUM}-%{MONTHDAY}[T ]%{HOUR}:?%{MINUTE}(?::?%{SECOND})?%{ISO8601_TIMEZONE}?)"},
      {"SYSLOGTIMESTAMP", "%{MONTH} +%{MONTHDAY} %{TIME}"},
      {"PROG", R"([\x21-\x5a\x5c\x5e-\x7e]+)"},
      {"SYSLOGPROG", R"(%{PROG:program}(?:\[%{POSINT:pid}\])?)"},
      {"SYSLOGHOST", "%{IPORHOST}"},
      {"LOGLEVEL", R"(([Aa]lert|ALERT|[Tt]race|TRACE|[Dd]ebug|DEBUG|[Nn]otice|NOTICE|[Ii]nfo|INFO|[Ww]arn?(?:ing)?|WARN?(?:ING)?|[Ee]rr?(?:or)?|ERR?(?:OR)?|[Cc]rit?(?:ical)?|CRIT?(?:ICAL)?|[Ff]atal|FATAL|[Ss]evere|SEVERE|EMERG(?:ENCY)?|[Ee]merg(?:ency)?))"},
  };
  return p;
}

// The name given in the pattern becomes the key of the result, while the expression uses a
// generated group name. A field can therefore have a name that would not do as a group name, such
// as one with a dot.
struct Field {
  std::string name;
  std::string group;  // generated group name
  char type = 's';    // s, i (int), f (float)
};

// Owns the compiled expression and frees it when the last holder lets go. Entry i of groups
// belongs to entry i of fields, so the two must grow together.
struct GrokState : FunctionState {
  regex_t* re = nullptr;
  std::vector<Field> fields;
  std::vector<int> groups;  // group number of each field
  ~GrokState() override {
    if (re != nullptr) onig_free(re);
  }
};

// The flag makes the library setup run once, even when several threads compile programs at the
// same time.
void init_onig() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encs[] = {ONIG_ENCODING_ASCII};
    onig_initialize(encs, 1);
  });
}

// Copies the pattern and replaces each %{NAME:field:type} with its definition, calling itself for
// references inside. "%{INT:n:int}" becomes "(?<g0>(?:[+-]?(?:[0-9]+)))", with the field n of type
// i. When it returns false, err is set and out and fields may be half filled, so the caller must
// discard them.
bool expand(std::string_view pat, std::string& out, std::vector<Field>& fields, int depth, std::string& err) {
  // The pattern of the program is depth 0. The bound would also end a definition that refers back
  // to itself.
  if (depth > 16) {
    err = "grok patterns nest too deeply";
    return false;
  }
  const auto& lib = grok_patterns();
  for (std::size_t i = 0; i < pat.size(); ++i) {
    // A '%' without a following '{' is ordinary text and is copied as it stands.
    if (pat[i] == '%' && i + 1 < pat.size() && pat[i + 1] == '{') {
      const std::size_t close = pat.find('}', i + 2);
      if (close == std::string_view::npos) {
        err = "unterminated %{ in grok pattern";
        return false;
      }
      const std::string_view spec = pat.substr(i + 2, close - i - 2);
      const std::size_t c1 = spec.find(':');
      // Without a colon c1 is npos, and substr then takes the whole of spec.
      const std::string_view name = spec.substr(0, c1);
      std::string_view field, type;
      if (c1 != std::string_view::npos) {
        field = spec.substr(c1 + 1);
        const std::size_t c2 = field.find(':');
        if (c2 != std::string_view::npos) {
          type = field.substr(c2 + 1);
          field = field.substr(0, c2);
        }
      }
      auto it = lib.find(name);
      if (it == lib.end()) {
        err = fmt::format("unknown grok pattern %{{{}}}", name);
        return false;
      }
      std::string inner;
      // Inner fields are added before the outer one gets its number, so the names stay distinct:
      // "%{SYSLOGPROG:p}" gives g0 to program, g1 to pid and g2 to p.
      if (!expand(it->second, inner, fields, depth + 1, err)) return false;
      if (!field.empty()) {
        Field f;
        f.name = std::string(field);
        f.group = fmt::format("g{}", fields.size());
        f.type = type == "int" ? 'i' : (type == "float" ? 'f' : 's');
        if (!type.empty() && type != "int" && type != "float" && type != "string") {
          err = fmt::format("unknown grok field type `{}`", type);
          return false;
        }
        out += "(?<" + f.group + ">" + inner + ")";
        fields.push_back(std::move(f));
      } else {
        // The group keeps an alternation inside the definition from spreading to the text around
        // it, and lets a quantifier after the reference apply to all of it.
        out += "(?:" + inner + ")";
      }
      // Continues at the closing brace, which the loop increment then steps over.
      i = close;
      continue;
    }
    out += pat[i];
  }
  return true;
}

// Runs when the program is compiled. An empty return text means success, anything else is the
// error message. The pattern must be a literal, since its value has to be known before any event
// is seen.
std::string compile_grok(CompileArgs& ca) {
  const Node* p = ca.args[1];
  if (p == nullptr || p->kind != NodeKind::literal || !p->lit.is_bytes()) return "pattern must be a string literal";
  init_onig();
  auto st = std::make_shared<GrokState>();
  std::string expr, err;
  if (!expand(p->lit.as_view(), expr, st->fields, 0, err)) return err;
  OnigErrorInfo info;
  const auto* b = reinterpret_cast<const OnigUChar*>(expr.data());
  // With the ASCII encoding the matcher goes byte by byte, so the text need not be valid UTF-8 and
  // the group offsets are byte offsets that f_parse_grok can use directly.
  const int rc = onig_new(&st->re, b, b + expr.size(), ONIG_OPTION_NONE, ONIG_ENCODING_ASCII, ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(msg, rc, &info);
    // Keeps the destructor of the state from freeing an expression that was not built.
    st->re = nullptr;
    return fmt::format("invalid grok pattern: {}", reinterpret_cast<const char*>(msg));
  }
  for (const auto& f : st->fields) {
    const auto* n = reinterpret_cast<const OnigUChar*>(f.group.data());
    // Looking the number up by name means that plain groups inside the definitions, such as the
    // one in LOGLEVEL, cannot shift the fields. Doing it here saves the lookup for each text.
    st->groups.push_back(onig_name_to_backref_number(st->re, n, n + f.group.size(), nullptr));
  }
  ca.state = std::move(st);
  return {};
}

bool f_parse_grok(Ctx& ctx, Args& a, Value& out) {
  const auto& st = a.st<GrokState>();
  const auto s = a[0].as_view();
  const auto* b = reinterpret_cast<const OnigUChar*>(s.data());
  OnigRegion* region = onig_region_new();
  OnigMatchParam* mp = onig_new_match_param();
  onig_initialize_match_param(mp);
  // Two limits work together: 100,000 retries for the attempt at one start position and 1,000,000
  // for the search over all positions, as a long text offers many places to start.
  onig_set_retry_limit_in_match_of_match_param(mp, kRetryLimit);
  onig_set_retry_limit_in_search_of_match_param(mp, kRetryLimit * 10);
  // The search may start at any byte, so the pattern can match in the middle of the text unless it
  // holds its own anchors.
  const int rc = onig_search_with_param(st.re, b, b + s.size(), b, b + s.size(), region, ONIG_OPTION_NONE, mp);
  onig_free_match_param(mp);
  if (rc < 0) {
    onig_region_free(region, 1);
    if (rc == ONIG_MISMATCH) return ctx.fail("unable to parse the text with the grok pattern");
    return ctx.fail("grok pattern gave up on this text (retry limit)");
  }
  Value res = Value::object();
  auto& o = res.mut_object();
  for (std::size_t i = 0; i < st.fields.size(); ++i) {
    const int g = st.groups[i];
    // A group that took no part in the match has a start of -1. Its field is still set, to null,
    // so each field of the pattern appears in the result: "cron" matched with SYSLOGPROG gives pid
    // as null.
    if (g <= 0 || g >= region->num_regs || region->beg[g] < 0) {
      o.insert(SharedText(st.fields[i].name), Value());
      continue;
    }
    const std::string_view text = s.substr(static_cast<std::size_t>(region->beg[g]),
                                           static_cast<std::size_t>(region->end[g] - region->beg[g]));
    Value v = str(text);
    // strtoll and strtod need a terminating NUL, which a view into the middle of the text does not
    // have.
    const std::string t(text);
    if (st.fields[i].type == 'i') {
      // strtoll reports overflow only through errno, so it has to be cleared first. A number that
      // does not fit, such as 99999999999999999999, or one with other text after it stays a text
      // instead of failing the call.
      errno = 0;
      char* end = nullptr;
      const long long x = std::strtoll(t.c_str(), &end, 10);
      if (errno == 0 && end == t.c_str() + t.size() && !t.empty()) v = Value(static_cast<std::int64_t>(x));
    } else if (st.fields[i].type == 'f') {
      char* end = nullptr;
      const double x = std::strtod(t.c_str(), &end);
      // strtod also reads words such as "inf" and "nan"; the finite check leaves those as texts.
      if (end == t.c_str() + t.size() && !t.empty() && std::isfinite(x)) v = Value(x);
    }
    // Insert is used because a pattern may give two fields the same name.
    o.insert(SharedText(st.fields[i].name), std::move(v));
  }
  onig_region_free(region, 1);
  out = std::move(res);
  return true;
}

}  // namespace

// The pattern is declared with lit to match the check in compile_grok, whose state f_parse_grok
// needs.
void add_grok_function(std::vector<FunctionDef>& t) {
  t.push_back({"parse_grok", {req("value", kStr), lit("pattern", kStr)}, kObj, true, f_parse_grok, compile_grok});
}

}  // namespace qf::vrl
