/*
 * Fills the two script templates by replacing their placeholder words with numbers, Python
 * literals, checked paths and base64 data. Values that do not depend on the job's files go in
 * first; the path follows through with_script_path, which both path-filling functions share.
 */
#include "three_d/blender_scripts.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "three_d/build_script.hpp"

namespace morvat::three_d {

std::string three_d_render_preview_script_text(std::int64_t samples, std::int64_t resolution, bool white_model) {
  std::string text(embedded_render_preview_script());
  // Values below the floor are raised: 4 samples become 16, while 128 stay 128.
  text = text::replace_all(text, "__SAMPLES__", std::to_string(std::max<std::int64_t>(16, samples)));
  text = text::replace_all(text, "__RESOLUTION__", std::to_string(std::max<std::int64_t>(256, resolution)));
  // Python spells its truth values with a capital letter, so C++'s "true" would be an unknown name
  // there.
  return text::replace_all(text, "__WHITE_MODEL__", white_model ? "True" : "False");
}

std::string three_d_qa_analysis_script_text() { return std::string(embedded_qa_analysis_script()); }

std::string with_script_path(std::string_view script, std::string_view placeholder, const std::filesystem::path& path) {
  const std::string text = std::filesystem::absolute(path).generic_string();
  // Checked on the exact text that is inserted, after it was made absolute.
  if (!script_path_is_safe(text)) throw UnsafeOutputDir("unsafe output path");
  return text::replace_all(script, placeholder, text);
}

std::string with_preview_output_path(std::string_view script, const std::filesystem::path& picture) {
  return with_script_path(script, "__OUTPUT_PATH__", picture);
}

std::string with_qa_analysis_inputs(std::string_view script, const Json& expected, const std::filesystem::path& report) {
  // The data first: base64 holds no "_", so the path placeholder cannot appear in it.
  const std::string filled = text::replace_all(script, "__EXPECTED_JSON__", base64::encode(json::dump(expected)));
  return with_script_path(filled, "__ANALYSIS_OUTPUT_PATH__", report);
}

}  // namespace morvat::three_d
