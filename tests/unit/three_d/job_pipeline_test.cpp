// The run of a 3D job against a scripted chat server, a fake Blender (a shell script that writes
// the core outputs) and fake post-build steps, read back from job.json.
#include "three_d/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "core/files.hpp"
#include "core/text.hpp"
#include "media/image.hpp"
#include "support/raw_listeners.hpp"
#include "three_d/candidate.hpp"
#include "three_d/job_labels.hpp"
#include "unit/three_d/agent_support.hpp"

namespace morvat::three_d {
namespace {

using morvat::test::ScriptedServer;
using test::AgentHarness;
using test::chat_reply;

// Answers the enhanced path's chat call. The seat's width_m of 0.5 is the figure that matters to
// the repair tests: seat_measured(0.45) departs from it and seat_measured(0.5) agrees with it.
constexpr const char* kGeometryPlan = R"({"product_category": "chair", "overall_bbox": {"width": 0.5, "depth": 0.5,
  "height": 0.9}, "overall_width_ratio": 0.56, "overall_height_ratio": 1.0, "overall_depth_ratio": 0.56,
  "silhouette": {"front": "upright"}, "components": [{"name": "seat", "geometry_type": "rounded_box",
  "dimensions": {"width_m": 0.5, "depth_m": 0.5, "height_m": 0.05}, "position": [0, 0, 0.45]}],
  "structural_centerline_graph": {"nodes": []}})";
// The delimiter J is needed because the script text contains a parenthesis followed by a quote,
// which would end a plain raw string early. The script imports bpy; one without that import is
// refused, as BasicPathFailures shows.
constexpr const char* kBasicPlan =
    R"J({"product_category": "chair", "dimensions": {"w": 1}, "parts": ["seat"], "steps": ["a"], "blender_script": "import bpy\nprint('built')"})J";

ScriptedServer::Step reply(const std::string& text) { return ScriptedServer::reply(200, chat_reply(text)); }

Json seat_measured(double width) {
  return Json{{"component_bboxes", {{"seat", {{"bbox_m", {{"width", width}, {"depth", 0.5}, {"height", 0.05}}}}}}}};
}

