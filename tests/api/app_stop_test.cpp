// The program's orderly stop ends what it started: a hanging Jimeng tool run, a login waiting for
// its scan (both ignoring the polite signal, with helpers in their groups) and a 3D job's Blender
// run. Nothing writes into the job afterwards, and the next start reads it as interrupted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "media/image.hpp"
#include "platform/process.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_dreamina.hpp"
#include "support/processes.hpp"
#include "support/raw_listeners.hpp"
#include "support/temp_dir.hpp"
#include "three_d/job_files.hpp"
#include "three_d/job_store.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const fs::path& path, std::string_view data, std::optional<fs::perms> mode = std::nullopt) {
  fs::create_directories(path.parent_path());
  files::write_atomic(path, data, mode);
}

// Every file below `root` with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const fs::path& root) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[entry.path().string()] = {entry.file_size(), entry.last_write_time()};
  }
  return out;
}

TEST(ProgramStop, EndsToolRunsTheLoginAndBlenderAndTheJobReadsInterrupted) {
  test::FakeDreamina tool;
  const fs::path fake = tool.dir();
  // Both ignore SIGTERM (so only the SIGKILL after the grace ends them), and each leaves a helper
  // in its process group.
  tool.on("login --headless")
      .shell("trap '' TERM")
      .grandchild(fake / "login-helper.pid")
      .shell("echo $$ > \"$fake_dir/login.pid\"")
      .out("请扫码登录\n")
      .sleep(600);
  tool.on("user_credit")
      .shell("trap '' TERM")
      .grandchild(fake / "run-helper.pid")
      .shell("echo $$ > \"$fake_dir/run.pid\"")
      .sleep(600);

  // The chat model plans; the fake Blender answers its version probe, then hangs in the build
  // and would write the model if it lived on.
  const std::string plan = R"({"product_category": "chair", "overall_bbox": {"width": 0.5, "depth": 0.5, "height": 0.9},
    "overall_width_ratio": 0.56, "overall_height_ratio": 1.0, "overall_depth_ratio": 0.56, "silhouette": {"front": "upright"},
    "components": [{"name": "seat", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.5, "depth_m": 0.5,
    "height_m": 0.05}, "position": [0, 0, 0.45]}], "structural_centerline_graph": {"nodes": []}})";
  test::ScriptedServer chat({test::ScriptedServer::reply(
      200, json::dump_compact(Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", plan}}}}}}}))});
  test::TempDir tools;
  const fs::path blender = tools / "blender";
  put(blender,
      "#!/bin/sh\n"
      "if [ \"$1\" = --version ]; then echo 'Blender 3.4.1'; exit 0; fi\n"
      "echo $$ > '" + (tools / "blender.pid").string() + "'\n"
      "sleep 600\n"
      "out=\"$(dirname \"$(dirname \"$3\")\")/output\"\n"
      "mkdir -p \"$out\" && printf g > \"$out/model.glb\"\n",
      fs::perms(0755));

  test::AppFixture f({.env = {{"JIMENG_BIN", tool.path().string()},
                              {"PATH", "/usr/bin:/bin"},
                              {"BLENDER_EXECUTABLE", blender.string()},
                              {"GRSAI_BASE_URL", chat.url("")},
                              {"GRSAI_API_KEY", "sk-test-0123456789"},
                              {"GRSAI_MODEL", "gpt-g"}},
                      .before_start = [](app::App& a) {
                        a.jimeng_waits.login_settle = 100ms;
                        a.jimeng_waits.account = 600s;
                      }});
  put(f.program_dir() / "blender" / "furniture_blender_build.py", "# library\n");
  put(f.user_data_dir() / "assets" / "input" / "a.png",
      media::encode_png(media::make_image("RGB", 4, 3, 90)));

  const auto login = f.request("POST", "/api/jimeng/login/start", {{"Content-Type", "application/json"}}, "{}");
  ASSERT_EQ(login.status, 200) << login.body;
  // The tool run waits in a request of its own; it ends when the program does.
  std::thread credit([&f] {
    try {
      (void)f.get("/api/jimeng/credit");
    } catch (const std::exception&) {
      // the connection closes with the server
    }
  });
  const auto created = f.request("POST", "/api/3d-modeling/jobs", {{"Content-Type", "application/json"}},
                                 json::dump_compact(Json{{"reference_image", "/assets/input/a.png"}, {"quality", "fast"}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body)["task_id"];

  // The children (reaped by the stop) and the helpers they left in their groups (killed).
  std::vector<int> children, helpers;
  for (const fs::path& file : {fake / "login.pid", fake / "run.pid", tools / "blender.pid"}) {
    children.push_back(test::read_pid_file(file));
    EXPECT_GT(children.back(), 0) << file;
  }
  for (const fs::path& file : {fake / "login-helper.pid", fake / "run-helper.pid"}) {
    helpers.push_back(test::read_pid_file(file));
    EXPECT_GT(helpers.back(), 0) << file;
  }

  f.app().stop();
  credit.join();
  ASSERT_FALSE(HasFailure());

  for (int pid : children) EXPECT_TRUE(test::process_gone(pid)) << pid;
  for (int pid : helpers) EXPECT_TRUE(test::process_gone_within(pid)) << pid;
  EXPECT_EQ(platform::running_children(), 0u);

  const fs::path root = f.user_data_dir() / "data" / "3d_jobs" / id;
  const Json record = json::parse(*files::read(root / "job.json"));
  EXPECT_EQ(std::set<std::string>({"COMPLETED", "COMPLETED_WITH_FALLBACK", "FAILED", "CANCELLED"})
                .count(record["status"].get<std::string>()),
            0u)
      << record.dump();
  // Nothing writes into the job once the stop has returned (a while without change shows it).
  const auto before = snapshot(root);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(snapshot(root), before);
  EXPECT_FALSE(fs::exists(root / "v2_candidate" / "output" / "model.glb"));
  EXPECT_FALSE(fs::exists(root / "output" / "model.glb"));

  // The next start reads the job as interrupted.
  three_d::ThreeDJobStore next(f.user_data_dir());
  const auto read = next.read(*three_d::TaskId::parse(id));
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["status"], "FAILED");
  EXPECT_EQ((*read)["error"], "INTERRUPTED");
}

}  // namespace
}  // namespace morvat
