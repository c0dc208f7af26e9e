// The program's orderly stop ends what it started: a hanging Jimeng tool run, a login waiting for
// its scan (both ignoring the polite signal, with helpers in their groups) and a 3D job's Blender
// run. Nothing writes into the job afterwards, and the next start reads it as interrupted. Work
// asked for once the stop has begun is refused and makes nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "cloud/bridge.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/shared_state.hpp"
#include "core/upstreams.hpp"
#include "media/image.hpp"
#include "platform/process.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_dreamina.hpp"
#include "support/fake_upstream.hpp"
#include "support/processes.hpp"
#include "support/raw_listeners.hpp"
#include "support/temp_dir.hpp"
#include "jimeng/login.hpp"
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

// The job's record as the next start reads it: a run the stop ended is FAILED "INTERRUPTED".
void expect_interrupted_at_next_start(test::AppFixture& f, const std::string& id) {
  three_d::ThreeDJobStore next(f.user_data_dir());
  const auto read = next.read(*three_d::TaskId::parse(id));
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["status"], "FAILED");
  EXPECT_EQ((*read)["error"], "INTERRUPTED");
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

  expect_interrupted_at_next_start(f, id);
}

// A 3D job asked for while the stop waits out its grace for a child (a Blender probe that ignores
// SIGTERM, so no child may start meanwhile) is refused and makes no folder: taken, its run would
// have found no Blender. The job taken before the stop reads interrupted at the next start.
TEST(ProgramStop, AJobAskedForDuringTheStopIsRefusedAndTheOneBeforeReadsInterrupted) {
  test::TempDir tools;
  const fs::path blender = tools / "blender";
  put(blender,
      "#!/bin/sh\n"
      "if [ \"$1\" = --version ]; then\n"
      "  trap 'echo term > \"" + (tools / "term").string() + "\"' TERM\n"
      "  sh -c \"trap '' TERM; exec sleep 600\" &\n"
      "  echo $$ > '" + (tools / "probe.pid").string() + "'\n"
      "  while :; do wait; done\n"
      "fi\n",
      fs::perms(0755));
  test::AppFixture f({.env = {{"PATH", "/usr/bin:/bin"}, {"BLENDER_EXECUTABLE", blender.string()}}});
  put(f.user_data_dir() / "assets" / "input" / "a.png", media::encode_png(media::make_image("RGB", 4, 3, 90)));
  const auto create = [&f] {
    return f.request("POST", "/api/3d-modeling/jobs", {{"Content-Type", "application/json"}},
                     json::dump_compact(Json{{"reference_image", "/assets/input/a.png"}}));
  };
  const fs::path jobs = f.user_data_dir() / "data" / "3d_jobs";
  const auto folders = [&jobs] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(jobs)) names.insert(entry.path().filename().string());
    return names;
  };

  const auto before = create();
  ASSERT_EQ(before.status, 200) << before.body;
  const std::string id = json::parse(before.body)["task_id"];
  ASSERT_GT(test::read_pid_file(tools / "probe.pid"), 0);  // its run probes Blender

  std::thread stop([&f] { f.app().end_work(); });
  // The probe got the polite signal: the stop now waits out its grace and refuses every child.
  EXPECT_TRUE(test::eventually([&] { return fs::exists(tools / "term"); }));
  const auto during = create();
  stop.join();
  EXPECT_EQ(during.status, 503) << during.body;
  EXPECT_EQ(json::parse(during.body)["detail"], "服务正在关闭");
  EXPECT_EQ(folders(), std::set<std::string>{id});
  expect_interrupted_at_next_start(f, id);
}

