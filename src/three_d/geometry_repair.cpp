/*
 * Makes two kinds of repaired plan, each on a copy of the input. One turns the findings of a
 * report into a list of targets and leaves the components alone; the other compares planned with
 * measured component sizes and changes the plan's numbers. Neither calls the other, but both read
 * the attempt number by the same rules and end in the same step, which stores the repair record
 * and recomputes the build parameters.
 */
#include "three_d/geometry_repair.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "three_d/build_script.hpp"
#include "three_d/plan_components.hpp"
#include "three_d/plan_values.hpp"

namespace morvat::three_d {
namespace {

constexpr std::size_t kMaxTargets = 32;
// Written into both repair records, but it limits the attempt number just in the targeted repair:
// attempt 5 stays 5 in the contract and becomes 2 there.
constexpr int kMaxAttempts = 2;

// The attempt number as the reference int() reads it.
std::int64_t attempt_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                   : static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument("repair attempt is not a finite number");
    // Casting a double outside the 64-bit range is undefined, so large values saturate first. The
    // bound lies just under 2^63, about 9.223e18. Inside it the fraction is cut off: -2.7 gives
    // -2.
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    // Text that does not parse falls through to the throw below.
    if (auto parsed = num::parse_int(v.get_ref<const std::string&>())) return *parsed;
  }
  throw std::invalid_argument("repair attempt is not an integer: " + json::dump(v));
}

// An entry of a report list as text, written as it stands.
std::string entry_text(const Json& v) { return v.is_string() ? v.get<std::string>() : _text(v); }

const Json& list_at(const Json& record, const char* key) {
  // Static because the function returns a reference, which must outlive the call. A missing key or
  // a value that is not a list then simply gives loops nothing to do.
  static const Json empty = Json::array();
  const Json* v = member(record, key);
  return v != nullptr && v->is_array() ? *v : empty;
}

Json target(Json component_id, std::string constraint, const char* action) {
  Json t = Json::object();
  t["component_id"] = std::move(component_id);
  t["constraint"] = std::move(constraint);
  t["action"] = action;
  return t;
}

void finish(Json& copy, Json repair) {
  copy["repair"] = std::move(repair);
  copy["repair_geometry_plan"] = true;
  // Last on purpose: a copied plan may carry build parameters from before the repair, and they
  // have to be derived from the sizes as they now stand.
  copy["build_parameters"] = geometry_build_parameters(copy);
}

}  // namespace

Json build_repair_geometry_plan(const Json& plan, const Json& qa_report, const Json& attempt) {
  if (!plan.is_object()) throw PlanError("plan is not an object");
  Json copy = plan;
  // Zero and negative attempts count as 1.
  const std::int64_t number = std::max<std::int64_t>(1, attempt_number(attempt));
  static const Json empty = Json::object();
  const Json& report = qa_report.is_object() ? qa_report : empty;

  Json targets = Json::array();
  const Json& failures = list_at(report, "quality_gate_failures");
  // Points into the copy, as do the id pointers taken below. They hold because the copy is not
  // changed until finish.
  const Json* components = member(copy, "components");
  for (const Json& failure : failures) {
    const std::string issue = _text(failure);
    const std::string haystack = text::lower(issue);
    // The longest id contained in the text: "missing_component:seat_frame" names seat_frame
    // even when a component "seat" comes first.
    const Json* best = nullptr;
    std::size_t best_length = 0;
    if (components != nullptr && components->is_array()) {
      for (const Json& component : *components) {
        // These checks sit inside the failure loop, so a malformed component throws only when
        // there is a failure to match. The targeted repair skips a component that is not an
        // object.
        if (!component.is_object()) throw PlanError("plan component is not an object");
        const Json* id = member(component, "id");
        if (id == nullptr || !id->is_string()) throw PlanError("plan component has no text id");
        const std::string needle = text::lower(id->get<std::string>());
        // An empty id would be found in any text, so it is passed over.
        if (needle.empty() || haystack.find(needle) == std::string::npos) continue;
        // The strict comparison lets the earlier component keep its place when two matching ids
        // are equally long.
        if (best == nullptr || needle.size() > best_length) {
          best = id;
          best_length = needle.size();
        }
      }
    }
    // The constraint keeps the failure text in its original case; the lowered form serves the
    // search alone.
    targets.push_back(target(best != nullptr ? *best : Json("overall"), issue, "adjust_only_failing_constraint"));
  }
  for (const Json& part : list_at(report, "disconnected_parts")) {
    targets.push_back(target(entry_text(part), "connection_graph", "restore_nearest_declared_connection"));
  }
  for (const Json& object : list_at(report, "floating_objects")) {
    targets.push_back(target(entry_text(object), "support", "move_to_declared_support_plane"));
  }
  // The order of the three loops decides what is cut. With 30 gate failures, 4 disconnected parts
  // and 3 floating objects, the 30 failures and the first 2 parts remain.
  if (targets.size() > kMaxTargets) targets.erase(targets.begin() + kMaxTargets, targets.end());

  Json repair = Json::object();
  repair["attempt"] = number;
  repair["max_attempts"] = kMaxAttempts;
  repair["targets"] = std::move(targets);
  repair["mode"] = "targeted_constraint_repair";
  repair["redesign"] = false;
  finish(copy, std::move(repair));
  return copy;
}