// Fixture for one job at a time: SetUp installs the fakes and makes a job, a test adjusts the
// mode, the steps or the scripted answers, and run() carries the job through on the calling
// thread. What the job did is then read from job.json, its folders, the snapshots and the fakes'
// counts.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // The control folder links the test process with the shell script: the script reads "mode"
    // from it and appends to "runs".
    const fs::path ctl = h.store.dir / "ctl";
    fs::create_directories(ctl);
    ctl_ = ctl;
    // Answers "--version"; a build writes the three core outputs next to the script's folder
    // (<...>/scripts/x.py -> <...>/output), as the prepared script would.
    blender_ = h.store.dir / "bin" / "blender";
    fs::create_directories(blender_.parent_path());
    // The loop leaves the last argument in script, and the two dirname calls strip the file and
    // its folder: /j/v2_candidate/scripts/x.py gives /j/v2_candidate/output. The run is noted
    // before the mode is looked at, so failing builds count too, while a version query exits
    // earlier and does not. Without a mode file the mode is empty and the build succeeds; no_glb
    // leaves model.glb present but with zero bytes. The file must be executable, hence 0755.
    files::write_atomic(blender_,
                        "#!/bin/sh\n"
                        "if [ \"$1\" = \"--version\" ]; then echo 'Blender 3.4.1'; exit 0; fi\n"
                        "for a in \"$@\"; do script=\"$a\"; done\n"
                        "echo run >> '" + ctl.string() + "/runs'\n"
                        "mode=$(cat '" + ctl.string() + "/mode' 2>/dev/null)\n"
                        "[ \"$mode\" = exit1 ] && exit 1\n"
                        "out=\"$(dirname \"$(dirname \"$script\")\")/output\"\n"
                        "mkdir -p \"$out\"\nprintf b > \"$out/model.blend\"\nprintf p > \"$out/preview.png\"\n"
                        "if [ \"$mode\" = no_glb ]; then : > \"$out/model.glb\"; else printf g > \"$out/model.glb\"; fi\n",
                        fs::perms(0755));
    h.store.config->env().set("BLENDER_EXECUTABLE", blender_.string());

    // At this first call default_steps_ is still empty, so fresh_job() leaves steps_ alone; the
    // fakes are filled in below.
    fresh_job();
    // Touches no shared count or list, only the job's own output folder, so it needs no lock.
    steps_.white_model = [this](const ThreeDJobContext& c, const std::string&, const BlenderStepServices&, const std::string& q) {
      files::write_atomic(resolve_output_dir(*c.paths) / "white_model_preview.png", "w");
      return "white:" + q;
    };
    // The fakes keep counts and lists that two concurrent jobs share: one lock for them.
    steps_.studio_preview = [this](const ThreeDJobContext&, const std::string&, const BlenderStepServices&, const std::string&) {
      std::lock_guard lock(fakes_mutex_);
      // The number in the answer tells which render a record holds: "studio:1" comes from the
      // first build, "studio:2" from the one after a repair.
      return "studio:" + std::to_string(++studio_calls_);
    };
    steps_.geometry_analysis = [this](const ThreeDJobContext& c, const std::string&, const BlenderStepServices&, const Json& plan) {
      std::lock_guard lock(fakes_mutex_);
      // Kept so that a test can see which plan was analysed; it also serves as the call count for
      // the index below.
      analysed_plans_.push_back(plan);
      const fs::path out = resolve_output_dir(*c.paths);
      files::write_atomic(out / "proportion_qa_report.json", "{}");
      files::write_atomic(out / "silhouette_qa_report.json", "{}");
      // Call n gets entry n, and calls past the end get the last entry again: with one entry the
      // second call computes min(2, 1) - 1 = 0. The list must not be empty, or the index would
      // wrap around and at() would throw.
      return analyses_.at(std::min(analysed_plans_.size(), analyses_.size()) - 1);
    };
    steps_.before_after = [this](const ThreeDJobContext& c) {
      std::lock_guard lock(fakes_mutex_);
      // Picks its answer as the analysis does: {false, true} fails the first comparison and passes
      // the second and later ones. The picture is written only for true.
      const bool made = comparisons_.at(std::min(++comparison_calls_, comparisons_.size()) - 1);
      if (made) files::write_atomic(resolve_output_dir(*c.paths) / "before_after_comparison.png", "c");
      return made;
    };
    // Kept as a copy, so that fresh_job() can undo a step that a test case replaced.
    default_steps_ = steps_;
  }

  // A new job with a snapshot; the fakes back to their defaults.
  void fresh_job() {
    // The id and paths change before the store is used, because the store's clock callback reads
    // job_file(paths_) and must find the new job there.
    id_ = TaskId::generate();
    paths_ = store_.paths_of(id_);
    create_job_folders(paths_);
    reference_ = paths_.input / "reference.png";
    // A real 40 by 30 PNG rather than placeholder bytes, unlike the outputs of the fake Blender.
    files::write_atomic(reference_, media::encode_png(media::make_image("RGB", 40, 30, 200)));
    store_.create(id_.str(), paths_, Json{{"task_id", id_.str()}, {"status", "QUEUED"}});
    // Cleared after create(), so that nothing the clock callback saw up to here reaches
    // statuses(). The leading QUEUED in the expected lists comes from the first update, which
    // still finds the created record on disk.
    snapshots_.clear();
    // The test guards the call from SetUp, where no defaults exist yet and an unconditional copy
    // would gain nothing; later calls restore the fakes.
    if (default_steps_.white_model) steps_ = default_steps_;
    analyses_ = {Json::object()};
    comparisons_ = {true};
    comparison_calls_ = 0;
    studio_calls_ = 0;
    analysed_plans_.clear();
    // Removing a file that is not there is no error, so this also works for a job that set no mode
    // and built nothing.
    fs::remove(ctl_ / "mode");
    fs::remove(ctl_ / "runs");
    fs::create_directories(h.store.locations().base_dir / "blender");
    // Written again for each job because the "no library" case deletes it.
    files::write_atomic(h.store.locations().base_dir / "blender" / "furniture_blender_build.py", "# library\n");
  }

  void mode(const std::string& m) { files::write_atomic(ctl_ / "mode", m); }
  // One line per build. A missing file reads as empty text and counts as 0.
  int blender_runs() { return int(text::splitlines(files::read(ctl_ / "runs").value_or("")).size()); }

  // Built when a run is about to start, so it must be called after a test has replaced steps_; the
  // same holds for job() and reference_.
  ThreeDJobServices services() {
    return ThreeDJobServices{.agent = h.services, .store = store_, .loc = h.store.locations(), .slots = nullptr,
                             .detect = {}, .steps = steps_};
  }
  // Takes the fixture's current id, paths and reference. A test that needs two jobs must call this
  // for the first before fresh_job() moves the fixture on to the second.
  ThreeDJobRun job(std::optional<ThreeDAgentRoute> route = std::nullopt) {
    return ThreeDJobRun{id_.str(), request_, paths_, reference_.string(), std::move(route), store_.cancel_flag(id_.str())};
  }
  // Runs the job; returns the final record.
  Json run(ScriptedServer& chat) {
    h.grsai_at(chat.url(""));
    run_three_d_job(services(), job());
    // The clock callback sees the file as it was before an update, so the last state would be
    // missing without this extra entry.
    snapshots_.push_back(record());
    return record();
  }
  // A missing job.json yields a null value instead of a parse error.
  Json record() { return json::parse(files::read(job_file(paths_)).value_or("null")); }
  // The statuses the record went through, each once.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const Json& s : snapshots_) {
      const std::string st = s.value("status", "");
      // Drops only a repeat of the status just before it. QUEUED, QUEUED, ANALYZING gives two
      // entries, while a status that comes back later is listed again, as PLANNING is when the
      // basic path follows the enhanced one.
      if (out.empty() || out.back() != st) out.push_back(st);
    }
    return out;
  }
  int updates_with(const std::string& key) {
    int n = 0;
    Json last;
    for (const Json& s : snapshots_) {
      // Counts an appearance or a change of value, not a rewrite of the same value: absent,
      // "studio:1", "studio:1" counts 1. The first comparison is against a null value, which
      // contains no key.
      if (s.contains(key) && (!last.contains(key) || last[key] != s[key])) ++n;
      last = s;
    }
    return n;
  }

  // Must stay ahead of store_, whose initializer uses h.store.dir; members are built in the order
  // they are declared.
  AgentHarness h;
  std::vector<Json> snapshots_;  // job.json as each update found it, then the final one
  // The clock doubles as a hook: when the store asks for the time, the callback first saves
  // job.json as it stands, then answers the real time. It reads paths_, which is declared further
  // down, so it may only run once the fixture is built.
  ThreeDJobStore store_{h.store.dir / "user", [this] {
                          if (const auto t = files::read(job_file(paths_))) snapshots_.push_back(json::parse(*t));
                          return std::chrono::system_clock::now();
                        }};
  fs::path ctl_, blender_, reference_;
  TaskId id_ = TaskId::generate();
  ThreeDJobPaths paths_;
  models::ThreeDModelingRequest request_;
  PostBuildSteps steps_, default_steps_;
  std::mutex fakes_mutex_;
  int studio_calls_ = 0;
  // Of type size_t because std::min needs both arguments of one type, and the other is a vector's
  // size.
  std::size_t comparison_calls_ = 0;
  std::vector<Json> analysed_plans_;
  std::vector<Json> analyses_ = {Json::object()};
  std::vector<bool> comparisons_ = {true};
};