// Once the stop has begun, every route that starts work answers 503 "服务正在关闭" and makes
// nothing: no job folder, canvas task, conversation, history entry or stored picture, no tool
// run and no call to a service.
TEST(ProgramStop, WorkAskedForOnceTheStopBeganIsRefusedAndMakesNothing) {
  test::FakeUpstream gateway;  // the image, video and chat service
  test::FakeDreamina tool;
  test::AppFixture f({.env = {{"API_PROVIDER_GW_KEY", "gw-key"}, {"JIMENG_BIN", tool.path().string()},
                              {"PATH", "/usr/bin:/bin"}}});
  put(f.user_data_dir() / "data" / "api_providers.json",
      Json::array({{{"id", "gw"}, {"name", "Gateway"}, {"base_url", gateway.url("/v1")}, {"protocol", "openai"},
                    {"enabled", true}, {"image_models", {"flux"}}}})
          .dump());
  put(f.user_data_dir() / "assets" / "input" / "a.png", media::encode_png(media::make_image("RGB", 4, 3, 90)));
  f.app().end_work();

  const Json image{{"prompt", "椅子"}, {"provider_id", "gw"}, {"model", "flux"}};
  const Json turn{{"message", "你好"}, {"provider", "gw"}};
  const struct {
    const char* method;
    const char* route;
    Json body;
  } cases[] = {
      {"POST", "/api/3d-modeling/jobs", {{"reference_image", "/assets/input/a.png"}}},
      {"POST", "/api/canvas-image-tasks", image},
      {"POST", "/api/online-image", image},
      {"POST", "/api/canvas-video", {{"prompt", "a chair"}, {"provider_id", "gw"}}},
      {"GET", "/api/jimeng/credit", nullptr},
      {"POST", "/api/chat", turn},
      {"POST", "/api/chat/stream", turn},
  };
  for (const auto& c : cases) {
    const auto r = f.request(c.method, c.route, {{"Content-Type", "application/json"}, {"x-user-id", "u"}},
                             c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(r.status, 503) << c.route << " " << r.body;
    EXPECT_EQ(r.body, R"({"detail":"服务正在关闭"})") << c.route;
  }

  const auto files_below = [&f](const char* rel) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(f.user_data_dir() / rel, ec), end; !ec && it != end; it.increment(ec))
      out.insert(it->path().string());
    return out;
  };
  EXPECT_TRUE(files_below("data/3d_jobs").empty());
  EXPECT_TRUE(files_below("data/conversations").empty());
  EXPECT_TRUE(files_below("assets/output").empty());
  EXPECT_FALSE(fs::exists(f.user_data_dir() / "history.json"));
  {
    std::lock_guard lock(f.app().shared().canvas_task_lock);
    EXPECT_TRUE(f.app().shared().canvas_tasks.empty());
  }
  EXPECT_EQ(gateway.request_count(), 0u);
  EXPECT_TRUE(tool.calls().empty());
}

// A handler that answers only once its fake shuts down.
test::FakeUpstream::Handler held(test::FakeUpstream& fake) {
  return [&fake](const httplib::Request&, httplib::Response& res) {
    fake.wait_for_stop(test::kPatience);
    res.status = 500;
  };
}

// One program whose work can wait on everything the stop cuts: a chat model that never sends its
// answer's head (nor its model list), a ComfyUI server whose run never finishes, the Jimeng tool,
// a Blender probe, and every other outside address (release sources, the cloud, RunningHub, media
// hosts) on a server that never answers.
struct CutStage {
  test::FakeUpstream gateway;
  test::FakeUpstream comfy;
  test::FakeUpstream silent;
  test::FakeDreamina tool;
  test::TempDir tools;
  std::unique_ptr<test::AppFixture> f;