// Matches components to measured boxes by name, corrects the supported shapes axis by axis, then
// records how far the overall box is off. Components without a match or without usable sizes are
// left as they are and get no target.
Json apply_geometry_repair(const Json& plan, const Json& analysis, const Json& attempt) {
  if (!plan.is_object()) throw PlanError("plan is not an object");
  static constexpr std::array<const char*, 3> planned_keys{"width_m", "depth_m", "height_m"};
  static constexpr std::array<const char*, 3> measured_keys{"width", "depth", "height"};
  static constexpr std::array<std::string_view, 4> repairable{"panel_surface", "rounded_box", "box", "cushion_volume"};

  Json copy = plan;
  const std::int64_t number = std::clamp<std::int64_t>(attempt_number(attempt), 1, kMaxAttempts);
  static const Json empty = Json::object();
  const Json& report = analysis.is_object() ? analysis : empty;

  // The values point into the caller's analysis and are not copies. Keys are trimmed and lowered,
  // so " Seat " serves a component named Seat; if two keys become equal, the later one wins.
  std::unordered_map<std::string, const Json*> measured;
  if (const Json* boxes = member(report, "component_bboxes"); boxes != nullptr && boxes->is_object()) {
    for (auto it = boxes->begin(); it != boxes->end(); ++it) {
      if (it->is_object()) measured[text::lower(text::trim(it.key()))] = &*it;
    }
  }

  Json targets = Json::array();
  Json* components = copy.contains("components") ? &copy["components"] : nullptr;
  if (components != nullptr && components->is_array()) {
    for (Json& component : *components) {
      if (!component.is_object()) continue;
      std::string lookup = _text(member(component, "name"));
      // The id is tried just when the name is empty. A name that matches no box is not retried by
      // id.
      if (lookup.empty()) lookup = _text(member(component, "id"));
      lookup = text::lower(lookup);
      auto found = measured.find(lookup);
      if (found == measured.end()) continue;
      const Json* bbox = member(*found->second, "bbox_m");
      if (bbox == nullptr || !bbox->is_object()) continue;
      const Json* id = member(component, "id");
      const Json component_id = id != nullptr ? *id : Json(nullptr);

      const std::string type = text::lower(_text(member(component, "geometry_type")));
      // Other shapes are not resized. They are listed as not repaired if at least one side was
      // measured, which leaves a trace without counting as an applied repair.
      if (std::find(repairable.begin(), repairable.end(), type) == repairable.end()) {
        bool measured_any = false;
        for (const char* key : measured_keys) measured_any = measured_any || _number(member(*bbox, key)) > 0;
        if (measured_any) {
          Json t = Json::object();
          t["component_id"] = component_id;
          t["status"] = "not_repaired";
          t["reason"] = "unsupported_geometry_type";
          t["geometry_type"] = type;
          targets.push_back(std::move(t));
        }
        continue;
      }
      if (!component.contains("dimensions") || !component["dimensions"].is_object()) continue;
      Json& dimensions = component["dimensions"];

      Json changes = Json::array();
      std::array<double, 3> factors{};
      std::array<bool, 3> changed{};
      for (std::size_t axis = 0; axis < 3; ++axis) {
        const double planned = _number(member(dimensions, planned_keys[axis]));
        const double actual = _number(member(*bbox, measured_keys[axis]));
        // The tests for values above 0 come first and protect both divisions. A deviation of up to
        // 5 % is left alone.
        if (planned <= 0 || actual <= 0 || std::abs(actual - planned) / planned <= 0.05) continue;
        // Planned 0.50 and measured 0.53 deviate by 6 %: the factor is about 0.9434 and the new
        // size 0.471698. Measured 0.60 would give 0.8333, which is held at 0.9, so the size
        // becomes 0.45.
        const double factor = std::clamp(planned / actual, 0.9, 1.1);
        // Uses the unrounded factor; the five-decimal one goes into the record and the scale.
        // `planned` keeps the old size for the change entry below.
        dimensions[planned_keys[axis]] = num::round_half_even(planned * factor, 6);
        factors[axis] = num::round_half_even(factor, 5);
        changed[axis] = true;
        Json change = Json::object();
        change["dimension"] = measured_keys[axis];
        change["expected_m"] = planned;
        change["actual_m"] = actual;
        change["scale_factor"] = factors[axis];
        changes.push_back(std::move(change));
      }
      if (changes.empty()) continue;
      // Copied after the axis loop, so it holds the corrected sizes together with the untouched
      // ones.
      component["estimated_dimensions"] = dimensions;

      const Json* transform = member(component, "transform");
      // The component's own `scale` is read just when `transform` is not an object.
      const Json* scale = transform != nullptr && transform->is_object() ? member(*transform, "scale")
                                                                         : member(component, "scale");
      if (scale != nullptr && scale->is_array()) {
        // A copy is needed because `scale` points into the component, which the lines below
        // modify. Axes without a change keep their entry, and a list shorter than three is
        // accepted.
        Json scaled = *scale;
        for (std::size_t axis = 0; axis < 3; ++axis) {
          if (changed[axis] && axis < scaled.size()) scaled[axis] = _number(scaled[axis]) * factors[axis];
        }
        if (!component.contains("transform") || !component["transform"].is_object()) component["transform"] = Json::object();
        component["transform"]["scale"] = scaled;
        component["scale"] = std::move(scaled);
      }

      Json t = Json::object();
      t["component_id"] = component_id;
      t["status"] = "repaired";
      t["changes"] = std::move(changes);
      targets.push_back(std::move(t));
    }
  }

  const Json* measured_box = member(report, "bbox_m");
  // Taken from the copy after the component loop, so it sees the plan as corrected.
  const Json planned_box = _bbox_from_plan(copy);
  Json drift = Json::object();
  bool drifted = false;
  for (const char* key : measured_keys) {
    const double planned = _number(member(planned_box, key));
    // A missing box or side reads as 0 here, and that axis then gets no drift entry.
    const double actual = measured_box != nullptr ? _number(member(*measured_box, key)) : 0.0;
    if (planned > 0 && actual > 0) {
      // Planned 2.0 and measured 2.2 give 10.0. The figure is reported and resizes nothing;
      // exactly 5.0 does not count as drift.
      const double pct = num::round_half_even(std::abs(actual - planned) / planned * 100.0, 2);
      drift[key] = pct;
      drifted = drifted || pct > 5.0;
    }
  }
  bool applied = false;
  for (const Json& t : targets) applied = applied || t["status"] == "repaired";

  Json repair = Json::object();
  repair["attempt"] = number;
  repair["max_attempts"] = kMaxAttempts;
  repair["mode"] = "targeted_component_dimension_correction";
  repair["redesign"] = false;
  repair["targets"] = std::move(targets);
  repair["overall_bbox_drift_pct"] = std::move(drift);
  repair["applied"] = applied;
  // An applied repair leaves the reason empty even if the overall box drifted. Drift is named as
  // the reason when no component could be corrected.
  repair["not_applied_reason"] = applied    ? ""
                                 : drifted ? "overall_bbox_drift_without_component_evidence"
                                           : "no_targeted_component_deviation";
  finish(copy, std::move(repair));
  return copy;
}

}  // namespace morvat::three_d
