/*
 * Checks a build script before use and words the refusal. The gate repairs the encoding, trims,
 * runs two text checks and then compiles; only a compile failure brings a report, whose first line
 * is quoted in the exception. The compile function can also be called alone for the full report.
 */
#include "three_d/script_check.hpp"

#include <algorithm>
#include <vector>

#include "core/regex.hpp"
#include "core/text.hpp"

namespace morvat::three_d {
namespace {

constexpr std::string_view kBomUtf8 = "\xEF\xBB\xBF";

std::string valid_text(std::string_view s) {
  return text::is_valid_utf8(s) ? std::string(s) : text::sanitize_utf8(s);
}

}  // namespace

std::optional<std::string> three_d_compile_error(std::string_view script, PythonSyntax* syntax) {
  std::string source = valid_text(script);
  // Counts bytes, not marks: two leading marks give 6, and both are erased at once.
  std::size_t marks = 0;
  while (std::string_view(source).substr(marks).starts_with(kBomUtf8)) marks += kBomUtf8.size();
  source.erase(0, marks);

  // Lives at function scope because `error` is a reference obtained from the checker and is read
  // until the report is finished.
  PythonSyntax local;
  PythonSyntax& checker = syntax != nullptr ? *syntax : local;
  const std::optional<PySyntaxError>& error = checker.compile(source);
  if (!error) return std::nullopt;

  std::string report = "line " + std::to_string(error->line) + ": " + error->message;
  if (error->text && !error->text->empty()) {
    report += "\noffending: " + text::cp_cut(text::trim(*error->text), 200);
  }
  const std::vector<std::string> lines = text::splitlines(source);
  const std::int64_t n = error->line;
  const std::int64_t first = std::max<std::int64_t>(0, n - 4);
  const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(lines.size()), n + 3);
  std::string context;
  for (std::int64_t i = first; i < end; ++i) {
    context += '\n';
    context += i + 1 == n ? ">>" : "  ";
    context += ' ' + std::to_string(i + 1) + ": " + text::cp_cut(lines[static_cast<std::size_t>(i)], 160);
  }
  if (!context.empty()) report += "\ncontext:" + context;
  return report;
}

std::string first_report_line(std::string_view report) {
  const std::vector<std::string> lines = text::splitlines(report);
  return lines.empty() ? std::string() : lines.front();
}

std::string safe_script_text(std::string_view script, PythonSyntax* syntax) {
  static const Regex forbidden(R"((?:os\.system|subprocess|\.popen|shutil\.rmtree|__import__))", Regex::IgnoreCase);
  // The trimmed text is what gets compiled and returned, so line numbers in a refusal count from
  // its first line, not from blank lines before it.
  const std::string text(text::trim(valid_text(script)));
  if (text.empty() || text.find("import bpy") == std::string::npos) throw ScriptRefused("建模脚本必须包含 bpy 导入");
  if (forbidden.contains(text)) throw ScriptRefused("建模脚本包含被禁止的系统操作");
  if (auto report = three_d_compile_error(text, syntax)) {
    throw ScriptRefused("建模脚本语法错误（" + first_report_line(*report) + "）");
  }
  return text;
}

}  // namespace morvat::three_d
