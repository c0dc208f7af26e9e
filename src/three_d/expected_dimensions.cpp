/*
 * Turns a geometry plan into the record of sizes, ratios and names a built model is compared with.
 * expected_dimensions gathers the plan's size entries under cleaned keys, picks a spelling for
 * each overall side and has length_to_meters read its value. expected_targets starts from that
 * result, derives the ratios from the rounded metres and then adds what the plan itself states
 * about components and silhouette. Nothing is kept between calls except the compiled length
 * pattern.
 */
#include "three_d/expected_dimensions.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "core/numbers.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "three_d/plan_values.hpp"

namespace morvat::three_d {
namespace {

// The overall spellings stand before the bare ones, so "width" or "w" counts only when no overall
// width could be read.
struct DimensionKeys {
  std::string_view canonical;
  std::array<std::string_view, 4> accepted;  // first match wins
};

// Row order is also the order of the result's keys.
constexpr std::array<DimensionKeys, 3> kDimKeys = {{
    {"overall_width", {"overall_width", "overallwidth", "width", "w"}},
    {"overall_depth", {"overall_depth", "overalldepth", "depth", "d"}},
    {"overall_height", {"overall_height", "overallheight", "height", "h"}},
}};

// The three overall ratios: key, numerator, denominator, and the silhouette view standing for it.
struct RatioKey {
  std::string_view key;
  std::string_view numerator;
  std::string_view denominator;
  std::string_view view;
};
// Each row ties a quotient to its view: the side view stands for depth / height, the top view for
// width / depth.
constexpr std::array<RatioKey, 3> kRatios = {{
    {"overall_width_height", "overall_width", "overall_height", "front"},
    {"overall_depth_height", "overall_depth", "overall_height", "side"},
    {"overall_width_depth", "overall_width", "overall_depth", "top"},
}};

// Lower-cased, trimmed, "-" as "_", and at most one unit suffix dropped (its unit is not used).
std::string clean_key(std::string_view key) {
  // For example "Overall-Width-MM" becomes "overall_width_mm" here and "overall_width" after the
  // loop.
  std::string k = text::replace_all(text::lower(text::trim(key)), "-", "_");
  for (std::string_view suffix : {"_meters", "_meter", "_mm", "_cm", "_m"}) {
    if (text::ends_with(k, suffix)) {
      k.resize(k.size() - suffix.size());
      break;
    }
  }
  return k;
}

// 0 can stand for a missing side because quotient accepts only sides above 0.
double dimension_or_zero(const Json& dims, std::string_view key) {
  const Json* v = member(dims, key);
  return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
}

// A view ratio as the plan readers read numbers (booleans as 1 and 0, decimal text); nullopt for
// anything else, NaN and infinities included.
std::optional<double> view_ratio(const Json& v) {
  // NaN as the fallback marks an unreadable value without taking up a number that could be a real
  // ratio.
  const double d = _number(v, std::numeric_limits<double>::quiet_NaN());
  if (std::isnan(d)) return std::nullopt;
  return d;
}

}  // namespace

std::optional<Json> length_to_meters(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  Json number;
  if (value.is_number()) {
    number = value;
  } else {
    static const Regex pattern(R"(^\s*([0-9]+(?:\.[0-9]+)?)\s*(mm|cm|m)?\s*$)");
    const std::string textual = text::lower(text::trim(value::is_empty(value) ? std::string() : value::text_form(value)));
    const auto m = pattern.fullmatch(textual);
    if (!m) return std::nullopt;
    // Without a unit the number stays as it is: "45 cm" gives 0.45, while "1800" stays 1800 and
    // becomes 1.8 at the limit of 20 below.
    double x = std::strtod(std::string(m->group(1)).c_str(), nullptr);
    if (m->group(2) == "mm") x /= 1000.0;
    else if (m->group(2) == "cm") x /= 100.0;
    number = x;
  }
  if (number.get<double>() > 20) number = number.get<double>() / 1000.0;  // millimetres
  const double d = number.get<double>();
  if (!(d > 0 && d <= 20)) return std::nullopt;  // NaN fails too
  return number;
}

Json expected_dimensions(const Json& plan) {
  Json result = Json::object();
  const Json* source = nullptr;
  // An empty `dimensions` object is still chosen here, so `overall_bbox` is then not looked at.
  if (const Json* dims = member(plan, "dimensions"); dims != nullptr && dims->is_object()) {
    source = dims;
  } else if (const Json* bbox = member(plan, "overall_bbox"); bbox != nullptr && bbox->is_object()) {
    source = bbox;
  }
  if (source == nullptr) return result;

  // One level of nested groups flattened: a direct entry replaces, a nested one only fills a gap.
  std::map<std::string, const Json*, std::less<>> lookup;
  // The map holds pointers into the plan, which outlives it. With {"size": {"width": 1.2},
  // "width": 900} the direct 900 wins in either order of visiting, giving 0.9. A direct entry
  // replaces a nested one even when its value turns out to be unreadable.
  for (auto it = source->begin(); it != source->end(); ++it) {
    if (it->is_object()) {
      for (auto inner = it->begin(); inner != it->end(); ++inner) lookup.try_emplace(clean_key(inner.key()), &*inner);
    } else {
      lookup[clean_key(it.key())] = &*it;
    }
  }
  for (const DimensionKeys& row : kDimKeys) {
    for (std::string_view name : row.accepted) {
      const auto found = lookup.find(name);
      if (found == lookup.end()) continue;
      const std::optional<Json> metres = length_to_meters(*found->second);
      if (!metres) continue;  // an unreadable value lets the next spelling try
      // Integers skip the rounding and keep their type: 2 stays 2, while 1234.56 becomes 1.23456
      // and then 1.2346.
      result[std::string(row.canonical)] =
          metres->is_number_float() ? Json(num::round_half_even(metres->get<double>(), 4)) : *metres;
      break;
    }
  }
  return result;
}

Json expected_targets(const Json& plan) {
  Json targets = expected_dimensions(plan);
  if (!plan.is_object()) return targets;

  const Json dims = targets;
  auto quotient = [&](const RatioKey& r) -> std::optional<double> {
    const double a = dimension_or_zero(dims, r.numerator);
    const double b = dimension_or_zero(dims, r.denominator);
    // A tiny length can round to 0.0 at 4 places, so this test also prevents a division by zero.
    if (a > 0 && b > 0) return num::round_half_even(a / b, 6);
    return std::nullopt;
  };

  Json ratios = Json::object();
  for (const RatioKey& r : kRatios) {
    const auto q = quotient(r);
    // Every ratio key is present here, with 0 for an unknown one; silhouette_targets below leaves
    // such a key out. Sides of 1.8, 0.9 and 0.75 (width, depth, height) give 2.4, 1.2 and 2.0.
    ratios[std::string(r.key)] = q ? Json(*q) : Json(0);
  }
  targets["ratio_targets"] = std::move(ratios);

  Json names = Json::array();
  if (const Json* components = member(plan, "components"); components != nullptr && components->is_array()) {
    for (const Json& component : *components) {
      const Json* name = member(component, "name");
      // Names keep the order of the components, and repeated names are kept.
      if (name != nullptr && !value::is_empty(*name)) names.push_back(value::text_form(*name));
    }
  }
  targets["component_names"] = std::move(names);

  const Json* constraints = member(plan, "qa_constraints");
  const Json* required = constraints != nullptr ? member(*constraints, "required_components") : nullptr;
  // A non-empty value is copied as it stands, whatever its kind, so a reader cannot count on an
  // array.
  targets["required_components"] = required != nullptr && !value::is_empty(*required) ? *required : Json::array();

  const Json* silhouette = member(plan, "silhouette");
  targets["silhouette"] = silhouette != nullptr && !value::is_empty(*silhouette) ? *silhouette : Json::object();

  Json silhouette_targets = Json::object();
  for (const RatioKey& r : kRatios) {
    if (const auto q = quotient(r)) silhouette_targets[std::string(r.key)] = *q;
  }
  // Runs after the derived ratios so that the plan's own view ratio replaces them: a front ratio
  // of 2.5 overrides a derived 2.4 here, while ratio_targets keeps 2.4. The given ratio is not
  // rounded.
  for (const RatioKey& r : kRatios) {
    const Json* view = silhouette != nullptr ? member(*silhouette, r.view) : nullptr;
    if (view == nullptr || !view->is_object()) continue;
    const Json* given = first_given(first_given(member(*view, "aspect_ratio"), member(*view, "width_height_ratio")),
                                    member(*view, "ratio"));
    // A view without a usable ratio leaves the derived value, if there is one, in place.
    if (given == nullptr || given->is_null()) continue;
    if (const auto ratio = view_ratio(*given)) silhouette_targets[std::string(r.key)] = *ratio;
  }
  targets["silhouette_targets"] = std::move(silhouette_targets);
  return targets;
}

}  // namespace morvat::three_d
