// A child program that cannot be started for want of resources (no process for it: EAGAIN; no
// descriptor for its pipes: EMFILE) is work refused, 503 "服务器暂时无法开始新的处理，请稍后再试",
// for every caller: never a missing program, a failed tool or the system's own wording with the
// program's path. The programs are there (scripts that would answer); only their start fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "core/files.hpp"
#include "core/json.hpp"
#include "http/outside_calls.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_dreamina.hpp"
#include "support/http_test_client.hpp"
#include "support/resource_faults.hpp"
#include "support/temp_dir.hpp"
#include "three_d/job_runner.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// Compared with the reply byte for byte, so an added field or a system message would fail the
// test.
const std::string kRefused = json::dump_compact(Json{{"detail", http::kNoThreadForWork}});
const test::HeaderPairs kJson = {{"Content-Type", "application/json"}};

// Creates missing folders first. The scripts below pass 0755 because a file with the default mode
// can't be executed.
void put(const fs::path& path, std::string_view data, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  files::write_atomic(path, data, mode);
}

// Blender, ffmpeg and the Jimeng tool installed and answering, a video and a picture stored.
struct Installed {
  // The order of these members counts: f is built from tools and dreamina, and must be destroyed
  // before them.
  test::TempDir tools;
  test::FakeDreamina dreamina;
  test::AppFixture f;

  // Static because it runs while f is still being initialised. It writes the scripts before the
  // app exists, so the programs are in place from the start.
  static test::AppFixtureOptions options(const test::TempDir& tools, const test::FakeDreamina& dreamina) {
    put(tools / "blender", "#!/bin/sh\necho 'Blender 3.4.1'\n", fs::perms(0755));
    put(tools / "ffmpeg", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    // The tools folder comes first in PATH, so this ffmpeg is found ahead of an installed one.
    return {.env = {{"PATH", tools.path().string() + ":/usr/bin:/bin"},
                    {"BLENDER_EXECUTABLE", (tools / "blender").string()},
                    {"JIMENG_BIN", dreamina.path().string()},
                    {"API_PROVIDER_JM_KEY", "jm-key"}}};
  }
  Installed() : f(options(tools, dreamina)) {
    put(f.user_data_dir() / "data" / "api_providers.json",
        json::dump_compact(Json::array({{{"id", "jm"}, {"name", "即梦"}, {"base_url", ""}, {"protocol", "jimeng"},
                                         {"enabled", true}, {"image_models", {"jimeng-4.5"}}}})));
    // The length is given because the data begins with NUL bytes: 4 + 8 = 12. The literal is split
    // since the 'f' of "ftyp" is a hex digit and would otherwise be read as part of the \x18
    // escape.
    put(f.user_data_dir() / "assets" / "input" / "clip.mp4", std::string("\0\0\0\x18" "ftypmp42", 12));
    put(f.user_data_dir() / "assets" / "input" / "a.png", media::encode_png(media::make_image("RGB", 4, 3, 90)));
    dreamina.on("user_credit").out("{\"total_credit\": 5}");
    dreamina.on("login --headless").out("https://jimeng.example/login?qr=1\n").sleep(5);
    dreamina.on("text2video").out("{\"submit_id\": \"s1\", \"gen_status\": \"success\"}");
  }
  test::HttpReply post(const std::string& path, const Json& body) const {
    return f.request("POST", path, kJson, json::dump_compact(body));
  }
};

// One way to make the app start a child program. The name becomes part of the test's name.
struct Caller {
  const char* name;
  std::function<void(Installed&)> check;  // asks, and expects the refusal
};

void expect_refused(const test::HttpReply& reply) {
  EXPECT_EQ(reply.status, 503) << reply.body;
  EXPECT_EQ(reply.body, kRefused);
}

const Caller kCallers[] = {
    {"BlenderProbe", [](Installed& app) { expect_refused(app.f.get("/api/3d-modeling/blender")); }},
    {"ThreeDJob",
     [](Installed& app) {
       // Creating the job succeeds, as Blender is started later by the runner; the refusal
       // therefore shows in the job's record and not in this reply.
       const auto created = app.post("/api/3d-modeling/jobs", {{"reference_image", "/assets/input/a.png"}});
       ASSERT_EQ(created.status, 200) << created.body;
       const std::string id = json::parse(created.body)["task_id"];
       // Without this wait the job could be read before it has failed.
       app.f.app().three_d_runner().wait_idle();
       const Json job = json::parse(app.f.get("/api/3d-modeling/jobs/" + id).body);
       EXPECT_EQ(job["status"], "FAILED") << job.dump();
       EXPECT_EQ(job["error"], http::kNoThreadForWork) << job.dump();
       EXPECT_NE(job.value("stage_label", ""), "未检测到 Blender，请安装或重新检测。") << job.dump();
     }},
    {"JimengLogin",
     [](Installed& app) {
       expect_refused(app.post("/api/jimeng/login/start", Json::object()));
       // A login that never started must not be left marked as running, or the page would wait for
       // it.
       const Json status = json::parse(app.f.get("/api/jimeng/login/status").body);
       EXPECT_EQ(status["running"], false) << status.dump();
     }},
    {"JimengRun", [](Installed& app) { expect_refused(app.post("/api/canvas-video", {{"provider_id", "jm"}, {"prompt", "a chair"}})); }},
    {"JimengCredit", [](Installed& app) { expect_refused(app.f.get("/api/jimeng/credit")); }},
    {"JimengStatus", [](Installed& app) { expect_refused(app.f.get("/api/jimeng/status")); }},
    {"FfmpegPreview", [](Installed& app) { expect_refused(app.f.get("/api/media-preview?url=/assets/input/clip.mp4")); }},
};

// The start can fail at two steps, making the pipes or making the process, and both must give the
// same answer.
const test::ResourceFault kFaults[] = {
    {.call = test::ResourceCall::Spawn, .error = EAGAIN},
    {.call = test::ResourceCall::Pipe, .error = EMFILE},
};

class ChildShortage : public ::testing::TestWithParam<std::tuple<Caller, test::ResourceFault>> {};

// The fixture is built before the fault is switched on, so its own set-up isn't hit. The two
// checks at the end prove that a start was really attempted and that the Jimeng tool never ran.
TEST_P(ChildShortage, IsWorkRefused) {
  const auto& [caller, fault] = GetParam();
  Installed app;
  test::FailingResourceCalls shortage(fault);
  caller.check(app);
  EXPECT_GT(shortage.failed(), 0) << "no start was tried";
  EXPECT_TRUE(app.dreamina.calls().empty());
}

// Seven callers and two faults give 14 tests.
INSTANTIATE_TEST_SUITE_P(
    Callers, ChildShortage, ::testing::Combine(::testing::ValuesIn(kCallers), ::testing::ValuesIn(kFaults)),
    [](const ::testing::TestParamInfo<std::tuple<Caller, test::ResourceFault>>& info) {
      // Gives names such as "BlenderProbe_NoProcess". Each must be unique and hold no other signs
      // than letters, digits and underscores.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param).call == test::ResourceCall::Spawn ? "_NoProcess" : "_NoDescriptor");
    });

}  // namespace
}  // namespace morvat
