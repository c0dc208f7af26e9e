// Compile reports and the script gate, over the real Python 3.11 syntax facility (a fake
// interpreter stands in for what the real one cannot be made to do).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/text.hpp"
#include "support/temp_dir.hpp"
#include "three_d/python_syntax.hpp"
#include "three_d/script_check.hpp"

namespace morvat::three_d {
namespace {

std::string lines_script(int count, int bad_line) {
  std::string s;
  for (int i = 1; i <= count; ++i) s += i == bad_line ? "def broken(:\n" : "x" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  return s;
}

// An interpreter that answers every request with `answer` (a shell script).
std::filesystem::path fake_python(const test::TempDir& dir, const std::string& body) {
  // The cat reads the whole request first, so the sending side does not meet a closed pipe before
  // the body answers. The file name is fixed, so a test that needs two fakes gives the second its
  // own TempDir.
  auto path = dir.write("python3", "#!/bin/sh\ncat >/dev/null\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(CompileReport, ContextWindowsAndCuts) {
  PythonSyntax syntax;
  // Line 1 of ten: lines 1-4; line 8: lines 5-10.
  auto report = three_d_compile_error(lines_script(10, 1), &syntax);
  ASSERT_TRUE(report);
  auto lines = text::splitlines(*report);
  ASSERT_EQ(lines.size(), 7u) << *report;
  EXPECT_TRUE(text::starts_with(lines[0], "line 1: ")) << lines[0];
  EXPECT_EQ(lines[1], "offending: def broken(:");
  EXPECT_EQ(lines[2], "context:");
  EXPECT_EQ(lines[3], ">> 1: def broken(:");
  EXPECT_EQ(lines[6], "   4: x4 = 4");

  report = three_d_compile_error(lines_script(10, 8), &syntax);
  ASSERT_TRUE(report);
  lines = text::splitlines(*report);
  ASSERT_EQ(lines.size(), 9u) << *report;
  EXPECT_EQ(lines[3], "   5: x5 = 5");
  EXPECT_EQ(lines[6], ">> 8: def broken(:");
  // Line numbers are not padded, so a two-digit number shifts the text by one column.
  EXPECT_EQ(lines[8], "   10: x10 = 10");

  // Context lines are cut to 160 characters, the offending text to 200 after trimming.
  const std::string long_line = "   value = (" + std::string(150, 'a') + "\u00e9" + std::string(150, 'b') + " +";
  report = three_d_compile_error("x = 1\n" + long_line.substr(3) + "\n", &syntax);
  ASSERT_TRUE(report);
  lines = text::splitlines(*report);
  const std::string offending = lines[1].substr(std::string("offending: ").size());
  EXPECT_EQ(text::cp_length(offending), 200u);
  EXPECT_TRUE(text::starts_with(offending, "value = ("));
  // "value = (" is 9 characters and the a's are 150, so the two-byte é is character 160. A cut
  // counted in bytes would split it. The prefix is removed by length only, and ">> 2: " is as long
  // as "   2: ".
  EXPECT_EQ(text::cp_length(lines.back().substr(std::string("   2: ").size())), 160u) << lines.back();

  // A leading byte order mark is not part of the compiled text.
  EXPECT_FALSE(three_d_compile_error("\xEF\xBB\xBFimport bpy\nx = 1\n", &syntax));
  // The gate trims trailing blanks but gives the byte order mark back to the caller.
  EXPECT_EQ(safe_script_text("\xEF\xBB\xBFimport bpy\nx = 1\n  ", &syntax), "\xEF\xBB\xBFimport bpy\nx = 1");
  // Five checks ran above, so each may cost one interpreter run at most.
  EXPECT_LE(syntax.calls(), 5);
}

TEST(CompileReport, WhatOnlyTheCompilerDecides) {
  test::TempDir dir;
  // No line number: "line 0", the first three lines as context, none marked.
  PythonSyntax no_line({.interpreter = fake_python(dir, R"(echo '[{"r":"syntax","line":0,"msg":"m","text":null,"str":"m"}]')")});
  // A null text drops the "offending" line completely, unlike the blank text below.
  EXPECT_EQ(three_d_compile_error("a\nb\nc\nd\n", &no_line), "line 0: m\ncontext:\n   1: a\n   2: b\n   3: c");
  // An offending text of blanks still gives the bare "offending: ".
  test::TempDir dir2;
  PythonSyntax blank({.interpreter = fake_python(dir2, R"(echo '[{"r":"syntax","line":1,"msg":"m","text":"   ","str":"m"}]')")});
  EXPECT_EQ(three_d_compile_error("a", &blank), "line 1: m\noffending: \ncontext:\n>> 1: a");
}

TEST(CompileReport, NulIsItsOwnErrorNeverAReport) {
  PythonSyntax syntax;
  // The NUL is added as a counted string because a plain literal would end at it.
  const std::string script = "import bpy\nx = '" + std::string(1, '\0') + "'\n";
  EXPECT_THROW(three_d_compile_error(script, &syntax), ScriptSourceError);
  EXPECT_THROW(safe_script_text(script, &syntax), ScriptSourceError);
}

TEST(CompileReport, CheckingNeverRunsTheScript) {
  test::TempDir dir;
  const auto marker = dir / "ran.txt";
  // If the script were executed, it would create the marker file, so the file's absence is the
  // proof.
  const std::string script = "import bpy\nopen(r\"" + marker.string() + "\", \"w\").write(\"x\")\n";
  EXPECT_FALSE(three_d_compile_error(script));
  EXPECT_EQ(safe_script_text(script), text::trim(script));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(CompileReport, InterpreterTroubleIsAClearError) {
  test::TempDir dir;
  PythonSyntax missing({.interpreter = dir / "no-python"});
  EXPECT_THROW(three_d_compile_error("x = 1", &missing), PythonSyntaxUnavailable);
  PythonSyntax garbage({.interpreter = fake_python(dir, "echo 'not json'")});
  EXPECT_THROW(three_d_compile_error("x = 1", &garbage), PythonSyntaxUnavailable);
  test::TempDir dir2;
  // exec makes sleep take the place of the shell, so ending that one process leaves no sleeping
  // child behind.
  PythonSyntax hung({.interpreter = fake_python(dir2, "exec sleep 30"), .timeout = std::chrono::milliseconds(300)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(three_d_compile_error("x = 1", &hung), PythonSyntaxUnavailable);
  // The limit lies far above the 300 ms timeout and well below the 30 s sleep, so only a working
  // timeout passes, even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ScriptGate, ChecksInOrder) {
  PythonSyntax syntax;
  const std::string import_msg = "建模脚本必须包含 bpy 导入";
  const std::string forbidden_msg = "建模脚本包含被禁止的系统操作";
  struct Case {
    const char* script;
    std::string message;  // "" = passes
  };
  // The import is checked first, then forbidden words, then syntax: "x = (" alone reports the
  // missing import, and the rmtree script reports the forbidden call although it is also broken.
  // The first two look at plain text, so "import bpy_extras" passes, "from bpy import" does not,
  // and a word inside a comment is refused.
  const Case cases[] = {
      {"", import_msg},
      {"  \n\t", import_msg},
      {"from bpy import data\nx = 1\n", import_msg},
      {"import bpy_extras\nx = 1\n", ""},
      {"import bpy\n# never subprocess here\n", forbidden_msg},
      {"import bpy\nOS.SYSTEM('ls')\n", forbidden_msg},
      {"import bpy\nproc = thing.Popen()\n", forbidden_msg},
      {"import bpy\nx = __import__('os')\n", forbidden_msg},
      {"import bpy\nimport importlib\n", ""},
      {"x = (\n", import_msg},
      {"import bpy\nimport shutil\nshutil.rmtree('a')\nx = (\n", forbidden_msg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    if (c.message.empty()) {
      EXPECT_EQ(safe_script_text(c.script, &syntax), text::trim(c.script));
      continue;
    }
    try {
      safe_script_text(c.script, &syntax);
      ADD_FAILURE() << "accepted";
    } catch (const ScriptRefused& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  try {
    // Both text checks pass here, so the refusal comes from the compiler. Its message carries the
    // line number but stays on one line, without the context block.
    safe_script_text("import bpy\nx = (1,\n", &syntax);
    ADD_FAILURE() << "accepted";
  } catch (const ScriptRefused& e) {
    const std::string what = e.what();
    EXPECT_TRUE(text::starts_with(what, "建模脚本语法错误（line 2: ")) << what;
    EXPECT_TRUE(text::ends_with(what, "）")) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos);
  }
}

TEST(PythonSyntaxFacility, CachesByText) {
  PythonSyntax syntax;
  // Both modes of the same text travel in one interpreter run, and the calls below are then
  // answered from the cache.
  syntax.prefetch({{PythonSyntax::Mode::Compile, "x = 1"}, {PythonSyntax::Mode::Parse, "x = 1"}});
  EXPECT_EQ(syntax.calls(), 1);
  EXPECT_FALSE(syntax.compile("x = 1"));
  const auto& tree = std::get<PyModule>(syntax.parse("x = 1"));
  ASSERT_EQ(tree.statements.size(), 1u);
  EXPECT_EQ(tree.statements[0].targets, std::vector<std::string>{"x"});
  EXPECT_EQ(syntax.calls(), 1);
  EXPECT_TRUE(std::holds_alternative<PySyntaxError>(syntax.parse("x = (")));
  // Only the text not seen before costs another run.
  EXPECT_EQ(syntax.calls(), 2);
}

}  // namespace
}  // namespace morvat::three_d