  CutStage() {
    gateway.post("/v1/chat/completions", held(gateway));
    gateway.get("/v1/models", held(gateway));
    silent.get("/*", held(silent));
    silent.post("/*", held(silent));
    const auto json_reply = [](const char* body) {
      return [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); };
    };
    comfy.get("/queue", json_reply("{}"));
    comfy.get("/object_info", json_reply(R"({"KSampler": {}, "SaveImage": {}})"));
    comfy.post("/prompt", json_reply(R"({"prompt_id": "p1"})"));
    comfy.get("/history/p1", json_reply("{}"));  // never done
    put(tools / "blender", "#!/bin/sh\necho $$ > '" + (tools / "probe.pid").string() + "'\nexec sleep 600\n",
        fs::perms(0755));
    put(tools / "ffmpeg", "#!/bin/sh\necho $$ > '" + (tools / "ffmpeg.pid").string() + "'\nexec sleep 600\n",
        fs::perms(0755));
    f = std::make_unique<test::AppFixture>(test::AppFixtureOptions{
        .env = {{"API_PROVIDER_GW_KEY", "gw-key"},
                {"JIMENG_BIN", tool.path().string()},
                {"BLENDER_EXECUTABLE", (tools / "blender").string()},
                {"PATH", tools.path().string() + ":/usr/bin:/bin"}},
        .env_file = "COMFYUI_INSTANCES=127.0.0.1:" + std::to_string(comfy.port()) + "\n",
        .before_start =
            [](app::App& a) {
              a.jimeng_waits.account = 600s;
              // Only the stop ends a wait here, never a time-out.
              const http::Timeouts patient{.connect = test::kPatience, .read = test::kPatience, .write = test::kPatience};
              a.cloud().set_timeouts({.generation = patient, .ordinary = patient, .restore = patient, .health = patient});
            },
        .configure =
            [this](app::AppConfig& c) {
              c.upstreams = Upstreams::pointed_at(silent.url(""));
              c.update.https_only = false;
              c.update.check.wait = 10min;
              c.update.check.request_timeout = 600;
            }});
    put(f->user_data_dir() / "data" / "api_providers.json",
        Json::array({{{"id", "gw"}, {"name", "Gateway"}, {"base_url", gateway.url("/v1")}}}).dump());
    put(f->app().locations().workflow_dir / "flow.json",
        R"({"22": {"class_type": "KSampler", "inputs": {"steps": 4}}, "9": {"class_type": "SaveImage", "inputs": {}}})");
  }
  bool asked(test::FakeUpstream& fake, std::string_view path) const {
    for (const auto& r : fake.requests())
      if (r.path == path) return true;
    return false;
  }
};

// The last event of a streamed turn, from its de-chunked body.
Json last_event(const std::string& body) {
  const std::size_t at = body.rfind("data: ");
  if (at == std::string::npos) return nullptr;
  return json::parse(body.substr(at + 6));
}

struct CutWork {
  const char* name;
  const char* method;
  const char* target;
  Json body;
  std::function<void(CutStage&)> setup;          // what the work will wait on
  std::function<bool(CutStage&)> waiting;        // the work is in its wait
  std::function<void(const test::HttpReply&)> answered;
  std::function<Json(CutStage&)> body_for = {};  // a body naming the stage's servers, instead of `body`
};

void PrintTo(const CutWork& row, std::ostream* os) { *os << row.name; }

const Json kTurn{{"message", "你好"}, {"provider", "gw"}};

void stopping_detail(const test::HttpReply& r) {
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.body, R"({"detail":"服务正在关闭"})");
}

