// The 3D agent's plan checks, repair evidence, compile repair and runtime repair loop (the
// syntax facility is the real python3; Blender is a fake script; the chat provider a scripted
// server).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "core/files.hpp"
#include "core/text.hpp"
#include "support/raw_listeners.hpp"
#include "three_d/agent_evidence.hpp"
#include "three_d/agent_prompts.hpp"
#include "three_d/agent_repair.hpp"
#include "three_d/script_check.hpp"
#include "three_d/script_prepare.hpp"
#include "unit/three_d/agent_support.hpp"

namespace morvat::three_d {
namespace {

using morvat::test::ScriptedServer;
using test::AgentHarness;
using test::chat_reply;

// Covers two checkers with different rules: the basic one mostly asks whether a key is there, the
// geometry one also rejects some empty or wrongly typed values.
TEST(AgentChecks, PlanFields) {
  using V = std::vector<std::string>;
  // The order matters, because the checker's result is compared as a list.
  const V all5 = {"product_category", "dimensions", "parts", "steps", "blender_script"};
  struct Case {
    const char* plan;
    V basic;
  };
  // Anything but an object lacks all five fields. An empty string, null or an empty list still
  // counts as present, and script stands in for an absent blender_script. A blender_script of
  // spaces is reported even when script is filled, while the non-string [0] passes.
  const Case basic[] = {
      {"[1]", all5},
      {"null", all5},
      {R"({"product_category": "", "dimensions": {}, "parts": null, "steps": [], "script": "import bpy"})", {}},
      {R"({"product_category": 1, "dimensions": 1, "parts": [], "blender_script": "  ", "script": "import bpy"})",
       {"steps", "blender_script"}},
      {R"({"product_category": 1, "dimensions": 1, "steps": 1, "blender_script": [0]})", {"parts"}},
  };
  for (const Case& c : basic) EXPECT_EQ(three_d_plan_missing_fields(json::parse(c.plan)), c.basic) << c.plan;

  // The three ratios hold 0, false and a space: for these fields the key alone is enough, whatever
  // its value.
  const std::string full = R"({"product_category": "c", "overall_bbox": {"w": 1}, "overall_width_ratio": 0,
    "overall_height_ratio": false, "overall_depth_ratio": " ", "silhouette": {"f": 1}, "components": [1],
    "structural_centerline_graph": {"n": 1}})";
  EXPECT_EQ(three_d_geometry_plan_missing_fields(json::parse(full)), V{});
  EXPECT_EQ(three_d_geometry_plan_missing_fields(json::parse("\"x\"")).size(), 8u);
  Json plan = json::parse(full);
  // Unlike the ratios, these two fields must hold something; an empty object or list is reported
  // as missing.
  plan["silhouette"] = Json::object();
  plan["components"] = Json::array();
  EXPECT_EQ(three_d_geometry_plan_missing_fields(plan), (V{"silhouette", "components"}));
  plan = json::parse(full);
  // A filled object is no substitute for a list of components. Absent keys are reported first and
  // unusable values after them, which is why components follows structural_centerline_graph here
  // but precedes it in the plan's own order.
  plan["components"] = Json{{"seat", 1}};
  plan.erase("structural_centerline_graph");
  EXPECT_EQ(three_d_geometry_plan_missing_fields(plan), (V{"structural_centerline_graph", "components"}));
}

