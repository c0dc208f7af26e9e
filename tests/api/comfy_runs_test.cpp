// The local generation routes in the assembled application, against a fake ComfyUI server on
// 127.0.0.1: a run with its live update, the workflow-run route, the visual-fidelity refusals and
// its run, history deletion, and a submit that the server drops on a kept connection.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_faults.hpp"
#include "support/raw_listeners.hpp"
#include "support/ws_test_client.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

const test::HeaderPairs kJson = {{"Content-Type", "application/json"}};

// The fake server has to be listening before the application is built, since its port goes into
// the application's settings. Members are destroyed in reverse order, so the application goes
// first while the server it talks to still exists. A test changes the server's behaviour by
// assigning entry or by registering a route again before it posts.
struct ComfyRuns : ::testing::Test {
  test::FakeUpstream comfy;
  // What the server reports for job p1. The handler reads it at the time of the request, so an
  // assignment in a test takes effect for the next run. The default is a finished job with one
  // image from node 9.
  Json entry = Json::parse(R"({"outputs": {"9": {"images": [{"filename": "out.png", "type": "output"}]}}})");
  std::unique_ptr<test::AppFixture> f;

  void SetUp() override {
    comfy.get("/queue", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    // Lists the node classes that the workflows in these tests use.
    comfy.get("/object_info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"KSampler": {}, "SaveImage": {}, "LoadImage": {}, "SeedVR2VideoUpscaler": {}})", "application/json");
    });
    // Input images are reported as absent, which makes the pipeline upload them; any other type
    // yields the bytes that the tests look for in the stored result.
    comfy.get("/view", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("type") == "input") {
        res.status = 404;
        return;
      }
      res.set_content("PNGDATA", "image/png");
    });
    comfy.post("/upload/image", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    comfy.post("/prompt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"prompt_id": "p1"})", "application/json");
    });
    // Answers under the same id that /prompt hands out, so the two handlers must agree on p1.
    comfy.get("/history/p1", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(Json{{"p1", entry}}.dump(), "application/json");
    });
    f = std::make_unique<test::AppFixture>(test::AppFixtureOptions{
        .env_file = "COMFYUI_INSTANCES=127.0.0.1:" + std::to_string(comfy.port()) + "\n"});
    // Comes after the application is built, because the workflow folder is asked of it. Tests
    // refer to these nodes by number: 22 takes the patches, 9 is the one whose images entry
    // reports.
    workflow("flow.json", R"({"22": {"class_type": "KSampler", "inputs": {"steps": 4, "cfg": 1, "name": "a"}},
                              "9": {"class_type": "SaveImage", "inputs": {}}})");
  }
  fs::path workflows() { return f->app().locations().workflow_dir; }
  // rel may name a subfolder, or climb out of the workflow folder with "..", as the symlink test
  // does; the parent folder is created either way.
  void workflow(const std::string& rel, const std::string& text) {
    fs::create_directories((workflows() / rel).parent_path());
    files::write_atomic(workflows() / rel, text);
  }
  test::HttpReply post(const std::string& target, const std::string& body) {
    return f->request("POST", target, kJson, body);
  }
  // Keeps overwriting as it goes through the requests, so the newest submission wins and a test
  // can submit several times. The result is empty when nothing was submitted.
  std::string prompt_body() {
    std::string body;
    for (const auto& r : comfy.requests()) {
      if (r.path == "/prompt") body = r.body;
    }
    return body;
  }
};

