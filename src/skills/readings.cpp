/*
 * Turns loosely typed JSON values into numbers by testing the value's type and converting each
 * kind in its own way; control_score builds on finite_number.
 */
#include "skills/readings.hpp"

#include <cmath>
#include <limits>

#include "core/numbers.hpp"

namespace morvat::skills {

std::optional<double> finite_number(const Json& v) {
  double d;
  if (v.is_boolean()) {
    d = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    auto parsed = num::parse_float(v.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    d = *parsed;
  } else {
    return std::nullopt;
  }
  // Catches infinities and NaN from texts as well as from numbers.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::int64_t> whole_number(const Json& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Must come before the is_number_integer test, which also holds for unsigned values; those above
  // the signed maximum saturate.
  if (v.is_number_unsigned()) {
    std::uint64_t u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    // Beyond +-2^62 every caller clamps to a small range anyway.
    constexpr double kLimit = 4611686018427387904.0;
    // Limited before the cast, since casting a double outside the integer's range is undefined.
    return static_cast<std::int64_t>(num::clamp(d, -kLimit, kLimit));
  }
  if (v.is_string()) return num::parse_int(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::int64_t control_score(const Json& v, std::int64_t fallback) {
  auto d = finite_number(v);
  if (!d) return fallback;
  // 2.5 gives 2, 3.5 gives 4 and 120 gives 100.
  return static_cast<std::int64_t>(num::clamp(num::round_half_even(*d), 0.0, 100.0));
}

}  // namespace morvat::skills
