#pragma once
// From a normalised geometry plan to Blender: the build list (one declarative builder call per
// component or centre line, no code) and the deterministic build script that runs it through the
// helper library `furniture_blender_build`. Model-written names and numbers reach the script only
// as data: the build list travels base64-encoded and the script decodes it, so no quote,
// backslash or line break in a name can change the script's code.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::three_d {

// The output folder cannot be written into the script's line safely (it holds a double quote,
// a backslash, a control character, NUL or invalid UTF-8).
struct UnsafeOutputDir : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// True when a path text can stand between quotes in a generated script: valid UTF-8 without a
// double quote, a backslash or a control character (C0, DEL, C1; NUL included).
bool script_path_is_safe(std::string_view path);

// The builder calls of a normalised plan, in build order: items {component_id, builder,
// mirror_as, parameters} for components and {component_id, builder, parameters} for centre-line
// nodes. Throws PlanError for a component that is not an object or has no `id`.
Json geometry_build_parameters(const Json& plan);

// The build script for the plan (99 lines, LF line ends, one final LF). `output_dir` is made
// absolute and written between double quotes; the script creates it and writes model.blend,
// model.glb and preview.png there. Throws UnsafeOutputDir, or PlanError as above.
std::string compile_geometry_plan_to_script(const Json& plan, const std::filesystem::path& output_dir);

// The helper library the build scripts import, as it ships in the program folder; the pipeline
// copies it next to each build script.
std::filesystem::path build_library_path(const std::filesystem::path& base_dir);
inline constexpr const char* kBuildLibraryFile = "furniture_blender_build.py";

}  // namespace morvat::three_d
