#include "core/numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/text.hpp"

namespace morvat::num {
namespace {

// Room for any fixed-point rendering of a double with up to 330 fraction digits.
constexpr std::size_t kFixedBuffer = 720;

// Largest and smallest ndigits for which rounding can still change a double; outside them the
// value is returned as is (too many digits) or becomes a signed zero (too few).
constexpr int kNdigitsMax = 323;
constexpr int kNdigitsMin = -308;

// Adds one to the decimal digit string, carrying; returns true when a new leading digit appeared.
bool increment_digits(std::string& digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] == '9') {
      digits[i] = '0';
    } else {
      ++digits[i];
      return false;
    }
  }
  digits.insert(digits.begin(), '1');
  return true;
}

double parse_decimal_exact(const std::string& text) {
  double out = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec == std::errc::result_out_of_range) {
    throw std::overflow_error("rounded value too large to represent");
  }
  return out;
}

// Maps Unicode decimal digits to ASCII and white space to " ", as the reference number parsers
// do before reading; anything else is copied. Returns false on invalid UTF-8.
bool to_ascii_number_text(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    text::Decoded d = text::decode_one(s, i);
    if (!d.valid) return false;
    if (int v = text::decimal_value(d.cp); v >= 0) {
      out.push_back(static_cast<char>('0' + v));
    } else if (text::is_space(d.cp)) {
      out.push_back(' ');
    } else {
      return false;  // no other non-ASCII character can be part of a number
    }
    i += d.length;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Removes "_" that stand between two digits; any other "_" makes the text invalid.
bool strip_underscores(std::string& s) {
  if (s.find('_') == std::string::npos) return true;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 >= s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return false;
      continue;
    }
    out.push_back(s[i]);
  }
  s = std::move(out);
  return true;
}

std::string_view trim_ascii_spaces(std::string_view s) {
  // After to_ascii_number_text every white space is ASCII (the set's ASCII members or " ").
  auto sp = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) { return text::iequals_ascii(a, b); }

}  // namespace

char* write_float_repr(char* out, double x) {
  const auto put = [&out](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  if (std::isnan(x)) {
    put("nan");
    return out;
  }
  if (std::isinf(x)) {
    put(x < 0 ? "-inf" : "inf");
    return out;
  }
  if (x == 0) {
    put(std::signbit(x) ? "-0.0" : "0.0");
    return out;
  }

  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    *out++ = '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  char digits[20];
  std::size_t nd = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[nd++] = c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const std::string_view all(digits, nd);
  if (exponent < -4 || exponent >= 16) {
    *out++ = digits[0];
    if (nd > 1) {
      *out++ = '.';
      put(all.substr(1));
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) *out++ = '0';
    out = std::to_chars(out, out + 8, mag).ptr;
  } else if (exponent < 0) {
    put("0.");
    out = std::fill_n(out, -exponent - 1, '0');
    put(all);
  } else {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (nd <= int_len) {
      put(all);
      out = std::fill_n(out, int_len - nd, '0');
      put(".0");
    } else {
      put(all.substr(0, int_len));
      *out++ = '.';
      put(all.substr(int_len));
    }
  }
  return out;
}

void append_float_repr(std::string& out, double x) {
  char buf[kFloatReprMax];
  out.append(buf, write_float_repr(buf, x));
}

std::string float_repr(double x) {
  std::string out;
  append_float_repr(out, x);
  return out;
}

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0) return x;
  if (ndigits > kNdigitsMax) return x;
  if (ndigits < kNdigitsMin) return 0.0 * x;

  if (ndigits >= 0) {
    // The fixed rendering rounds the exact binary value, ties to even.
    char buf[kFixedBuffer];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, ndigits);
    return parse_decimal_exact(std::string(buf, res.ptr));
  }

  // Negative ndigits: round the exact integer part at 10^-ndigits; a fraction rules out a tie.
  double whole = std::trunc(x);
  bool has_fraction = whole != x;
  char buf[kFixedBuffer];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(whole), std::chars_format::fixed, 0);
  std::string digits(buf, res.ptr);
  auto drop = static_cast<std::size_t>(-ndigits);
  std::string kept;
  if (digits.size() < drop) {
    // |x| < 10^(drop-1): the result is 0 (a tie would need |x| == 5 * 10^(drop-1)).
    return 0.0 * x;
  }
  kept = digits.substr(0, digits.size() - drop);
  std::string_view rest(digits.data() + kept.size(), drop);
  bool round_up = false;
  if (rest[0] > '5') {
    round_up = true;
  } else if (rest[0] == '5') {
    bool beyond = has_fraction || rest.substr(1).find_first_not_of('0') != std::string_view::npos;
    bool odd = !kept.empty() && ((kept.back() - '0') % 2 == 1);
    round_up = beyond || odd;
  }
  if (kept.empty()) kept.push_back('0');
  if (round_up) increment_digits(kept);
  std::string text = (x < 0 ? "-" : "") + kept + "e" + std::to_string(drop);
  return parse_decimal_exact(text);
}

