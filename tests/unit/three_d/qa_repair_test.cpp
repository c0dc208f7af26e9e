// The QA report of a build, the repair contract and the targeted size repair.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "three_d/build_script.hpp"
#include "three_d/geometry_plan.hpp"
#include "three_d/geometry_repair.hpp"
#include "three_d/job_files.hpp"
#include "three_d/plan_components.hpp"
#include "three_d/qa_report.hpp"

namespace morvat::three_d {
namespace {

// Gives each test a fresh job folder tree under a temporary directory. The helpers place the files
// that qa_outputs reads, so a test describes a build by what it writes before the call.
class QaOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = job_paths(dir.path(), TaskId::generate());
    create_job_folders(paths);
  }
  // Content of one byte is enough, because the check looks at presence and size and does not parse
  // the files. An empty file would not do.
  void core_files() {
    for (const char* name : {"model.blend", "model.glb", "preview.png"}) files::write_atomic(paths.output / name, "x");
  }
  // Overwrites the earlier analysis, so one test can step through several builds in the same
  // folder.
  void analysis(const std::string& text) { files::write_atomic(paths.logs / "qa_analysis.json", text); }
  void metadata(const std::string& text) { files::write_atomic(paths.output / "model_metadata.json", text); }

  test::TempDir dir;
  ThreeDJobPaths paths;
};

TEST_F(QaOutputs, CoreFilesCountsAndPass) {
  Json report = qa_outputs(paths);
  EXPECT_FALSE(report["blend_exists"]);
  EXPECT_FALSE(report["pass"]);
  // With neither analysis nor metadata the count is null, not 0. The difference matters: a null
  // count leaves pass alone, as the next report shows, while a count of 0 fails it.
  EXPECT_TRUE(report["object_count"].is_null());
  // No analysis means no recorded gate failure, so this flag is true even for a build without
  // outputs.
  EXPECT_TRUE(report["geometry_quality_pass"]);

  core_files();
  report = qa_outputs(paths);
  EXPECT_TRUE(report["pass"]);
  EXPECT_EQ(report["output_dir"], paths.output.string());
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  // The report keeps insertion order, and comparing the key list pins it. Equality of the JSON
  // values alone may not show a reordering.
  EXPECT_EQ(keys, (std::vector<std::string>{"output_dir", "blend_exists", "glb_exists", "preview_exists", "object_count",
                                            "mesh_count", "geometry_valid", "warnings", "quality_gate_failures",
                                            "geometry_quality_pass", "pass"}));
  // qa_outputs also stores the report it returns, so the saved copy must match the latest call.
  EXPECT_EQ(json::parse(*files::read(paths.plan / "qa_report.json")), report);

  // An empty model counts as missing. The content is put back afterwards so the later checks fail
  // or pass on the object count alone.
  files::write_atomic(paths.output / "model.glb", "");
  EXPECT_FALSE(qa_outputs(paths)["pass"]);
  files::write_atomic(paths.output / "model.glb", "x");

  // Object count 0 from the metadata (no analysis), then from the analysis.
  metadata(R"({"object_count": 0, "mesh_count": 3, "geometry_valid": true})");
  report = qa_outputs(paths);
  EXPECT_FALSE(report["pass"]);
  EXPECT_EQ(report["mesh_count"], 3);
  EXPECT_EQ(report["geometry_valid"], true);
  // Each count is looked up separately: the object count 5 from the analysis beats 7 from the
  // metadata, while the mesh count, absent from the analysis, falls through to the metadata's 4.
  analysis(R"({"object_count": 5})");
  metadata(R"({"object_count": 7, "mesh_count": 4})");
  report = qa_outputs(paths);
  EXPECT_EQ(report["object_count"], 5);
  EXPECT_EQ(report["mesh_count"], 4);
  EXPECT_TRUE(report["pass"]);
  // A zero in the analysis is a real value and not a gap, so it fails the build although the
  // metadata still says 7.
  analysis(R"({"object_count": 0})");
  EXPECT_FALSE(qa_outputs(paths)["pass"]);
}

