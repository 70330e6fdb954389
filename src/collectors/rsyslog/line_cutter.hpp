#pragma once
// Cutting newline-delimited syslog text into lines, straight out of the
// receive buffer: a line ends at '\n', one '\r' before it is dropped, and
// lines are handed out as views into the buffer (valid until the next read).
//
// A TCP stream's unfinished tail waits in the buffer for more bytes and is
// never scanned twice, so a long line costs linear time. A line longer than
// the cap is handed on cut at the cap and the rest of it, up to its line
// feed, is dropped.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qf::collectors::rsyslog {

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// The line as event text: `raw` when it is valid UTF-8, else a lossy copy
// in `scratch` (U+FFFD for each ill-formed sequence); then trimmed. Empty
// means "skip the line".
std::string_view line_text(std::string_view raw, std::string& scratch);

class LineCutter {
 public:
  static constexpr std::size_t kInitialBuffer = 16 * 1024;
  static constexpr std::size_t kMaxReadBuffer = 256 * 1024;

  explicit LineCutter(std::size_t max_line, std::size_t initial = kInitialBuffer);

  // Room to read into; never empty.
  std::span<char> writable();

  // Takes `n` bytes just read into writable() and calls `sink(line)` for
  // every complete line (the '\r' before '\n' removed; empty lines skipped;
  // not trimmed).
  template <typename Sink>
  void commit(std::size_t n, Sink&& sink);

  // Bytes of the unfinished line waiting for its end.
  std::size_t pending() const { return end_ - start_; }
  // A line has begun and not ended (its held bytes, or the dropped rest of
  // an overlong one).
  bool in_line() const { return discarding_ || end_ > start_; }
  // Lines that were cut at the cap, so far.
  std::size_t overlong() const { return overlong_; }
  std::size_t capacity() const { return cap_; }
  // What the connection holds beyond its first buffer: the unfinished
  // line, or the room a long line or a busy stretch grew, whichever is more.
  std::size_t held() const { return std::max(pending(), cap_ > initial_ ? cap_ - initial_ : 0); }
  // Gives back the room a long line or a busy stretch grew, keeping the
  // unfinished line; for a connection about to wait. True when it shrank.
  bool shrink();

 private:
  void make_room();

  std::unique_ptr<char[]> buf_;
  std::size_t initial_ = 0;
  std::size_t cap_ = 0;    // buffer size
  std::size_t start_ = 0;  // first byte of the unfinished line
  std::size_t scan_ = 0;   // bytes before this hold no '\n' of the unfinished line
  std::size_t end_ = 0;    // end of the received bytes
  std::size_t max_line_;
  std::size_t overlong_ = 0;
  bool discarding_ = false;  // dropping the rest of an overlong line
  bool filled_ = false;      // the last read filled all the room offered
};

template <typename Sink>
void LineCutter::commit(std::size_t n, Sink&& sink) {
  filled_ = n == cap_ - end_;
  end_ += n;
  char* const b = buf_.get();
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(b + scan_, '\n', end_ - scan_));
    if (discarding_) {
      if (!nl) {
        start_ = scan_ = end_;
        break;
      }
      discarding_ = false;
      start_ = scan_ = static_cast<std::size_t>(nl - b) + 1;
      continue;
    }
    if (nl) {
      const std::size_t at = static_cast<std::size_t>(nl - b);
      std::size_t len = at - start_;
      if (len > 0 && b[at - 1] == '\r') --len;
      if (len > max_line_) {
        ++overlong_;
        len = max_line_;
      }
      if (len > 0) sink(std::string_view(b + start_, len));
      start_ = scan_ = at + 1;
      continue;
    }
    scan_ = end_;
    if (end_ - start_ > max_line_) {
      ++overlong_;
      sink(std::string_view(b + start_, max_line_));
      discarding_ = true;
      start_ = scan_ = start_ + max_line_;
      continue;
    }
    break;
  }
  if (start_ == end_) start_ = scan_ = end_ = 0;
}

// Every line of one datagram, the text after its last line feed included
// (a datagram usually carries one message without a newline).
template <typename Sink>
void cut_datagram(std::string_view dgram, Sink&& sink) {
  const char* p = dgram.data();
  const char* const e = p + dgram.size();
  while (p < e) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
    const char* stop = nl ? nl : e;
    std::size_t len = static_cast<std::size_t>(stop - p);
    if (len > 0 && p[len - 1] == '\r') --len;
    if (len > 0) sink(std::string_view(p, len));
    if (!nl) break;
    p = nl + 1;
  }
}

}  // namespace qf::collectors::rsyslog