using V = std::vector<std::string>;

TEST_F(Pipeline, EnhancedPathCompletesThroughTheGate) {
  // A single reply is enough: the basic path, which would ask for a second plan, is not reached.
  ScriptedServer chat({reply(kGeometryPlan)});
  const Json job = run(chat);
  EXPECT_EQ(statuses(), (V{"QUEUED", "ANALYZING", "PLANNING", "SCRIPTING", "MODELING", "QA", "EXPORTING", "COMPLETED"}));
  EXPECT_EQ(job["stage_label"], "三维模型已完成");
  EXPECT_EQ(job["blender"]["version"], "Blender 3.4.1");
  EXPECT_EQ(job["reference_image"], "input/reference.png");
  EXPECT_EQ(job["plan_path"], "v2_candidate/plan/reference_geometry_plan.json");
  EXPECT_EQ(job["script_path"], "v2_candidate/scripts/generated_modeling_script.py");
  EXPECT_EQ(job["preview_render"], "studio:1");
  // The render is recorded once and not replaced later in the run.
  EXPECT_EQ(updates_with("preview_render"), 1);
  EXPECT_EQ(job["provider"], "grsai");
  const Json& result = job["result"];
  EXPECT_EQ(result["modeling_mode"], "V2_ENHANCED");
  EXPECT_EQ(result["glb_url"], "/api/3d-modeling/jobs/" + id_.str() + "/artifact/model.glb");
  EXPECT_EQ(result["before_after_comparison_url"], "/api/3d-modeling/jobs/" + id_.str() + "/artifact/before_after_comparison.png");
  EXPECT_EQ(job["elapsed_ms"], result["elapsed_ms"]);
  EXPECT_FALSE(job["qa"].contains("white_model_render"));
  EXPECT_EQ(job["qa"]["pass"], true);
  EXPECT_FALSE(job.contains("fallback_reason"));
  // Promoted into the job's folders; the first preview kept for the comparison.
  EXPECT_EQ(files::read(paths_.output / "model.glb"), "g");
  // The "p" is what the fake Blender wrote as preview.png, so this file is the build's own
  // preview.
  EXPECT_EQ(files::read(paths_.output / "agent_preview_before_qa.png"), "p");
  EXPECT_TRUE(fs::is_regular_file(paths_.plan / "reference_geometry_plan.json"));
  EXPECT_TRUE(fs::is_regular_file(paths_.root / "v2_candidate" / "scripts" / "furniture_blender_build.py"));
  // Without a repair the working script and the generated one are the same;
  // AppliedRepairRebuildsAndCompletes checks the opposite.
  EXPECT_EQ(files::read(paths_.root / "v2_candidate" / "blender_script.py"),
            files::read(paths_.root / "v2_candidate" / "scripts" / "generated_modeling_script.py"));
  EXPECT_EQ(blender_runs(), 1);
}

