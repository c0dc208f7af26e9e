#pragma once
// The QA report of one finished Blender build: the three core outputs, the geometry analysis and
// the model metadata a build script may leave, turned into warnings and quality-gate failures
// with fixed thresholds, written to plan/qa_report.json.
#include "core/json.hpp"
#include "three_d/job_files.hpp"

namespace morvat::three_d {

// Reads logs/qa_analysis.json and, in the resolved output folder, model.blend, model.glb,
// preview.png and model_metadata.json; writes plan/qa_report.json (write_json) and returns the
// record {output_dir, blend_exists, glb_exists, preview_exists, object_count, mesh_count,
// geometry_valid, warnings, quality_gate_failures[, geometry][, geometry_readable: false]
// [, metadata_readable: false], geometry_quality_pass, pass}. An analysis or metadata file that
// cannot be read, is not JSON (NaN and Infinity included) or is not an object counts as unreadable.
// Throws when the report cannot be written.
Json qa_outputs(const ThreeDJobPaths& paths);

}  // namespace morvat::three_d