std::int64_t round_to_int(double x) {
  if (!std::isfinite(x)) throw std::out_of_range("cannot round a non-finite number to an integer");
  double r = std::nearbyint(x);  // default rounding mode: ties to even
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) {
    throw std::out_of_range("rounded value outside the 64-bit integer range");
  }
  return static_cast<std::int64_t>(r);
}

namespace {

// The number text of `s` (other digits mapped to ASCII, blanks trimmed) split into its sign and
// the rest, which points into `buf`; nullopt for an empty or unusable text.
struct SignedText {
  bool negative = false;
  std::string_view rest;
};
std::optional<SignedText> split_sign(std::string_view s, std::string& buf) {
  if (!to_ascii_number_text(s, buf)) return std::nullopt;
  std::string_view t = trim_ascii_spaces(buf);
  if (t.empty()) return std::nullopt;
  SignedText out;
  if (t.front() == '+' || t.front() == '-') {
    out.negative = t.front() == '-';
    t.remove_prefix(1);
  }
  out.rest = t;
  return out;
}

}  // namespace

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::string buf;
  const auto split = split_sign(s, buf);
  if (!split) return std::nullopt;
  const bool negative = split->negative;
  std::string digits(split->rest);
  if (digits.empty() || !strip_underscores(digits)) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint64_t mag = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (res.ec != std::errc{} || res.ptr != digits.data() + digits.size()) return std::nullopt;
  constexpr auto max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (mag > max_pos + 1) return std::nullopt;
    return mag == max_pos + 1 ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(mag);
  }
  if (mag > max_pos) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

std::optional<double> parse_float(std::string_view s) {
  std::string buf;
  const auto split = split_sign(s, buf);
  if (!split) return std::nullopt;
  const bool negative = split->negative;
  std::string_view t = split->rest;
  const double sign = negative ? -1.0 : 1.0;
  if (iequals(t, "inf") || iequals(t, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (iequals(t, "nan")) return sign * std::numeric_limits<double>::quiet_NaN();

  std::string body(t);
  if (!strip_underscores(body)) return std::nullopt;

  // digits [. digits] | . digits, then optionally e [sign] digits.
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0, lead_zeros = 0;
  bool leading = true;
  while (i < body.size() && is_digit(body[i])) {
    if (leading && body[i] == '0') ++lead_zeros; else leading = false;
    ++i, ++int_digits;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exp_value = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    std::size_t exp_start = i;
    while (i < body.size() && is_digit(body[i])) {
      if (exp_value < 100000000) exp_value = exp_value * 10 + (body[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exp_value = -exp_value;
  }
  if (i != body.size()) return std::nullopt;

  double out = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), out);
  if (res.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude.
    long long magnitude = static_cast<long long>(int_digits) - static_cast<long long>(lead_zeros) + exp_value;
    out = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc{} || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return sign * out;
}

std::int64_t int_or(std::string_view s, std::int64_t fallback) {
  auto v = parse_int(s);
  return v ? *v : fallback;
}

double float_or(std::string_view s, double fallback) {
  auto v = parse_float(s);
  return v ? *v : fallback;
}

}  // namespace morvat::num