const CutWork kCutWork[] = {
    {"plain chat on a silent model", "POST", "/api/chat", kTurn, nullptr,
     [](CutStage& s) { return s.gateway.request_count() == 1; }, stopping_detail},
    {"ComfyUI run in its polls", "POST", "/api/generate", Json{{"prompt", "椅子"}, {"workflow_json", "flow.json"}}, nullptr,
     [](CutStage& s) { return s.asked(s.comfy, "/history/p1"); },
     [](const test::HttpReply& r) {
       EXPECT_EQ(r.status, 200) << r.body;
       EXPECT_EQ(json::parse(r.body), (Json{{"success", false}, {"images", Json::array()}, {"error", "服务正在关闭"}}));
     }},
    // A ComfyUI server's own calls carry no cancel flag: the stop cuts them through the client.
    {"ComfyUI run whose server never answers its prompt", "POST", "/api/generate",
     Json{{"prompt", "椅子"}, {"workflow_json", "flow.json"}}, [](CutStage& s) { s.comfy.post("/prompt", held(s.comfy)); },
     [](CutStage& s) { return s.asked(s.comfy, "/prompt"); },
     [](const test::HttpReply& r) {
       EXPECT_EQ(r.status, 200) << r.body;
       EXPECT_EQ(json::parse(r.body), (Json{{"success", false}, {"images", Json::array()}, {"error", "服务正在关闭"}}));
     }},
    {"ComfyUI picture relayed from a silent server", "GET", "/api/view?filename=a.png&type=output", nullptr,
     [](CutStage& s) { s.comfy.get("/view", held(s.comfy)); }, [](CutStage& s) { return s.asked(s.comfy, "/view"); },
     stopping_detail},
    {"Jimeng run whose tool ignores SIGTERM", "GET", "/api/jimeng/credit", nullptr,
     [](CutStage& s) { s.tool.on("user_credit").shell("trap '' TERM").shell("echo $$ > \"$fake_dir/run.pid\"").sleep(600); },
     [](CutStage& s) { return fs::exists(s.tool.dir() / "run.pid"); }, stopping_detail},
    {"Jimeng run whose tool dies on SIGTERM", "GET", "/api/jimeng/credit", nullptr,
     [](CutStage& s) { s.tool.on("user_credit").shell("echo $$ > \"$fake_dir/run.pid\"").sleep(600); },
     [](CutStage& s) { return fs::exists(s.tool.dir() / "run.pid"); }, stopping_detail},
    {"Blender probe", "GET", "/api/3d-modeling/blender", nullptr, nullptr,
     [](CutStage& s) { return fs::exists(s.tools / "probe.pid"); }, stopping_detail},
    {"streamed turn before the model's head", "POST", "/api/chat/stream", kTurn, nullptr,
     [](CutStage& s) { return s.gateway.request_count() == 1; },
     [](const test::HttpReply& r) {
       EXPECT_EQ(r.status, 200) << r.body;
       EXPECT_TRUE(r.complete) << r.body;  // the stream ends, it is not cut off
       EXPECT_EQ(last_event(r.body), (Json{{"type", "error"}, {"detail", "服务正在关闭"}})) << r.body;
     }},
    // Routes that answer a failed outside call inside a 200 (or a 4xx) of their own: a cut is not
    // a failure of what they ask.
    {"connection test on a silent model list", "POST", "/api/providers/test-connection", nullptr, nullptr,
     [](CutStage& s) { return s.asked(s.gateway, "/v1/models"); }, stopping_detail,
     [](CutStage& s) { return Json{{"protocol", "openai"}, {"base_url", s.gateway.url("/v1")}, {"api_key", "sk-typed"}}; }},
    {"RunningHub connection test on a silent registry", "POST", "/api/providers/test-connection",
     Json{{"protocol", "runninghub"}, {"api_key", "rh-typed"}}, nullptr,
     [](CutStage& s) { return s.asked(s.silent, "/openapi/v2/models"); }, stopping_detail},
    {"update connectivity probe", "GET",
     "/api/update-connectivity/probe?name=GitHub%20%E7%89%88%E6%9C%AC%E6%96%87%E4%BB%B6", nullptr, nullptr,
     [](CutStage& s) { return s.asked(s.silent, "/morvat-ai/Quillmere/main/VERSION"); }, stopping_detail},
    {"update check on silent sources", "GET", "/api/check-update", nullptr, nullptr,
     [](CutStage& s) {
       return s.asked(s.silent, "/morvat-ai/Quillmere/main/VERSION") &&
              s.asked(s.silent, "/api/v1/studio/morvat-ai/Quillmere/repo");
     },
     stopping_detail},
    {"cloud health", "GET", "/api/local/health", nullptr, nullptr,
     [](CutStage& s) { return s.asked(s.silent, "/api/v1/health"); }, stopping_detail},
    {"Jimeng login status checking the account", "GET", "/api/jimeng/login/status", nullptr,
     [](CutStage& s) { s.tool.on("user_credit").shell("echo $$ > \"$fake_dir/run.pid\"").sleep(600); },
     [](CutStage& s) { return fs::exists(s.tool.dir() / "run.pid"); }, stopping_detail},
    {"Jimeng media query storing a silent result", "POST", "/api/jimeng/query-media",
     Json{{"submit_id", "s1"}, {"kind", "image"}},
     [](CutStage& s) {
       s.tool.on("query_result")
           .out(Json{{"submit_id", "s1"}, {"gen_status", "success"}, {"images", {s.silent.url("/result.png")}}}.dump());
     },
     [](CutStage& s) { return s.asked(s.silent, "/result.png"); }, stopping_detail},
    {"local asset import from a silent host", "POST", "/api/local-assets/import-urls", nullptr, nullptr,
     [](CutStage& s) { return s.asked(s.silent, "/pic.png"); }, stopping_detail,
     [](CutStage& s) { return Json{{"items", {{{"url", s.silent.url("/pic.png")}}}}}; }},
    {"local asset caption by a silent model", "POST", "/api/local-assets/caption",
     Json{{"names", {"pic.png"}}, {"provider", "gw"}, {"model", "vision-x"}},
     [](CutStage& s) {
       put(s.f->app().locations().local_upload_dir / "pic.png", media::encode_png(media::make_image("RGB", 4, 3, 90)));
     },
     [](CutStage& s) { return s.gateway.request_count() == 1; }, stopping_detail},
    {"video preview whose ffmpeg hangs", "GET", "/api/media-preview?url=/assets/input/clip.mp4", nullptr,
     [](CutStage& s) { put(s.f->user_data_dir() / "assets" / "input" / "clip.mp4", std::string("\0\0\0\x18" "ftypmp42", 12)); },
     [](CutStage& s) { return fs::exists(s.tools / "ffmpeg.pid"); }, stopping_detail},
};

