/*
 * Brings seed values into the unsigned 32-bit range and draws random texts for number fields. The
 * folding of a value happens in normalize_seed_uint32 alone; the two sanitize functions only
 * decide which values reach it, by asking rh_is_seed_like_name about an object key or about an
 * item's fieldName, label and note. They build new documents and leave their input untouched.
 * Random values come from a RandomSource that the caller passes in, whose engine is the only state
 * that changes between calls.
 */
#include "runninghub/seeds.hpp"

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "runninghub/fields.hpp"

namespace morvat::runninghub {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, digits with an optional fraction (or a fraction alone), optional exponent; ASCII.
bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // A sign or a point alone has no digit and is refused, while "5." and ".5" pass.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over, as in "12px", makes the text no number.
  return i == s.size();
}

// |n| mod (2^32 - 1) for a whole double of any size: |n| = m * 2^e, and 2^32 ≡ 1.
std::uint64_t mod_uint32_max(double whole) {
  int exponent = 0;
  // frexp gives a fraction from 0.5 up to 1, so scaling it by 2^53 yields an integer without loss.
  const double fraction = std::frexp(std::fabs(whole), &exponent);  // whole = fraction * 2^exponent
  // The 53-bit mantissa as an integer and the power of two left over.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  int shift = exponent - 53;
  unsigned __int128 m = mantissa;
  if (shift < 0) {
    // For 2^32 the mantissa is 2^52 and the exponent 33, so the shift of -20 gives back 2^32.
    m >>= -shift;  // exact: the value is whole
    shift = 0;
  }
  const unsigned __int128 p = kSeedUint32Max;
  // As 2^32 leaves 1, only shift % 32 counts: a shift of 40 multiplies by 2^8 = 256. Both factors
  // of the product below are under 2^32, so it cannot overflow.
  const unsigned __int128 power = (static_cast<unsigned __int128>(1) << (shift % 32)) % p;
  return static_cast<std::uint64_t>(((m % p) * power) % p);
}

bool is_seed_key(const std::string& key) { return rh_is_seed_like_name({Json(key)}); }

bool seed_like_item(const Json& item) {
  const auto part = [&item](const char* key) {
    const auto it = item.find(key);
    return it == item.end() ? Json() : *it;
  };
  return rh_is_seed_like_name({part("fieldName"), part("label"), part("note")});
}

// A bound or a step: numbers as they are, texts read as numbers (inf and nan included), anything
// else, "none" and unreadable texts the default.
double read_number(const Json* raw, double fallback) {
  if (raw == nullptr || raw->is_null() || raw->is_boolean() || raw->is_object() || raw->is_array()) return fallback;
  if (raw->is_number()) return raw->get<double>();
  const std::string_view s = text::trim(raw->get_ref<const std::string&>());
  if (s.empty() || text::lower(s) == "none") return fallback;
  // The literal test comes first because strtod would also accept hexadecimal and a number
  // followed by other characters.
  if (is_decimal_literal(s)) return std::strtod(std::string(s).c_str(), nullptr);
  std::string word = text::lower(s);
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) word.erase(0, 1);
  if (word == "inf" || word == "infinity") return s[0] == '-' ? -INFINITY : INFINITY;
  if (word == "nan") return NAN;
  return fallback;
}

// Non-finite bounds and steps would make no usable value: they take the default.
double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

bool whole(double v) { return std::isfinite(v) && std::floor(v) == v; }

}  // namespace

RandomSource::RandomSource() : engine_(std::random_device{}()) {}

double RandomSource::unit() {
  // A draw advances the engine's state, so threads must take turns.
  std::lock_guard<std::mutex> guard(lock_);
  return std::generate_canonical<double, 53>(engine_);
}

