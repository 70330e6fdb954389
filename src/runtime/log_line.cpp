/*
 * Turns log events into text in two steps that callers combine. Outside text is first checked with
 * is_plain or rewritten by append_escaped, then format_line puts a timestamp and a level label in
 * front of the finished message and a line break after it. The append functions add to the
 * caller's string and leave what it already holds alone. Nothing here keeps state between calls.
 */
#include "runtime/log_line.hpp"

#include "runtime/utc_text.hpp"
#include "runtime/utf8.hpp"

#include <fmt/format.h>


namespace qf::log {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that always need a second look: C0, DEL and everything non-ASCII
// (which may be a C1 character or not UTF-8 at all).
constexpr bool needs_look(unsigned char c) { return (c < 0x20 && c != '\t') || c >= 0x7f; }

void append_hex_byte(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

}  // namespace

// A quick test that errs towards false: "é" fails it, though append_escaped would copy that
// character unchanged. Empty text passes.
bool is_plain(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() > max_bytes) return false;
  for (unsigned char c : text)
    if (needs_look(c)) return false;
  return true;
}

void append_escaped(std::string& out, std::string_view text, std::size_t max_bytes) {
  const std::size_t start = out.size();
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    std::string piece;
    std::size_t taken = 1;
    if (!needs_look(c)) {
      // A run of plain bytes goes in one step.
      std::size_t end = pos + 1;
      while (end < text.size() && !needs_look(static_cast<unsigned char>(text[end]))) ++end;
      // Cannot wrap below zero: runs are cut to the room left and pieces are checked before they
      // are added, so the output so far stays within max_bytes.
      std::size_t room = max_bytes - (out.size() - start);
      std::size_t run = end - pos;
      std::size_t n = std::min(run, room);
      out.append(text.data() + pos, n);
      pos += n;
      if (n < run) break;  // out of room
      continue;
    }
    if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c < 0x80) {
      append_hex_byte(piece, "\\x", c);
    } else {
      utf8::Step step = utf8::decode(text, pos);
      if (!step.valid) {
        append_hex_byte(piece, "\\x", c);  // one byte at a time: each is shown
      } else if (step.code_point >= 0x80 && step.code_point <= 0x9f) {
        append_hex_byte(piece, "\\u00", static_cast<unsigned char>(step.code_point));
        taken = step.length;
      } else {
        piece.assign(text.data() + pos, step.length);
        taken = step.length;
      }
    }
    // A piece goes in whole or not at all, so no escape or character is split. With max_bytes 4,
    // "abc\nd" gives "abc", the two-character \n would make 5, and the note reports 2 bytes left
    // out. The note itself comes on top of max_bytes.
    if (out.size() - start + piece.size() > max_bytes) break;
    out += piece;
    pos += taken;
  }
  if (pos < text.size()) fmt::format_to(std::back_inserter(out), "... ({} more bytes left out)", text.size() - pos);
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
    case Level::off: break;
  }
  // Level::off lands here too, as does a value outside the enum.
  return " INFO";
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point t) {
  const runtime::CivilTime c = runtime::civil_utc(t);
  const long long year = c.year, month = c.month, day = c.day;
  const long long sod = c.hour * 3600LL + c.minute * 60LL + c.second;
  const long long frac = c.nanos / 1000;

  char buf[32];
  auto put = [&](char* p, long long v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  // The fixed four-digit field would turn year 12345 into "2345", and a negative remainder would
  // not give a digit, so such years go through fmt.
  if (year < 0 || year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year, month, day, sod / 3600,
                   sod / 60 % 60, sod % 60, frac);
    return;
  }
  put(buf, year, 4);
  buf[4] = '-';
  put(buf + 5, month, 2);
  buf[7] = '-';
  put(buf + 8, day, 2);
  buf[10] = 'T';
  put(buf + 11, sod / 3600, 2);
  buf[13] = ':';
  put(buf + 14, sod / 60 % 60, 2);
  buf[16] = ':';
  put(buf + 17, sod % 60, 2);
  buf[19] = '.';
  put(buf + 20, frac, 6);
  buf[26] = 'Z';
  out.append(buf, 27);
}

std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view message,
                        LineStyle style) {
  std::string line;
  // A plain line adds 35 bytes to the message (27 timestamp, 5 label, 2 spaces, line break) and
  // colour adds 9, so 48 avoids regrowth for four-digit years.
  line.reserve(message.size() + 48);
  append_timestamp(line, t);
  line += ' ';
  if (style == LineStyle::coloured) {
    const char* colour = "\x1b[32m";
    switch (level) {
      case Level::trace: colour = "\x1b[35m"; break;
      case Level::debug: colour = "\x1b[34m"; break;
      case Level::info: colour = "\x1b[32m"; break;
      case Level::warn: colour = "\x1b[33m"; break;
      case Level::error: colour = "\x1b[31m"; break;
      case Level::off: break;
    }
    line += colour;
    line += level_label(level);
    line += "\x1b[0m";
  } else {
    line += level_label(level);
  }
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

}  // namespace qf::log
