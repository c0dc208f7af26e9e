/*
 * Finds the last Python traceback in a run's output, turns it into a JSON record and names a
 * category for it. Standard output is tried first, and standard error is diagnosed only when that
 * yields no record. Within a traceback, frames are gathered from the top down and the exception
 * line is searched from the bottom up; the last frame then selects the script lines quoted as
 * context. The category function works on such a record alone, so it can be called later without
 * the output.
 */
#include "three_d/runtime_error.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "core/files.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace morvat::three_d {
namespace {

constexpr std::string_view kHeader = "Traceback (most recent call last):";

// The "in <func>" part is optional because Python prints the frame of a syntax error without it.
// The static is compiled on the first call and reused.
const Regex& frame_re() {
  static const Regex re(R"re(File "(?P<file>[^"]+)", line (?P<line>\d+)(?:, in (?P<func>[^\r\n]+))?)re");
  return re;
}

// A type must end in Error, Exception, Interrupt or Exit and be followed by a colon, optionally
// with a bracketed part in between, so ordinary "name: value" output does not match.
const Regex& exc_re() {
  static const Regex re(
      R"re(^(?P<type>[A-Za-z_][A-Za-z0-9_.]*(?:Error|Exception|Interrupt|Exit))(?:\s*\[[^\]]*\])?:\s*(?P<msg>.*)$)re");
  return re;
}

// The frame pattern needs this text; the cheap test keeps long lines away from the regex.
std::optional<Regex::Match> frame_in(std::string_view line) {
  if (line.find("File \"") == std::string_view::npos) return std::nullopt;
  return frame_re().search(line);
}

// The pattern is anchored at the start and allows no leading blanks, so callers must trim the line
// first.
std::optional<Regex::Match> exception_line(std::string_view trimmed) {
  if (trimmed.find(':') == std::string_view::npos) return std::nullopt;
  return exc_re().search(trimmed);
}

// Digits of any script, as the reference int() reads them; saturated far above any line count.
std::int64_t line_number(std::string_view digits) {
  std::int64_t value = 0;
  for (std::size_t i = 0; i < digits.size();) {
    const auto d = text::decode_one(digits, i);
    i += d.length;
    value = value * 10 + text::decimal_value(d.cp);
    // The cap is tested after each digit, so the next step reaches at most about ten times the cap
    // and cannot overflow 64 bits.
    if (value > 1'000'000'000'000) return 1'000'000'000'000;
  }
  return value;
}

struct Frame {
  std::string file;
  std::int64_t lineno = 0;
  std::string func;
  std::string code;
};

// A missing or null field reads as "", a string as its raw text, and other values as their JSON
// form, so callers need no type checks.
std::string field_text(const Json& details, const char* key) {
  auto it = details.find(key);
  if (it == details.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return json::dump(*it);
}

struct KeywordRule {
  const char* category;
  std::vector<std::string_view> keywords;
};

}  // namespace

std::optional<Json> three_d_runtime_error_details(std::string_view output, std::string_view script_text) {
  // Searching from the end makes the last traceback decide when exceptions are chained or several
  // were printed.
  const std::size_t at = output.rfind(kHeader);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view block = text::trim(output.substr(at));
  const std::vector<std::string> lines = text::splitlines(block);

  std::vector<Frame> frames;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto m = frame_in(lines[i]);
    if (!m) continue;
    Frame frame;
    frame.file = std::string(m->group("file"));
    frame.lineno = line_number(m->group("line"));
    frame.func = std::string(text::trim(m->group("func")));
    if (i + 1 < lines.size()) {
      const std::string_view next = text::trim(lines[i + 1]);
      // A frame may be printed without its source line. The next line is then another frame or the
      // exception itself, and must not be taken for code.
      if (!frame_in(lines[i + 1]) && !exception_line(next)) frame.code = std::string(next);
    }
    frames.push_back(std::move(frame));
  }

  std::string exc_type, exc_message;
  // The test runs before the decrement, so the unsigned index visits 0 and then stops; an empty
  // list is skipped.
  for (std::size_t i = lines.size(); i-- > 0;) {
    const auto m = exception_line(text::trim(lines[i]));
    if (!m) continue;
    std::string_view type = m->group("type");
    const std::size_t dot = type.rfind('.');
    // Keeps only the part after the last dot: "json.decoder.JSONDecodeError" becomes
    // "JSONDecodeError". The category function compares bare names.
    if (dot != std::string_view::npos) type.remove_prefix(dot + 1);
    exc_type = std::string(type);
    exc_message = std::string(text::trim(m->group("msg")));
    break;
  }
  if (frames.empty() && exc_type.empty()) return std::nullopt;

  // Python prints the most recent call last, so the last frame is the innermost. Without frames an
  // empty one stands in, and its line number 0 suppresses the context.
  const Frame reported = frames.empty() ? Frame{} : frames.back();
  std::string context;
  if (reported.lineno != 0) {
    const std::vector<std::string> script_lines = text::splitlines(script_text);
    const std::int64_t count = static_cast<std::int64_t>(script_lines.size());
    const std::int64_t first = std::max<std::int64_t>(0, reported.lineno - 6);
    const std::int64_t end = std::min<std::int64_t>(count, reported.lineno + 5);
    for (std::int64_t i = first; i < end; ++i) {
      if (!context.empty()) context += '\n';
      context += i + 1 == reported.lineno ? ">>" : "  ";
      context += ' ' + std::to_string(i + 1) + ": " + text::cp_cut(script_lines[i], 160);
    }
  }

  Json details = Json::object();
  details["traceback"] = text::cp_cut(block, 3000);
  details["file"] = reported.file;
  details["lineno"] = reported.lineno;
  details["func"] = reported.func;
  details["code"] = reported.code;
  details["exc_type"] = exc_type;
  details["exc_message"] = text::cp_cut(exc_message, 300);
  details["context"] = context;
  details["frame_count"] = frames.size();
  return details;
}

std::string three_d_runtime_error_category(const Json* details) {
  // The order of the rules is the priority, since the first match wins:
  // "objects.get('Cube').modifiers.new" is a MODIFIER_ERROR although it also holds an object
  // keyword. Keywords must be lower case because the searched text is lowered.
  static const std::array<KeywordRule, 7> rules{{
      {"EXPORT_ERROR", {"export", "gltf", "glb", "obj_export", "usdz"}},
      {"RENDER_ERROR",
       {"render(", "render_engine", "bpy.ops.render", "render.filepath", "opengl_render", "preview_render"}},
      {"FILE_SAVE_ERROR", {"save_as_mainfile", "save_mainfile", "as_blend"}},
      {"MODIFIER_ERROR", {"modifiers.new", "modifier_add", "bevel", "subsurf", "boolean", "modifier"}},
      {"MESH_ERROR",
       {"mesh.new", "from_pydata", "vertices", "polygons", "bmesh", "primitive_uv_sphere", "primitive_cube",
        "primitive_cylinder", "primitive_plane"}},
      {"MATERIAL_ERROR",
       {"node_tree", "materials.new", "material_slot", "shadernode", "bsdf", "nodes.get", "nodes.new",
        "diffuse_color", "inputs['base color']", "inputs[\"base color\"]", "material"}},
      {"OBJECT_NOT_FOUND",
       {"objects.get", "bpy.data.objects", "objects[", "not in list", "could not be found", "not found in"}},
  }};
  if (details == nullptr || !details->is_object() || details->empty()) return "OTHER_RUNTIME_ERROR";
  const std::string haystack = text::lower(field_text(*details, "code") + " " + field_text(*details, "exc_message") +
                                           " " + field_text(*details, "func"));
  for (const KeywordRule& rule : rules) {
    for (std::string_view keyword : rule.keywords) {
      if (haystack.find(keyword) != std::string::npos) return rule.category;
    }
  }
  // Reached only when no keyword matched. The comparison is exact and relies on the dotted prefix
  // having been removed.
  static constexpr std::array<std::string_view, 7> api_types{
      "AttributeError", "IndexError", "KeyError", "OverflowError", "RuntimeError", "TypeError", "ValueError"};
  const std::string type = field_text(*details, "exc_type");
  for (std::string_view api : api_types) {
    if (type == api) return "BPY_API_ERROR";
  }
  return "OTHER_RUNTIME_ERROR";
}

std::optional<Json> three_d_diagnose_run_output(std::string_view stdout_text, std::string_view stderr_text,
                                                std::string_view script_text) {
  if (auto details = three_d_runtime_error_details(stdout_text, script_text)) return details;
  return three_d_runtime_error_details(stderr_text, script_text);
}

std::string read_log_text(const fs::path& path) {
  // A failed read ends as an empty text, which holds no header and therefore gives no diagnosis
  // instead of an error.
  auto data = files::try_read(path);  // a hint for the diagnosis only
  return data ? text::sanitize_utf8(*data) : std::string();
}

std::optional<Json> three_d_diagnose_run(const BlenderRunResult& run, std::string_view script_text) {
  return three_d_diagnose_run_output(read_log_text(run.stdout_log), read_log_text(run.stderr_log), script_text);
}

}  // namespace morvat::three_d