Json normalize_seed_uint32(const Json& value) {
  double d = 0;
  if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    const std::string_view s = text::trim(value.get_ref<const std::string&>());
    if (s.empty() || !is_decimal_literal(s)) return value;
    d = std::strtod(std::string(s).c_str(), nullptr);
  } else {
    return value;
  }
  // A text such as "1e999" passes the literal test but overflows to infinity, which has no
  // remainder to fold.
  if (!std::isfinite(d)) return value;
  const double n = std::trunc(d);
  if (n >= 0 && n <= static_cast<double>(kSeedUint32Max)) return value;
  const std::uint64_t r = mod_uint32_max(n);
  // Shifting by one before and after the remainder keeps 0 out of the results: 4294967296 and -1
  // both give r = 1 and so 1, while 8589934590 gives r = 0 and so 4294967295.
  const std::uint64_t m = (r + kSeedUint32Max - 1) % kSeedUint32Max + 1;
  if (value.is_string()) return Json(std::to_string(m));
  return Json(m);
}

Json sanitize_seed_like_workflow_values(const Json& value, const std::string& parent_key) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      // Scalars are folded here; a list or object goes down with its key as parent_key, so that a
      // list of numbers under a seed key is still recognised.
      out[key] = is_seed_key(key) && !item.is_structured() ? normalize_seed_uint32(item)
                                                            : sanitize_seed_like_workflow_values(item, key);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    // The parent key is handed on unchanged, so lists within lists keep it.
    for (const Json& item : value) out.push_back(sanitize_seed_like_workflow_values(item, parent_key));
    return out;
  }
  return is_seed_key(parent_key) ? normalize_seed_uint32(value) : value;
}

Json sanitize_runninghub_node_info_list(const Json& items) {
  Json out = Json::array();
  if (!items.is_array()) return out;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    Json copy = item;
    if (seed_like_item(copy)) {
      const auto it = copy.find("fieldValue");
      // The right side is evaluated before copy["fieldValue"], so `it` is read before a missing
      // member is inserted.
      copy["fieldValue"] = normalize_seed_uint32(it == copy.end() ? Json() : *it);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

std::string rh_random_field_value(const Json& field, RandomSource& random) {
  const Json record = field.is_object() ? field : Json::object();
  const auto member = [&record](const char* key) -> const Json* {
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  };
  const bool seed = seed_like_item(record);
  double lo = finite_or(read_number(member("min"), 0.0), 0.0);
  const double hi_default = seed ? static_cast<double>(kSeedUint32Max) : 999999.0;
  double hi = finite_or(read_number(member("max"), hi_default), hi_default);
  if (seed) {
    hi = std::min(hi, static_cast<double>(kSeedUint32Max));
    lo = std::max(0.0, std::min(lo, hi));
  }
  // For an ordinary field, min 10 and max 5 draw from 5 to 10.
  if (hi < lo) std::swap(lo, hi);
  const double step = finite_or(read_number(member("step"), 1.0), 1.0);

  const double u = random.unit();
  double value = lo + (hi - lo) * u;
  if (!std::isfinite(value)) value = lo * (1 - u) + hi * u;  // hi - lo past the largest double
  // A step of zero or below switches snapping off.
  if (step > 0) {
    // The grid starts at lo, not at 0: with min 1 and step 4 a draw of 7.5 gives k = 2 and the
    // value 9. A tiny step can make the quotient infinite, and then the draw stays unsnapped.
    double k = num::round_half_even((value - lo) / step);
    if (std::isfinite(k)) {
      // With bounds 0 and 11 and step 4, a draw of 10.5 gives k = 3 and 12, which the loop takes
      // back to 8.
      value = lo + k * step;
      // Snapping may overshoot the upper bound; step back down within it.
      while (value > hi && k > 0) value = lo + --k * step;
    }
  }
  if (whole(step) && whole(lo) && whole(hi)) {
    // The largest double has 309 digits before the point, so the buffer holds it with its sign.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", num::round_half_even(value));
    std::string out = buffer;
    return out == "-0" ? "0" : out;
  }
  return num::float_repr(value);
}

}  // namespace morvat::runninghub
