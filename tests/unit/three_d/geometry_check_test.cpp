/*
 * Runs the geometry analysis against a fake Blender shell script and checks what the step returns,
 * logs and leaves on disk. The fake reads OUT_PATH out of the generated Python script and copies a
 * canned analysis there, so a test steers the step through that file and the exit code. From the
 * analysis and the plan come two quality reports and a repair contract, which the tests read back.
 * A model has to be in place before the check runs, otherwise the step returns an empty object and
 * writes nothing.
 */
#include "three_d/geometry_check.hpp"

#include <gtest/gtest.h>

#include "blender_step_support.hpp"
#include "core/base64.hpp"
#include "core/regex.hpp"
#include "three_d/build_script.hpp"
#include "three_d/expected_dimensions.hpp"
#include "three_d/plan_components.hpp"
#include "core/text.hpp"

namespace morvat::three_d {
namespace {

// Reports are compared as text, so key order, the two-space indent and number spelling (8.0, not
// 8) are all part of the expectation.
std::string pretty(const Json& v) { return json::dump(v, {.indent = 2}); }

class GeometryCheck : public test::BlenderStepTest {
 protected:
  // The fake analyzer copies `analysis` to the path the script names; `tail` runs afterwards.
  void analyzer_writes(const std::string& analysis, const std::string& tail = "") {
    const fs::path file = dir.write("analysis.json", analysis);
    // The script is the fourth argument, after --background, the model and --python, hence "$4".
    // The sed pattern needs the exact form OUT_PATH = r"..." on a line of its own. The echoed
    // arguments end up in the stdout log, where the first test checks them.
    fake_blender("echo \"args:$*\"\nout=$(sed -n 's/^OUT_PATH = r\"\\(.*\\)\"$/\\1/p' \"$4\")\ncp '" + file.string() +
                 "' \"$out\"\n" + tail);
  }
  // What the analyzer script would decode as its targets.
  Json injected_targets() {
    static const Regex line(R"re(EXPECTED = json\.loads\(base64\.b64decode\("([A-Za-z0-9+/=]*)"\))re");
    const std::string script = read(paths.scripts / "qa_analysis.py");
    const auto m = line.search(script);
    if (!m) return "no EXPECTED line";
    // A payload that fails strict decoding becomes JSON null, so the comparison in the test fails
    // with a readable difference.
    return json::parse(base64::decode_strict(m->group(1)).value_or("null"));
  }
  Json check(const Json& plan) { return run_geometry_analysis(services, kTask, paths, blender.string(), plan); }
};

TEST_F(GeometryCheck, SuccessWritesAnalysisReportsAndRepairContract) {
  // The seat name holds a triple quote, a double quote, a backslash and a newline, the characters
  // that could end a Python string literal early if plan text were pasted into the script.
  const Json plan = json::parse(R"({"dimensions": {"width": 0.5, "depth": 0.5, "height": 0.9},
    "components": [{"id": "seat", "name": "seat ''' \" \\ \n end"}, {"id": "leg", "name": "leg"}],
    "silhouette": {"front": {"ratio": 0.6}}, "qa_constraints": {"required_components": ["seat"]}})");
  // The two statuses differ on purpose of the comparison: a report that took the wrong one would
  // not match. The non-ASCII key checks that such text survives the round trip.
  const Json analysis = json::parse(R"({"object_count": 2, "bbox_m": {"width": 0.5, "depth": 0.5, "height": 0.88},
    "expected_m": {"overall_width": 0.5}, "proportion_error_pct": {"overall_height": 2.2},
    "actual_ratios": {"overall_width_height": 0.5682}, "silhouette_error_pct": {"overall_width_height": 5.3},
    "geometry_proportion_status": "PASS", "silhouette_status": "FAIL", "名称": "椅子",
    "disconnected_parts": ["Leg"], "floating_objects": ["Lamp"]})");
  analyzer_writes(json::dump(analysis));
  model();

  EXPECT_EQ(check(plan), analysis);
  const Json targets = expected_targets(plan);
  EXPECT_EQ(injected_targets(), targets);
  const std::string script = read(paths.scripts / "qa_analysis.py");
  // The targets travel as base64, whose alphabet has no quotes, so neither the triple quote nor
  // the tail of the seat name may show up in the script.
  EXPECT_EQ(script.find("'''"), std::string::npos) << "plan text reached the script";
  EXPECT_EQ(script.find("end\""), std::string::npos);
  EXPECT_NE(script.find("OUT_PATH = r\"" + (paths.logs / "qa_analysis.json").string() + "\"\n"), std::string::npos);
  EXPECT_EQ(read(paths.logs / "qa_analysis_stdout.log"),
            "args:--background " + (paths.output / "model.blend").string() + " --python " +
                (paths.scripts / "qa_analysis.py").string() + "\n");
  EXPECT_EQ(lines, std::vector<std::string>{"[3D QA] geometry analysis OK expected=" + json::dump(targets)});