// What a failed run quotes of its server is the head of it: an error text of any length, a
// refused prompt of any length.
TEST_F(ComfyRuns, AServersFailureTextsAreQuotedByTheirHead) {
  // 10240 characters against the 300 that a reply quotes. Being plain ASCII, the text has the same
  // length in bytes and in characters.
  const std::string long_text(10 * 1024, 'Q');
  // A job that ended in error: the message supplies the node number and class for the prefix of
  // the reply, and the 300 characters are counted for the exception text alone, without that
  // prefix.
  entry = Json{{"status", {{"status_str", "error"},
                           {"messages", Json::array({Json::array({"execution_error",
                                                                  {{"node_id", "22"}, {"node_type", "KSampler"},
                                                                   {"exception_message", long_text}}})})}}}};
  auto reply = json::parse(post("/api/generate", R"({"prompt": "椅子", "workflow_json": "flow.json"})").body);
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["error"], "ComfyUI 执行失败（节点 22 KSampler）: " + std::string(300, 'Q'));

  // Takes the place of the fixture's /prompt answer, so the second run fails at the submit rather
  // than during execution.
  comfy.post("/prompt", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content(long_text, "text/plain");
  });
  reply = json::parse(post("/api/generate", R"({"prompt": "椅子", "workflow_json": "flow.json"})").body);
  EXPECT_EQ(reply["error"], "HTTP Error 400: " + std::string(300, 'Q'));
}

