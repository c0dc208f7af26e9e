// Image and video runs against a scripted RunningHub on 127.0.0.1 with a fake clock: the saved
// AI-app and workflow road through the classic task API, the hosted-model road through the
// OpenAPI v2, and the video road.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "generation/video_outputs.hpp"
#include "http/error.hpp"
#include "runninghub/entry_runs.hpp"
#include "runninghub/image_runs.hpp"
#include "runninghub/video_runs.hpp"
#include "unit/runninghub/fixture.hpp"

namespace morvat::runninghub {
namespace {

// The expected bodies and the Bearer header below spell this value out, so they have to change
// with it.
constexpr const char* kKey = "k-1";

// Scripted answers per path: a queue (the last one repeats) of status and body.
class Scripted : public ::testing::Test {
 protected:
  // Sets up what each test shares: a saved provider, two input files that references can point to,
  // and a handler on every scripted path. The paths are fixed here; a test that needs another one
  // has to register it itself.
  Scripted() {
    f.write_providers(Json::array({provider()}).dump());
    f.dir.write("user/assets/input/a.png", "PNG-A");
    f.dir.write("user/assets/input/b.png", "PNG-B");
    for (const char* p : {"/task/openapi/upload", "/task/openapi/create", "/task/openapi/ai-app/run",
                          "/task/openapi/outputs", "/openapi/v2/query", "/openapi/v2/media/upload/binary",
                          "/openapi/v2/acme/img", "/openapi/v2/acme/vid", "/openapi/v2/models"}) {
      const std::string path = p;
      // The path is captured by value because the handler runs long after this loop has ended.
      const auto handler = [this, path](const httplib::Request&, httplib::Response& s) {
        // The httplib server calls handlers on its own threads while the test body may be
        // rewriting the answers through script().
        std::lock_guard lock(m);
        auto& q = answers[path];
        // A path without scripted answers gives 404, so a request the test did not plan for shows
        // up as an upstream failure.
        if (q.empty()) {
          s.status = 404;
          return;
        }
        s.status = q.front().first;
        s.set_content(q.front().second, "application/json");
        // Popping stops at one entry, which makes the last answer repeat for as long as the code
        // keeps polling. It has to come after set_content, since the body is read from the front
        // entry.
        if (q.size() > 1) q.pop_front();
      };
      // The same queue serves POST and GET, so a test need not care which method a step uses.
      f.fake.post(path, handler);
      f.fake.get(path, handler);
    }
    // The hosted road builds its request from these params, so the expected bodies below follow
    // from this list. acme/img limits some fields to options and has a default for steps; acme/vid
    // just names its fields.
    script("/openapi/v2/models", {R"([
      {"name_en": "acme/img", "endpoint": "acme/img", "output_type": "image", "params": [
        {"fieldKey": "aspectRatio", "options": ["1:1", "3:2"]}, {"fieldKey": "ratio"},
        {"fieldKey": "resolution", "options": ["1k", "2k"]}, {"fieldKey": "width"}, {"fieldKey": "height"},
        {"fieldKey": "quality", "options": [{"value": "standard"}, {"value": "hd"}]},
        {"fieldKey": "image"}, {"fieldKey": "steps", "type": "INT", "defaultValue": "20"}]},
      {"name_en": "acme/vid", "endpoint": "acme/vid", "output_type": "video", "params": [
        {"fieldKey": "aspectRatio"}, {"fieldKey": "size"}, {"fieldKey": "duration"}, {"fieldKey": "resolution"},
        {"fieldKey": "generateAudio"}, {"fieldKey": "firstFrameImage"}, {"fieldKey": "lastFrameImage"}]}])"});
  }

