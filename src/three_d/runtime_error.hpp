#pragma once
// Reading why a Blender build script failed. Blender exits with 0 after a script exception, so
// the traceback in the run's output is the only evidence: the last one is turned into a record
// for the repair request and sorted into one of nine categories.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "three_d/blender.hpp"

namespace morvat::three_d {

// RuntimeErrorDetails of the last traceback in `output`: {traceback (first 3000 characters),
// file, lineno, func, code (the innermost frame), exc_type (without dotted prefix), exc_message
// (trimmed, first 300 characters), context (the script's lines around lineno, ">>" on the failing
// one), frame_count}; nullopt when the output holds no traceback (no header, or neither a frame
// nor an exception line after it).
std::optional<Json> three_d_runtime_error_details(std::string_view output, std::string_view script_text = "");

// "EXPORT_ERROR", "RENDER_ERROR", "FILE_SAVE_ERROR", "MODIFIER_ERROR", "MESH_ERROR",
// "MATERIAL_ERROR", "OBJECT_NOT_FOUND", "BPY_API_ERROR" or "OTHER_RUNTIME_ERROR", from keywords
// of the failing line, the message and the function, then the exception type.
std::string three_d_runtime_error_category(const Json* details);
inline std::string three_d_runtime_error_category(const std::optional<Json>& details) {
  return three_d_runtime_error_category(details ? &*details : nullptr);
}

// The one choice of where a run's traceback is read: Blender 3.4 prints a script's traceback on
// standard output (after "Error: Python: "), operator internals on standard error. The standard
// output is diagnosed first, then the standard error; nullopt when neither holds a traceback.
std::optional<Json> three_d_diagnose_run_output(std::string_view stdout_text, std::string_view stderr_text,
                                                std::string_view script_text);
// The same from a run's two log files (UTF-8, invalid bytes replaced; an unreadable log is empty).
std::optional<Json> three_d_diagnose_run(const BlenderRunResult& run, std::string_view script_text);

// A log file as text: UTF-8 with invalid bytes replaced, "" when it cannot be read.
std::string read_log_text(const fs::path& path);

}  // namespace morvat::three_d
