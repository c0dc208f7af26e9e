#pragma once
// The gate every Blender build script passes before it is written into a job folder and run: it
// must import the Blender module, must not name the system facilities it may not use, and must
// compile. A script that does not compile gets a report detailed enough for a repair request.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "three_d/python_syntax.hpp"

namespace morvat::three_d {

// A refusal of the gate; the message is one of "建模脚本必须包含 bpy 导入",
// "建模脚本包含被禁止的系统操作" or "建模脚本语法错误（<head line of the report>）".
struct ScriptRefused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The compile report of a script that does not compile, nullopt when it compiles. Leading byte
// order marks are removed first. The report: "line N: <message>", then "offending: <text>"
// (trimmed, first 200 characters) when the compiler names one, then "context:" and the lines
// N-3 .. N+3 ("  k: ..." / ">> N: ...", first 160 characters each). Throws ScriptSourceError
// (a NUL, or another failure of the compiler) and PythonSyntaxUnavailable.
// `syntax` caches results (nullptr: a fresh facility for this call).
std::optional<std::string> three_d_compile_error(std::string_view script, PythonSyntax* syntax = nullptr);

// The gate: the script trimmed, or ScriptRefused. The checks run in order (import, forbidden
// calls anywhere in the text, compile), the first failure decides. ScriptSourceError and
// PythonSyntaxUnavailable pass through.
std::string safe_script_text(std::string_view script, PythonSyntax* syntax = nullptr);

// The first line of a report as the gate quotes it (line breaks as the reference counts them).
std::string first_report_line(std::string_view report);

}  // namespace morvat::three_d
