/*
 * Writes a finite double as its shortest round-trip decimal text, taking digits and exponent from
 * std::to_chars and choosing plain or exponent layout itself. No terminating null is written; the
 * returned pointer marks the end.
 */
#include "runtime/double_text.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qf {

char* write_shortest_double(char* out, double v) noexcept {
  assert(std::isfinite(v));
  // to_chars gives the shortest round-trip digits; only the layout is ours.
  char sci[kDoubleTextMax];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* const end = res.ptr;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  // A double never needs more than 17 shortest digits, so 20 leaves room.
  char digits[20];
  int length = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exp10 = 0;
  bool exp_negative = false;
  for (++p; p < end; ++p) {
    if (*p == '-') exp_negative = true;
    else if (*p != '+') exp10 = exp10 * 10 + (*p - '0');
  }
  if (exp_negative) exp10 = -exp10;

  // The sign is already out, so negative zero becomes -0.0.
  if (length == 1 && digits[0] == '0') {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  const auto put = [&out](const char* s, int n) {
    std::memcpy(out, s, static_cast<std::size_t>(n));
    out += n;
  };
  const auto zeros = [&out](int n) {
    std::memset(out, '0', static_cast<std::size_t>(n));
    out += n;
  };
  const int point = exp10 + 1;  // the value is 0.digits * 10^point
  // 1.5e3 gives digits 15 and point 4, hence 1500.0.
  if (point >= length && point <= 16) {
    put(digits, length);
    zeros(point - length);
    put(".0", 2);
  } else if (point > 0 && point <= 16) {
    put(digits, point);
    *out++ = '.';
    put(digits + point, length - point);
  } else if (point > -5 && point <= 0) {
    // 1.2e-4 has point -3, so three zeros precede 12: 0.00012.
    put("0.", 2);
    zeros(-point);
    put(digits, length);
  } else {
    *out++ = digits[0];
    if (length > 1) {
      *out++ = '.';
      put(digits + 1, length - 1);
    }
    *out++ = 'e';
    // No plus sign or padding is written: 1e16 and 1e-6 are the first powers of ten to land here.
    out = std::to_chars(out, out + 8, point - 1).ptr;
  }
  return out;
}

std::string shortest_double_text(double v) {
  char buf[kDoubleTextMax];
  return std::string(buf, write_shortest_double(buf, v));
}

}  // namespace qf
