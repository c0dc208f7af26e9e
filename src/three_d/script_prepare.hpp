#pragma once
// Pinning a build script's outputs to the job's output folder. Every build script (model-written,
// compiled from a plan, or returned by a repair) is prepared before it is written and run: the
// blocks of an earlier preparation go, literals naming the temporary folder are redirected, two
// stale glTF export operators are renamed, a prelude after the docstring and leading imports
// binds the absolute output folder, and a rebind block after the script's own path setup sets
// every output-path variable to it and pins the render output to "preview.png" there. The
// result must compile and pass the gate.
#include <filesystem>
#include <string>
#include <string_view>

#include "three_d/job_files.hpp"
#include "three_d/python_syntax.hpp"
#include "three_d/script_paths.hpp"

namespace morvat::three_d {

inline constexpr std::string_view _OUTPUT_PRELUDE_START = "# MORVAT_3D_OUTPUT_INJECTION_PRELUDE_START";
inline constexpr std::string_view _OUTPUT_PRELUDE_END = "# MORVAT_3D_OUTPUT_INJECTION_PRELUDE_END";
inline constexpr std::string_view _OUTPUT_REBIND_START = "# MORVAT_3D_OUTPUT_INJECTION_REBIND_START";
inline constexpr std::string_view _OUTPUT_REBIND_END = "# MORVAT_3D_OUTPUT_INJECTION_REBIND_END";

// The prelude and rebind templates ("__OUTPUT_DIR__", "__OUTPUT_REBIND_LINES__" unfilled).
std::string_view output_prelude_template();
std::string_view output_rebind_template();

// The prepared script (trimmed). Throws PrepareScriptInjectionError (the script does not parse:
// "PREPARE_SCRIPT_INJECTION_ERROR: source parse failed: ..."; the prepared text does not compile:
// "PREPARE_SCRIPT_INJECTION_ERROR\n<compile report>"; the output folder cannot stand in a script:
// "PREPARE_SCRIPT_INJECTION_ERROR: unsafe output path"), ScriptRefused from the gate, and
// PythonSyntaxUnavailable. At most two interpreter children per call; `syntax` may be shared
// to reuse its cache (nullptr: a fresh facility).
std::string prepare_generated_script(std::string_view script_text, const ThreeDJobPaths& paths,
                                     PythonSyntax* syntax = nullptr);

// Removes every prelude block, then every rebind block, of an earlier preparation.
std::string _strip_output_injection(std::string_view script_text);

// The stale glTF export operators replaced everywhere in the text.
std::string _apply_blender_operator_compat(std::string_view script_text);

// The output folder as it is written into scripts: absolute, symbolic links resolved. Throws
// PrepareScriptInjectionError ("PREPARE_SCRIPT_INJECTION_ERROR: unsafe output path") when it
// holds a double quote, a backslash, a control character or invalid UTF-8.
std::string script_output_dir(const std::filesystem::path& output);

}  // namespace morvat::three_d