TEST_F(Pipeline, AppliedRepairRebuildsAndCompletes) {
  // The one entry serves both analyses, so the second still reports 0.45 and the job completes all
  // the same. What turns the check from failed to passed is the comparison, false and then true.
  analyses_ = {seat_measured(0.45)};
  comparisons_ = {false, true};
  ScriptedServer chat({reply(kGeometryPlan)});
  const Json job = run(chat);
  EXPECT_EQ(statuses(), (V{"QUEUED", "ANALYZING", "PLANNING", "SCRIPTING", "MODELING", "QA", "REPAIR", "EXPORTING", "COMPLETED"}));
  EXPECT_EQ(job["preview_render"], "studio:2");
  EXPECT_EQ(blender_runs(), 2);
  // An assertion that ends the test, since the next line would otherwise index past the end of a
  // shorter list.
  ASSERT_EQ(analysed_plans_.size(), 2u);
  // The second analysis receives the repaired plan, not the first one.
  EXPECT_EQ(analysed_plans_[1]["repair"]["applied"], true);
  const Json repaired = json::parse(*files::read(paths_.root / "v2_candidate" / "plan" / "repair_geometry_plan.json"));
  EXPECT_EQ(repaired["repair"]["applied"], true);
  EXPECT_TRUE(fs::is_regular_file(paths_.output / "repair_geometry_plan.json"));
  // The first build's script stays; the repaired one is the working script.
  EXPECT_NE(files::read(paths_.root / "v2_candidate" / "blender_script.py"),
            files::read(paths_.root / "v2_candidate" / "scripts" / "generated_modeling_script.py"));
}