TEST(AgentEvidence, InventoryVersionSummaryAndReplyScript) {
  AgentHarness h;
  h.with_job();
  const ThreeDJobPaths& paths = *h.context.paths;
  files::write_atomic(paths.output / "model.blend", "x");
  // An empty file is no output: the inventory must leave it out.
  files::write_atomic(paths.output / "model.glb", "");
  EXPECT_EQ(three_d_output_inventory(paths), std::vector<std::string>{"model.blend"});

  BlenderInfo meta;
  // The version comes from the banner in the log when there is one. Without it the stored version
  // is used, and with neither the answer is "unknown".
  EXPECT_EQ(three_d_blender_version("Blender 4.2.1 LTS\nRead prefs", &meta), "Blender 4.2.1 LTS");
  EXPECT_EQ(three_d_blender_version("Blender 3.4.1\nRead prefs: x", &meta), "Blender 3.4.1");
  meta.version = "Blender 3.6.5";
  EXPECT_EQ(three_d_blender_version("no banner", &meta), "Blender 3.6.5");
  EXPECT_EQ(three_d_blender_version("", nullptr), "unknown");

  const std::string script =
      "import bpy\nmat = bpy.data.materials.new('Oak'); obj.name = 'Seat'\nbpy.ops.mesh.primitive_cube_add(size=1)\n"
      "m2 = bpy.data.materials.new(name='Oak')\nobj.name = f'x{i}'\nbpy.data.objects.new(\"Leg\", mesh)\n";
  EXPECT_EQ(three_d_created_objects_summary(script, 10),
            "line 2: Oak (material)\nline 2: Seat (rename)\nline 3: cube (primitive)\nline 6: Leg (object)");
  EXPECT_EQ(three_d_created_objects_summary(script, 3), "line 2: Oak (material)\nline 2: Seat (rename)");
  for (std::int64_t line : {0, 1}) {
    EXPECT_EQ(three_d_created_objects_summary(script, line),
              "(no object/material creation calls detected before the failing line)");
  }
  std::string many;
  // The list stops at 40 entries and one closing line gives the rest: 45 - 40 = 5, so 41 lines in
  // all.
  for (int i = 0; i < 45; ++i) many += "o.name = 'p" + std::to_string(i) + "'\n";
  const auto lines = text::splitlines(three_d_created_objects_summary(many, 100));
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines.back(), "... (+5 more)");

  // The fence label matches in any case, the first Python block wins and its contents are trimmed.
  // A json fence is not taken for a script, so that reply comes back whole apart from outer
  // whitespace.
  EXPECT_EQ(three_d_script_from_reply("Here:\n```PyThOn\n  x = 1\n```\nmore ```py\ny\n```"), "x = 1");
  EXPECT_EQ(three_d_script_from_reply("  ```json\n{}\n```  "), "```json\n{}\n```");
  EXPECT_EQ(three_d_script_from_reply("\n x = 1 \n"), "x = 1");
}

// The open parenthesis is never closed, so this fails to compile. The final newline matters in the
// exact comparisons below.
constexpr const char* kBroken = "import bpy\nx = (1,\n";