TEST_F(QaOutputs, WarningsAndGateFailures) {
  core_files();
  struct Case {
    const char* analysis;
    std::vector<std::string> warnings;
    std::vector<std::string> failures;
  };
  // Limits are exclusive: a proportion error of 8.0 passes and 8.1 fails, and a silhouette error
  // of 5.0 passes and 5.1 fails. A larger error such as 25.5 adds a drift warning as well. The
  // string "40" is ignored because it is not a number. Percentages keep the spelling of the input,
  // so 30 gives 30% and 30.0 gives 30.0%.
  const Case cases[] = {
      {R"({"proportion_error_pct": {"overall_width": 8.0, "overall_height": 8.1, "overall_depth": 25.5},
           "silhouette_status": "pass", "material_faces_ratio": 0.7})",
       {"proportion_drift:overall_depth:25.5%"},
       {"proportion:overall_height:8.1%", "proportion:overall_depth:25.5%"}},
      {R"({"proportion_error_pct": {"overall_width": 30, "overall_depth": 30.0, "overall_height": "40"},
           "ratio_error_pct": {"overall_width_height": 9.5}, "silhouette_error_pct": {"overall_width_depth": 5.0,
           "overall_width_height": 5.1}, "silhouette_status": "FAIL", "material_faces_ratio": 0.5})",
       {"proportion_drift:overall_width:30%", "proportion_drift:overall_depth:30.0%", "silhouette:fail",
        "low_material_coverage:0.5"},
       {"proportion:overall_width:30%", "proportion:overall_depth:30.0%", "ratio:overall_width_height:9.5%",
        "silhouette:overall_width_height:5.1%"}},
      {R"({"disconnected_parts": ["Leg_A"], "floating_objects": ["Shelf"], "missing_required_components": ["seat_frame"],
           "silhouette_status": ""})",
       {"disconnected_part:Leg_A", "floating_object:Shelf", "silhouette:unverified"},
       {"missing_component:seat_frame"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.analysis);
    analysis(c.analysis);
    const Json report = qa_outputs(paths);
    // Compares whole lists, so an extra entry or a changed order fails as well as a missing one.
    EXPECT_EQ(report["warnings"], Json(c.warnings));
    EXPECT_EQ(report["quality_gate_failures"], Json(c.failures));
    EXPECT_EQ(report["geometry_quality_pass"], c.failures.empty());
    EXPECT_TRUE(report["pass"]);  // the geometry gate is not part of pass
    // The analysis is copied into the report unchanged, including entries the checks ignored.
    EXPECT_EQ(report["geometry"], json::parse(c.analysis));
  }
}

// Text that does not parse and valid JSON that is not an object are treated alike: the report
// marks the source as unreadable, adds no warning and still passes on the core files. The geometry
// key is left out, so readers must test for it.
TEST_F(QaOutputs, UnreadableFiles) {
  core_files();
  analysis("{broken");
  metadata("[1, 2]");
  const Json report = qa_outputs(paths);
  EXPECT_FALSE(report.contains("geometry"));
  EXPECT_EQ(report["geometry_readable"], false);
  EXPECT_EQ(report["metadata_readable"], false);
  EXPECT_EQ(report["warnings"], Json::array());
  EXPECT_TRUE(report["pass"]);
}

// The repair tests address these parts by index: 0 seat, 1 seat_frame, 2 front_leg, 3 arm. The
// first two have box types whose size can be corrected, while the tapered leg is a type the repair
// refuses. Normalising supplies the ids, transforms and build parameters those tests rely on, so
// changing the order or sizes here changes their expected numbers.
Json chair_plan() {
  return normalize_geometry_plan(json::parse(R"({"product_type": "chair", "components": [
    {"name": "seat", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.5, "depth_m": 0.5, "height_m": 0.05},
     "position": [0, 0, 0.45]},
    {"name": "seat_frame", "geometry_type": "box", "dimensions": {"width_m": 0.5, "depth_m": 0.5, "height_m": 0.05},
     "position": [0, 0, 0.4]},
    {"name": "front_leg", "geometry_type": "tapered_cylinder", "dimensions": {"width_m": 0.04, "depth_m": 0.04, "height_m": 0.4},
     "position": [0.2, -0.2, 0.2]},
    {"name": "arm", "geometry_type": "sweep", "dimensions": {"width_m": 0.05, "depth_m": 0.4, "height_m": 0.05},
     "position": [0.25, 0, 0.6]}],
    "overall_dimensions": {"width_m": 0.5, "depth_m": 0.5, "height_m": 0.8}})"));
}