// A comparison that cannot be made for want of a thread fails no check: the build that passed
// is promoted without its picture, and nothing is repaired or built again.
TEST_F(Pipeline, AComparisonWithoutAThreadFailsNoCheck) {
  // The return type must be spelled out: the body only throws, so it would be deduced as void,
  // which does not fit a step that returns bool.
  steps_.before_after = [](auto&&...) -> bool {
    throw media::ImageShortage("cannot encode image: glib: Error creating thread: Resource temporarily unavailable");
  };
  ScriptedServer chat({reply(kGeometryPlan)});
  const Json job = run(chat);
  EXPECT_EQ(statuses(), (V{"QUEUED", "ANALYZING", "PLANNING", "SCRIPTING", "MODELING", "QA", "EXPORTING", "COMPLETED"}));
  EXPECT_EQ(job["result"]["modeling_mode"], "V2_ENHANCED");
  // The key stays in the result with an empty text, so a reader finds it whether or not there is a
  // picture.
  EXPECT_EQ(job["result"]["before_after_comparison_url"], "");
  EXPECT_EQ(files::read(paths_.output / "model.glb"), "g");
  EXPECT_EQ(blender_runs(), 1);
}

TEST_F(Pipeline, RepairNotAppliedFallsBackAndTheBasicPathCompletes) {
  // The measured seat equals the planned one, which leaves the repair nothing to correct, while
  // the failed comparison still asks for one. The refused repair is what sends the job to the
  // basic path and its second chat reply.
  analyses_ = {seat_measured(0.5)};
  comparisons_ = {false};
  ScriptedServer chat({reply(kGeometryPlan), reply(kBasicPlan)});
  const Json job = run(chat);
  EXPECT_EQ(statuses(), (V{"QUEUED", "ANALYZING", "PLANNING", "SCRIPTING", "MODELING", "QA", "REPAIR", "FALLBACK",
                           "PLANNING", "SCRIPTING", "MODELING", "COMPLETED_WITH_FALLBACK"}));
  EXPECT_EQ(job["fallback_reason"], "V2_QA_FAILED");
  EXPECT_EQ(job["v2_failure"]["failed_stage"], "REPAIR");
  // The code is followed by a JSON report; only the start is compared, because the report goes on
  // with a path that differs from run to run.
  EXPECT_TRUE(text::starts_with(job["v2_failure"]["error"].get<std::string>(), "V2_QA_FAILED:{\"output_dir\": "));
  EXPECT_EQ(job["result"]["modeling_mode"], "V1_BASELINE");
  EXPECT_EQ(job["result"]["fallback_reason"], "V2_QA_FAILED");
  EXPECT_EQ(job["stage_label"], "标准建模已完成（高精度增强未完成）");
  // Both paths now lead to the job's own folders, without the v2_candidate prefix of the enhanced
  // path.
  EXPECT_EQ(job["plan_path"], "plan/model_plan.json");
  EXPECT_EQ(job["script_path"], "scripts/generated_modeling_script.py");
  // Compared as parsed values, so the layout of the written file does not matter.
  EXPECT_EQ(json::parse(*files::read(paths_.plan / "model_plan.json")), json::parse(kBasicPlan));
  EXPECT_EQ(files::read(paths_.root / "structure.json"), files::read(paths_.plan / "model_plan.json"));
  EXPECT_EQ(files::read(paths_.root / "blender_script.py"), files::read(paths_.scripts / "generated_modeling_script.py"));
  const Json diag = json::parse(*files::read(paths_.root / "v2_candidate" / "fallback_diagnostics.json"));
  EXPECT_EQ(diag["fallback_reason"], "V2_QA_FAILED");
  EXPECT_EQ(diag["error"], job["v2_failure"]["error"]);
  EXPECT_EQ(json::parse(*files::read(paths_.root / "v2_candidate" / "plan" / "repair_geometry_plan.json"))["repair"]["applied"],
            false);
  EXPECT_EQ(blender_runs(), 2);  // the first build, then the basic path's
  EXPECT_EQ(files::read(paths_.output / "model.glb"), "g");
}

