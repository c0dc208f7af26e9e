// Tracebacks of Blender runs: details, category and which log is read. The fixture logs were
// captured from Blender 3.4 runs of small failing scripts.
#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "core/text.hpp"
#include "support/temp_dir.hpp"
#include "three_d/runtime_error.hpp"

namespace morvat::three_d {
namespace {

// Reads through read_log_text, the project's own log reader, from the source tree, so the tests do
// not depend on the working directory.
std::string fixture(const std::string& name) {
  return read_log_text(fs::path(MORVAT_SOURCE_DIR) / "tests/unit/three_d/fixtures" / name);
}

// Each line names its own number, so a context excerpt shows which script lines were picked.
std::string numbered_script(int lines) {
  std::string s;
  for (int i = 1; i <= lines; ++i) s += "line_" + std::to_string(i) + "()\n";
  return s;
}

TEST(RuntimeError, Blender34Fixtures) {
  // A script's own traceback on standard output, after "Error: Python: ", with 3.11 caret lines.
  const std::string script = fixture("blender34_script_keyerror.py");
  // Both the log and the script are passed: the log gives the frames, and the script gives the
  // lines for the context.
  auto details = three_d_runtime_error_details(fixture("blender34_script_keyerror_stdout.log"), script);
  ASSERT_TRUE(details);
  EXPECT_EQ((*details)["file"], "/tmp/i35/t.py");
  EXPECT_EQ((*details)["lineno"], 3);
  EXPECT_EQ((*details)["func"], "f");
  EXPECT_EQ((*details)["code"], "bpy.data.objects[\"nope\"].location = (0,0,0)");
  EXPECT_EQ((*details)["exc_type"], "KeyError");
  // Python quotes the message of a KeyError, so the outer quotes belong to the expected text.
  EXPECT_EQ((*details)["exc_message"], "'bpy_prop_collection[key]: key \"nope\" not found'");
  EXPECT_EQ((*details)["frame_count"], 2);
  EXPECT_EQ((*details)["context"],
            "   1: import bpy\n   2: def f():\n>> 3:     bpy.data.objects[\"nope\"].location = (0,0,0)\n   4: f()");
  EXPECT_TRUE(text::starts_with((*details)["traceback"].get<std::string>(), "Traceback (most recent call last):"));
  EXPECT_EQ(three_d_runtime_error_category(details), "OBJECT_NOT_FOUND");
  // Key order of the record.
  std::vector<std::string> keys;
  for (auto it = details->begin(); it != details->end(); ++it) keys.push_back(it.key());
  // The record keeps insertion order, so this list pins the order in which it is written out.
  EXPECT_EQ(keys, (std::vector<std::string>{"traceback", "file", "lineno", "func", "code", "exc_type", "exc_message",
                                            "context", "frame_count"}));

  // The caret line under the failing expression is neither code nor a frame.
  details = three_d_runtime_error_details(fixture("blender34_caret_indexerror_stdout.log"));
  ASSERT_TRUE(details);
  EXPECT_EQ((*details)["code"], "y = x[0] + x[5] * 2");
  EXPECT_EQ((*details)["exc_type"], "IndexError");
  // No script was passed, so there are no lines to quote and the context stays empty, while the
  // other fields are still filled.
  EXPECT_EQ((*details)["context"], "");
  EXPECT_EQ(three_d_runtime_error_category(details), "BPY_API_ERROR");

  // An operator failing inside an add-on: its traceback is on standard error, and the script's
  // standard output repeats it inside the RuntimeError message, whose header is the last one.
  for (const char* log : {"blender34_gltf_export_stdout.log", "blender34_gltf_export_stderr.log"}) {
    SCOPED_TRACE(log);
    details = three_d_runtime_error_details(fixture(log), numbered_script(100));
    ASSERT_TRUE(details);
    EXPECT_TRUE(text::ends_with((*details)["file"].get<std::string>(), "io_scene_gltf2/io/exp/gltf2_io_export.py"));
    EXPECT_EQ((*details)["lineno"], 78);
    EXPECT_EQ((*details)["func"], "save_gltf");
    EXPECT_EQ((*details)["code"], "file = open(export_settings['gltf_filepath'], \"wb\")");
    EXPECT_EQ((*details)["exc_type"], "FileNotFoundError");
    EXPECT_EQ((*details)["exc_message"], "[Errno 2] No such file or directory: '/nonexistent_dir/x/model.glb'");
    EXPECT_EQ((*details)["frame_count"], 4);
    EXPECT_TRUE(text::starts_with((*details)["context"].get<std::string>(), "   73: line_73()"));
    EXPECT_EQ(three_d_runtime_error_category(details), "EXPORT_ERROR");
  }
}

TEST(RuntimeError, ChooserReadsStandardOutputFirstThenStandardError) {
  // The two tracebacks differ in exception type and line number, so each result shows which stream
  // was read.
  const std::string out_tb = "Error: Python: Traceback (most recent call last):\n  File \"s.py\", line 2, in <module>\n"
                             "    x()\nNameError: name 'x' is not defined\n";
  const std::string err_tb = "Traceback (most recent call last):\n  File \"ops.py\", line 9, in call\nRuntimeError: bad\n";
  // When both streams hold a traceback, standard output wins. Standard error is used only when the
  // first yields no details.
  EXPECT_EQ((*three_d_diagnose_run_output(out_tb, err_tb, ""))["exc_type"], "NameError");
  EXPECT_EQ((*three_d_diagnose_run_output("Blender quit\n", err_tb, ""))["exc_type"], "RuntimeError");
  // Ordinary messages and warnings give no result, so a run without a traceback is not reported as
  // an exception.
  EXPECT_FALSE(three_d_diagnose_run_output("Blender quit\n", "Warning: x\n", ""));

  // From the run's log files; a missing log reads as empty.
  test::TempDir dir;
  BlenderRunResult run;
  run.stdout_log = dir.write("logs/blender_stdout.log", "ok\n");
  // The trailing byte 0xff is not valid UTF-8. The log must still be read and its traceback found,
  // since a program's output may hold such bytes.
  run.stderr_log = dir.write("logs/blender_stderr.log", err_tb + "\xff");
  EXPECT_EQ((*three_d_diagnose_run(run, ""))["lineno"], 9);
  run.stderr_log = dir / "logs/missing.log";
  EXPECT_FALSE(three_d_diagnose_run(run, ""));
}

TEST(RuntimeError, DetailsEdgeCases) {
  const std::string h = "Traceback (most recent call last):\n";
  // No traceback at all, or a block with neither frame nor exception line.
  EXPECT_FALSE(three_d_runtime_error_details("all good\nWarning: slow\n"));
  // The header alone is not enough. A line such as "Oops: no suffix" is not taken as an exception
  // either, as its name does not have a recognised form.
  EXPECT_FALSE(three_d_runtime_error_details(h + "  something odd\nWarning: not an error\n"));
  EXPECT_FALSE(three_d_runtime_error_details(h + "Oops: no suffix\n"));

  // Two tracebacks: only the last is read.
  auto d = three_d_runtime_error_details(h + "  File \"a.py\", line 1, in a\n    a()\n  File \"b.py\", line 2, in b\n"
                                             "ValueError: first\n\nDuring handling...\n\n" + h +
                                         "  File \"c.py\", line 5\nbpy.types.SomeError [code 7]:   second  \n");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["frame_count"], 1);
  EXPECT_EQ((*d)["file"], "c.py");
  EXPECT_EQ((*d)["func"], "");   // frame line without function part
  EXPECT_EQ((*d)["code"], "");   // followed directly by the exception line
  // The module path and the bracketed code are removed from the type, which leaves the bare class
  // name. The message is trimmed on both sides.
  EXPECT_EQ((*d)["exc_type"], "SomeError");
  EXPECT_EQ((*d)["exc_message"], "second");