TEST(RepairContract, Targets) {
  const Json plan = chair_plan();
  const Json before = plan;
  // Covers three kinds of target: a failure naming a component, a failure about the overall size,
  // which goes to the id "overall", and a floating object, which gets the support action. The
  // empty disconnected list must add nothing.
  Json report = {{"quality_gate_failures", {"missing_component:seat_frame", "proportion:overall_width:9.0%"}},
                 {"disconnected_parts", Json::array()},
                 {"floating_objects", {"Shelf"}}};
  Json repaired = build_repair_geometry_plan(plan, report);
  // The plan is an input only: the repaired version is a separate value, and the caller's copy
  // must stay as it was.
  EXPECT_EQ(plan, before);
  const Json& contract = repaired["repair"];
  EXPECT_EQ(contract, json::parse(R"({"attempt": 1, "max_attempts": 2, "targets": [
    {"component_id": "seat_frame", "constraint": "missing_component:seat_frame", "action": "adjust_only_failing_constraint"},
    {"component_id": "overall", "constraint": "proportion:overall_width:9.0%", "action": "adjust_only_failing_constraint"},
    {"component_id": "Shelf", "constraint": "support", "action": "move_to_declared_support_plane"}],
    "mode": "targeted_constraint_repair", "redesign": false})"));
  EXPECT_EQ(repaired["repair_geometry_plan"], true);
  EXPECT_EQ(repaired["build_parameters"], geometry_build_parameters(plan));
  // Existing keys keep their place; the two new ones come last.
  auto it = repaired.end();
  // Steps backwards from the end, so the last key is checked first and the one before it second.
  EXPECT_EQ((--it).key(), "repair_geometry_plan");
  EXPECT_EQ((--it).key(), "repair");

  // 20 + 20 gives all disconnected parts, then the first 12 floating objects.
  report = Json::object();
  // Indexing an absent key creates it, and the first push_back turns the null into an array.
  for (int i = 0; i < 20; ++i) {
    report["disconnected_parts"].push_back("d" + std::to_string(i));
    report["floating_objects"].push_back("f" + std::to_string(i));
  }
  const Json targets = build_repair_geometry_plan(plan, report)["repair"]["targets"];
  // Stops the test on a wrong size, because the index 31 below would otherwise reach past the end.
  ASSERT_EQ(targets.size(), 32u);
  EXPECT_EQ(targets[19]["component_id"], "d19");
  EXPECT_EQ(targets[20]["component_id"], "f0");
  EXPECT_EQ(targets[31]["component_id"], "f11");

  // A null report still yields a full contract with an empty target list, so callers need no
  // special case for it.
  const Json none = build_repair_geometry_plan(plan, nullptr);
  EXPECT_EQ(none["repair"]["targets"], Json::array());
  EXPECT_EQ(none["repair_geometry_plan"], true);

  // Attempts as the reference int() reads them.
  for (auto [given, stored] : {std::pair{Json(0), 1}, std::pair{Json(-3), 1}, std::pair{Json(3), 3}, std::pair{Json(3.9), 3},
                               std::pair{Json("2"), 2}}) {
    // Values below 1 are raised to 1 and 3.9 is cut to 3, but there is no upper cap: attempt 3 is
    // stored beside max_attempts 2. The targeted repair further down does cap it.
    EXPECT_EQ(build_repair_geometry_plan(plan, nullptr, given)["repair"]["attempt"], stored) << given;
    EXPECT_EQ(build_repair_geometry_plan(plan, nullptr, given)["repair"]["max_attempts"], 2);
  }
  // The string "2" is accepted but "3.0" is not, although the number 3.9 is: strings must hold a
  // whole number. Null and arrays throw too, and do not fall back to attempt 1.
  for (const Json& bad : {Json("3.0"), Json(nullptr), Json::array()}) {
    EXPECT_THROW(build_repair_geometry_plan(plan, nullptr, bad), std::invalid_argument) << bad;
  }
  Json no_id = plan;
  // Targets refer to components by id, so a component without one raises PlanError and no contract
  // is returned.
  no_id["components"][1].erase("id");
  EXPECT_THROW(build_repair_geometry_plan(no_id, {{"quality_gate_failures", {"x"}}}), PlanError);
}