TEST_F(ComfyRuns, AGenerationIsRecordedAndAnnounced) {
  // The page is connected before the run starts, and under another client id than the run's c1:
  // the new image is announced to it all the same.
  test::WsClient page(f->port(), "/ws/stats?client_id=page-1");
  ASSERT_TRUE(page.open());
  // The greeting has to be taken off the socket first, or the read after the run would return it
  // instead of the update.
  ASSERT_TRUE(page.read_text().has_value());  // the online count

  const auto reply = post("/api/generate", R"({"prompt": "椅子", "workflow_json": "flow.json", "client_id": "c1"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json record = json::parse(reply.body);
  // Has to stop the test here, since the next line indexes the first image.
  ASSERT_EQ(record["images"].size(), 1u) << reply.body;
  const std::string url = record["images"][0];
  // The recorded address belongs to the application, which serves the bytes it got from the
  // server's /view.
  EXPECT_EQ(f->get(url).body, "PNGDATA");
  EXPECT_EQ(json::parse(f->get("/api/history").body)[0], record);

  std::optional<std::string> update = page.read_text();
  ASSERT_TRUE(update.has_value());
  const Json message = json::parse(*update);
  EXPECT_EQ(message["type"], "new_image");
  EXPECT_EQ(message["data"]["images"], record["images"]);
  // The finished job no longer counts for the client that started it.
  EXPECT_EQ(json::parse(f->get("/api/queue_status?client_id=c1").body), Json::parse(R"({"total": 0, "position": 0})"));

  // A link in the upload folder to a file outside is no workflow, for a run as for the reader.
  workflow("../outside.json", R"({"1": {"class_type": "KSampler"}})");
  fs::create_directories(workflows() / "custom");
  // The target exists and holds a workflow, so it is the link's destination that gets it refused,
  // not a missing or unreadable file.
  fs::create_symlink(workflows() / ".." / "outside.json", workflows() / "custom" / "link.json");
  EXPECT_EQ(json::parse(post("/api/generate", R"({"workflow_json": "custom/link.json"})").body)["error"],
            "Workflow file not found: custom/link.json");
  // The two routes word the same refusal differently: the run reports the workflow as not found,
  // the reader answers 400.
  EXPECT_EQ(f->get("/api/workflows/custom/link.json").status, 400);
  EXPECT_EQ(post("/api/generate", R"({"width": "wide"})").status, 422);
}

TEST_F(ComfyRuns, WorkflowRunTurnsFieldsIntoPatches) {
  const std::size_t before = comfy.request_count();
  // The encoded slash in the first target is decoded before the name is checked, giving ../x.json.
  // A name without the .json ending is refused in the same way, while an acceptable name with no
  // file behind it gives 404.
  const struct {
    const char* target;
    int status;
    const char* detail;
  } refusals[] = {
      {"/api/workflows/..%2Fx.json/run", 400, "Invalid workflow name"},
      {"/api/workflows/flow.txt/run", 400, "Invalid workflow name"},
      {"/api/workflows/custom/none.json/run", 404, "Workflow not found"},
  };
  for (const auto& r : refusals) {
    const auto reply = post(r.target, R"({"config": {}})");
    EXPECT_EQ(reply.status, r.status) << r.target << reply.body;
    EXPECT_EQ(json::parse(reply.body)["detail"], r.detail);
  }
  // config is required, even though the workflow itself exists.
  EXPECT_EQ(post("/api/workflows/flow.json/run", "{}").status, 422);
  EXPECT_EQ(comfy.request_count(), before);  // nothing reached the server

  // Each field covers one rule. "7.9" with step 1 becomes the integer 7, cut and not rounded; the
  // dropdown value "0.5" becomes a number, while "euler" stays a string; absent has no value in
  // fields and makes no patch; the second s names no node and is skipped.
  const auto reply = post("/api/workflows/flow.json/run", R"({"fields": {"s": "7.9", "c": "0.5", "n": "euler"},
      "config": {"fields": [{"id": "s", "node": "22", "input": "steps", "type": "number", "step": 1},
                            {"id": "c", "node": "22", "input": "cfg", "type": "dropdown"},
                            {"id": "n", "node": "22", "input": "name", "type": "dropdown"},
                            {"id": "absent", "node": "22", "input": "denoise", "type": "number"},
                            {"id": "s", "node": "", "input": "x"}]}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json record = json::parse(reply.body);
  EXPECT_EQ(record["type"], "workflow-test");
  EXPECT_EQ(record["workflow_json"], "flow.json");
  // Exact equality also proves that neither denoise nor the field without a node left a trace.
  EXPECT_EQ(record["params"], Json::parse(R"({"22": {"steps": 7, "cfg": 0.5, "name": "euler"}})"));
  // The patch is in the graph that was really submitted, where it replaced the 4 of the workflow
  // file.
  EXPECT_EQ(Json::parse(prompt_body())["prompt"]["22"]["inputs"]["steps"], 7);
  EXPECT_EQ(json::parse(f->get("/api/history?type=workflow-test").body).size(), 1u);
}

TEST_F(ComfyRuns, VisualFidelityRefusalsInCheckOrder) {
  // Several bodies carry more than one fault, and the answer shows which check comes first: skill,
  // then resolution, then provider mode. X with 9K is refused for the skill, true_upscale with 9K
  // for the resolution, and SMART_RESTORE at 8K before its bad provider mode is looked at. Skill
  // and mode are compared without regard to case or outer spaces. The LOCAL case without a target
  // is refused for 5.5K, which is therefore the default. Without a provider mode the request needs
  // the cloud route.
  const struct {
    const char* body;
    const char* detail;
  } cases[] = {
      {R"({"skill": "X", "source_url": "x", "target_resolution": "9K"})", "SKILL_UNSUPPORTED: 不支持的视觉保真技能。"},
      {R"({"skill": "true_upscale", "source_url": "x", "target_resolution": "9K"})",
       "TARGET_RESOLUTION_INVALID: 目标分辨率仅支持 2K、4K、5.5K 或 8K。"},
      {R"({"skill": "SMART_RESTORE", "source_url": "x", "target_resolution": "8K", "provider_mode": "bad"})",
       "TARGET_RESOLUTION_UNAVAILABLE: 智能修复的 8K 输出尚未通过引擎验证。"},
      {R"({"skill": "TRUE_UPSCALE", "source_url": "x", "provider_mode": "bad"})",
       "PROVIDER_MODE_UNSUPPORTED: 不支持的视觉保真 Provider 模式。"},
      {R"({"skill": "TRUE_UPSCALE", "source_url": "x", "provider_mode": "local"})",
       "PROVIDER_MODE_FORBIDDEN: 本地或私有视觉保真 Provider 仅可用于内部模式。"},
      {R"({"skill": "SMART_RESTORE", "source_url": "x", "provider_mode": " Local ", "internal_mode": true})",
       "PROVIDER_NOT_READY: 当前视觉保真 Provider 不支持该技能。"},
      {R"({"skill": "TRUE_UPSCALE", "source_url": "x", "provider_mode": "PRIVATE", "internal_mode": true})",
       "PROVIDER_NOT_READY: 当前视觉保真 Provider 尚未就绪。"},
      {R"({"skill": " true_upscale ", "source_url": "x", "provider_mode": "LOCAL", "internal_mode": true})",
       "PROVIDER_LIMIT: 5.5K 输出尚未通过当前 Provider 验证。"},
      {R"({"skill": "TRUE_UPSCALE", "source_url": "https://example.com/a.png"})",
       "CLOUD_ROUTE_REQUIRED: 商业视觉保真请求必须经 VRTN Cloud 路由。"},
      {R"({"skill": "SMART_RESTORE", "source_url": "x", "target_resolution": ""})",
       "CLOUD_ROUTE_REQUIRED: 商业视觉保真请求必须经 VRTN Cloud 路由。"},
  };
  // The source "x" is no usable image, yet no case is refused for it: the source is looked at only
  // after these checks.
  for (const auto& c : cases) {
    const auto reply = post("/api/visual-fidelity", c.body);
    EXPECT_EQ(reply.status, 409) << c.body;
    EXPECT_EQ(json::parse(reply.body)["detail"], c.detail) << c.body;
  }
  // From another machine internal_mode does not count.
  const auto far = test::http_request(f->port(), "POST", "/api/visual-fidelity", kJson,
                                      R"({"skill": "TRUE_UPSCALE", "source_url": "x", "provider_mode": "LOCAL",
                                          "internal_mode": true, "target_resolution": "4K"})",
                                      {.bind_address = "127.0.0.2"});
  // The same mode, skill and resolution get past this check when they come from this machine, as
  // the next test shows, so the caller's address alone decides here.
  EXPECT_EQ(far.status, 409);
  EXPECT_EQ(json::parse(far.body)["detail"], "PROVIDER_MODE_FORBIDDEN: 本地或私有视觉保真 Provider 仅可用于内部模式。");
  // All of these refusals are made before the ComfyUI server is asked for anything.
  EXPECT_EQ(comfy.request_count(), 0u);
}

