/*
 * Reads loosely typed plan values as text, doubles, number lists and the overall box, using a
 * default where a value is unusable. The pointer versions do the work and the reference versions
 * forward to them, so the nullptr that a lookup gives for a missing key can go straight into a
 * reader. Numeric text must pass a strict check of its form before it is converted, and results
 * that are not finite are refused. The box reader builds on these pieces and turns to a second
 * plan entry when the first yields nothing above zero.
 */
#include "three_d/plan_values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/value.hpp"

namespace morvat::three_d {

namespace {

// Stands for an object without members: every lookup in it gives nullptr, so an empty box entry
// needs no branch of its own.
const Json kNull;

// Plain decimal literal: sign, digits with an optional point, optional exponent. Nothing else
// (no "_", no hex, no words), so model-written text cannot smuggle a NaN or infinity in.
bool is_decimal_literal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, a lone "." does not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover characters refuse the whole text: "800mm" stops after the third digit and is not read
  // as 800.
  return i == s.size();
}

std::optional<double> read_decimal(std::string_view raw) {
  std::string_view s = text::trim(raw);
  if (!is_decimal_literal(s)) return std::nullopt;
  // from_chars accepts a leading minus but not a plus. The literal check has already ensured that
  // the text is not empty.
  if (s.front() == '+') s.remove_prefix(1);
  double out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars reports out-of-range for overflow and for underflow; underflow reads as 0 or
  // a subnormal like any decimal reader, overflow would be an infinity and is refused.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // strtod tells the two range errors apart: "1e400" becomes infinite and is refused, "1e-400"
    // becomes 0 and is kept. The string copy supplies the terminating null that a view lacks.
    double approx = std::strtod(std::string(s).c_str(), nullptr);
    if (!std::isfinite(approx)) return std::nullopt;
    return approx;
  }
  if (ec != std::errc() || !std::isfinite(out)) return std::nullopt;
  return out;
}

}  // namespace

const Json* member(const Json& v, std::string_view key) { return value::get(v, key); }

const Json* first_given(const Json* a, const Json* b) { return value::is_empty(a) ? b : a; }

std::string blanks_to_underscores(std::string_view s) { return text::replace_all(s, " ", "_"); }

std::string _text(const Json* value, std::string_view def) {
  if (value::is_empty(value)) return std::string(def);
  // Must stay a named local, because `trimmed` is only a view into it until the return copies it.
  std::string form = value::text_form(*value);
  std::string_view trimmed = text::trim(form);
  if (trimmed.empty()) return std::string(def);
  return std::string(trimmed);
}

std::string _text(const Json& value, std::string_view def) { return _text(&value, def); }

double _number(const Json* value, double def) {
  if (value == nullptr) return def;
  const Json& v = *value;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number_integer()) {
    // Unsigned values are read as such, since those above the signed 64-bit maximum would
    // otherwise turn negative.
    return v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                                  : static_cast<double>(v.get<std::int64_t>());
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) ? d : def;
  }
  if (v.is_string()) {
    auto d = read_decimal(v.get_ref<const std::string&>());
    return d ? *d : def;
  }
  return def;
}

double _number(const Json& value, double def) { return _number(&value, def); }

std::vector<double> _vector(const Json* value, std::size_t size, const std::vector<double>& def) {
  std::vector<double> fallback = def.empty() ? std::vector<double>(size, 0.0) : def;
  std::vector<double> out;
  if (value != nullptr && value->is_array()) {
    // An unreadable item becomes 0.0 in its own place, so later items keep their axis; extra items
    // are ignored.
    for (std::size_t i = 0; i < value->size() && i < size; ++i) out.push_back(_number((*value)[i], 0.0));
  }
  // A caller's own fill list should hold at least `size` entries, as a shorter one can leave the
  // result short; the default zeros are always enough.
  for (double f : fallback) {
    if (out.size() >= size) break;
    out.push_back(f);
  }
  return out;
}

std::vector<double> _vector(const Json& value, std::size_t size, const std::vector<double>& def) {
  return _vector(&value, size, def);
}

Json to_json(const std::vector<double>& values) {
  Json out = Json::array();
  for (double v : values) out.push_back(v);
  return out;
}

Json _bbox_from_plan(const Json& plan) {
  static constexpr const char* kAxes[3] = {"width", "depth", "height"};
  double ext[3] = {0.0, 0.0, 0.0};
  const Json* raw = member(plan, "overall_bbox");
  // A value of another kind, such as a list, leaves the extents at zero and so leads to
  // overall_dimensions.
  if (value::is_empty(raw) || raw->is_object()) {
    const Json& b = value::is_empty(raw) ? kNull : *raw;
    bool from_mm[3] = {false, false, false};
    double plain_max = 0.0;
    bool any_plain = false;
    for (int i = 0; i < 3; ++i) {
      const std::string axis = kAxes[i];
      const Json* v = nullptr;
      for (const std::string& key : {axis, axis + "_m", axis + "_mm"}) {
        if (const Json* found = member(b, key)) {
          v = found;
          from_mm[i] = text::ends_with(key, "_mm");
          break;
        }
      }
      ext[i] = _number(v, 0.0);
      if (!from_mm[i]) {
        plain_max = any_plain ? std::max(plain_max, ext[i]) : ext[i];
        any_plain = true;
      }
    }
    // Millimetres are decided per key: a `_mm` key always holds millimetres; unit-less and
    // `_m` values are taken as millimetres only when they are implausibly large for metres.
    const bool plain_in_mm = any_plain && plain_max > 20.0;
    for (int i = 0; i < 3; ++i) {
      // With width 800, depth 500 and height_mm 750, the largest plain value is above 20, so all
      // three are divided, giving 0.8, 0.5 and 0.75. With width 2.2 instead and depth 0.9, only
      // the height is divided.
      if (from_mm[i] || plain_in_mm) ext[i] /= 1000.0;
    }
  }
  // One positive extent is enough to keep the first source; otherwise all three are replaced
  // together, so the sources are not mixed.
  if (std::max({ext[0], ext[1], ext[2]}) <= 0.0) {
    const Json* dims = member(plan, "overall_dimensions");
    if (value::is_empty(dims) || dims->is_object()) {
      const Json& d = value::is_empty(dims) ? kNull : *dims;
      for (int i = 0; i < 3; ++i) {
        const std::string axis = kAxes[i];
        double metres = _number(member(d, axis + "_m"), 0.0);
        // The key alone decides the unit here, with no test for large values: a width_mm of 820
        // gives 0.82 when width_m is missing or 0.
        ext[i] = metres != 0.0 ? metres : _number(member(d, axis + "_mm"), 0.0) / 1000.0;
      }
    }
  }
  Json out = Json::object();
  for (int i = 0; i < 3; ++i) out[kAxes[i]] = num::round_half_even(ext[i], 6);
  return out;
}

}  // namespace morvat::three_d
