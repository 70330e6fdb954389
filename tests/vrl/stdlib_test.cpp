/*
 * Checks the built-in functions group by group through tables of program, event, expected JSON and
 * an optional error flag. Most groups have one table of results and a second of failures, where
 * the third field is a piece of the error text. An empty event means the program brings its own
 * input. Calls that can fail are mostly written with "!", which lets the error end the run so that
 * its text can be compared. Inputs too large for a table row go through run_program instead.
 */
#include "support.hpp"

#include <gtest/gtest.h>

namespace qf::vrl {
namespace {

using test::check_cases;
using test::run_program;

TEST(StdlibTypes, CoercionsAndTests) {
  // Conversions lose detail in set ways: 3.9 becomes 3, the float 3.0 prints as "3", and a
  // timestamp becomes whole seconds, so one minute after the epoch is 60. Null converts to "" or
  // 0.0, which lets a missing field pass through to_string and to_float without an error.
  check_cases({
      {"to_string(5)", "", R"("5")"},
      {"to_string(3.0)", "", R"("3")"},
      {"to_string(-2.5)", "", R"("-2.5")"},
      {"to_string(true)", "", R"("true")"},
      {"to_string(null)", "", R"("")"},
      {"to_string(t'2024-05-01T10:00:00.5Z')", "", R"("2024-05-01T10:00:00.500Z")"},
      {"to_int(\" 42 \")", "", "42"},
      {"to_int(\"-7\")", "", "-7"},
      {"to_int(3.9)", "", "3"},
      {"to_int(true)", "", "1"},
      {"to_int(t'1970-01-01T00:01:00Z')", "", "60"},
      {"to_float(\"2.5\")", "", "2.5"},
      {"to_float(\"1e3\")", "", "1000.0"},
      {"to_float(7)", "", "7.0"},
      {"to_float(null)", "", "0.0"},
      {"to_bool(\"yes\")", "", "true"},
      {"to_bool(\"0\")", "", "false"},
      {"to_bool(0)", "", "false"},
      {"string(.s)", R"({"s":"x"})", R"("x")"},
      {"int(.i)", R"({"i":3})", "3"},
      {"object(.o)", R"({"o":{}})", "{}"},
      {"array(.a)", R"({"a":[1]})", "[1]"},
      {"is_string(\"a\") && is_integer(1) && is_float(1.5) && is_boolean(false) && is_null(null)", "", "true"},
      {"is_array([]) && is_object({}) && is_regex(r'a') && is_timestamp(now())", "", "true"},
      {"is_string(1) || is_integer(\"1\")", "", "false"},
      {"is_nullish(\" \") && is_nullish(\"-\") && is_nullish(null) && !is_nullish(\"a\")", "", "true"},
      {"is_json(\"{}\") && !is_json(\"{\")", "", "true"},
      {"is_empty(\"\") && is_empty([]) && !is_empty({\"a\":1})", "", "true"},
      {"exists(.a[1])", R"({"a":[1,2]})", "true"},
  });
  // The to_ functions convert, while string, int and object only assert the type: int! refuses the
  // text "1" that to_int would accept. The whole text must be a number, so "4x" fails, and values
  // beyond the 64-bit range fail instead of being clamped. "nan" is refused although many C
  // parsers accept it.
  check_cases({
      {"to_string!(.o)", R"({"o":{}})", "must be", true},
      {"to_int!(\"4x\")", "", "unable to parse the text as an integer", true},
      {"to_int!(\"99999999999999999999\")", "", "unable to parse", true},
      {"to_int!(1e300)", "", "out of the integer range", true},
      {"to_float!(\"nan\")", "", "unable to parse the text as a float", true},
      {"to_float!(\"abc\")", "", "unable to parse", true},
      {"to_bool!(\"maybe\")", "", "unable to parse the text as a boolean", true},
      {"string!(.i)", R"({"i":1})", "expected string, got integer", true},
      {"int!(.s)", R"({"s":"1"})", "expected integer, got string", true},
      {"object!(.a)", R"({"a":[]})", "expected object, got array", true},
  });
}

TEST(StdlibStrings, TextFunctions) {
  // Lengths and cuts count characters, not bytes: "héllo" is 5 long, and cutting it at 2 keeps
  // "hé", which is 3 bytes in UTF-8. The truncate suffix comes on top of the limit. A split limit
  // counts the pieces, and the last piece keeps the rest unsplit. In a replacement, $$ stands for
  // one dollar sign, so ${1}$$ turns "ab" into "a$b". The parse_int row adds 255, 16 and -3 to get
  // 268; without a base, the 0x prefix selects hexadecimal.
  check_cases({
      {"contains(\"Hello\", \"ell\")", "", "true"},
      {"contains(\"Hello\", \"ELL\")", "", "false"},
      {"contains(\"Hello\", \"ELL\", case_sensitive: false)", "", "true"},
      {"starts_with(\"prefix-x\", \"prefix\") && ends_with(\"x.log\", \".log\")", "", "true"},
      {"starts_with(\"ab\", \"abc\")", "", "false"},
      {"ends_with(\"X.LOG\", \".log\", false)", "", "true"},
      {"downcase(\"AbC\") + upcase(\"dEf\")", "", R"("abcDEF")"},
      {"strip_whitespace(\"  a b \\n\")", "", R"("a b")"},
      {"truncate(\"abcdef\", 3)", "", R"("abc")"},
      {"truncate(\"abcdef\", 3, true)", "", R"("abc...")"},
      {"truncate(\"abcdef\", 3, suffix: \"~\")", "", R"("abc~")"},
      {"truncate(\"héllo\", 2)", "", R"("hé")"},
      {"truncate(\"ab\", 5)", "", R"("ab")"},
      {"split(\"a,b,,c\", \",\")", "", R"(["a","b","","c"])"},
      {"split(\"a,b,c\", \",\", 2)", "", R"(["a","b,c"])"},
      {"split(\"a1b22c\", r'\\d+')", "", R"(["a","b","c"])"},
      {"split(\"\", \",\")", "", R"([""])"},
      {"join([\"a\", \"b\"], \"-\")", "", R"("a-b")"},
      {"join([\"a\", \"b\"])", "", R"("ab")"},
      {"replace(\"aXbXc\", \"X\", \"-\")", "", R"("a-b-c")"},
      {"replace(\"aXbXc\", \"X\", \"-\", count: 1)", "", R"("a-bXc")"},
      {"replace(\"a1b22\", r'\\d+', \"#\")", "", R"("a#b#")"},
      {"replace(\"john smith\", r'(?P<first>\\w+) (?P<last>\\w+)', \"$last, $first\")", "", R"("smith, john")"},
      {"replace(\"ab\", r'(a)', \"${1}$$\")", "", R"("a$b")"},
      {"slice(\"abcdef\", 1, 3)", "", R"("bc")"},
      {"slice(\"abcdef\", -2)", "", R"("ef")"},
      {"slice([1,2,3], 1)", "", "[2,3]"},
      {"length(\"abc\") + length([1,2]) + length({\"a\":1})", "", "6"},
      {"strlen(\"héllo\")", "", "5"},
      {"parse_int!(\"ff\", 16) + parse_int!(\"0x10\") + parse_int!(\"-3\")", "", "268"},
  });
  // Bad bounds are errors, not empty results: start 5 lies past the end of "abc".
  // 9223372036854775808 is one more than the largest 64-bit integer. The upcase row has its
  // argument type come from the event, so the mismatch shows up when the program runs.
  check_cases({
      {"join!([\"a\", 1])", "", "all array items must be strings", true},
      {"slice!(\"abc\", 5)", "", "start is out of range", true},
      {"slice!(\"abc\", 2, 1)", "", "end is before start", true},
      {"truncate!(\"abc\", -1)", "", "limit must not be negative", true},
      {"parse_int!(\"12\", 40)", "", "base must be between 2 and 36", true},
      {"parse_int!(\"9223372036854775808\")", "", "out of range", true},
      {"upcase(.n)", R"({"n":1})", "argument `value` must be string, got integer", true},
  });
}

TEST(StdlibRegex, MatchAndCaptures) {
  // An optional group that took no part in the match keeps its key with null, so the result has
  // the same keys either way. With numeric_groups, "0" is the whole match and a named group
  // appears under both its number and its name. Captures stay text, so id is "7". parse_regex_all
  // answers an empty array when nothing matches.
  check_cases({
      {"match(\"error 42\", r'\\d+')", "", "true"},
      {"match(\"error\", r'^\\d+$')", "", "false"},
      {"parse_regex!(\"user=bob id=7\", r'user=(?P<user>\\w+) id=(?P<id>\\d+)')", "", R"({"user":"bob","id":"7"})"},
      {"parse_regex!(\"ab\", r'(?P<x>a)(b)', numeric_groups: true)", "", R"({"0":"ab","1":"a","2":"b","x":"a"})"},
      {"parse_regex!(\"a\", r'(?P<x>a)(?P<y>z)?')", "", R"({"x":"a","y":null})"},
      {"parse_regex_all!(\"a1 b2\", r'(?P<c>[a-z])(?P<d>\\d)')", "", R"([{"c":"a","d":"1"},{"c":"b","d":"2"}])"},
      {"parse_regex_all!(\"xyz\", r'\\d')", "", "[]"},
      {"parse_regex(\"(?i)\", r'(?i)ABC') ?? \"none\"", "", R"("none")"},
  });
  check_cases({{"parse_regex!(\"abc\", r'\\d')", "", "could not find any pattern matches", true}});
}

TEST(StdlibParse, JsonAndCsvAndKeyValue) {
  // A doubled quote inside a quoted CSV field stands for one quote. In key-value text, a repeated
  // key collects its values in an array in input order, and a word without a delimiter becomes
  // true unless accept_standalone_key is off, when it is dropped. max_depth counts array levels,
  // so [[1]] just fits a depth of 2.
  check_cases({
      {"parse_json!(\"{\\\"a\\\":[1,2.5,null,true]}\")", "", R"({"a":[1,2.5,null,true]})"},
      {"parse_json!(\"[[1]]\", max_depth: 2)", "", "[[1]]"},
      {"parse_csv!(\"a,\\\"b,c\\\",\\\"d\\\"\\\"e\\\"\")", "", R"(["a","b,c","d\"e"])"},
      {"parse_csv!(\"a;b\", \";\")", "", R"(["a","b"])"},
      {"parse_key_value!(\"a=1 b=\\\"two words\\\" flag c=3\")", "", R"({"a":"1","b":"two words","flag":true,"c":"3"})"},
      {"parse_key_value!(\"a:1|b:2\", key_value_delimiter: \":\", field_delimiter: \"|\")", "", R"({"a":"1","b":"2"})"},
      {"parse_key_value!(\"a=1 a=2 a=3\")", "", R"({"a":["1","2","3"]})"},
      {"parse_key_value!(\"flag x=1\", accept_standalone_key: false)", "", R"({"x":"1"})"},
      {"parse_key_value!(\"k=\\\"q\\\\\\\"x\\\"\")", "", R"({"k":"q\"x"})"},
      {"parse_key_value!(\"\")", "", "{}"},
  });
  // One more level than the row above, [[[1]]], goes past a max_depth of 2. An empty delimiter is
  // refused because it could not separate anything.
  check_cases({
      {"parse_json!(\"{\")", "", "unable to parse json", true},
      {"parse_json!(\"[[[1]]]\", max_depth: 2)", "", "nesting too deep", true},
      {"parse_json!(\"1\", max_depth: 0)", "", "max_depth must be between 1 and 128", true},
      {"parse_csv!(\"\\\"open\")", "", "unterminated quote", true},
      {"parse_key_value!(\"a=1\", field_delimiter: \"\")", "", "delimiters must not be empty", true},
      {"parse_key_value!(\"a=1\", whitespace: \"odd\")", "", "whitespace must be", true},
  });
  // 100,000 nested arrays: an error, not a stack overflow.
  auto o = run_program("parse_json!(.m)", "{\"m\":\"" + std::string(100000, '[') + std::string(100000, ']') + "\"}");
  // The brackets sit inside a JSON string, so the event itself is shallow and the depth error has
  // to come from parse_json reading .m.
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.text.find("nesting too deep"), std::string::npos);
}