TEST_F(Pipeline, FallbackReasons) {
  struct Case {
    bool injection;
    const char* error;
    const char* status;
    const char* reason;
  };
  // Calls the classification directly, without a run. The first two rows differ only in the
  // injection flag. The third shows that the JSON error must match in full: with ": more" added,
  // the status PLANNING decides instead. Plain errors such as "x" are placed by their status.
  const Case cases[] = {
      {true, "THREE_D_AGENT_JSON_INVALID", "QA", "V2_SCRIPT_PREPARE_FAILED"},
      {false, "THREE_D_AGENT_JSON_INVALID", "QA", "V2_GEOMETRY_PLAN_FAILED"},
      {false, "THREE_D_AGENT_JSON_INVALID: more", "PLANNING", "V2_REFERENCE_ANALYSIS_FAILED"},
      {false, "V2_BLENDER_FAILED:EXEC_FAILED", "QA", "V2_MODELING_FAILED"},
      {false, "V2_QA_FAILED:{}", "REPAIR", "V2_QA_FAILED"},
      {false, "render crashed", "QA", "V2_QA_FAILED"},
      {false, "x", "ANALYZING", "V2_REFERENCE_ANALYSIS_FAILED"},
      {false, "x", "SCRIPTING", "V2_SCRIPT_GENERATION_FAILED"},
      {false, "x", "CANCELLED", "V2_MODELING_FAILED"},
      {false, "v2_blender_failed", "EXPORTING", "V2_MODELING_FAILED"},
  };
  for (const Case& c : cases) EXPECT_EQ(fallback_reason(c.injection, c.error, c.status), c.reason) << c.error << " " << c.status;
}

TEST_F(Pipeline, EnhancedFailuresFallBack) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* failed_stage;
    const char* reason;
    const char* error;  // nullptr: not compared
    const char* status;
  };
  // Each row breaks one thing in the enhanced attempt. The no_glb mode stays in force for the
  // basic build as well, so that row alone ends FAILED; the other faults do not touch the basic
  // path, which completes.
  const Case cases[] = {
      {"no library", [this] { fs::remove(h.store.locations().base_dir / "blender" / "furniture_blender_build.py"); },
       "SCRIPTING", "V2_SCRIPT_GENERATION_FAILED", "FURNITURE_BLENDER_BUILD_SKILL_NOT_FOUND", "COMPLETED_WITH_FALLBACK"},
      {"empty glb", [this] { mode("no_glb"); }, "MODELING", "V2_MODELING_FAILED", "V2_BLENDER_FAILED:NO_TRACEBACK", "FAILED"},
      {"render throws",
       [this] { steps_.white_model = [](auto&&...) -> std::string { throw std::runtime_error("boom"); }; }, "MODELING",
       "V2_MODELING_FAILED", "boom", "COMPLETED_WITH_FALLBACK"},
      {"check throws",
       [this] { steps_.before_after = [](auto&&...) -> bool { throw std::runtime_error("no picture"); }; }, "QA",
       "V2_QA_FAILED", "no picture", "COMPLETED_WITH_FALLBACK"},
      {"white model missing: no repair",
       [this] { steps_.white_model = [](auto&&...) { return std::string("failed"); }; }, "QA", "V2_QA_FAILED", nullptr,
       "COMPLETED_WITH_FALLBACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_job();
    // Must follow fresh_job(), which deletes the mode file, restores the steps and rewrites the
    // library, and so would undo the arrangement.
    c.arrange();
    // A new server for each case, so that the replies start again from the geometry plan.
    ScriptedServer chat({reply(kGeometryPlan), reply(kBasicPlan)});
    const Json job = run(chat);
    EXPECT_EQ(job["v2_failure"]["failed_stage"], c.failed_stage);
    EXPECT_EQ(job["fallback_reason"], c.reason);
    if (c.error != nullptr) {
      EXPECT_EQ(job["v2_failure"]["error"], c.error);
    }
    EXPECT_EQ(job["status"], c.status);
    const V seen = statuses();
    // These faults go straight to the fallback; none of them is treated as something a repair
    // could cure.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "REPAIR"), 0);
  }
}