TEST_F(ComfyRuns, VisualFidelityRunsTheLocalEngine) {
  const auto& loc = f->app().locations();
  // An unfinished JSON object: run appends the target and the source and closes it. Both are
  // inserted as they are, so they must not contain quotes or backslashes.
  const std::string local = R"({"skill": "TRUE_UPSCALE", "provider_mode": "LOCAL", "internal_mode": true, )";
  auto run = [&](const std::string& source_url, const char* target) {
    return post("/api/visual-fidelity", local + R"("target_resolution": ")" + target + R"(", "source_url": ")" +
                                            source_url + "\"}");
  };
  // A remote address is no source for the local engine; the image has to be in the application's
  // own folders.
  EXPECT_EQ(json::parse(run("https://example.com/a.png", "4K").body)["detail"],
            "SOURCE_IMAGE_INVALID: 请先上传本地图片后再进行高清放大。");
  // The file exists and can be reached by its address, so the refusal comes from its content not
  // being an image.
  files::write_atomic(loc.output_input_dir / "note.txt", "text");
  auto reply = run("/assets/input/note.txt", "4K");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json::parse(reply.body)["detail"], "SOURCE_IMAGE_INVALID: 输入文件不是可处理的图片。");

  // The space in the name makes the run below decode %20 and drop the ?v=1 query before it can
  // find the file.
  files::write_atomic(loc.output_input_dir / "a b.png", media::encode_png(media::make_image("RGB", 100, 50, 90)));
  files::write_atomic(loc.output_input_dir / "big.png", media::encode_png(media::make_image("RGB", 300, 200, 90)));
  // The local engine loads its workflow by this file name, so it must be in place before the run.
  // The values "x" and 1 are there to be replaced, and the checks below look at the same three
  // nodes.
  workflow("morvat_local_upscale.json", R"({"78": {"class_type": "LoadImage", "inputs": {"image": "x"}},
      "172": {"class_type": "SeedVR2VideoUpscaler", "inputs": {"resolution": 1, "max_resolution": 1}},
      "74": {"class_type": "SaveImage", "inputs": {}}})");
  entry = Json::parse(R"({"outputs": {}})");  // nothing comes back: the guard has nothing to approve

  // The target is trimmed and compared without regard to case. The run ends in 502, but only after
  // the prompt was submitted, so the patched graph can still be examined.
  reply = run("/assets/input/a%20b.png?v=1", " 4k ");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(json::parse(reply.body)["detail"], "FIDELITY_GUARD_REJECTED: 当前增强结果未通过保真检查，请重新生成。");
  Json prompt = Json::parse(prompt_body())["prompt"];
  // 4K stands for a long edge of 4096, and both inputs receive it.
  EXPECT_EQ(prompt["172"]["inputs"], Json::parse(R"({"resolution": 4096, "max_resolution": 4096})"));
  EXPECT_EQ(prompt["74"]["inputs"]["filename_prefix"], "morvat_true_upscale");
  const std::string copy = prompt["78"]["inputs"]["image"];
  EXPECT_TRUE(copy.starts_with("fidelity_") && copy.ends_with("_a b.png")) << copy;
  // The source is copied under a name of its own: 9 characters of prefix, 12 that differ from copy
  // to copy and of which only the number is checked, and 8 for "_a b.png", 29 in all.
  EXPECT_EQ(copy.size(), std::string("fidelity_").size() + 12 + std::string("_a b.png").size());
  // The copy is put in the input folder, next to the source.
  EXPECT_TRUE(fs::exists(loc.output_input_dir / copy));
  // The copy was not on the server: the pipeline uploaded it.
  bool uploaded = false;
  // The part is looked at only for upload requests, because && stops at the path for the others.
  for (const auto& r : comfy.requests()) uploaded = uploaded || (r.path == "/upload/image" && r.part("image")->filename == copy);
  EXPECT_TRUE(uploaded);

  // Sized from the source's long edge, smaller than the source when the target is.
  files::write_atomic(loc.output_input_dir / "huge.png", media::encode_png(media::make_image("RGB", 3000, 2000, 90)));
  // The long edge of 3000 is above 2048, so this run makes the image smaller instead of refusing
  // it. Its reply is not needed; the submitted prompt tells the size.
  run("/assets/input/huge.png", "2K");
  prompt = Json::parse(prompt_body())["prompt"];
  EXPECT_EQ(prompt["172"]["inputs"]["resolution"], 2048);
}