TEST(StdlibParse, Syslog) {
  // The priority is facility times 8 plus severity: 34 is 4 * 8 + 2, auth and crit, and 165 is 20
  // * 8 + 5, local4 and notice. Fields given as "-" are left out of the object, except that
  // message stays as "". A numeric procid becomes an integer, and structured data is stored under
  // its id, a dot and the parameter name. The older format carries no year, so those rows delete
  // the timestamp or format it without one.
  check_cases({
      {"parse_syslog!(\"<34>1 2024-05-01T10:00:00.123Z host1 app 42 ID47 - message text\")", "",
       R"({"severity":"crit","facility":"auth","version":1,"timestamp":"2024-05-01T10:00:00.123Z","hostname":"host1","appname":"app","procid":42,"msgid":"ID47","message":"message text"})"},
      {"parse_syslog!(\"<165>1 2003-10-11T22:14:15.003Z mymachine evntslog - ID47 [exampleSDID@32473 iut=\\\"3\\\" eventSource=\\\"App\\\"] An event\")",
       "",
       R"({"severity":"notice","facility":"local4","version":1,"timestamp":"2003-10-11T22:14:15.003Z","hostname":"mymachine","appname":"evntslog","msgid":"ID47","exampleSDID@32473.iut":"3","exampleSDID@32473.eventSource":"App","message":"An event"})"},
      {"p = parse_syslog!(\"<13>Feb  5 17:32:18 myhost sshd[1234]: Accepted password\")\ndel(p.timestamp)\np", "",
       R"({"severity":"notice","facility":"user","hostname":"myhost","appname":"sshd","procid":1234,"message":"Accepted password"})"},
      {"p = parse_syslog!(\"<134>Jan 15 10:22:01 fw01 kernel: action=drop\")\n[p.appname, p.message, format_timestamp!(p.timestamp, \"%m-%d %H:%M:%S\")]", "",
       R"(["kernel","action=drop","01-15 10:22:01"])"},
      {"parse_syslog!(\"<13>1 - - - - - -\")", "", R"({"severity":"notice","facility":"user","version":1,"message":""})"},
  });
  // The highest valid priority is 23 * 8 + 7 = 191, so 999 is refused. The last row opens a
  // structured data block that is never closed.
  check_cases({
      {"parse_syslog!(\"<999>x\")", "", "invalid priority", true},
      {"parse_syslog!(\"<13>1 notatime host a - - - m\")", "", "invalid timestamp", true},
      {"parse_syslog!(\"<13>1 2024-05-01T10:00:00Z h a - - [broken m\")", "", "invalid structured data", true},
  });
}