// Each block has its own harness, so updates, log lines and diagnostics start empty and can be
// counted exactly.
TEST(AgentRepair, CompileRepairLoop) {
  // A script that compiles goes through the gate only: no request, no trace.
  {
    AgentHarness h;
    h.with_job();
    EXPECT_EQ(three_d_script_with_repair(h.services, h.context, "\nimport bpy\n  "), "import bpy");
    // This script compiles but imports a refused module. It must end in ScriptRefused at once; the
    // repair loop is for syntax errors only.
    EXPECT_THROW(three_d_script_with_repair(h.services, h.context, "import bpy\nimport subprocess\n"), ScriptRefused);
    EXPECT_TRUE(h.sink.updates.empty());
    EXPECT_TRUE(h.lines.empty());
  }
  // One repair that compiles.
  {
    AgentHarness h;
    h.with_job();
    // The fence is surrounded by prose, as chat replies often are. Only the code inside it may
    // become the script.
    ScriptedServer chat({ScriptedServer::reply(200, chat_reply("Fixed:\n```python\nimport bpy\nx = (1,)\n```"))});
    h.grsai_at(chat.url(""));
    EXPECT_EQ(three_d_script_with_repair(h.services, h.context, kBroken), "import bpy\nx = (1,)");
    EXPECT_EQ(h.sink.merged()["repair_attempts"], 1);
    EXPECT_EQ(h.sink.merged()["stage_label"], "建模脚本语法修复中（第 1/2 次）");
    // The original is kept byte for byte, final newline included, although the returned script is
    // trimmed.
    EXPECT_EQ(files::read(h.context.paths->scripts / "original_modeling_script.py"), kBroken);
    ASSERT_EQ(chat.requests().size(), 1u);
    // The report is made by the same checker, because the wording of a syntax error depends on the
    // installed Python.
    const std::string report = *three_d_compile_error(kBroken);
    const std::string user = "The following Blender Python script failed to compile.\nCompile error:\n" + report + "\n\n" +
                             std::string(prompts::SCRIPT_REPAIR_INSTRUCTION) + "\n\n```python\n" + kBroken + "\n```";
    // Compared as text, so the order of keys counts. There is no response_format, since the answer
    // wanted is Python code and not JSON.
    EXPECT_EQ(chat.body(0), json::dump_compact(Json{
                                {"model", "gpt-g"},
                                {"messages", Json::array({Json{{"role", "system"}, {"content", prompts::SCRIPT_REPAIR_SYSTEM}},
                                                          Json{{"role", "user"}, {"content", user}}})},
                                {"stream", false}}));
    // The recorded request includes its headers, which is how the authorization can be checked.
    EXPECT_NE(chat.requests()[0].find("Authorization: Bearer sk-test-0123456789"), std::string::npos);
    EXPECT_EQ(h.diagnostics_of("THREE_D_CHAT_REQUEST")[0]["phase"], "SCRIPT_REPAIR");
    EXPECT_EQ(h.diagnostics_of("THREE_D_SCRIPT_REPAIR").size(), 1u);
  }
  // Two candidates that do not compile: the exact error.log.
  {
    AgentHarness h;
    h.with_job();
    // The single reply serves both repairs, and its bracket is never closed.
    ScriptedServer chat({ScriptedServer::reply(200, chat_reply("import bpy\ny = [\n"))});
    h.grsai_at(chat.url(""));
    try {
      three_d_script_with_repair(h.services, h.context, kBroken);
      FAIL() << "accepted";
    } catch (const AgentFailure& e) {
      EXPECT_STREQ(e.what(), "BLENDER_SCRIPT_COMPILE_FAILED");
    }
    // The expected report is made from the candidate without its final newline, because the loop
    // trims the reply before compiling it. The last error belongs to the second candidate, not to
    // the original script.
    EXPECT_EQ(files::read(h.context.paths->root / "error.log"),
              "BLENDER_SCRIPT_COMPILE_FAILED\nrepair_attempts=2\nlast_error:\n" +
                  *three_d_compile_error("import bpy\ny = [") + "\n");
    // The second request still sends the unrepaired script, with the first candidate's report.
    EXPECT_NE(chat.body(1).find(json::dump_compact(Json(std::string(kBroken))).substr(1, 20)), std::string::npos);
    EXPECT_EQ(h.sink.merged()["repair_attempts"], 2);
  }
  // No provider configured: both attempts fail without a request.
  {
    AgentHarness h;
    h.with_job();
    // A failed provider call uses up an attempt instead of ending the loop, so the log speaks of
    // attempt 2 and two diagnostics are recorded.
    EXPECT_THROW(three_d_script_with_repair(h.services, h.context, kBroken), AgentFailure);
    const std::string log = *files::read(h.context.paths->root / "error.log");
    EXPECT_TRUE(text::ends_with(log, "last_error:\nrepair attempt 2: provider call failed: CORVEL_PROVIDER_NOT_CONFIGURED\n"))
        << log;
    EXPECT_EQ(h.diagnostics_of("THREE_D_SCRIPT_REPAIR").size(), 2u);
  }
}

// A fake Blender: prints the 3.4 banner; a script holding "BROKEN" raises the way Blender 3.4
// prints it (traceback on standard output, exit 0), "HANG" sleeps, anything else writes the
// three core files into the folder the preparation pinned. Its environment goes to env.txt.
constexpr const char* kFakeBlender = R"sh(#!/bin/sh
for last; do :; done
script="$last"
out=$(sed -n 's/^_MV_OUTPUT_DIR = r"\(.*\)"$/\1/p' "$script")
mkdir -p "$out"
env > "$out/../env.txt"
echo "Blender 3.4.1"
echo "Read prefs: /x/userpref.blend"
if grep -q HANG "$script"; then exec sleep 30; fi
if grep -q BROKEN "$script"; then
  n=$(grep -n BROKEN "$script" | head -1 | cut -d: -f1)
  echo "Error: Python: Traceback (most recent call last):"
  echo "  File \"$script\", line $n, in <module>"
  echo "    obj = bpy.data.objects['Seat']  # BROKEN"
  echo "KeyError: 'bpy_prop_collection[key]: key \"Seat\" not found'"
  exit 0
fi
for f in model.blend model.glb; do echo x > "$out/$f"; done
grep -q NOPREVIEW "$script" || echo x > "$out/preview.png"
)sh";

