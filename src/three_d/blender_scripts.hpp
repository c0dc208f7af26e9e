#pragma once
// The two fixed Blender scripts every enhanced job runs on its finished model: the studio and
// white-model renderer and the geometry analyzer (blender/render_preview.py and
// blender/qa_analysis.py, kept in the binary). Placeholders are filled by plain substitution;
// paths are refused when they cannot stand in a raw string literal, and the analyzer's expected
// measurements (model-written texts among them) go in as base64 data the script decodes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::three_d {

// The templates as built into the program.
std::string_view embedded_render_preview_script();
std::string_view embedded_qa_analysis_script();

// The renderer with SAMPLES (at least 16), RESOLUTION (at least 256) and WHITE_MODEL filled;
// "__OUTPUT_PATH__" stays for the caller.
std::string three_d_render_preview_script_text(std::int64_t samples = 128, std::int64_t resolution = 1024,
                                               bool white_model = false);
// The analyzer template unchanged ("__EXPECTED_JSON__" and "__ANALYSIS_OUTPUT_PATH__" unfilled).
std::string three_d_qa_analysis_script_text();

// `placeholder` replaced by the absolute path with "/" separators. Throws UnsafeOutputDir
// ("unsafe output path") when the path holds a double quote, a backslash, a control character
// or invalid UTF-8.
std::string with_script_path(std::string_view script, std::string_view placeholder, const std::filesystem::path& path);
// The renderer's picture path filled in ("__OUTPUT_PATH__").
std::string with_preview_output_path(std::string_view script, const std::filesystem::path& picture);
// The analyzer filled: `expected` as base64 of its one-line JSON (non-ASCII kept) and the report
// path. Throws UnsafeOutputDir as above.
std::string with_qa_analysis_inputs(std::string_view script, const Json& expected, const std::filesystem::path& report);

}  // namespace morvat::three_d