TEST(StdlibParse, Grok) {
  // A capture is text unless the pattern names a type after it: bytes and duration become numbers
  // through :int and :float, while client stays a string.
  check_cases({
      {"parse_grok!(\"55.3.244.1 GET /index.html 15824 0.043\", \"%{IP:client} %{WORD:method} %{URIPATH:request} %{NUMBER:bytes:int} %{NUMBER:duration:float}\")",
       "", R"({"client":"55.3.244.1","method":"GET","request":"/index.html","bytes":15824,"duration":0.043})"},
      {"parse_grok!(\"2024-05-01T10:00:00Z ERROR boom\", \"%{TIMESTAMP_ISO8601:ts} %{LOGLEVEL:level} %{GREEDYDATA:msg}\")", "",
       R"({"ts":"2024-05-01T10:00:00Z","level":"ERROR","msg":"boom"})"},
  });
  check_cases({{"parse_grok!(\"abc\", \"%{INT:n}\")", "", "unable to parse the text with the grok pattern", true}});
  // The pattern must be known when the program is compiled, so taking it from the event is a
  // compile error, not a failed run.
  auto c = compile("parse_grok!(.m, .p)");
  EXPECT_FALSE(c.ok());
  // Catastrophic backtracking stops at the retry limit.
  auto o = run_program("parse_grok!(.m, \"^(%{DATA}%{DATA})*x$\")", "{\"m\":\"" + std::string(5000, 'a') + "\"}");
  // Without this check, a pattern refused by the compiler would look the same as a match stopped
  // during the run.
  ASSERT_TRUE(o.compiled) << o.text;
  EXPECT_FALSE(o.ok);
}