// Runs the repair loop against the fake Blender, with real child processes and files in the job
// folder. A test stores a script with script() and then calls run(), which takes no script and
// works from the stored one.
class RuntimeRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    h.with_job();
    blender = h.store.dir.write("bin/blender", kFakeBlender);
    ::chmod(blender.c_str(), 0755);
    // The fake is a shell script that calls sed, grep, env and sleep, so its child process must be
    // able to find them.
    controls.search_path = "/usr/bin:/bin";
    controls.min_timeout = std::chrono::milliseconds(0);
    // Three seconds is far below the 30 that a HANG script sleeps, so that case ends by time-out
    // without a long wait.
    h.services.blender_timeout_seconds = 3;
    // A planted value: the first test looks for its name in the child's environment and must not
    // find it.
    h.store.config->env().set("SECRET_SERVER_VALUE", "do-not-pass");
  }
  // The preparation step is needed: the fake reads its output folder from the _MV_OUTPUT_DIR line
  // that this step adds. Prepared scripts are therefore longer than the text passed in, and their
  // line numbers shift.
  void script(const std::string& text) {
    files::write_atomic(paths().scripts / "generated_modeling_script.py", prepare_generated_script(text, paths()));
  }
  const ThreeDJobPaths& paths() { return *h.context.paths; }
  RuntimeRepairOutcome run() { return three_d_script_with_runtime_repair(h.services, h.context, blender.string(), meta, controls); }

  AgentHarness h;
  fs::path blender;
  BlenderInfo meta;
  RunControls controls;
};

// The material is made on the line just before the failing one, so the repair request should list
// Oak as already created.
constexpr const char* kRaising = "import bpy\nbpy.data.materials.new('Oak')\nobj = bpy.data.objects['Seat']  # BROKEN\n";

TEST_F(RuntimeRepair, StdoutTracebackGetsOneRepairThenPasses) {
  // The repaired code has no BROKEN marker, so the fake writes all three output files on the
  // second run.
  ScriptedServer chat({ScriptedServer::reply(200, chat_reply("```python\nimport bpy\nbpy.ops.mesh.primitive_cube_add()\n```"))});
  h.grsai_at(chat.url(""));
  script(kRaising);
  // Read before run(), because a repair overwrites this file and the request has to be compared
  // with the script that failed.
  const std::string prepared = *files::read(paths().scripts / "generated_modeling_script.py");
  EXPECT_EQ(run(), "PASS");
  ASSERT_EQ(chat.requests().size(), 1u);
  const Json body = json::parse(chat.body(0));
  EXPECT_EQ(body["messages"][0]["content"], std::string(prompts::RUNTIME_REPAIR_SYSTEM));
  EXPECT_FALSE(body.contains("response_format"));
  const std::string user = body["messages"][1]["content"];
  const auto lines = text::splitlines(user);
  // The text up to the marker is split into lines, and the unfinished last one counts too, so the
  // size is the 1-based number of the failing line. In the raw script that would be 3; the added
  // prelude moves it down.
  const std::size_t line_no = text::splitlines(prepared.substr(0, prepared.find("BROKEN"))).size();
  EXPECT_EQ(lines[0], "The following Blender Python script raised a runtime exception inside Blender 3.4.1.");
  const auto failing = std::find(lines.begin(), lines.end(), "Failing line:");
  ASSERT_NE(failing, lines.end());
  // The failing line comes right after its heading, then a blank line, then the context heading;
  // the offsets 1 and 3 depend on that layout.
  EXPECT_EQ(*(failing + 1), "line " + std::to_string(line_no) + ": obj = bpy.data.objects['Seat']  # BROKEN");
  EXPECT_EQ(*(failing + 3), "Context around the failing line:");
  EXPECT_NE(user.find(">> " + std::to_string(line_no) + ": obj = bpy.data.objects['Seat']  # BROKEN"), std::string::npos);
  EXPECT_NE(user.find("line " + std::to_string(line_no - 1) + ": Oak (material)"), std::string::npos);
  EXPECT_TRUE(text::ends_with(user, "```python\n" + prepared + "\n```"));
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Traceback:");
  EXPECT_EQ(lines[3], "Traceback (most recent call last):");
  EXPECT_EQ(lines[7], "");

  // The repaired script, prepared for the job, in both files; the record shows one repair.
  const std::string repaired = *files::read(paths().scripts / "generated_modeling_script.py");
  EXPECT_NE(repaired.find("bpy.ops.mesh.primitive_cube_add()"), std::string::npos);
  // The model's reply had no prelude, so it must have been prepared again before being stored.
  // Without that the fake could not find the output folder.
  EXPECT_NE(repaired.find(std::string(_OUTPUT_PRELUDE_START)), std::string::npos);
  EXPECT_EQ(files::read(paths().root / "blender_script.py"), repaired);
  EXPECT_EQ(h.sink.merged()["runtime_repair_attempts"], 1);
  EXPECT_EQ(h.sink.merged()["stage_label"], "建模脚本运行时修复中（第 1/2 次）");
  // The type is derived from the exception: a KeyError about a missing key in a Blender collection
  // counts as a missing object.
  EXPECT_EQ(h.diagnostics_of("THREE_D_RUNTIME_REPAIR")[0]["error_type"], "OBJECT_NOT_FOUND");
  EXPECT_NE(h.console().find("[3D RUNTIME] traceback detected\n[3D RUNTIME] error_type = OBJECT_NOT_FOUND\n"),
            std::string::npos);
  EXPECT_NE(h.console().find("[3D RUNTIME] outputs created = model.blend, model.glb, preview.png"), std::string::npos);

  // The child saw no key and no server variable; HOME and TMPDIR lie inside the job.
  const std::string env = *files::read(paths().root / "env.txt");
  EXPECT_EQ(env.find("sk-test"), std::string::npos);
  EXPECT_EQ(env.find("SECRET_SERVER_VALUE"), std::string::npos);
  for (const char* name : {"HOME=", "TMPDIR="}) {
    const auto at = env.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    // Skips past the name and its equals sign, so the value itself must begin with the job's
    // folder.
    EXPECT_TRUE(text::starts_with(env.substr(at + std::strlen(name)), paths().root.string())) << env;
  }
}