  // The record holds no key; the one in the fixture's environment is used. Its base address is the
  // fake, which makes that key usable there.
  Json provider() const { return Json{{"id", "runninghub"}, {"name", "RunningHub"}, {"base_url", f.fake.url("")}}; }
  void script(const std::string& path, std::vector<std::string> bodies, int status = 200) {
    std::lock_guard lock(m);
    // Scripting replaces what was left from an earlier case instead of adding to it. The one
    // status applies to each of the bodies.
    answers[path].clear();
    for (auto& b : bodies) answers[path].emplace_back(status, std::move(b));
  }
  // Returns copies in order of arrival, covering the whole test so far; callers use at(0), which
  // throws if the path was not called.
  std::vector<morvat::test::RecordedRequest> sent(const std::string& path) const {
    std::vector<morvat::test::RecordedRequest> out;
    for (auto& r : f.fake.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // Time moves only when the code sleeps, so waits of many minutes finish at once. The callbacks
  // use the fixture's members, which lets a test change step or cancel_after between runs.
  RunServices run() {
    return RunServices{.clock = {.now = [this] { return now; },
                                 .sleep = [this](double s) {
                                   sleeps.push_back(s);
                                   // The clock moves by step, whatever pause was asked for. A
                                   // large step therefore reaches a deadline in a few polls, while
                                   // sleeps still shows the pauses requested.
                                   now += step;
                                   // Zero switches cancelling off. The count covers every run of
                                   // the test, not just the current one.
                                   if (cancel_after > 0 && sleeps.size() >= cancel_after) signal.cancel();
                                 }},
                       .cancel = &signal,
                       .random = &random};
  }
  // The defaults are chosen to show conversions: the prompt has spaces around it, the aspect ratio
  // is empty so that it has to come from the size, and "high" is not a quality acme/img offers.
  generation::ImageAnswer image(const std::string& model, const Json& refs, Json params = Json::object(),
                                const std::string& size = "1536x1024") {
    // Entry and recorder are named locals so that they live until the call has returned.
    const Json entry = provider();
    const generation::PromptRecorder recorder = [](std::string_view) {};
    const generation::AdapterRequest request{.prompt = " 沙发 ", .size = size, .quality = "high", .model = model,
                                             .reference_images = refs, .provider = entry, .workflow_params = params,
                                             .aspect_ratio = "", .record_debug = recorder};
    return generate_runninghub_provider_image(f.ctx(), run(), *f.workflows, request);
  }

  test::Fixture f{{{"RUNNINGHUB_API_KEY", kKey}}};
  std::mutex m;
  // Guarded by m, because both the server threads and the test body reach it.
  std::map<std::string, std::deque<std::pair<int, std::string>>> answers;
  double now = 0, step = 2.5;
  std::size_t cancel_after = 0;
  // Keeps growing over the runs of one test unless the test clears it.
  std::vector<double> sleeps;
  providers::CancelSignal signal;
  // A fixed seed keeps runs repeatable; the one random field tested has min equal to max as well.
  RandomSource random{7};
};

// Checks the status and hands back the detail for the caller to compare. If nothing is thrown it
// records a failure and returns an empty text. Exceptions of other types pass through, which is
// why a ClientError is caught by hand further down.
std::string detail_of(const std::function<void()>& call, int status) {
  try {
    call();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), status) << e.detail();
    return e.detail().get<std::string>();
  }
  ADD_FAILURE() << "no error";
  return "";
}

TEST_F(Scripted, SavedWorkflowRun) {
  // Each field tests one rule. Nodes 9 and 10 are listed against their imageOrder. Node 11 is
  // required and has a default, node 12 has neither. Node 8 is required but has no value. Node 2
  // has the text "true" where a boolean is needed, and the last node id is blank. The last four of
  // these kinds, 12, 8, 2 and the blank one, must not reach the request.
  f.dir.write("user/data/runninghub_workflows.json", R"({"wf-1": {"workflowId": "wf-1", "updatedAt": 1, "fields": [
    {"nodeId": "10", "fieldName": "image", "fieldType": "IMAGE", "enabled": true, "imageOrder": 2},
    {"nodeId": "9", "fieldName": "image", "fieldType": "IMAGE", "enabled": true, "imageOrder": 1},
    {"nodeId": "11", "fieldName": "image", "fieldType": "IMAGE", "enabled": true, "required": true, "fieldValue": "d.png"},
    {"nodeId": "12", "fieldName": "image", "fieldType": "IMAGE", "enabled": true},
    {"nodeId": "3", "fieldName": "text", "label": "提示词", "enabled": true, "fieldValue": "默认"},
    {"nodeId": "5", "fieldName": "seed", "fieldType": "NUMBER", "enabled": true, "fieldValue": "4294967296"},
    {"nodeId": "6", "fieldName": "steps", "fieldType": "NUMBER", "enabled": true, "random_enabled": true, "min": 3, "max": 3},
    {"nodeId": "6", "fieldName": "scale", "fieldType": "SLIDER", "enabled": true, "random_enabled": true, "fieldValue": "0.5"},
    {"nodeId": "7", "fieldName": "cfg", "fieldType": "NUMBER", "enabled": true, "fieldValue": "7"},
    {"nodeId": "8", "fieldName": "clip", "fieldType": "VIDEO", "enabled": true, "required": true},
    {"nodeId": "2", "fieldName": "off", "enabled": "true"},
    {"nodeId": " ", "fieldName": "blank", "enabled": true}]}})");
  // The success code comes once as a number and once as text, and both are accepted.
  script("/task/openapi/upload", {R"({"code": 0, "data": {"fileName": "api/1.png"}})",
                                  R"({"code": "0", "data": {"fileName": "api/2.png"}})"});
  script("/task/openapi/create", {R"({"code": 0, "data": {"taskId": "t-9"}})"});
  // Codes 804 and 813 and an answer that is not an object all mean wait and ask again. In the
  // final answer bare.png is passed over, as it is neither a full address nor a local path.
  script("/task/openapi/outputs", {R"({"code": 804})", R"([])", R"({"code": 813})",
                                   R"({"code": 0, "data": [{"fileUrl": "bare.png"}, {"fileUrl": "https://cdn/x.png"}]})"});
  Json refs = Json::array({{{"url", "/assets/input/a.png"}}, "data:image/png;base64,AA", "/assets/input/b.png"});
  // The key 7::cfg joins node id and field name and overrides the saved value of that one field.
  const generation::ImageAnswer got = image("workflow:wf-1", refs, {{"7::cfg", 3.5}});
  EXPECT_EQ(got.image, Json::parse(R"({"type": "url", "value": "https://cdn/x.png"})"));
  EXPECT_EQ(got.raw["code"], 0);
  // One pause before each of the four queries, the first included.
  EXPECT_EQ(sleeps, (std::vector<double>{2.5, 2.5, 2.5, 2.5}));
  // Images come first, by imageOrder, so node 9 gets the first upload. The prompt replaces the
  // default text and is trimmed. The seed 4294967296 goes out as 1, which is its remainder by
  // 4294967295. Steps can only be 3, since min and max agree, and scale keeps its saved value and
  // moves ahead of steps. Saved values stay text, while the override 3.5 stays a number.
  EXPECT_EQ(sent("/task/openapi/create").at(0).body,
            std::string(R"({"apiKey":"k-1","workflowId":"wf-1","addMetadata":true,"nodeInfoList":[)") +
                R"({"nodeId":"9","fieldName":"image","fieldValue":"api/1.png"},)"
                R"({"nodeId":"10","fieldName":"image","fieldValue":"api/2.png"},)"
                R"({"nodeId":"11","fieldName":"image","fieldValue":"d.png"},)"
                R"({"nodeId":"3","fieldName":"text","fieldValue":"沙发"},)"
                R"({"nodeId":"5","fieldName":"seed","fieldValue":"1"},)"
                R"({"nodeId":"6","fieldName":"scale","fieldValue":"0.5"},)"
                R"({"nodeId":"6","fieldName":"steps","fieldValue":"3"},)"
                R"({"nodeId":"7","fieldName":"cfg","fieldValue":3.5}]})");
  EXPECT_EQ(sent("/task/openapi/outputs").back().body, R"({"apiKey":"k-1","taskId":"t-9"})");
  EXPECT_TRUE(sent("/openapi/v2/models").empty());  // the hosted road is never touched
}

TEST_F(Scripted, SavedAppRunBodiesAndFailures) {
  Json pro = provider();
  // The app has an id and no fields, so the node list in the request is empty.
  pro["rh_apps"] = Json::array({{{"appId", "a1"}}});
  f.write_providers(Json::array({pro}).dump());
  // A numeric task id is as good as a text one, and the output below may be a single object
  // instead of a list.
  script("/task/openapi/ai-app/run", {R"({"code": 0, "data": {"taskId": 5}})"});
  script("/task/openapi/outputs", {R"({"code": 0, "data": {"fileUrl": "/assets/output/o.png"}})"});
  const auto run_app = [&] {
    const generation::PromptRecorder recorder = [](std::string_view) {};
    Json params = Json::object();
    const generation::AdapterRequest request{.prompt = "p", .size = "", .quality = "", .model = "rh-app:a1",
                                             .reference_images = Json(), .provider = pro, .workflow_params = params,
                                             .aspect_ratio = "", .record_debug = recorder};
    return generate_runninghub_provider_image(f.ctx(), run(), *f.workflows, request);
  };
  EXPECT_EQ(run_app().image["value"], "/assets/output/o.png");
  EXPECT_EQ(sent("/task/openapi/ai-app/run").at(0).body, R"({"apiKey":"k-1","webappId":"a1","nodeInfoList":[]})");

  // The first five cases fail at the submit step, so their outputs text is not needed. A filled
  // msg becomes the detail on its own; with an empty one the whole answer is quoted. Plain strings
  // in data are no image output, and code 805 means failure both as number and as text, with
  // exception_message preferred when there is one.
  const struct {
    std::string create, outputs;
    int status;
    std::string detail;
  } cases[] = {
      {R"({"code": 1, "msg": "余额不足"})", "", 502, "余额不足"},
      {R"({"code": 1, "msg": ""})", "", 502, R"(RunningHub 提交失败：{"code": 1, "msg": ""})"},
      {R"([1])", "", 502, "RunningHub 提交失败：[1]"},
      {R"({"code": "0", "data": {"taskId": ""}})", "", 502, R"(RunningHub 未返回 taskId：{"code": "0", "data": {"taskId": ""}})"},
      {R"({"code": 0, "data": "t"})", "", 502, R"(RunningHub 未返回 taskId：{"code": 0, "data": "t"})"},
      {R"({"code": 0, "data": {"taskId": "t"}})", R"({"code": 0, "data": ["a.png"]})", 502,
       R"(RunningHub 任务无图片输出：{"code": 0, "data": ["a.png"]})"},
      {R"({"code": 0, "data": {"taskId": "t"}})", R"({"code": 805, "data": {"failedReason": {"exception_message": "oom"}}})",
       502, "RunningHub 任务失败：oom"},
      {R"({"code": 0, "data": {"taskId": "t"}})", R"({"code": "805"})", 502, R"(RunningHub 任务失败：{"code": "805"})"},
  };
  for (const auto& c : cases) {
    script("/task/openapi/ai-app/run", {c.create});
    script("/task/openapi/outputs", {c.outputs});
    EXPECT_EQ(detail_of([&] { run_app(); }, c.status), c.detail) << c.create;
  }
  // Never finished: the deadline ends the wait (the fake clock moves ten minutes a pause).
  step = 600;
  script("/task/openapi/ai-app/run", {R"({"code": 0, "data": {"taskId": "t"}})"});
  // A single answer repeats, so the task stays unfinished until the fake clock passes the
  // deadline. The last answer seen is quoted in the error.
  script("/task/openapi/outputs", {R"({"code": 804})"});
  EXPECT_EQ(detail_of([&] { run_app(); }, 504), R"(RunningHub 任务超时：{"code": 804})");
  // A stopping server ends the wait at once.
  step = 2.5;
  // The runs above have already slept more than twice, so the first pause of this run cancels.
  cancel_after = 2;
  // Cancelling has its own exception type, so it cannot be taken for an upstream failure or a
  // timeout.
  EXPECT_THROW(run_app(), providers::ImageTaskCancelled);
}

TEST_F(Scripted, HostedImageRun) {
  script("/openapi/v2/media/upload/binary", {R"({"data": {"download_url": "https://rh/up-a.png"}})"});
  script("/openapi/v2/acme/img", {R"({"taskId": "T1"})"});
  // The results sit one level down, in data, and the first query still says RUNNING.
  script("/openapi/v2/query", {R"({"status": "RUNNING"})", R"({"status": "SUCCESS", "data": {"results": [{"url": "https://cdn/out.png"}]}})"});
  // The local file has to be uploaded before the service can read it; the https address can be
  // passed on as it is.
  Json refs = Json::array({{{"url", "/assets/input/a.png"}}, {{"url", "https://cdn/ref.png"}}});
  generation::ImageAnswer got = image("acme/img", refs);
  EXPECT_EQ(got.image, Json::parse(R"({"type": "url", "value": "https://cdn/out.png"})"));
  // The size 1536x1024 reduces to 3:2 and to the 2k option. "high" is not offered, so standard is
  // sent. The single image field takes the first reference, and the default "20" becomes a number
  // because its type is INT. The ratio field is left out. The prompt keeps its spaces, unlike on
  // the workflow road.
  EXPECT_EQ(sent("/openapi/v2/acme/img").at(0).body,
            R"({"prompt":" 沙发 ","aspectRatio":"3:2","resolution":"2k","width":1536,"height":1024,"quality":"standard","image":"https://rh/up-a.png","steps":20})");
  EXPECT_EQ(sent("/openapi/v2/acme/img").at(0).header("authorization"), "Bearer k-1");
  EXPECT_EQ(sent("/openapi/v2/query").at(0).body, R"({"taskId":"T1"})");
  // Two queries, each after a pause of 2, although the fake clock moved by 2.5 each time.
  EXPECT_EQ(sleeps, (std::vector<double>{2, 2}));

  // An unknown model: only the prompt and every reference under imageUrls; an image at once.
  sleeps.clear();
  script("/openapi/v2/other/model", {R"({"taskId": "T2", "results": [{"url": "https://cdn/now.png"}]})"});
  // The constructor put no handler on this path, so it is registered here.
  f.fake.post("/openapi/v2/other/model", [](const httplib::Request&, httplib::Response& s) {
    s.set_content(R"({"taskId": "T2", "results": [{"url": "https://cdn/now.png"}]})", "application/json");
  });
  got = image("other/model", refs, Json::object(), "auto");
  EXPECT_EQ(got.image["value"], "https://cdn/now.png");
  EXPECT_EQ(got.raw["taskId"], "T2");
  // The submit answer already holds an image, so nothing is polled even though a task id came with
  // it.
  EXPECT_TRUE(sleeps.empty());
  // With size "auto" and no known params, no ratio or size is sent.
  EXPECT_EQ(f.fake.last().body, R"({"prompt":" 沙发 ","imageUrls":["https://rh/up-a.png","https://cdn/ref.png"]})");

  // An empty query list marks cases that fail before any polling. On this road "cancel" is not a
  // final status, so the wait runs on to a 504; the video road below treats it as a failure.
  const struct {
    std::vector<std::string> submit, query;
    int status;
    std::string detail;
  } cases[] = {
      {{R"({"msg": "no"})"}, {}, 502, R"(RunningHub 未返回 taskId 或图片结果：{"msg": "no"})"},
      {{R"([])"}, {}, 502, "RunningHub 未返回 taskId 或图片结果：[]"},
      {{R"({"taskId": "T"})"}, {R"({"status": "failed", "msg": "x"})"}, 502, R"(RunningHub 任务失败：{"status": "failed", "msg": "x"})"},
      {{R"({"taskId": "T"})"}, {R"({"status": "cancel"})"}, 504, R"(RunningHub 生图任务超时：{"status": "cancel"})"},
  };
  // At 700 seconds a pause the cancel case reaches its deadline after a few polls.
  step = 700;
  for (const auto& c : cases) {
    script("/openapi/v2/acme/img", c.submit);
    script("/openapi/v2/query", c.query);
    EXPECT_EQ(detail_of([&] { image("acme/img", Json()); }, c.status), c.detail);
  }
  // An HTTP error on submit comes out as the client's own exception with its status, not as an
  // Error with a detail text.
  script("/openapi/v2/acme/img", {R"({"msg": "bad"})"}, 401);
  try {
    image("acme/img", Json());
    ADD_FAILURE();
  } catch (const http::ClientError& e) {
    EXPECT_EQ(e.kind(), http::ClientError::Kind::Status);
    EXPECT_EQ(e.status(), 401);
  }
  // An endpoint on another origin is refused before anything is uploaded or sent there.
  morvat::test::FakeUpstream other;
  // Earlier runs in this test have uploaded files, so the check compares against the count taken
  // here and not against zero.
  const std::size_t uploads = sent("/openapi/v2/media/upload/binary").size();
  EXPECT_EQ(detail_of([&] { image(other.url("/openapi/v2/x"), refs); }, 400).rfind("RunningHub 模型地址必须与 Base URL 同源：", 0), 0u);
  EXPECT_EQ(other.request_count(), 0u);
  EXPECT_EQ(sent("/openapi/v2/media/upload/binary").size(), uploads);
}

TEST_F(Scripted, HostedImageRunWithoutKey) {
  // A second fixture without a key; the one in Scripted has one. Only the clock, the cancel signal
  // and the random source are borrowed through run().
  test::Fixture bare;
  bare.dir.write("user/assets/input/a.png", "PNG");
  const Json pro = {{"id", "runninghub"}, {"base_url", bare.fake.url("")}};
  Json params = Json::object();
  const generation::PromptRecorder recorder = [](std::string_view) {};
  const Json refs = Json::array({{{"url", "/assets/input/a.png"}}});
  const generation::AdapterRequest request{.prompt = "p", .size = "1:1", .quality = "", .model = "acme/img",
                                           .reference_images = refs, .provider = pro, .workflow_params = params,
                                           .aspect_ratio = "", .record_debug = recorder};
  EXPECT_EQ(detail_of([&] { generate_runninghub_provider_image(bare.ctx(), run(), *bare.workflows, request); }, 400),
            "未配置 RunningHub API Key，请在 RH 设置中填写。");
  // The request carries a local reference, so a count of zero shows that the key is checked before
  // the upload too.
  EXPECT_EQ(bare.fake.request_count(), 0u);
}

TEST_F(Scripted, VideoRun) {
  morvat::test::FakeUpstream media;
  // The finished video is fetched from a separate server, as the result address need not belong to
  // the service.
  media.get("/v.mp4", [](const httplib::Request&, httplib::Response& s) { s.set_content("MP4", "video/mp4"); });
  script("/openapi/v2/acme/vid", {R"({"taskId": "V1"})"});
  // A video in the answer ends the wait, not the status: "finish" without one is polled again,
  // while RUNNING with one is accepted.
  script("/openapi/v2/query", {R"({"status": "finish"})",
                               R"({"status": "RUNNING", "data": {"videos": [")" + media.url("/v.mp4") + R"("]}})"});
  // The values are picked to be changed or dropped on the way: a blank ratio, a duration past the
  // limit, an upper-case resolution, and a watermark flag for which acme/vid has no field.
  models::CanvasVideoRequest payload;
  payload.prompt = "转一圈";
  payload.model = "acme/vid";
  payload.aspect_ratio = "  ";
  payload.duration = 120;
  payload.resolution = "1080P";
  payload.generate_audio = true;
  payload.watermark = true;
  // The blank address is skipped before frames are assigned, so 2.png becomes the last frame and
  // 3.png finds no field.
  for (const char* u : {"https://cdn/1.png", "", "https://cdn/2.png", "https://cdn/3.png"}) {
    models::AIReference r;
    r.url = u;
    payload.images.push_back(r);
  }
  // The result is saved under this directory, so it has to exist before the run.
  std::filesystem::create_directories(f.locations().output_output_dir);
  const generation::MediaSaveDeps saving{.config = *f.config, .client = f.client, .server_port = 0};
  const Json got = generate_runninghub_video(f.ctx(), run(), payload, provider(), saving);
  // The blank ratio becomes 16:9 with the size 1280x720, and 120 is cut to 60 and sent as text.
  EXPECT_EQ(sent("/openapi/v2/acme/vid").at(0).body,
            R"({"prompt":"转一圈","aspectRatio":"16:9","size":"1280x720","duration":"60","resolution":"1080p","generateAudio":true,"firstFrameImage":"https://cdn/1.png","lastFrameImage":"https://cdn/2.png"})");
  EXPECT_EQ(got["task_id"], "V1");
  ASSERT_EQ(got["videos"].size(), 1u);
  const std::string local = got["videos"][0];
  // The result names the saved copy, not the address it came from; the middle part of the file
  // name is left open.
  EXPECT_TRUE(local.starts_with("/assets/output/VID-") && local.ends_with(".mp4")) << local;
  EXPECT_EQ(sleeps, (std::vector<double>{3, 3}));  // "finish" does not end a video wait

  // Status 0 marks a run that succeeds, and detail then holds the expected address. CANCEL and "4"
  // both end in failure, with failReason preferred over the whole answer. In the last case "bare"
  // is skipped and the local path is returned unchanged.
  const struct {
    std::vector<std::string> submit, query;
    int status;
    std::string detail;
  } cases[] = {
      {{R"({"msg": "x"})"}, {}, 502, R"(RunningHub 视频生成成功但没有返回视频：{"msg": "x"})"},
      {{R"({"taskId": "V"})"}, {R"({"status": "CANCEL", "data": {"failReason": "违规"}})"}, 502, "RunningHub 任务失败：违规"},
      {{R"({"taskId": "V"})"}, {R"({"status": "4"})"}, 502, R"(RunningHub 任务失败：{"status": "4"})"},
      {{R"({"taskId": "V"})"}, {R"({"status": "done", "data": ["bare", "/output/v.mp4"]})"}, 0, "/output/v.mp4"},
  };
  for (const auto& c : cases) {
    script("/openapi/v2/acme/vid", c.submit);
    script("/openapi/v2/query", c.query);
    if (c.status == 0) {
      EXPECT_EQ(generate_runninghub_video(f.ctx(), run(), payload, provider(), saving)["videos"][0], c.detail);
    } else {
      EXPECT_EQ(detail_of([&] { generate_runninghub_video(f.ctx(), run(), payload, provider(), saving); }, c.status),
                c.detail);
    }
  }
  // The running answer repeats, so large clock steps bring the run to its deadline.
  step = 1000;
  script("/openapi/v2/acme/vid", {R"({"taskId": "V"})"});
  script("/openapi/v2/query", {R"({"status": "running"})"});
  EXPECT_EQ(detail_of([&] { generate_runninghub_video(f.ctx(), run(), payload, provider(), saving); }, 504),
            R"(RunningHub 任务超时：{"status": "running"})");
}

TEST(RunningHubVideoUrls, CollectedInOrderOnce) {
  // Addresses are kept in the order met and once each. The search goes down through data, result,
  // output and videos, but ignores unknown members and a bare array at the top. An address has to
  // start with lower-case http or a local path: //a/2.mp4, the one with a leading space and the
  // one in capitals are all dropped. A last-frame picture is collected as well.
  const struct {
    const char* raw;
    std::vector<std::string> urls;
  } cases[] = {
      {R"({"last_frame_url": "https://a/last.png", "data": {"video_url": "https://a/v.mp4"}})",
       {"https://a/last.png", "https://a/v.mp4"}},
      {R"({"url": "https://a/v.mp4", "data": [{"video_url": "https://a/v.mp4"}, {"url": "/assets/output/w.mp4"}]})",
       {"https://a/v.mp4", "/assets/output/w.mp4"}},
      {R"({"result": {"videos": ["https://a/1.mp4", "//a/2.mp4", " https://a/3.mp4", "HTTPS://a/4.mp4"]}})",
       {"https://a/1.mp4"}},
      {R"({"data": {"result": [{"output": {"video": "/output/x.mp4"}}]}})", {"/output/x.mp4"}},
      {R"({"other": "https://a/v.mp4"})", {}},
      {R"(["https://a/v.mp4"])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(generation::video_output_urls(Json::parse(c.raw)), c.urls) << c.raw;
}

}  // namespace
}  // namespace morvat::runninghub