  // An exception line without frames.
  d = three_d_runtime_error_details(h + "KeyboardInterrupt: \n", "a\nb\n");
  // The exception line alone makes a record. Its line number is 0, so no context is cut although a
  // script was passed.
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["lineno"], 0);
  EXPECT_EQ((*d)["context"], "");
  EXPECT_EQ((*d)["exc_type"], "KeyboardInterrupt");

  // Cuts: message 300, block 3000, context lines 160 (characters, not bytes).
  const std::string long_msg(400, 'm');
  // The message is longer than its limit of 300, the block passes 3000 through the long filler
  // line alone, and the script line passes 160 before its accented last character.
  d = three_d_runtime_error_details(h + std::string(3500, 'x') + "\n  File \"s.py\", line 1, in f\nTypeError: " + long_msg,
                                    std::string(200, 'z') + "é\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(text::cp_length((*d)["exc_message"].get<std::string>()), 300u);
  EXPECT_EQ(text::cp_length((*d)["traceback"].get<std::string>()), 3000u);
  EXPECT_EQ((*d)["context"], ">> 1: " + std::string(160, 'z'));

  // Context windows: lines L-5 .. L+5 that exist.
  struct Window {
    // first and last are the script lines expected in the context; a first of 0 means no context
    // at all.
    int script_lines, failing, first, last;
  };
  for (const Window w : {Window{4, 3, 1, 4}, Window{50, 1, 1, 6}, Window{50, 20, 15, 25}, Window{10, 14, 9, 10},
                         Window{10, 40, 0, 0}}) {
    d = three_d_runtime_error_details(h + "  File \"s.py\", line " + std::to_string(w.failing) + ", in f\nE: x\n"
                                          "ValueError: v\n",
                                      numbered_script(w.script_lines));
    ASSERT_TRUE(d);
    const auto lines = text::splitlines((*d)["context"].get<std::string>());
    if (w.first == 0) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), std::size_t(w.last - w.first + 1)) << w.failing;
    // Each line starts with three characters of marker or padding, so the number runs from index 3
    // up to the colon.
    EXPECT_EQ(lines.front().substr(3, lines.front().find(':') - 3), std::to_string(w.first));
    for (const auto& line : lines) {
      const bool marked = text::starts_with(line, ">> " + std::to_string(w.failing) + ": ");
      // Checks both directions: the failing line carries the marker if it is shown, and no other
      // line does.
      EXPECT_EQ(marked, line.substr(0, 2) == ">>");
    }
  }
}

