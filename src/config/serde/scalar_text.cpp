#include "config/serde/scalar_text.hpp"

#include "config/serde/text.hpp"
#include "runtime/json_scan.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qf::config::serde::detail {

std::string format_float(double v) {
  // The shortest round-trip digits come from to_chars; the layout is chosen
  // here so that integral values keep a ".0" and huge or tiny ones use a
  // short exponent without "+" or leading zeros.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits.digits * 10^(point - length)
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
  return out;
}

bool parse_decimal_float(std::string_view text, double* out) {
  double v = 0.0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc{}) {
    *out = v;
    return true;
  }
  // Out of range: tell overflow from underflow by the decimal magnitude. With
  // `place` the position of the first non-zero digit relative to the point,
  // the value is about 10^(place + exponent - 1).
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view t = text.substr(negative ? 1 : 0);
  const size_t e_pos = t.find_first_of("eE");
  std::string_view mantissa = t.substr(0, e_pos);
  const size_t dot = mantissa.find('.');
  std::string_view int_part = mantissa.substr(0, dot);
  std::string_view frac_part = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  long long place = 0;
  const size_t first_int = int_part.find_first_not_of('0');
  if (first_int != std::string_view::npos) {
    place = static_cast<long long>(int_part.size() - first_int);
  } else {
    const size_t first_frac = frac_part.find_first_not_of('0');
    if (first_frac == std::string_view::npos) {
      *out = negative ? -0.0 : 0.0;
      return true;
    }
    place = -static_cast<long long>(first_frac);
  }
  long long exponent = 0;
  if (e_pos != std::string_view::npos) {
    std::string_view e = t.substr(e_pos + 1);
    bool exp_negative = false;
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
      exp_negative = e.front() == '-';
      e.remove_prefix(1);
    }
    for (char c : e) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  if (place + exponent > 0) return false;
  *out = negative ? -0.0 : 0.0;
  return true;
}

size_t utf8_sequence_length(std::string_view s, size_t pos, uint32_t* code_point) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  size_t len;
  uint32_t cp;
  uint32_t min;
  if (b0 < 0x80) {
    if (code_point) *code_point = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (code_point) *code_point = cp;
  return len;
}

void append_utf8(std::string& out, uint32_t cp) { json_scan::append_utf8(out, cp); }

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string key_text(const Node& key) {
  switch (key.kind) {
    case Node::Kind::string:
      return key.text;
    case Node::Kind::yaml_scalar: {
      const Node r = resolve_scalar(key);
      return r.kind == Node::Kind::yaml_scalar || r.kind == Node::Kind::string ? r.text : key_text(r);
    }
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return key.flag ? "true" : "false";
    case Node::Kind::pos_int:
      return std::to_string(key.u);
    case Node::Kind::neg_int:
      return std::to_string(key.i);
    case Node::Kind::floating:
      if (std::isnan(key.f)) return "NaN";
      if (std::isinf(key.f)) return key.f > 0 ? "inf" : "-inf";
      return format_float(key.f);
    case Node::Kind::sequence:
    case Node::Kind::mapping:
      return write_json(key);
  }
  return {};
}

}  // namespace qf::config::serde::detail