class WorkTheStopCuts : public ::testing::TestWithParam<CutWork> {};

// Each kind of wait alone in its stop, nothing else holding the stop open: the client is told the
// program stops before the connections close, and the stop keeps its bound. A race, so each row
// runs several times.
TEST_P(WorkTheStopCuts, IsAnsweredBeforeTheConnectionsClose) {
  const CutWork& row = GetParam();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CutStage stage;
    if (row.setup) row.setup(stage);
    test::HttpReply reply;
    std::thread client([&] {
      const Json body = row.body_for ? row.body_for(stage) : row.body;
      reply = stage.f->request(row.method, row.target, {{"Content-Type", "application/json"}, {"x-user-id", "u"}},
                               body.is_null() ? "" : body.dump());
    });
    const bool waiting = test::eventually([&] { return row.waiting(stage); });
    const auto began = std::chrono::steady_clock::now();
    stage.f->app().stop();
    const auto took = std::chrono::steady_clock::now() - began;
    client.join();
    ASSERT_TRUE(waiting) << "the work never got to its wait";
    row.answered(reply);
    // A bound on a hang, not a measurement: the children's bound, the wait for the replies, and
    // room for a busy machine.
    EXPECT_LT(took, app::App::kStopBound + 10s);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WorkTheStopCuts, ::testing::ValuesIn(kCutWork),
                         [](const ::testing::TestParamInfo<CutWork>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// A login start whose settle wait the stop cuts is told the program stops, not that a login
// started, and its login is ended.
TEST(ProgramStop, ALoginStartCutInItsSettleWaitAnswersTheStopAndItsLoginEnds) {
  test::FakeDreamina tool;
  tool.on("login --headless").shell("echo $$ > \"$fake_dir/login.pid\"").sleep(600);  // silent
  test::AppFixture f({.env = {{"JIMENG_BIN", tool.path().string()}, {"PATH", "/usr/bin:/bin"}},
                      .before_start = [](app::App& a) { a.jimeng_waits.login_settle = 600s; }});
  test::HttpReply reply;
  std::thread client([&] { reply = f.request("POST", "/api/jimeng/login/start", {{"Content-Type", "application/json"}}, "{}"); });
  const int pid = test::read_pid_file(tool.dir() / "login.pid");
  f.app().stop();
  client.join();
  EXPECT_GT(pid, 0);
  EXPECT_EQ(reply.status, 503) << reply.body;
  EXPECT_EQ(reply.body, R"({"detail":"服务正在关闭"})");
  EXPECT_TRUE(test::process_gone_within(pid));
  // Read without the status's account check, which the stopped program refuses.
  EXPECT_FALSE(f.app().jimeng_login().running());
}

}  // namespace
}  // namespace morvat