TEST(RuntimeError, Categories) {
  struct Case {
    const char* code;
    const char* message;
    const char* type;
    const char* category;
  };
  // The categories have a priority. The first row fails in an export call but mentions a material
  // in its message, and export wins. The bsdf row has a KeyError yet counts as a material error,
  // since words in the code come before the type. When no word matches, the type decides:
  // AttributeError goes to BPY_API_ERROR and NameError to the general category.
  const Case cases[] = {
      {"bpy.ops.export_scene.gltf(filepath=p)", "material 'x' missing", "RuntimeError", "EXPORT_ERROR"},
      {"scene.render.filepath = p", "", "TypeError", "RENDER_ERROR"},
      {"bpy.ops.wm.save_as_mainfile(filepath=p)", "", "RuntimeError", "FILE_SAVE_ERROR"},
      {"m = obj.modifiers.new('b', 'BEVEL')", "", "TypeError", "MODIFIER_ERROR"},
      {"mesh.from_pydata(v, [], f)", "", "ValueError", "MESH_ERROR"},
      {"bsdf.inputs[\"Base Color\"].default_value = c", "", "KeyError", "MATERIAL_ERROR"},
      {"x = thing()", "key 'Leg' not found in collection", "KeyError", "OBJECT_NOT_FOUND"},
      {"x = thing()", "'NoneType' object has no attribute 'y'", "AttributeError", "BPY_API_ERROR"},
      {"x = thing()", "name 'thing' is not defined", "NameError", "OTHER_RUNTIME_ERROR"},
  };
  for (const Case& c : cases) {
    const Json details = {{"code", c.code}, {"exc_message", c.message}, {"func", "<module>"}, {"exc_type", c.type}};
    EXPECT_EQ(three_d_runtime_error_category(&details), c.category) << c.code;
  }
  // A run without details passes a null pointer, which must give the general category just as an
  // empty record does.
  EXPECT_EQ(three_d_runtime_error_category(nullptr), "OTHER_RUNTIME_ERROR");
  const Json empty = Json::object();
  EXPECT_EQ(three_d_runtime_error_category(&empty), "OTHER_RUNTIME_ERROR");
  // The function name is part of the haystack; the file and the traceback are not.
  const Json by_func = {{"func", "apply_bevel"}, {"file", "export.py"}, {"exc_type", "NameError"}};
  EXPECT_EQ(three_d_runtime_error_category(&by_func), "MODIFIER_ERROR");
}

}  // namespace
}  // namespace morvat::three_d