  EXPECT_EQ(read(paths.output / "qa_analysis.json"), pretty(analysis));
  EXPECT_EQ(read(paths.output / "proportion_qa_report.json"),
            pretty(json::parse(R"({"status": "PASS", "threshold_pct": 8.0, "critical_threshold_pct": 5.0,
              "expected_m": {"overall_width": 0.5}, "actual_m": {"width": 0.5, "depth": 0.5, "height": 0.88},
              "error_pct": {"overall_height": 2.2}, "ratio_error_pct": {}})")));
  // The expected part is taken from the plan's silhouette, the rest from the analysis. The
  // analysis has no visual center, which is reported as null.
  EXPECT_EQ(read(paths.output / "silhouette_qa_report.json"),
            pretty(json::parse(R"({"status": "FAIL", "threshold_pct": 5.0, "expected": {"front": {"ratio": 0.6}},
              "actual_ratios": {"overall_width_height": 0.5682}, "error_pct": {"overall_width_height": 5.3},
              "visual_center": null})")));
  // The contract is written to the plan folder and the output folder with identical bytes.
  const std::string contract = read(paths.plan / "repair_geometry_plan.json");
  EXPECT_EQ(read(paths.output / "repair_geometry_plan.json"), contract);
  const Json repair = json::parse(contract)["repair"];
  EXPECT_EQ(repair["attempt"], 1);
  // A disconnected part becomes a connection_graph target and a floating object a support target,
  // in that order, with the analysis names used as component ids.
  EXPECT_EQ(repair["targets"], json::parse(R"([
    {"component_id": "Leg", "constraint": "connection_graph", "action": "restore_nearest_declared_connection"},
    {"component_id": "Lamp", "constraint": "support", "action": "move_to_declared_support_plane"}])"));
  EXPECT_TRUE(diagnostics("THREE_D_GEOMETRY_QA_FAILED").empty());
}

TEST_F(GeometryCheck, FailedRunsAndUnreadableAnalyses) {
  struct Case {
    const char* what;
    std::string fake;
    Json exit_code;  // of the diagnostics event; null: no event
  };
  const fs::path file = dir.write("analysis.json", "{\"object_count\": 1}");
  const std::string copy = "out=$(sed -n 's/^OUT_PATH = r\"\\(.*\\)\"$/\\1/p' \"$4\")\ncp '" + file.string() + "' \"$out\"\n";
  // In the exit 2 and time-out rows a valid analysis is written first, so the empty result shows
  // that the exit status decides. In the last row the process succeeds but NaN is not JSON, so the
  // run logs OK, then a persistence failure, and records no event.
  const Case cases[] = {
      {"exit 0, no analysis", "exit 0", 0},
      {"exit 2", copy + "echo 'Traceback api_key=sk-0123456789abcdef' >&2; exit 2", 2},
      {"time-out", copy + "sleep 5", -1},
      {"not JSON", "out=$(sed -n 's/^OUT_PATH = r\"\\(.*\\)\"$/\\1/p' \"$4\")\nprintf '{\"a\": NaN}' > \"$out\"", nullptr},
  };
  model();
  std::size_t events = 0;
  for (const Case& c : cases) {
    // Services are shared by the rows, so the cap is set on each pass. A cap of 0 stops the
    // sleeping fake, which is recorded as exit code -1.
    services.timeout_cap_seconds = std::string_view(c.what) == "time-out" ? 0 : -1;
    // A leftover from an earlier run must not pass for a new result; the first row, whose fake
    // writes nothing, would otherwise return it.
    dir.write(fs::relative(paths.logs / "qa_analysis.json", dir.path()), "{\"stale\": true}");
    fake_blender(c.fake);
    lines.clear();
    EXPECT_EQ(check(json::parse(R"({"dimensions": {"w": 1}})")), Json::object()) << c.what;
    ASSERT_EQ(lines.size(), c.exit_code.is_null() ? 2u : 1u) << c.what;
    // The short key w is taken as the overall width. Height and depth are missing, and the ratios
    // that need them come out as 0.
    EXPECT_EQ(lines[0], std::string("[3D QA] geometry analysis ") + (c.exit_code.is_null() ? "OK" : "FAILED") +
                            " expected={\"overall_width\": 1, \"ratio_targets\": {\"overall_width_height\": 0, "
                            "\"overall_depth_height\": 0, \"overall_width_depth\": 0}, \"component_names\": [], "
                            "\"required_components\": [], \"silhouette\": {}, \"silhouette_targets\": {}}")
        << c.what;
    if (c.exit_code.is_null()) {
      EXPECT_TRUE(text::starts_with(lines[1], "[3D QA] report persistence failed: ")) << lines[1];
    } else {
      const auto records = diagnostics("THREE_D_GEOMETRY_QA_FAILED");
      // Events pile up across the rows, so the expected count grows by one for each failing row.
      ASSERT_EQ(records.size(), ++events) << c.what;
      EXPECT_EQ(records.back()["task_id"], kTask);
      EXPECT_EQ(records.back()["exit_code"], c.exit_code) << c.what;
    }
    for (const char* name : {"qa_analysis.json", "proportion_qa_report.json", "silhouette_qa_report.json",
                             "repair_geometry_plan.json"}) {
      EXPECT_FALSE(fs::exists(paths.output / name)) << c.what << " " << name;
    }
  }
  // Index 1 is the exit 2 row, so this depends on the order of the cases. The key's value must be
  // masked before stderr is recorded.
  EXPECT_EQ(diagnostics("THREE_D_GEOMETRY_QA_FAILED")[1]["stderr"], "Traceback api_key: ***\n");
}

TEST_F(GeometryCheck, DefaultsNullPlansAndRefusals) {
  // No model: nothing written, nothing said.
  fake_blender("exit 0");
  EXPECT_EQ(check(Json::object()), Json::object());
  EXPECT_TRUE(fs::is_empty(paths.scripts) && fs::is_empty(paths.logs) && fs::is_empty(paths.output));
  EXPECT_TRUE(lines.empty());

  model();
  analyzer_writes(R"({"bbox_m": null, "disconnected_parts": []})");
  EXPECT_EQ(check(nullptr), json::parse(R"({"bbox_m": null, "disconnected_parts": []})"));
  EXPECT_EQ(lines.back(), "[3D QA] geometry analysis OK expected=n/a");
  EXPECT_EQ(injected_targets(), Json::object());
  const Json proportion = json::parse(read(paths.output / "proportion_qa_report.json"));
  // An analysis without a status counts as a failure, not as a pass.
  EXPECT_EQ(proportion["status"], "FAIL");
  EXPECT_EQ(proportion["actual_m"], nullptr);  // a present null is copied
  const Json silhouette = json::parse(read(paths.output / "silhouette_qa_report.json"));
  EXPECT_EQ(silhouette["status"], "FAIL");
  EXPECT_EQ(silhouette["expected"], Json::object());
  EXPECT_EQ(json::parse(read(paths.output / "repair_geometry_plan.json"))["repair"]["targets"], Json::array());

  // Called directly with an empty analysis. A null silhouette in the plan is kept as null, while
  // the plan without one above gave an empty object.
  const Json reports = write_quality_reports(paths, Json::object(), json::parse(R"({"silhouette": null})"));
  EXPECT_EQ(reports["silhouette"]["expected"], nullptr);
  EXPECT_EQ(reports["silhouette"]["visual_center"], nullptr);
  EXPECT_EQ(json::dump(reports["proportion"]),
            R"({"status": "FAIL", "threshold_pct": 8.0, "critical_threshold_pct": 5.0, "expected_m": {}, )"
            R"("actual_m": {}, "error_pct": {}, "ratio_error_pct": {}})");

  analyzer_writes("[1, 2]");
  // Valid JSON is not enough: an array is refused as an analysis.
  EXPECT_ANY_THROW(check(Json::object()));
  analyzer_writes("{}");
  EXPECT_THROW(check(json::parse("[1]")), PlanError);  // the contract needs an object plan

  const ThreeDJobPaths odd = job_paths(dir / "it's \"here\"", *TaskId::parse(kTask));
  create_job_folders(odd);
  // The model must exist here, or the call would return early as in the first case and never reach
  // the path check.
  files::write_atomic(odd.output / "model.blend", "BLENDER");
  EXPECT_THROW(run_geometry_analysis(services, kTask, odd, blender.string(), Json::object()), UnsafeOutputDir);
  // The refusal comes before the script is written, so no file with the unquotable path is left
  // behind.
  EXPECT_TRUE(fs::is_empty(odd.scripts));
}

}  // namespace
}  // namespace morvat::three_d