TEST(StdlibCodec, EncodingsRoundTrip) {
  check_cases({
      {"encode_json({\"a\": [1, 2.0, \"x\"], \"t\": t'2024-01-01T00:00:00Z', \"r\": r'a+'})", "",
       R"("{\"a\":[1,2.0,\"x\"],\"t\":\"2024-01-01T00:00:00Z\",\"r\":\"a+\"}")"},
      {"encode_json(\"q\\\"\")", "", R"("\"q\\\"\"")"},
      {"encode_base64(\"hello\")", "", R"("aGVsbG8=")"},
      {"encode_base64(\"hello\", padding: false)", "", R"("aGVsbG8")"},
      {"encode_base64(\"\\u{fb}\\u{ff}\", charset: \"url_safe\")", "", R"("w7vDvw==")"},
      {"decode_base64!(\"aGVsbG8=\")", "", R"("hello")"},
      {"decode_base64!(\"aGVsbG8\")", "", R"("hello")"},
      {"decode_zstd!(encode_zstd(\"payload payload payload\"))", "", R"("payload payload payload")"},
      {"decode_gzip!(encode_gzip(\"payload\"))", "", R"("payload")"},
      {"length(encode_zstd(\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\")) < 40", "", "true"},
  });
  // Multiplying 1e308 by 10 overflows a double to infinity, which JSON cannot express, so
  // encode_json has to fail. The other rows feed input that was never in the format.
  check_cases({
      {"decode_base64!(\"a$b\")", "", "unable to decode the text as base64", true},
      {"decode_zstd!(\"not zstd\")", "", "unable to decode the text as zstd", true},
      {"decode_gzip!(\"not gzip\")", "", "unable to decode the text as gzip", true},
      {"encode_json!([to_float!(\"1e308\") * 10.0])", "", "cannot be written as JSON", true},
  });
}

TEST(StdlibCodec, DecompressionHasACap) {
  // 20 MiB of zeros compress to a few kilobytes; decoding stops at the cap.
  auto o = run_program("x = encode_zstd(.big)\ndecode_zstd!(x)", "{\"big\":\"" + std::string(20 << 20, '0') + "\"}");
  EXPECT_FALSE(o.ok);
  // The printed text is cut to 200 characters because, if the cap did not work, it could be the
  // whole 20 MiB result.
  EXPECT_NE(o.text.find("exceeds the size limit"), std::string::npos) << o.text.substr(0, 200);
  auto g = run_program("x = encode_gzip(.big)\ndecode_gzip!(x)", "{\"big\":\"" + std::string(20 << 20, '0') + "\"}");
  EXPECT_FALSE(g.ok);
  EXPECT_NE(g.text.find("exceeds the size limit"), std::string::npos) << g.text.substr(0, 200);
}

TEST(StdlibCollections, ObjectsAndArrays) {
  // A plain merge replaces b as a whole, while deep: true joins its keys. flatten on an object
  // joins the key names and leaves arrays alone. compact works from the inside out: [null] is
  // first emptied and then removed itself. For unique, 1.0 equals 1 and is dropped, but the text
  // "1" stays. del returns what it removed, and with compact: true it also removes the parent it
  // left empty.
  check_cases({
      {"merge({\"a\":1,\"b\":{\"x\":1}}, {\"b\":{\"y\":2},\"c\":3})", "", R"({"a":1,"b":{"y":2},"c":3})"},
      {"merge({\"a\":1,\"b\":{\"x\":1}}, {\"b\":{\"y\":2}}, deep: true)", "", R"({"a":1,"b":{"x":1,"y":2}})"},
      {". = merge(., {\"z\": 1})\n.", R"({"a":1})", R"({"a":1,"z":1})"},
      {"keys({\"a\":1,\"b\":2})", "", R"(["a","b"])"},
      {"values({\"a\":1,\"b\":2})", "", "[1,2]"},
      {"push([1], 2)", "", "[1,2]"},
      {"append([1], [2, 3])", "", "[1,2,3]"},
      {"flatten([1, [2, [3]]])", "", "[1,2,3]"},
      {"flatten({\"a\": {\"b\": 1, \"c\": {\"d\": 2}}, \"e\": [1]})", "", R"({"a.b":1,"a.c.d":2,"e":[1]})"},
      {"flatten({\"a\": {\"b\": 1}}, \"_\")", "", R"({"a_b":1})"},
      {"compact({\"a\": null, \"b\": \"\", \"c\": {}, \"d\": [null], \"e\": 1})", "", R"({"e":1})"},
      {"compact([1, null, \"\"], string: false)", "", R"([1,""])"},
      {"includes([1, \"a\"], \"a\") && !includes([1], 2)", "", "true"},
      {"unique([1, 1, \"1\", 1.0, [1], [1]])", "", R"([1,"1",[1]])"},
      {"x = del(.a)\n[x, .]", R"({"a":{"b":1},"c":2})", R"([{"b":1},{"c":2}])"},
      {"del(.a.b, compact: true)\n.", R"({"a":{"b":1},"c":2})", R"({"c":2})"},
  });
}

TEST(StdlibTime, FormattingAndConversions) {
  // A timezone argument shifts the output when formatting, so 10:02 UTC prints as 12:02 at +02:00,
  // and gives the offset of the text when parsing, so 10:02:03 at -01:00 is 11:02:03 UTC. Whole
  // seconds drop the fraction; milliseconds keep it as 500. May 1 is day 122 because 2024 is a
  // leap year: 31 + 29 + 31 + 30 + 1. The last row lies before the epoch, where the time is
  // negative but its fraction must still read as .5.
  check_cases({
      {"format_timestamp!(t'2024-05-01T10:02:03.004Z', \"%Y-%m-%dT%H:%M:%S%.3fZ\")", "", R"("2024-05-01T10:02:03.004Z")"},
      {"format_timestamp!(t'2024-05-01T10:02:03Z', \"%d/%b/%Y:%H:%M:%S %z\")", "", R"("01/May/2024:10:02:03 +0000")"},
      {"format_timestamp!(t'2024-05-01T10:02:03Z', \"%H:%M %z\", timezone: \"+02:00\")", "", R"("12:02 +0200")"},
      {"format_timestamp!(t'2024-05-01T10:02:03Z', \"%A %j %s\")", "", R"("Wednesday 122 1714557723")"},
      {"to_unix_timestamp(t'2024-05-01T10:02:03.5Z')", "", "1714557723"},
      {"to_unix_timestamp(t'2024-05-01T10:02:03.5Z', unit: \"milliseconds\")", "", "1714557723500"},
      {"from_unix_timestamp!(1714557723)", "", R"("2024-05-01T10:02:03Z")"},
      {"from_unix_timestamp!(1714557723500, unit: \"milliseconds\")", "", R"("2024-05-01T10:02:03.500Z")"},
      {"parse_timestamp!(\"2024-05-01 10:02:03\", \"%Y-%m-%d %H:%M:%S\")", "", R"("2024-05-01T10:02:03Z")"},
      {"parse_timestamp!(\"01/May/2024:10:02:03 +0200\", \"%d/%b/%Y:%H:%M:%S %z\")", "", R"("2024-05-01T08:02:03Z")"},
      {"parse_timestamp!(\"2024-05-01 10:02:03\", \"%Y-%m-%d %H:%M:%S\", timezone: \"-01:00\")", "", R"("2024-05-01T11:02:03Z")"},
      {"parse_timestamp!(\"1714557723\", \"%s\")", "", R"("2024-05-01T10:02:03Z")"},
      {"now() > t'2020-01-01T00:00:00Z'", "", "true"},
      {"t'1969-12-31T23:59:59.5Z'", "", R"("1969-12-31T23:59:59.500Z")"},
  });
  // February 30 is an error and does not roll over into March. The zone name fails here although
  // numeric offsets work in the rows above. The largest 64-bit integer, taken as seconds, must be
  // refused before it is scaled to a finer unit and overflows.
  check_cases({
      {"format_timestamp!(now(), \"%Q\")", "", "invalid format", true},
      {"format_timestamp!(now(), \"%Y\", timezone: \"Europe/Paris\")", "", "unknown time zone", true},
      {"parse_timestamp!(\"2024-02-30 00:00:00\", \"%Y-%m-%d %H:%M:%S\")", "", "unable to parse the text as a timestamp", true},
      {"to_unix_timestamp(now(), unit: \"weeks\")", "", "unit must be", true},
      {"from_unix_timestamp!(9223372036854775807)", "", "timestamp out of range", true},
  });
}

TEST(StdlibNet, AddressesAndDigests) {
  check_cases({
      {"ip_cidr_contains!(\"10.0.0.0/8\", \"10.1.2.3\")", "", "true"},
      {"ip_cidr_contains!(\"10.0.0.0/8\", \"11.1.2.3\")", "", "false"},
      {"ip_cidr_contains!([\"192.168.0.0/16\", \"10.0.0.0/8\"], \"10.0.0.1\")", "", "true"},
      {"ip_cidr_contains!(\"2001:db8::/32\", \"2001:db8::1\")", "", "true"},
      {"ip_cidr_contains!(\"10.0.0.0/8\", \"::ffff:10.0.0.1\")", "", "true"},
      {"ip_cidr_contains!(\"0.0.0.0/0\", \"1.2.3.4\")", "", "true"},
      {"is_ipv4(\"1.2.3.4\") && !is_ipv4(\"1.2.3\") && is_ipv6(\"::1\") && !is_ipv6(\"1.2.3.4\")", "", "true"},
      {"sha2!(\"abc\", variant: \"SHA-256\")", "", R"("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")"},
      {"md5(\"abc\")", "", R"("900150983cd24fb0d6963f7d28e17f72")"},
      {"sha1(\"abc\")", "", R"("a9993e364706816aba3e25717850c26c9cd0d89d")"},
      {"length(sha2!(\"abc\"))", "", "64"},
      {"u = uuid_v4()\nlength(u) == 36 && u != uuid_v4()", "", "true"},
  });
  // An IPv4 prefix has at most 32 bits, so /33 is refused. SHA-1 has its own function and is not a
  // variant of sha2.
  check_cases({
      {"ip_cidr_contains!(\"10.0.0.0/33\", \"10.0.0.1\")", "", "unable to parse the CIDR", true},
      {"ip_cidr_contains!(\"10.0.0.0/8\", \"nope\")", "", "unable to parse the IP address", true},
      {"sha2!(\"a\", variant: \"SHA-1\")", "", "unknown variant", true},
  });
}

}  // namespace
}  // namespace qf::vrl