TEST_F(ComfyRuns, HistoryDeletionTakesTheNearestRecordOnly) {
  const auto& loc = f->app().locations();
  files::write_atomic(loc.output_output_dir / "near.png", "n");
  files::write_atomic(loc.output_output_dir / "far.png", "f");
  // The request asks for 100.0001. The first record is 0.0003 away and the second 0.0001, so both
  // are close enough to match but the second is nearer. With the farther one listed first, taking
  // the first match would delete the wrong record.
  files::write_atomic(loc.history_file, R"([{"timestamp": 100.0004, "images": ["/assets/output/far.png"]},
                                            {"timestamp": 100.0, "images": ["/assets/output/near.png"]}])");
  const char* body = R"({"timestamp": 100.0001})";
  EXPECT_EQ(json::parse(post("/api/history/delete", body).body), Json::parse(R"({"success": true})"));
  // The image file goes together with its record.
  EXPECT_FALSE(fs::exists(loc.output_output_dir / "near.png"));
  EXPECT_TRUE(fs::exists(loc.output_output_dir / "far.png"));
  EXPECT_EQ(json::parse(f->get("/api/history").body).size(), 1u);
  // The same request again now finds the remaining record, whose distance of 0.0003 is still
  // within the tolerance.
  EXPECT_EQ(json::parse(post("/api/history/delete", body).body), Json::parse(R"({"success": true})"));
  EXPECT_FALSE(fs::exists(loc.output_output_dir / "far.png"));
  // With no record left, the answer is a message and not a success, so repeating a deletion does
  // no harm.
  EXPECT_EQ(json::parse(post("/api/history/delete", body).body),
            Json::parse(R"({"success": false, "message": "Record not found"})"));
  EXPECT_EQ(post("/api/history/delete", R"({"timestamp": "soon"})").status, 422);
}

