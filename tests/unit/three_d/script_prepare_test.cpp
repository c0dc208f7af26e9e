// Output-path discovery, temporary-folder rewriting and the preparation of build scripts, over
// the real Python 3.11 syntax facility.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/temp_dir.hpp"
#include "three_d/script_check.hpp"
#include "three_d/script_paths.hpp"
#include "three_d/script_prepare.hpp"

namespace morvat::three_d {
namespace {

// Moves on by one character after a hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(OutputBindings, Table) {
  PythonSyntax syntax;
  struct Case {
    const char* script;
    std::vector<std::string> names;
    std::int64_t last_line;
  };
  const Case cases[] = {
      {"import os\nOUT_DIR = os.path.join(os.path.dirname(__file__), 'output')\nx = 1\n", {"OUT_DIR"}, 2},
      {"x = out = os.path.abspath('o')\n", {"out"}, 1},
      {"out_dir: str = os.path.join(a, 'b')\nOUT: str\n", {"out_dir"}, 1},
      {"output = mat.node_tree.nodes.new('ShaderNodeOutputMaterial')\nOUTPUT = 5\n", {}, 0},
      {"base = os.path.dirname(__file__)\n", {"base"}, 1},
      {"out = 'output'\nroot = Path(bpy.data.filepath).parent\n", {"out"}, 1},
      {"Output = os.path.join(a, 'b')\n", {}, 0},
      {"out, x = os.path.join(a), 1\nout += os.path.join('a')\ndef f():\n    out = os.path.join(a)\n"
       "if x:\n    OUT = os.path.join(a)\nwith x:\n    ROOT = os.path.join(a)\n",
       {}, 0},
      {"out = os.path.join(a, 'x')\nROOT = Path(__file__)\nout = os.path.join(\n  b,\n  'y')\nz = 1\n", {"out", "ROOT"}, 5},
      {"out = OS.PATH.JOIN(\n     A,\n\t B)\n", {"out"}, 3},
      {"import bpy\nbpy.ops.mesh.primitive_cube_add()\n", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const OutputBindings b = _top_level_output_bindings(c.script, syntax);
    EXPECT_EQ(b.names, c.names);
    EXPECT_EQ(b.last_line, c.last_line);
  }
  // The value is matched without regard to letter case or surrounding blanks.
  EXPECT_TRUE(_is_output_binding("out", "  os.PATH.join(\n a )"));
  // The bpy.data.filepath argument rules out a value that os.path.join would otherwise qualify.
  EXPECT_FALSE(_is_output_binding("out", "os.path.join(bpy.data.filepath)"));
  EXPECT_FALSE(_is_output_binding("out", ""));
}

TEST(OutputBindings, FileNamesAtTheEndOfAValue) {
  PythonSyntax syntax;
  struct Case {
    const char* script;
    const char* file;
  };
  // A file name is taken only when the value ends in a plain string literal with a stem and an
  // extension, apart from closing brackets and blanks. '.glb' has no stem, 'output' has no
  // extension, an f-string is not a fixed name, and in the conditional the last literal is 'y'.
  const Case cases[] = {
      {"OUTPUT_PATH = os.path.join(OUT_DIR, \"model.blend\")\n", "model.blend"},
      {"MODEL_OUTPUT_PATH = str(Path(OUT) / 'sub' / 'model.glb'  )\n", "model.glb"},
      {"OUTPUT_PATH = '/home/u/output/preview.png'\n", "preview.png"},
      {"out = Path(__file__).parent / 'output'\n", ""},
      {"out = os.path.join(d, '.glb')\n", ""},
      {"out = os.path.join(d, 'x.glb') if a else os.path.join(d, 'y')\n", ""},
      {"out = os.path.join(d, f'model_{i}.glb')\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const OutputBindings b = _top_level_output_bindings(c.script, syntax);
    // A binding without a file name still has its entry, an empty string, so the list stays in
    // step with the names.
    ASSERT_EQ(b.file_names.size(), 1u);
    EXPECT_EQ(b.file_names[0], c.file);
  }
}

TEST(ScriptPositions, OffsetsCountCharacters) {
  // A literal after one 3-byte character and " = " starts at byte 6, character 4.
  EXPECT_EQ(_ast_char_offset("中 = 'x'\n", 1, 6), 4u);
  EXPECT_EQ(_ast_char_offset("ab\r\n中 = 'x'", 2, 6), 8u);
  // A line past the end gives the length of the text.
  EXPECT_EQ(_ast_char_offset("ab\n", 5, 3), 3u);
  // CR LF, a lone CR and a lone LF each end a line here. The breaks finish at characters 3, 5 and
  // 7, and é is the eighth and last character.
  const std::string text = "a\r\nb\rc\né";
  EXPECT_EQ(_source_line_end(text, 0), 0u);
  EXPECT_EQ(_source_line_end(text, 1), 3u);
  EXPECT_EQ(_source_line_end(text, 2), 5u);
  EXPECT_EQ(_source_line_end(text, 3), 7u);
  // Past the last line the result is the character count, 8, and not the byte count, 9.
  EXPECT_EQ(_source_line_end(text, 9), 8u);
  PythonSyntax syntax;
  // The same offsets at work: a byte offset used as a character offset would cut two places too
  // far right.
  EXPECT_EQ(_rewrite_tmp_output_paths("中 = '/tmp'\n", syntax), "中 = OUTPUT_DIR\n");
}

TEST(TempPathRewrite, Table) {
  PythonSyntax syntax;
  struct Case {
    const char* script;
    const char* expected;
  };
  // The folder itself becomes OUTPUT_DIR, and a path below it becomes a join with the remaining
  // part, extra slashes dropped. The decision uses the literal's value, not its spelling: '/tm'
  // 'p/a' is one literal worth '/tmp/a' and is replaced as a whole. The remainder is written anew
  // as a Python literal, so a line break becomes \n, é stays readable and a single quote switches
  // to double quotes. Bytes, f-strings, /tmpdata and other spellings of the folder are left alone.
  const Case cases[] = {
      {"out = '/tmp/model'\n", "out = _mv_os.path.join(OUTPUT_DIR, 'model')\n"},
      {"a = '/tmp'\nb = \"/tmp/\"\nc = '/tmp//'\n", "a = OUTPUT_DIR\nb = OUTPUT_DIR\nc = OUTPUT_DIR\n"},
      {"x = r'\\tmp\\a.glb'\n", "x = _mv_os.path.join(OUTPUT_DIR, 'a.glb')\n"},
      {"x = '/tmp/sub/a.glb'\n", "x = _mv_os.path.join(OUTPUT_DIR, 'sub/a.glb')\n"},
      {"x = '/tmp//a.glb'\n", "x = _mv_os.path.join(OUTPUT_DIR, 'a.glb')\n"},
      {"x = ['/tmpdata/x', '/var/tmp/x', 'C:/tmp/x', '/TMP/x']\n", "x = ['/tmpdata/x', '/var/tmp/x', 'C:/tmp/x', '/TMP/x']\n"},
      {"x = \"/tmp/it's.glb\"\n", "x = _mv_os.path.join(OUTPUT_DIR, \"it's.glb\")\n"},
      {"x = '''/tmp/a\nb\\t.glb'''\ny = 1\n", "x = _mv_os.path.join(OUTPUT_DIR, 'a\\nb\\t.glb')\ny = 1\n"},
      {"x = b'/tmp/x'\ny = f'/tmp/{n}.glb'\n", "x = b'/tmp/x'\ny = f'/tmp/{n}.glb'\n"},
      {"'/tmp'\ndef f(p='/tmp/d'):\n    return os.path.join('/tmp', 'x')\n",
       "OUTPUT_DIR\ndef f(p=_mv_os.path.join(OUTPUT_DIR, 'd')):\n    return os.path.join(OUTPUT_DIR, 'x')\n"},
      {"x = '/tm' 'p/a'\n", "x = _mv_os.path.join(OUTPUT_DIR, 'a')\n"},
      {"x = '/tmp/\\u00e9\\x01'\n", "x = _mv_os.path.join(OUTPUT_DIR, 'é\\x01')\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(_rewrite_tmp_output_paths(c.script, syntax), c.expected);
  }
  try {
    _rewrite_tmp_output_paths("x = (\n", syntax);
    FAIL() << "parsed";
  } catch (const PrepareScriptInjectionError& e) {
    EXPECT_TRUE(text::starts_with(e.what(), "PREPARE_SCRIPT_INJECTION_ERROR: source parse failed: ")) << e.what();
    // The message names the script file, so the reader of the error knows which source failed to
    // parse.
    EXPECT_NE(std::string(e.what()).find("generated_modeling_script.py"), std::string::npos);
  }
}

// The tree the preparation derives for the edited text matches a fresh parse of that text.
TEST(TempPathRewrite, DerivedTreeMatchesAParse) {
  // The scripts cover what moves positions: a multi-line literal that shrinks to one line, a
  // '/tmp' that stops being a literal, a renamed call in a comment, and one inside a string.
  const char* scripts[] = {
      "\"\"\"/tmp/doc\"\"\"\nimport bpy\nout = '/tmp/model.glb'\nx = bpy.ops.wm.gltf_export(filepath=out)\n",
      "import bpy\nOUTPUT_PATH = os.path.join('/tmp', \"model.blend\")\n# bpy.ops.export.gltf\nbpy.ops.export.gltf()\n",
      "out = '''/tmp/a\nb.glb'''; y = 'bpy.ops.wm.gltf_export'\nROOT = os.path.join(out, '/tmp/x/y.png')\n",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    PythonSyntax syntax;
    ScriptTree tree = parse_script_tree(script, syntax);
    // The edits hold positions in the unedited script, so the text and the tree must both be
    // changed with this same list.
    const auto edits = tmp_path_edits(script, tree);
    std::string text = apply_edits(script, edits);
    tree = map_tree(tree, edits, true);
    // The second rename cannot hit the result of the first, because "export_scene.gltf" does not
    // contain "export.gltf".
    for (auto [from, to] : {std::pair{"bpy.ops.wm.gltf_export", "bpy.ops.export_scene.gltf"},
                            std::pair{"bpy.ops.export.gltf", "bpy.ops.export_scene.gltf"}}) {
      // Computed anew in each round, since the previous edits have moved the text.
      const auto renames = replace_edits(text, from, to);
      // The names are passed along because a literal may contain the call, as y does in the third
      // script, and its stored value has to change with the source.
      tree = map_tree(tree, renames, false, from, to);
      text = apply_edits(text, renames);
    }
    const ScriptTree parsed = parse_script_tree(text, syntax);
    // The sizes must agree before the loop may use one index for both trees.
    ASSERT_EQ(tree.statements.size(), parsed.statements.size());
    for (std::size_t i = 0; i < parsed.statements.size(); ++i) {
      EXPECT_EQ(tree.statements[i].kind, parsed.statements[i].kind) << i;
      EXPECT_EQ(tree.statements[i].start, parsed.statements[i].start) << i;
      EXPECT_EQ(tree.statements[i].end, parsed.statements[i].end) << i;
      EXPECT_EQ(tree.statements[i].value_start, parsed.statements[i].value_start) << i;
      EXPECT_EQ(tree.statements[i].value_end, parsed.statements[i].value_end) << i;
    }
    // The count can go down through a rewrite: '/tmp' in the second script turns into a bare name.
    ASSERT_EQ(tree.literals.size(), parsed.literals.size());
    for (std::size_t i = 0; i < parsed.literals.size(); ++i) {
      EXPECT_EQ(tree.literals[i].start, parsed.literals[i].start) << i;
      EXPECT_EQ(tree.literals[i].end, parsed.literals[i].end) << i;
      EXPECT_EQ(tree.literals[i].value, parsed.literals[i].value) << i;
    }
  }
}

// Gives each test its own temporary folder with the job folders in place, and the exact prelude
// expected for that folder. The syntax facility is shared by all preparations within one test, so
// its call count adds up. dir is declared first and therefore destroyed after the other members.
class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = job_paths(dir.path(), TaskId::generate());
    // The folders must exist before a test prepares a script into them; the Failures test shows
    // that an unsafe path is refused without them.
    create_job_folders(paths);
    folder = script_output_dir(paths.output);
    prelude = text::replace_all(output_prelude_template(), "__OUTPUT_DIR__", folder);
  }
  // The rebind block as the preparation should write it, with one assignment per line in lines.
  std::string rebind(const std::string& lines) const {
    return text::replace_all(output_rebind_template(), "__OUTPUT_REBIND_LINES__", lines);
  }
  std::string prepare(std::string_view script) { return prepare_generated_script(script, paths, &syntax); }

  test::TempDir dir;
  ThreeDJobPaths paths;
  PythonSyntax syntax;
  std::string folder, prelude;
};

TEST_F(Prepare, LayoutOfThePreparedScript) {
  // Empty script: the two blocks only; the prelude's own import satisfies the gate.
  EXPECT_EQ(prepare(""), text::trim(prelude + rebind("OUTPUT_DIR = _MV_OUTPUT_DIR")));
  EXPECT_EQ(prelude.substr(0, prelude.find('\n')), _OUTPUT_PRELUDE_START);
  EXPECT_NE(prelude.find("_MV_OUTPUT_DIR = r\"" + folder + "\"\n"), std::string::npos);

  // Docstring and imports stay in front; the binding gets its rebind line right after it.
  const std::string head = "\"\"\"Chair.\n\nBuilt here.\"\"\"\nfrom __future__ import annotations\nimport bpy\n# c\nimport os\n";
  const std::string bind = "OUT_DIR = os.path.join(\n    os.path.dirname(__file__),\n    'output')\n";
  // The prelude goes after the last leading import, past the comment between the imports. The
  // rebind follows the closing line of the three-line call, since placing it after the first line
  // would split the statement.
  EXPECT_EQ(prepare(head + "\nx = 1\n" + bind + "y = 2\n"),
            head + prelude + "\nx = 1\n" + bind + rebind("OUT_DIR = _MV_OUTPUT_DIR") + "y = 2");

  // No docstring and no leading import: the prelude opens the script.
  EXPECT_EQ(prepare("x = 1\nimport bpy\n"), prelude + rebind("OUTPUT_DIR = _MV_OUTPUT_DIR") + "x = 1\nimport bpy");

  // Bindings in first-binding order; a binding on a last line without a line break.
  EXPECT_EQ(prepare("import bpy\nout = os.path.join(a, 'o')\nx = 1\nROOT = Path(__file__).parent"),
            "import bpy\n" + prelude + "out = os.path.join(a, 'o')\nx = 1\nROOT = Path(__file__).parent\n" +
                std::string(text::trim(rebind("out = _MV_OUTPUT_DIR\nROOT = _MV_OUTPUT_DIR"))));
}

TEST_F(Prepare, RepreparingKeepsOneOfEachBlock) {
  const std::string script = "import bpy\r\nout = os.path.join(a, 'o')\r\nbpy.ops.wm.gltf_export(filepath=out)\r\n";
  const std::string once = prepare(script);
  EXPECT_NE(once.find("import bpy\r\n"), std::string::npos);  // CR LF kept
  // The call is renamed and the trailing CR LF is trimmed.
  EXPECT_TRUE(text::ends_with(once, "_END\nbpy.ops.export_scene.gltf(filepath=out)"));
  EXPECT_EQ(once.find("gltf_export"), std::string::npos);

  // Another job's folder: the second preparation's folder counts.
  test::TempDir other;
  ThreeDJobPaths other_paths = job_paths(other.path(), TaskId::generate());
  create_job_folders(other_paths);
  // The input already carries blocks for the first job. They have to be taken out before new ones
  // go in, or the old folder would remain.
  const std::string twice = prepare_generated_script(once, other_paths, &syntax);
  EXPECT_EQ(count_of(twice, std::string(_OUTPUT_PRELUDE_START)), 1u);
  EXPECT_EQ(count_of(twice, std::string(_OUTPUT_REBIND_START)), 1u);
  EXPECT_EQ(twice.find(folder), std::string::npos);
  EXPECT_NE(twice.find(script_output_dir(other_paths.output)), std::string::npos);
  // Going back to the first job gives the identical text, so removing and inserting blocks leaves
  // no stray blank lines behind.
  EXPECT_EQ(prepare(twice), once);

  // An indented START marker still matches; a deleted END marker leaves the old prelude.
  std::string indented = once;
  indented.replace(indented.find(std::string(_OUTPUT_PRELUDE_START)), 0, "    ");
  EXPECT_EQ(count_of(prepare(indented), std::string(_OUTPUT_PRELUDE_START)), 1u);
  std::string no_end = once;
  // Without its END marker the old block has no known extent. It stays as ordinary text and a
  // second prelude is added.
  no_end.erase(no_end.find(std::string(_OUTPUT_PRELUDE_END)), _OUTPUT_PRELUDE_END.size());
  EXPECT_EQ(count_of(prepare(no_end), std::string(_OUTPUT_PRELUDE_START)), 2u);
}

TEST_F(Prepare, FileBindingsKeepTheirFileNames) {
  const std::string prepared = prepare(
      "import bpy, os\nOUT_DIR = os.path.join(os.path.dirname(__file__), 'output')\n"
      "OUTPUT_PATH = os.path.join(OUT_DIR, \"model.blend\")\nMODEL_OUTPUT_PATH = '/tmp/exports/model.glb'\n"
      "bpy.ops.wm.save_as_mainfile(filepath=OUTPUT_PATH)\n");
  // The folder binding gets the folder, while file bindings get the folder joined with their own
  // file name. For MODEL_OUTPUT_PATH only "model.glb" is kept, without "exports".
  EXPECT_NE(prepared.find("OUT_DIR = _MV_OUTPUT_DIR\nOUTPUT_PATH = _mv_os.path.join(_MV_OUTPUT_DIR, 'model.blend')\n"
                          "MODEL_OUTPUT_PATH = _mv_os.path.join(_MV_OUTPUT_DIR, 'model.glb')\n"),
            std::string::npos)
      << prepared;
  // The original assignment is rewritten as well and keeps "exports". The rebind block comes later
  // in the script, so its value is the one in force afterwards.
  EXPECT_NE(prepared.find("MODEL_OUTPUT_PATH = _mv_os.path.join(OUTPUT_DIR, 'exports/model.glb')\n"), std::string::npos);
  // A whole preparation, checks included, may start the interpreter twice at most.
  EXPECT_LE(syntax.calls(), 2);
}

TEST_F(Prepare, Failures) {
  try {
    prepare("import bpy\ndef f(:\n");
    FAIL() << "prepared";
  } catch (const PrepareScriptInjectionError& e) {
    EXPECT_TRUE(text::starts_with(e.what(), "PREPARE_SCRIPT_INJECTION_ERROR: source parse failed: ")) << e.what();
  }
  // The prelude would split a statement that continues on the import's line.
  try {
    prepare("import os; x = (1,\n 2)\n");
    FAIL() << "prepared";
  } catch (const PrepareScriptInjectionError& e) {
    EXPECT_TRUE(text::starts_with(e.what(), "PREPARE_SCRIPT_INJECTION_ERROR\nline ")) << e.what();
  }
  try {
    prepare("import bpy\nimport subprocess\n");
    // The gate's refusal must arrive as it is, not wrapped in an injection error, so this handler
    // comes first and fails the test.
    FAIL() << "prepared";
  } catch (const PrepareScriptInjectionError&) {
    FAIL() << "wrong kind";
  } catch (const ScriptRefused& e) {
    EXPECT_STREQ(e.what(), "建模脚本包含被禁止的系统操作");
  }
  // The folder is written into a raw string literal, r"...", where a double quote or a line break
  // would end the text early. The backslash is refused as well.
  for (const char* bad : {"a\"b", "a\\b", "a\nb"}) {
    test::TempDir unsafe;
    ThreeDJobPaths p = job_paths(unsafe.path() / bad, TaskId::generate());
    try {
      prepare_generated_script("import bpy\n", p, &syntax);
      FAIL() << "prepared";
    } catch (const PrepareScriptInjectionError& e) {
      EXPECT_STREQ(e.what(), "PREPARE_SCRIPT_INJECTION_ERROR: unsafe output path");
    }
  }
}

}  // namespace
}  // namespace morvat::three_d
