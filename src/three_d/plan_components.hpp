#pragma once
// Furniture classification, component records and the component tree of a geometry plan.
// Pure functions over JSON values: they never change their arguments.
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::three_d {

// A plan value that cannot be normalised: a `components` value that is a number other than 0
// or true, or a component's `connection_points` of that kind while its `curve_path` is empty.
struct PlanError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::string_view SCHEMA_VERSION = "1.0";
inline constexpr std::string_view SKILL_VERSION = "1.0";
inline constexpr std::array<std::string_view, 14> GEOMETRY_TYPES = {
    "rounded_box", "panel_surface",      "box",       "tapered_cylinder", "loft",
    "cushion_volume", "sweep",           "sculpted_panel", "mesh_patch",  "mirrored_component",
    "extrusion",   "bevel_profile",      "cylinder",  "curve_bevel"};
bool is_geometry_type(std::string_view name);

// {product_type, sub_type}: the product type (one of 15 categories, "other" for anything else)
// from the plan's product_type, else its product_category, else the request's category; the
// sub-type from the components' material families, else the plan's own sub_type.
Json classify_furniture(std::string_view product_category = "", const Json& plan = Json());

// One of GEOMETRY_TYPES: the declared type when it is one, else inferred from name, curvature
// and section.
std::string _geometry_type(const Json& component);

// The component's section profile: a copy of its `section_profile` object (shape and units
// added when missing), else {shape, start, mid, end, units} built from its `thickness`.
Json _section_profile(const Json& component);

// The complete component record of one entry of the plan's component list (`index` counts from
// 0; an entry that is not an object stands for {"name": "component_<index + 1>"}).
Json _normalize_component(const Json& raw, std::size_t index);
// The same for an entry the caller no longer needs (it is moved into the record).
Json _normalize_component(Json&& raw, std::size_t index);

// The root node {id, type, children} of the component tree: each record hangs under the record
// its `parent` names (by id), else under the root. Written out from the root with the path in
// progress remembered: an edge back to an ancestor is dropped, and records that no branch reaches
// (parents that name each other) hang under the root, so the tree is always finite. Records that
// share an id share one node, shown wherever it is attached, within a bound on the tree's size.
Json _component_tree(const Json& product, const Json& components);

}  // namespace morvat::three_d