// Builds one measured entry in metres, in the shape apply_geometry_repair expects under
// component_bboxes.
Json measured(double w, double d, double h) { return {{"bbox_m", {{"width", w}, {"depth", d}, {"height", h}}}}; }

TEST(TargetedRepair, CorrectsMeasuredBoxSizesOnly) {
  const Json plan = chair_plan();
  const Json before = plan;
  // The key " Seat " must match the seat despite its case and spaces. Its width and depth are off
  // by 10%, but the height 0.052 against 0.05 is only 4% off and stays. The leg deviates with a
  // type that cannot be corrected, and the arm's zeros count as no measurement.
  const Json analysis = {{"component_bboxes",
                          {{" Seat ", measured(0.45, 0.55, 0.052)},
                           {"seat_frame", measured(0.5, 0.5, 0.05)},
                           {"front_leg", measured(0.04, 0.04, 0.32)},
                           {"arm", measured(0, 0, 0)}}},
                         {"bbox_m", {{"width", 0.5}, {"depth", 0.5}, {"height", 0.8}}}};
  const Json repaired = apply_geometry_repair(plan, analysis);
  EXPECT_EQ(plan, before);
  const Json& seat = repaired["components"][0];
  // Width needs 0.5 / 0.45 = 1.111, which is held to 1.1 and gives 0.55. Depth needs 0.5 / 0.55 =
  // 0.90909, which gives 0.454545.
  EXPECT_EQ(seat["dimensions"], json::parse(R"({"width_m": 0.55, "depth_m": 0.454545, "height_m": 0.05})"));
  EXPECT_EQ(seat["estimated_dimensions"], seat["dimensions"]);
  const Json& repair = repaired["repair"];
  // The exact seat_frame and the unmeasured arm get no entry, while the leg is listed with the
  // reason it was left alone. One repaired part is enough to set applied.
  EXPECT_EQ(repair, json::parse(R"({"attempt": 1, "max_attempts": 2, "mode": "targeted_component_dimension_correction",
    "redesign": false, "targets": [
      {"component_id": "seat", "status": "repaired", "changes": [
        {"dimension": "width", "expected_m": 0.5, "actual_m": 0.45, "scale_factor": 1.1},
        {"dimension": "depth", "expected_m": 0.5, "actual_m": 0.55, "scale_factor": 0.90909}]},
      {"component_id": "front_leg", "status": "not_repaired", "reason": "unsupported_geometry_type",
       "geometry_type": "tapered_cylinder"}],
    "overall_bbox_drift_pct": {"width": 0.0, "depth": 0.0, "height": 0.0},
    "applied": true, "not_applied_reason": ""})"));
  // The transform's scale follows the rounded factors, in both places.
  const Json& old_scale = plan["components"][0]["transform"]["scale"];
  EXPECT_EQ(seat["transform"]["scale"],
            Json::array({old_scale[0].get<double>() * 1.1, old_scale[1].get<double>() * 0.90909, old_scale[2]}));
  EXPECT_EQ(seat["scale"], seat["transform"]["scale"]);
  EXPECT_EQ(repaired["repair_geometry_plan"], true);
  // The build parameters must be derived again from the corrected sizes. Left as they were, the
  // next build would use the old dimensions.
  EXPECT_EQ(repaired["build_parameters"], geometry_build_parameters(repaired));
  EXPECT_NE(repaired["build_parameters"], plan["build_parameters"]);
}

