#pragma once
// Tokens of the language.

#include "runtime/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qf::vrl {

// A place in the program text.
struct Position {
  std::uint32_t offset = 0;
};

// "line 2, column 5" for an offset of `source`.
std::string position_text(std::string_view source, Position pos);

// One step of a path: a field name or an array index (negative: from the end).
struct PathSegment {
  std::string field;
  std::int64_t index = 0;
  bool is_index = false;
  bool operator==(const PathSegment&) const = default;
};

enum class Tok : std::uint8_t {
  end,
  newline,
  integer,
  floating,
  string,     // "..." and s'...'
  regex,      // r'...'
  timestamp,  // t'...'
  ident,      // name, possibly with path segments (a variable's path)
  path,       // . or % with segments
  kw_if,
  kw_else,
  kw_abort,
  kw_true,
  kw_false,
  kw_null,
  lparen,
  rparen,
  lbracket,
  rbracket,
  lbrace,
  rbrace,
  comma,
  colon,
  semicolon,
  assign,
  bang,
  eq,
  ne,
  lt,
  le,
  gt,
  ge,
  and_,
  or_,
  coalesce,
  plus,
  minus,
  star,
  slash,
  percent,
};

std::string_view tok_text(Tok t);

struct Token {
  Tok kind = Tok::end;
  Position pos;
  std::string text;  // string contents, identifier name, literal body
  std::int64_t int_value = 0;
  double float_value = 0;
  bool metadata = false;  // a path that starts with %
  std::vector<PathSegment> segments;
};

// The whole program as tokens, or an error with its position.
Result<std::vector<Token>> lex(std::string_view source);

// True when `text` is one path of the language (".", ".a.b", `."odd key"[0]`,
// "%", "%a"), nothing before or after.
bool is_path(std::string_view text);
// The segments of such a path (without the leading target sign).
Result<std::vector<PathSegment>> parse_path(std::string_view text);

}  // namespace qf::vrl
