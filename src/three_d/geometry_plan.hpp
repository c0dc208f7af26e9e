#pragma once
// The furniture geometry plan: normalisation of a model-written plan into the complete schema
// (classification, metric sizes, component records and tree, connections, build order, QA
// constraints, builder calls) and the presence check of the keys the build stage relies on.
// Deterministic and pure: the caller's value is never changed.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvat::three_d {

// The normalised plan: a new object (the caller's value is untouched), or a copy of `plan` when
// it is not an object. A plan held under `furniture_geometry_plan` is unwrapped. Keys the input
// has keep their place and take the new value; missing keys are added in schema order.
// `known_dimensions` (the request's known sizes, or null) gives the overall box when the plan
// itself gives nothing above 0. Throws PlanError for the two values that cannot be normalised.
Json normalize_geometry_plan(const Json& plan, std::string_view product_category = "",
                             const Json& known_dimensions = Json());

// The connection edges of a plan being normalised, given its component records.
Json _connections(const Json& plan, const Json& components);
// Component ids in build sequence, ending with "material_assignment" and "export".
Json _build_order(const Json& components);
// The QA constraints of a product type for the given component records.
Json _qa_constraints(std::string_view product_type, const Json& components);

// Schema problems of a plan as short codes, empty when it passes: "plan_not_object";
// "missing:<key>" per absent top-level key; "missing:components" again when `components` is not
// a non-empty list; "component_not_object"; "component:<name>:missing:<key>".
std::vector<std::string> validate_geometry_plan(const Json& plan);

}  // namespace morvat::three_d
