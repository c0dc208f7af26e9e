#pragma once
// Small pure pieces of the 3D modelling agent: the structure checks of the two plan kinds, the
// normalisation of a phase-1 plan with the job's request, and the evidence a runtime repair
// request carries (which core files a run left, the Blender version, the objects a failing script
// had created before its failing line, the script inside a model's reply).
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "three_d/blender.hpp"
#include "three_d/job_files.hpp"

namespace morvat::three_d {

// The keys of the basic plan, in answer order.
inline constexpr std::string_view THREE_D_PLAN_REQUIRED_FIELDS[] = {"product_category", "dimensions", "parts", "steps",
                                                                   "blender_script"};
// The keys of the phase-1 geometry plan, in answer order.
inline constexpr std::string_view THREE_D_GEOMETRY_REQUIRED_FIELDS[] = {
    "product_category",     "overall_bbox", "overall_width_ratio", "overall_height_ratio",
    "overall_depth_ratio",  "silhouette",   "components",          "structural_centerline_graph"};

// Missing keys of the basic plan: all five for a non-object; a present key counts whatever it
// holds; the script is `blender_script`, or `script` when that is empty, trimmed text form.
std::vector<std::string> three_d_plan_missing_fields(const Json& plan);
// The script of a basic plan by the same rule ("" when none).
std::string three_d_plan_script(const Json& plan);
// Missing keys of the geometry plan: absent or null / "" / [] / {}; then "components" once when
// it is not a non-empty list.
std::vector<std::string> three_d_geometry_plan_missing_fields(const Json& plan);
// normalize_geometry_plan with the request's product category (text, "" when empty) and known
// dimensions (request null: none).
Json three_d_normalize_geometry_plan(const Json& plan, const Json& request = nullptr);

// The names among model.blend, model.glb, preview.png that are non-empty files in paths.output.
std::vector<std::string> three_d_output_inventory(const ThreeDJobPaths& paths);
// "Blender 3.4.1" from the run's standard output (blanks and tabs only between the words), else
// the recorded version, else "unknown".
std::string three_d_blender_version(std::string_view stdout_text, const BlenderInfo* blender_meta);
// "line N: <name> (<kind>)" for the creation calls before `fail_lineno` (at most 40 and an
// overflow line), or "(no object/material creation calls detected before the failing line)".
std::string three_d_created_objects_summary(std::string_view script_text, std::int64_t fail_lineno);
// The first ```python / ```py / ```bpy / ``` block of the reply, trimmed; else the whole reply
// trimmed.
std::string three_d_script_from_reply(std::string_view text);

}  // namespace morvat::three_d