TEST(TargetedRepair, ScaleListsAttemptsAndReasons) {
  Json plan = chair_plan();
  plan["components"][0]["transform"]["scale"] = Json::array({1, 1, 1});
  // Leaves seat_frame with only a top-level scale of two entries, so the repair has to build the
  // transform from that list.
  plan["components"][1].erase("transform");
  plan["components"][1]["scale"] = Json::array({1, 1});
  const Json analysis = {{"component_bboxes", {{"seat", measured(0.45, 0.5, 0.05)}, {"seat_frame", measured(0.5, 0.5, 0.04)}}}};
  // Attempt 5 is lowered to the maximum of 2, and 0 is raised to 1 below, so here the attempt
  // stays within 1 and 2.
  Json repaired = apply_geometry_repair(plan, analysis, 5);
  EXPECT_EQ(repaired["components"][0]["transform"]["scale"], json::parse("[1.1, 1, 1]"));
  EXPECT_EQ(repaired["components"][0]["scale"], json::parse("[1.1, 1, 1]"));
  // A two-entry list gets no height change; the transform is created for it.
  EXPECT_EQ(repaired["components"][1]["transform"]["scale"], json::parse("[1, 1]"));
  EXPECT_EQ(repaired["repair"]["attempt"], 2);
  EXPECT_EQ(apply_geometry_repair(plan, analysis, 0)["repair"]["attempt"], 1);
  EXPECT_THROW(apply_geometry_repair(plan, analysis, Json(nullptr)), std::invalid_argument);

  struct Case {
    Json analysis;
    bool applied;
    const char* reason;
  };
  // The reason depends on the overall box: while its drift is within the limit, the answer is that
  // no component deviates, and above it, that no component evidence explains the drift. In the
  // last case the leg deviates too, but an unsupported part cannot be repaired, so it does not
  // count as evidence. A seat width of 0.52 is 4% off and makes no target.
  const Case cases[] = {
      {nullptr, false, "no_targeted_component_deviation"},
      {{{"component_bboxes", {{"seat", measured(0.52, 0.5, 0.05)}}}}, false, "no_targeted_component_deviation"},
      {{{"bbox_m", {{"width", 0.525}, {"depth", 0.5}, {"height", 0.8}}}}, false, "no_targeted_component_deviation"},
      {{{"bbox_m", {{"width", 0.5255}}}}, false, "overall_bbox_drift_without_component_evidence"},
      {{{"component_bboxes", {{"front_leg", measured(0, 0, 0.3)}}}, {"bbox_m", {{"width", 0.54}}}},
       false,
       "overall_bbox_drift_without_component_evidence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.analysis.dump());
    const Json r = apply_geometry_repair(plan, c.analysis)["repair"];
    EXPECT_EQ(r["applied"], c.applied);
    EXPECT_EQ(r["not_applied_reason"], c.reason);
  }
  // Drift 5.0 on width is not above 5.0; 5.1 is.
  EXPECT_EQ(apply_geometry_repair(plan, {{"bbox_m", {{"width", 0.525}}}})["repair"]["overall_bbox_drift_pct"],
            json::parse(R"({"width": 5.0})"));
  EXPECT_EQ(apply_geometry_repair(plan, {{"bbox_m", {{"width", 0.5255}}}})["repair"]["overall_bbox_drift_pct"],
            json::parse(R"({"width": 5.1})"));
  // A measured unsupported part: an entry only when some size is above 0.
  const Json leg_only = apply_geometry_repair(plan, {{"component_bboxes", {{"arm", measured(0, 0, 0)}, {"front_leg", measured(0, 0, 0.02)}}}});
  // The arm with all zeros is skipped. The leg has only its height measured, and one positive size
  // is enough for an entry.
  ASSERT_EQ(leg_only["repair"]["targets"].size(), 1u);
  EXPECT_EQ(leg_only["repair"]["targets"][0]["component_id"], "front_leg");
}

}  // namespace
}  // namespace morvat::three_d