// The cases share one harness and one server, so request counts and sink values carry over from
// one to the next.
TEST_F(RuntimeRepair, TerminalFailures) {
  // Every reply still raises: three runs, then the terminal text.
  ScriptedServer chat({ScriptedServer::reply(200, chat_reply("import bpy\nx = 1  # BROKEN\n"))});
  h.grsai_at(chat.url(""));
  script(kRaising);
  EXPECT_EQ(run(), "REPAIR_FAILED");
  // Three runs need only two requests: after the last failed run no repair is asked for.
  EXPECT_EQ(chat.requests().size(), 2u);
  const std::string log = *files::read(paths().root / "error.log");
  // The line number is left open here, because it depends on the length of the prelude.
  EXPECT_TRUE(text::starts_with(log, "BLENDER_SCRIPT_RUNTIME_REPAIR_FAILED\nruntime_repair_attempts=2\n"
                                     "error_type=OBJECT_NOT_FOUND\nline=")) << log;
  // The message keeps its outer quotes, since Python prints a KeyError's text in quoted form.
  EXPECT_NE(log.find("\nexc_type=KeyError\nmessage='bpy_prop_collection[key]: key \"Seat\" not found'\ntraceback:\n"
                     "Traceback (most recent call last):\n"),
            std::string::npos);

  // A budget already spent: no run at all.
  h.services.timeouts.runtime_repair_budget = -1;
  // A negative budget is spent before the loop starts, so zero repairs are reported, and the log
  // gives the budget instead of a traceback.
  EXPECT_EQ(run(), "REPAIR_FAILED");
  EXPECT_EQ(files::read(paths().root / "error.log"),
            "BLENDER_SCRIPT_RUNTIME_REPAIR_BUDGET_EXCEEDED\nruntime_repair_attempts=0\nbudget_seconds=-1.0\n"
            "per_call_timeout_seconds=180.0\n");

  // A run past its time-out: EXEC_FAILED, no error.log.
  h.services.timeouts.runtime_repair_budget = 420;
  // The earlier cases left this file behind. It has to go first, or its absence after the time-out
  // would prove nothing.
  fs::remove(paths().root / "error.log");
  script("import bpy\n# HANG\n");
  EXPECT_EQ(run(), "EXEC_FAILED");
  EXPECT_FALSE(fs::exists(paths().root / "error.log"));
  // A run stopped by the time-out has no exit code of its own and is recorded as -1.
  EXPECT_EQ(h.sink.merged()["blender_run"]["exit_code"], -1);

  // No traceback but a missing preview: nothing to repair.
  fs::remove_all(paths().output);
  script("import bpy\n# NOPREVIEW\n");
  // Taken just before the run, so the comparison below covers this case alone.
  const auto requests = chat.requests().size();
  // The fake exits with 0 and writes the two model files but no preview. Without a traceback there
  // is nothing to send to the model, so the loop ends without a request.
  EXPECT_EQ(run(), "NO_TRACEBACK");
  EXPECT_EQ(chat.requests().size(), requests);
  // The merged view would still hold counts from the cases above, so only the last update is
  // examined; the default of -1 means that the key is absent from it.
  EXPECT_EQ(h.sink.updates.back().value("runtime_repair_attempts", -1), -1);  // the last change is the run record
}

}  // namespace
}  // namespace morvat::three_d
