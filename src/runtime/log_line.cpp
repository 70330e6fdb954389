#include "runtime/log_line.hpp"

#include "runtime/utf8.hpp"

#include <fmt/format.h>

#include <ctime>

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
  return " INFO";
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long secs = us / 1'000'000;
  long long frac = us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view message,
                        LineStyle style) {
  std::string line;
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
