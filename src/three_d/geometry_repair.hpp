#pragma once
// Bounded repairs of a built model. The repair contract names where a repair may act (one target
// per failed gate, disconnected part or floating object, at most 32); the targeted repair then
// corrects only the planned sizes of measured box-like components, by at most 10 % per attempt,
// and never redesigns the plan. Both return a new plan with a fresh build list; the input plan
// and the analysis are not changed.
#include "core/json.hpp"

namespace morvat::three_d {

// The repair contract: a copy of the plan with `repair` {attempt (at least 1), max_attempts 2,
// targets, mode "targeted_constraint_repair", redesign false}, `repair_geometry_plan` true and
// `build_parameters` recomputed. A gate failure targets the component whose id is the longest
// one contained in its text (plan order on ties), else "overall". `attempt` is read as the
// reference int() reads it: integers, reals cut towards zero, whole-number text; anything else
// (null, "3.0", lists) throws std::invalid_argument. Throws PlanError for a plan that is not an
// object or, when gate failures are given, a component that is not an object or has no text id.
Json build_repair_geometry_plan(const Json& plan, const Json& qa_report, const Json& attempt = 1);

// The targeted repair after a failed geometry gate: a copy of the plan whose measured
// "panel_surface", "rounded_box", "box" and "cushion_volume" components deviating more than 5 %
// on an axis get that planned size times planned/measured (limited to 0.9..1.1), with `repair`
// {attempt (1..2), max_attempts 2, mode "targeted_component_dimension_correction", redesign
// false, targets, overall_bbox_drift_pct, applied, not_applied_reason}, `repair_geometry_plan`
// true and `build_parameters` recomputed. `analysis` is the geometry analysis record (anything
// else counts as empty). `attempt` is read as above.
Json apply_geometry_repair(const Json& plan, const Json& analysis, const Json& attempt = 1);

}  // namespace morvat::three_d