TEST_F(Pipeline, BasicPathFailures) {
  struct Case {
    const char* name;
    std::vector<ScriptedServer::Step> chat;
    std::function<void()> arrange;
    const char* error;
    const char* failed_stage;
  };
  const std::string bad = "not json at all";
  // The geometry plan is valid in each row and the enhanced build then fails, so the fallback
  // reason is the same throughout. The rows differ in where the basic path stops: at its plan, its
  // script, its build or its outputs.
  const Case cases[] = {
      // Blender fails at every run: the enhanced build, then the basic one.
      {"exec failed", {reply(kGeometryPlan), reply(kBasicPlan)}, [this] { mode("exit1"); }, "BLENDER_EXECUTION_FAILED", "MODELING"},
      // An error.log the enhanced attempt left names nothing about this build.
      {"stale error.log", {reply(kGeometryPlan), reply(kBasicPlan)},
       [this] {
         mode("no_glb");
         // The lambda holds the fixture, not a path, so paths_ is read when the case is arranged
         // and names the job just made.
         files::write_atomic(paths_.root / "error.log", "PREPARE_SCRIPT_INJECTION_ERROR\nBLENDER_SCRIPT_RUNTIME_REPAIR_FAILED");
       },
       "V1_CORE_OUTPUTS_MISSING", "MODELING"},
      {"plan invalid", {reply(kGeometryPlan), reply(bad)}, [this] { mode("exit1"); }, "THREE_D_AGENT_JSON_INVALID", "PLANNING"},
      {"script refused", {reply(kGeometryPlan), reply(R"J({"product_category": "c", "dimensions": 1, "parts": 1, "steps": 1,
        "blender_script": "import os\nos.system('x')"})J")},
       [this] { mode("exit1"); }, "建模脚本必须包含 bpy 导入", "SCRIPTING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_job();
    c.arrange();
    ScriptedServer chat(c.chat);
    const Json job = run(chat);
    EXPECT_EQ(job["status"], "FAILED");
    EXPECT_EQ(job["error"], c.error);
    EXPECT_EQ(job["failed_stage"], c.failed_stage);
    EXPECT_EQ(job["fallback_reason"], "V2_MODELING_FAILED");
    // What the enhanced attempt recorded survives the failure of the basic path.
    EXPECT_TRUE(job.contains("qa"));
    EXPECT_TRUE(job.contains("v2_failure"));
  }
}

TEST_F(Pipeline, RunFailuresBeforeTheEnhancedAttempt) {
  // No Blender: nothing else runs, no candidate folder. (An empty PATH hides an installed one;
  // runs still find their tools on this process's PATH.)
  h.store.config->env().set("PATH", "");
  h.store.config->env().set("BLENDER_EXECUTABLE", (h.store.dir / "missing").string());
  ScriptedServer chat({reply(kGeometryPlan)});
  Json job = run(chat);
  EXPECT_EQ(statuses(), (V{"QUEUED", "ANALYZING", "FAILED"}));
  EXPECT_EQ(job["error"], "BLENDER_NOT_FOUND");
  EXPECT_EQ(job["failed_stage"], "ANALYZING");
  EXPECT_EQ(job["stage_label"], "未检测到 Blender，请安装或重新检测。");
  EXPECT_EQ(job["blender"]["code"], "BLENDER_NOT_FOUND");
  EXPECT_EQ(files::read(paths_.root / "error.log"), "BLENDER_NOT_FOUND\n");
  EXPECT_FALSE(fs::exists(paths_.root / "v2_candidate"));
  // The Blender check comes before the first chat call, so a job that cannot build costs no
  // request.
  EXPECT_TRUE(chat.requests().empty());

  // A reference that names nothing.
  h.store.config->env().set("BLENDER_EXECUTABLE", blender_.string());
  // A new job does not reset the environment, which is why the executable had to be put back by
  // hand.
  fresh_job();
  // Set after fresh_job(), which points reference_ at its own PNG.
  reference_ = "/assets/input/nothing.png";
  job = run(chat);
  EXPECT_EQ(job["status"], "FAILED");
  EXPECT_EQ(job["error"], "REFERENCE_IMAGE_NOT_FOUND");
  EXPECT_EQ(job["failed_stage"], "ANALYZING");
  EXPECT_EQ(job["stage_label"], "三维建模失败");
  EXPECT_EQ(files::read(paths_.root / "error.log"), "REFERENCE_IMAGE_NOT_FOUND");
  EXPECT_TRUE(chat.requests().empty());

  // A data URL becomes a fresh snapshot.
  fresh_job();
  reference_ = "data:image/webp;base64,AAAA";
  ScriptedServer chat2({reply(kGeometryPlan)});
  job = run(chat2);
  EXPECT_EQ(job["reference_image"], "input/reference.webp");
  // Four base64 characters carry three bytes, and "A" stands for six zero bits, so AAAA is three
  // zero bytes. The file's extension follows the media type in the URL.
  EXPECT_EQ(files::read(paths_.input / "reference.webp"), std::string(3, '\0'));
}

TEST_F(Pipeline, CancelStopsTheRunAtTheHeldChatCall) {
  morvat::test::FullBacklogListener held;
  h.grsai_at(held.url(""));
  // The run blocks in its chat call, so it needs its own thread while this one watches the status
  // and cancels.
  std::thread runner([this] { run_three_d_job(services(), job()); });
  while (store_.status_of(id_.str()) != "PLANNING") std::this_thread::yield();
  // PLANNING is still a status that can be cancelled; from MODELING on, cancel() would leave the
  // record as it is.
  const Json cancelled = *store_.cancel(id_);
  runner.join();
  // Equal to the answer of cancel(), so the run wrote nothing to the record while it was ending.
  EXPECT_EQ(record(), cancelled);
  EXPECT_EQ(record()["status"], "CANCELLED");
  EXPECT_EQ(record()["error"], "CANCELLED_BY_USER");
  EXPECT_EQ(blender_runs(), 0);
  // A cancel is not handled as a failed attempt: it leaves neither fallback diagnostics nor an
  // error log.
  EXPECT_FALSE(fs::exists(paths_.root / "v2_candidate" / "fallback_diagnostics.json"));
  EXPECT_FALSE(fs::exists(paths_.root / "error.log"));
}

TEST_F(Pipeline, ConcurrentJobsUseTheirOwnRoutes) {
  ScriptedServer chat({reply(kGeometryPlan)});
  h.grsai_at(chat.url(""));
  // Both jobs are prepared before a thread starts, because fresh_job() changes the fixture that
  // the fakes share.
  const ThreeDJobRun first = job(ThreeDAgentRoute{"3D_AGENT_PRIMARY", "grsai", "model-a", "CLOUD_ROUTE", ""});
  fresh_job();
  const ThreeDJobRun second = job(ThreeDAgentRoute{"3D_AGENT_PRIMARY", "grsai", "model-b", "CLOUD_ROUTE", ""});
  // One set of services for both runs, so only the route in each job can account for the different
  // models.
  const ThreeDJobServices s = services();
  std::thread a([&] { run_three_d_job(s, first); });
  std::thread b([&] { run_three_d_job(s, second); });
  a.join();
  b.join();
  // A set, because the order in which the two jobs' requests arrive is not fixed.
  std::set<std::string> models;
  for (std::size_t i = 0; i < chat.requests().size(); ++i) models.insert(json::parse(chat.body(i))["model"]);
  EXPECT_EQ(models, (std::set<std::string>{"model-a", "model-b"}));
  // Read from each job's own file: paths_ now names the second job, so record() and statuses()
  // would not show the first.
  for (const auto& p : {first.paths, second.paths}) {
    EXPECT_EQ(json::parse(*files::read(job_file(p)))["status"], "COMPLETED");
  }
  EXPECT_EQ(json::parse(*files::read(job_file(first.paths)))["model"], "model-a");
  EXPECT_EQ(json::parse(*files::read(job_file(second.paths)))["model"], "model-b");
}

}  // namespace
}  // namespace morvat::three_d
