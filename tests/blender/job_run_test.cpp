// One 3D job end to end through the routes with the installed Blender (CTest label "blender"):
// a scripted chat model plans a small chair at tier fast; Blender builds, renders and measures it;
// the job's model and preview are served. Skipped where Blender is not installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/raw_listeners.hpp"
#include "three_d/blender.hpp"
#include "three_d/build_script.hpp"
#include "three_d/job_runner.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// Parts touch where they join (centre positions), and the legs carry the names the chair's
// required components are matched by.
constexpr const char* kPlan = R"({"product_category": "chair", "overall_bbox": {"width": 0.5, "depth": 0.5, "height": 0.9},
  "overall_width_ratio": 0.56, "overall_height_ratio": 1.0, "overall_depth_ratio": 0.56, "silhouette": {"front": "upright"},
  "components": [
    {"name": "seat", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.5, "depth_m": 0.5, "height_m": 0.05},
     "position": [0, 0, 0.45]},
    {"name": "backrest", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.5, "depth_m": 0.04, "height_m": 0.44},
     "position": [0, 0.23, 0.68]},
    {"name": "front_leg_left", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.04, "depth_m": 0.04, "height_m": 0.43},
     "position": [-0.22, -0.22, 0.215]},
    {"name": "front_leg_right", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.04, "depth_m": 0.04, "height_m": 0.43},
     "position": [0.22, -0.22, 0.215]},
    {"name": "rear_leg_left", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.04, "depth_m": 0.04, "height_m": 0.43},
     "position": [-0.22, 0.22, 0.215]},
    {"name": "rear_leg_right", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.04, "depth_m": 0.04, "height_m": 0.43},
     "position": [0.22, 0.22, 0.215]}],
  "structural_centerline_graph": {"nodes": []}})";
// The basic path's plan, should the enhanced attempt give way (the test then fails with its reason).
constexpr const char* kBasicPlan =
    R"({"product_category": "chair", "dimensions": {"w": 1}, "parts": ["seat"], "steps": ["a"], "blender_script": "import bpy"})";

// Runs a whole 3D job through the app's HTTP routes, with Blender real and the chat model replaced
// by a scripted server. This helper wraps a plan in the JSON shape of a chat completion, one
// assistant message inside "choices", so the app reads it like a real answer. The test prepares
// the chat server, the settings, the build library and a reference picture before it posts the
// job, then waits for the runner and fetches the result files by the URLs the job reports.
test::ScriptedServer::Step reply(const std::string& text) {
  return test::ScriptedServer::reply(
      200, json::dump_compact(Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}}));
}

TEST(RealBlenderJob, FastTierJobRunsAndItsFilesAreServed) {
  test::EnvPairs env = test::installed_program_search();
  // Looks for Blender with the same search settings the app gets below, and does so before any
  // server or app is started.
  if (!three_d::detect_blender(Environment(Environment::Variables(env.begin(), env.end()))).available) {
    GTEST_SKIP() << "Blender is not installed (scripts/setup installs it)";
  }
  // The enhanced plan is first in the script and the basic one second. The server is declared
  // before the app fixture, so it is destroyed after it and stays reachable while the app shuts
  // down.
  test::ScriptedServer chat({reply(kPlan), reply(kBasicPlan)});
  // These settings need the chat server's URL, and they must be in place before the fixture is
  // built from env.
  env.insert(env.end(),
             {{"GRSAI_BASE_URL", chat.url("")}, {"GRSAI_API_KEY", "sk-test-0123456789"}, {"GRSAI_MODEL", "gpt-g"}});
  test::AppFixture f({.env = env});
  // copy_file does not create missing folders, so the target folder is made first. The same path
  // function serves the source tree and the program folder, which keeps the two layouts alike.
  fs::create_directories(f.program_dir() / "blender");
  fs::copy_file(three_d::build_library_path(MORVAT_SOURCE_DIR), three_d::build_library_path(f.program_dir()));
  fs::create_directories(f.user_data_dir() / "assets" / "input");
  // The picture's content does not steer the plan, since the chat replies are fixed in advance;
  // the request below names it by its /assets path.
  files::write_atomic(f.user_data_dir() / "assets" / "input" / "chair.png",
                      media::encode_png(media::make_image("RGB", 64, 96, 120)));

  const auto created = f.request("POST", "/api/3d-modeling/jobs", {{"Content-Type", "application/json"}},
                                 R"({"reference_image": "/assets/input/chair.png", "quality": "fast"})");
  // Fatal, because the task id is read from this body next.
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body)["task_id"];
  // The job goes on after the POST has returned. Reading its status before the runner is idle
  // could show an unfinished job without result URLs.
  f.app().three_d_runner().wait_idle();

  const Json job = json::parse(f.get("/api/3d-modeling/jobs/" + id).body);
  const std::string status = job.value("status", "");
  // A fallback is let through here so that its model and preview are still checked; the last
  // branch then fails the test with the recorded reason.
  ASSERT_TRUE(status == "COMPLETED" || status == "COMPLETED_WITH_FALLBACK") << job.dump(2);
  EXPECT_TRUE(text::starts_with(job["blender"]["version"].get<std::string>(), "Blender "));
  const Json& result = job["result"];
  const auto glb = f.get(result["glb_url"].get<std::string>());
  ASSERT_EQ(glb.status, 200);
  // Binary glTF files begin with these four ASCII characters.
  EXPECT_EQ(glb.body.substr(0, 4), "glTF");
  EXPECT_EQ(glb.headers.get("content-type"), "application/octet-stream");
  const auto preview = f.get(result["preview_url"].get<std::string>());
  ASSERT_EQ(preview.status, 200);
  // Byte 0 of a PNG is 0x89, so the readable letters are bytes 1 to 3.
  EXPECT_EQ(preview.body.substr(1, 3), "PNG");
  if (status == "COMPLETED") {
    EXPECT_EQ(result["modeling_mode"], "V2_ENHANCED");
    EXPECT_TRUE(text::starts_with(job["preview_render"].get<std::string>(), "studio:fast")) << job["preview_render"];
    EXPECT_EQ(f.get(result["white_model_preview_url"].get<std::string>()).status, 200);
    EXPECT_EQ(f.get(result["before_after_comparison_url"].get<std::string>()).status, 200);
  } else {
    ADD_FAILURE() << "fell back: " << job["v2_failure"].dump();
  }
}

}  // namespace
}  // namespace morvat
