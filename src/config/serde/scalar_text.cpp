/*
 * Turns decimal text into doubles and mapping keys into text. Number parsing tries std::from_chars
 * first and inspects the digits only when that fails, to separate overflow, which is refused, from
 * underflow, which becomes a signed zero. Key conversion resolves an unresolved YAML scalar first,
 * then picks the text by kind, handing collections to the JSON writer.
 */
#include "config/serde/scalar_text.hpp"

#include "config/serde/text.hpp"
#include "runtime/double_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qf::config::serde::detail {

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
    // Leading zeros do not count: "00123" gives 5 - 2 = 3.
    place = static_cast<long long>(int_part.size() - first_int);
  } else {
    const size_t first_frac = frac_part.find_first_not_of('0');
    if (first_frac == std::string_view::npos) {
      *out = negative ? -0.0 : 0.0;
      return true;
    }
    // "0.001" has two zeros after the point, giving -2.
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
      // Digits past a billion are dropped, so a very long exponent cannot overflow the integer.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  // The sign is enough, as from_chars has already refused the value: "1e400" gives 1 + 400 and
  // fails with `out` untouched, "1e-400" gives 1 - 400 and becomes zero.
  if (place + exponent > 0) return false;
  *out = negative ? -0.0 : 0.0;
  return true;
}

std::string key_text(const Node& key) {
  switch (key.kind) {
    case Node::Kind::string:
      return key.text;
    case Node::Kind::yaml_scalar: {
      const Node r = resolve_scalar(key);
      // Recurses only when resolution gave a non-text kind, so a scalar left unresolved cannot
      // loop.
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
      return shortest_double_text(key.f);
    case Node::Kind::sequence:
    case Node::Kind::mapping:
      return write_json(key);
  }
  return {};
}

}  // namespace qf::config::serde::detail