// A history file the storage fails to give: the run and the deletion answer their failure, and no
// reply names a path of this machine (the storage's own texts name the file's).
TEST_F(ComfyRuns, AnUnreadableHistoryFileIsAnsweredWithoutThisMachinesPaths) {
  const auto& loc = f->app().locations();
  // The record has the timestamp that the deletion asks for, so only the failing storage can keep
  // it from being removed.
  const std::string records = R"([{"timestamp": 100.0, "images": []}])";
  files::write_atomic(loc.history_file, records);
  const struct {
    const char* target;
    const char* body;
  } calls[] = {{"/api/generate", R"({"prompt": "椅子", "workflow_json": "flow.json"})"},
               {"/api/history/delete", R"({"timestamp": 100.0})"}};
  for (const auto& c : calls) {
    // Opening and reading fail separately, which makes four passes over the two routes. They can
    // share one history file because no pass may change it.
    for (const test::FileCall call : {test::FileCall::Open, test::FileCall::Read}) {
      test::HttpReply reply;
      {
        // Ends with the block, since the check of the file's content has to read it normally.
        test::FailingFileCalls failing({.call = call, .path_part = "/history.json", .error = EIO});
        reply = post(c.target, c.body);
        EXPECT_GE(failing.failed(), 1) << c.target;
      }
      EXPECT_NE(reply.body.find("false"), std::string::npos) << c.target << " " << reply.body;
      EXPECT_EQ(reply.body.find(f->dir().path().string()), std::string::npos) << c.target << " " << reply.body;
      EXPECT_EQ(reply.body.find("history.json"), std::string::npos) << c.target << " " << reply.body;
      // A run that cannot read the old records must not write a list holding only its own, which
      // would lose them.
      EXPECT_EQ(files::read(loc.history_file), records);
    }
  }
}

// The queue probe leaves a kept connection; the job submitted next must not be sent twice when
// the server drops it: the run fails instead of queueing the job again on a new connection.
TEST(ComfyRunsOnce, ASubmitDroppedByTheServerIsNeitherSentAgainNorSuccess) {
  // The counter and its mutex are declared before the server that uses them, so they outlive its
  // handler.
  int prompts = 0;
  std::mutex m;
  test::KeptConnectionServer comfy([&](const test::KeptConnectionServer::Seen& r, std::size_t) -> std::optional<std::string> {
    std::lock_guard lock(m);
    if (r.path == "/queue") return "{}";
    if (r.path == "/object_info") return R"({"KSampler": {}, "SaveImage": {}})";
    // The count goes up only for /prompt. The first submit is dropped without an answer; a second
    // would get p1 and go on to succeed, so a repeated submit could not pass unnoticed.
    if (r.path == "/prompt" && ++prompts == 1) return std::nullopt;
    if (r.path == "/prompt") return R"({"prompt_id": "p1"})";
    if (r.path == "/history/p1") return R"({"p1": {"outputs": {"9": {"images": [{"filename": "out.png", "type": "output"}]}}}})";
    return "PNGDATA";
  });
  test::AppFixture f({.env_file = "COMFYUI_INSTANCES=127.0.0.1:" + std::to_string(comfy.port()) + "\n"});
  // This test does without the fixture above and has to create the workflow folder itself.
  fs::create_directories(f.app().locations().workflow_dir);
  files::write_atomic(f.app().locations().workflow_dir / "flow.json",
                      R"({"22": {"class_type": "KSampler", "inputs": {}}, "9": {"class_type": "SaveImage", "inputs": {}}})");
  const auto reply = f.request("POST", "/api/generate", kJson, R"({"prompt": "椅子", "workflow_json": "flow.json"})");
  // A failed run is still answered with 200; the failure is in the body.
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body)["success"], false) << reply.body;
  std::vector<std::string> paths;
  for (const auto& r : comfy.requests()) paths.push_back(r.method + " " + r.path);
  // The exact list rules out a second POST /prompt, and also any request for the history of a job
  // that was never confirmed.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /queue", "GET /object_info", "POST /prompt"}));
  // The failed run leaves no record behind, not even an empty history file.
  EXPECT_FALSE(fs::exists(f.user_data_dir() / "history.json"));
}

}  // namespace
}  // namespace morvat
