/*
 * Edits a script as text while keeping its parsed tree in step, so byte offsets found in one hold
 * in the other. prepare_generated_script drives it: old blocks go, the remaining text is parsed
 * once, and each list of edits is applied to the text and mapped onto the tree. The final tree
 * says where the leading imports and the last output binding end, and the two filled templates are
 * spliced in there. Only the assembled text is compiled and gated, so nothing may change after
 * that point. The rebind block uses names the prelude defines and must come after it.
 */
#include "three_d/script_prepare.hpp"

#include <algorithm>
#include <system_error>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "three_d/build_script.hpp"
#include "three_d/script_check.hpp"

namespace morvat::three_d {
namespace {

// The first and last lines must match the marker constants in the header, since
// _strip_output_injection finds the block by them. The folder lands in a raw literal, where a
// double quote would end the text early. The rebind block uses _MV_OUTPUT_DIR and _mv_os from
// here.
constexpr std::string_view kPrelude =
    "# MORVAT_3D_OUTPUT_INJECTION_PRELUDE_START\n"
    "# absolute output directory for this job.\n"
    "# Injected by main; overrides any relative output path resolved by this script.\n"
    "_MV_OUTPUT_DIR = r\"__OUTPUT_DIR__\"\n"
    "OUTPUT_DIR = _MV_OUTPUT_DIR\n"
    "import os as _mv_os\n"
    "try:\n"
    "    _mv_os.makedirs(_MV_OUTPUT_DIR, exist_ok=True)\n"
    "except OSError:\n"
    "    pass\n"
    "# Blender translates newly created datablock\n"
    "# names when the user preference \"Translate New Data\" is on, which is the\n"
    "# default under a non-English UI. A material's default node is then named\n"
    "# \"原理化 BSDF\" instead of \"Principled BSDF\", so the provider-authored idiom\n"
    "# ``mat.node_tree.nodes.get('Principled BSDF')`` returns None and the very next\n"
    "# ``.inputs[...]`` touch dies with AttributeError: 'NoneType' object has no\n"
    "# attribute 'inputs' - aborting the whole Blender run on a localisation setting.\n"
    "# Turning the preference off before any datablock is created keeps node names in\n"
    "# their canonical English form on every machine.\n"
    "try:\n"
    "    import bpy as _mv_bpy\n"
    "    _mv_bpy.context.preferences.view.use_translate_new_dataname = False\n"
    "except Exception:\n"
    "    pass\n"
    "# MORVAT_3D_OUTPUT_INJECTION_PRELUDE_END\n";

// The placeholder lines run before this block's own import of _mv_os, so they depend on the import
// in the prelude. Only the render path sits inside the try: without bpy the variables are still
// rebound.
constexpr std::string_view kRebind =
    "# MORVAT_3D_OUTPUT_INJECTION_REBIND_START\n"
    "# rebind every output path to the absolute\n"
    "# job output directory so Blender can never scatter artifacts into scripts/output.\n"
    "# This block is inserted after the script's own top-level path setup and is\n"
    "# therefore never nested inside a function or conditional block.\n"
    "__OUTPUT_REBIND_LINES__\n"
    "# the rebind above only rewrites the\n"
    "# script's own output-path variables. A provider script that also does\n"
    "# ``scene.render.filepath = <relative>/preview.png`` still rendered the preview\n"
    "# OUTSIDE the job directory.\n"
    "# Pin the render target here, after the script's own assignment, so the file\n"
    "# always lands beside model.blend/model.glb.\n"
    "try:\n"
    "    import bpy as _mv_bpy\n"
    "    import os as _mv_os\n"
    "    _mv_bpy.context.scene.render.filepath = _mv_os.path.join(_MV_OUTPUT_DIR, \"preview.png\")\n"
    "except Exception:\n"
    "    pass\n"
    "# MORVAT_3D_OUTPUT_INJECTION_REBIND_END\n";

// The new name contains neither stale name, so applying the table again changes nothing and the
// order of the rows does not matter.
constexpr std::pair<std::string_view, std::string_view> kOperatorRenames[] = {
    {"bpy.ops.wm.gltf_export", "bpy.ops.export_scene.gltf"},
    {"bpy.ops.export.gltf", "bpy.ops.export_scene.gltf"},
};

// One block of an earlier preparation: from the start of its marker's line (blank lines above
// included) to its END marker and the white space after it.
Regex block_pattern(std::string_view start, std::string_view end) {
  // The lazy middle stops at the first END marker, so script text between two blocks survives. A
  // start marker without its END matches nothing and stays. The markers go in unescaped and must
  // hold no regex metacharacters.
  return Regex("^\\s*" + std::string(start) + "\\r?\\n.*?^\\s*" + std::string(end) + "\\s*",
               Regex::Multiline | Regex::DotAll);
}

// Byte offset after the module docstring and the run of imports that directly follows it.
std::size_t module_prefix_end(std::string_view text, const ScriptTree& tree) {
  // The docstring must remain the first statement and __future__ imports must precede other code,
  // which is why the prelude goes after this prefix and not at offset 0.
  const auto starts = line_starts(text);
  std::int64_t end_line = 0;
  std::size_t i = 0;
  auto take = [&](const ScriptStatement& st) {
    // A statement's end is exclusive, so end - 1 is its last byte; using end could name the
    // following line. An empty statement falls back to its start.
    end_line = std::max(end_line, line_of_byte(starts, st.end > st.start ? st.end - 1 : st.start));
  };
  if (!tree.statements.empty() && tree.statements[0].kind == PyStatement::Kind::TextExpression) take(tree.statements[i++]);
  // The run stops at the first statement of another kind: with import, import, assignment, import,
  // only the first two imports belong to the prefix.
  for (; i < tree.statements.size() && tree.statements[i].kind == PyStatement::Kind::Import; ++i) take(tree.statements[i]);
  return line_end_byte(text, starts, end_line);
}

// Offset 0 counts as the start of a line, which also keeps offset - 1 from wrapping around.
bool after_line_break(std::string_view text, std::size_t offset) {
  return offset == 0 || text[offset - 1] == '\n' || text[offset - 1] == '\r';
}

}  // namespace

std::string_view output_prelude_template() { return kPrelude; }
std::string_view output_rebind_template() { return kRebind; }

std::string _strip_output_injection(std::string_view script_text) {
  static const Regex prelude = block_pattern(_OUTPUT_PRELUDE_START, _OUTPUT_PRELUDE_END);
  static const Regex rebind = block_pattern(_OUTPUT_REBIND_START, _OUTPUT_REBIND_END);
  return rebind.replace(prelude.replace(script_text, ""), "");
}

// Replaces plain text, so names inside strings and comments change too. prepare_generated_script
// does not call it, because it needs the single edits to move its tree along.
std::string _apply_blender_operator_compat(std::string_view script_text) {
  std::string text(script_text);
  for (const auto& [stale, current] : kOperatorRenames) text = text::replace_all(text, stale, current);
  return text;
}

std::string script_output_dir(const std::filesystem::path& output) {
  std::error_code ec;
  // The weak form accepts a folder that does not exist yet: links are resolved in the part that
  // exists and the rest is normalised.
  std::filesystem::path folder = std::filesystem::weakly_canonical(std::filesystem::absolute(output), ec);
  // When links cannot be resolved, the path is still absolute and free of dot parts, but may run
  // through a link.
  if (ec) folder = std::filesystem::absolute(output).lexically_normal();
  std::string text = folder.string();
  if (!script_path_is_safe(text)) throw PrepareScriptInjectionError("PREPARE_SCRIPT_INJECTION_ERROR: unsafe output path");
  return text;
}

std::string prepare_generated_script(std::string_view script_text, const ThreeDJobPaths& paths, PythonSyntax* syntax) {
  PythonSyntax local;
  PythonSyntax& checker = syntax != nullptr ? *syntax : local;
  // Checked before any parsing, so an unusable folder fails without starting an interpreter.
  const std::string folder = script_output_dir(paths.output);

  // 1-3: earlier blocks out, temporary paths redirected, operators renamed. The tree of the
  // renamed text is derived from the first parse, so one child parses and one compiles.
  const std::string stripped =
      _strip_output_injection(text::is_valid_utf8(script_text) ? std::string(script_text) : text::sanitize_utf8(script_text));
  ScriptTree tree = parse_script_tree(stripped, checker);
  const std::vector<TextEdit> tmp_edits = tmp_path_edits(stripped, tree);
  std::string text = apply_edits(stripped, tmp_edits);
  // The edits' offsets refer to the text before them, so the same list must move both text and
  // tree, once each.
  tree = map_tree(tree, tmp_edits, true);
  for (const auto& [stale, current] : kOperatorRenames) {
    const std::vector<TextEdit> renames = replace_edits(text, stale, current);
    if (renames.empty()) continue;
    // Replacing bpy.ops.export.gltf (19 bytes) with bpy.ops.export_scene.gltf (25) shifts what
    // follows by 6 bytes. Without this mapping the insertion points would fall inside a line.
    tree = map_tree(tree, renames, false, stale, current);
    text = apply_edits(text, renames);
  }

  // 4-8: the two blocks and where they go.
  const std::string prelude = text::replace_all(kPrelude, "__OUTPUT_DIR__", folder);
  // The tree is moved away here; from now on bindings.tree is the one to read.
  const OutputBindings bindings = output_bindings_of(text, std::move(tree));
  std::string lines;
  // Without a binding of its own the script still gets one assignment, so the placeholder is never
  // left as an empty line.
  if (bindings.names.empty()) lines = "OUTPUT_DIR = _MV_OUTPUT_DIR";
  for (std::size_t i = 0; i < bindings.names.size(); ++i) {
    if (!lines.empty()) lines += '\n';
    // A binding that named a file keeps naming that file, now inside the output folder: bound
    // to the folder, the script's save and export would write to a folder path and fail.
    const std::string& file = bindings.file_names[i];
    // names and file_names run in parallel. A variable OUT with an empty file name becomes the
    // folder itself; one with model.blend becomes the folder joined with that name, written as a
    // Python literal.
    lines += bindings.names[i] + (file.empty() ? " = _MV_OUTPUT_DIR"
                                               : " = _mv_os.path.join(_MV_OUTPUT_DIR, " +
                                                     python_text_literal(text::to_u32(file)) + ")");
  }
  const std::string rebind = text::replace_all(kRebind, "__OUTPUT_REBIND_LINES__", lines);
  const std::size_t prefix_end = module_prefix_end(text, bindings.tree);
  // The maximum keeps the rebind behind the prelude and the unsigned difference below from
  // wrapping. With a prefix end of 120, a binding line ending at 90 gives 120, and one ending at
  // 300 leaves 180 bytes of script between the blocks.
  const std::size_t rebind_at =
      bindings.last_line != 0 ? std::max(prefix_end, line_end_byte(text, line_starts(text), bindings.last_line)) : prefix_end;

  // 9: assembly.
  std::string out;
  out.reserve(text.size() + prelude.size() + rebind.size() + 2);
  out.append(text, 0, prefix_end);
  // A script may end right at the prefix without a line break; the block's first line would then
  // be glued to the last import.
  if (!after_line_break(text, prefix_end)) out += '\n';
  out += prelude;
  out.append(text, prefix_end, rebind_at - prefix_end);
  if (!after_line_break(text, rebind_at)) out += '\n';
  out += rebind;
  out.append(text, rebind_at, std::string::npos);

  // 10-11: compile check and gate, both answered by one child.
  checker.prefetch({{PythonSyntax::Mode::Compile, out}, {PythonSyntax::Mode::Compile, std::string(text::trim(out))}});
  // Runs before the gate, so a text broken by the insertion is reported as a preparation error
  // with the compile report.
  if (auto report = three_d_compile_error(out, &checker)) {
    throw PrepareScriptInjectionError("PREPARE_SCRIPT_INJECTION_ERROR\n" + *report);
  }
  return safe_script_text(out, &checker);
}

}  // namespace morvat::three_d
