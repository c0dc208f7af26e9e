// Jimeng generation through the application against the fake "dreamina": canvas videos, the
// stored outputs and the one re-query, pending tasks (202), refused local paths, and images
// through the image orchestration.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <chrono>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_dreamina.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// The result is dereferenced during static initialisation, before a test can report anything, so
// an edited literal must still be valid base64.
const std::string kPng = *base64::decode_strict(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
// The length is given because the text contains NUL bytes, and the constructor without it would
// stop at the first one: 4 + 8 + 4 + 8 = 24. The literal is split after \x18 because the "f" that
// follows is a hex digit and would join the escape.
const std::string kMp4("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24);

struct Reply {
  int status;
  // Null when the answer had no body, and a discarded value when the body was not JSON.
  Json body;
};

// Runs the application with both its outside partners faked: the command line tool and the web
// server its result links point to. Members are built in declaration order and destroyed in
// reverse, so the fakes must stay above f: its environment needs tool.path(), and the application
// goes away before what it calls.
class JimengGeneration : public ::testing::Test {
 protected:
  test::FakeDreamina tool;
  test::FakeUpstream web;
  test::AppFixture f{{.env = {{"JIMENG_BIN", tool.path().string()}, {"PATH", "/usr/bin:/bin"}, {"API_PROVIDER_JM_KEY", "jm-key"}}}};

  // The provider entry goes in here because f supplies the folder. Its id "jm" is the provider_id
  // that every generation request below sends.
  JimengGeneration() {
    files::write_atomic(f.user_data_dir() / "data" / "api_providers.json",
                        Json::array({{{"id", "jm"}, {"name", "即梦"}, {"base_url", ""}, {"protocol", "jimeng"},
                                      {"enabled", true}, {"image_models", {"jimeng-4.5"}}}})
                            .dump());
    web.get("/clip.mp4", [](const httplib::Request&, httplib::Response& res) { res.set_content(kMp4, "video/mp4"); });
  }
  // Writes the request by hand on its own connection so that a test can choose the source address,
  // which decides whether the application treats the peer as this machine.
  Reply post(const std::string& route, const Json& body, const std::string& bind_address = "") {
    test::HttpConnection c(f.port(), {.bind_address = bind_address});
    const std::string text = body.dump();
    // Content-Length counts bytes, which text.size() gives even for the Chinese prompts.
    c.send_raw("POST " + route + " HTTP/1.1\r\nHost: " + f.host() +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
               "\r\nConnection: close\r\n\r\n" + text);
    const test::HttpReply r = c.read_reply();
    // Parsing with exceptions off lets a test fail on its status check, with the body shown,
    // instead of on a parse error.
    return {r.status, r.body.empty() ? Json() : Json::parse(r.body, nullptr, false)};
  }
  // Takes the body by value to fill in what a test left out. A call with {} passes a null Json,
  // which the first assignment turns into an object.
  Reply video(Json body, const std::string& bind_address = "") {
    body["provider_id"] = "jm";
    if (!body.contains("prompt")) body["prompt"] = "a chair";
    return post("/api/canvas-video", body, bind_address);
  }
  fs::path results() const { return f.user_data_dir() / "assets" / "output"; }
  fs::path downloads() const { return f.user_data_dir() / "data" / "jimeng-downloads"; }
  // The value of a flag in a recorded call ("" when absent).
  static std::string flag(const test::FakeDreamina::Call& call, const std::string& name) {
    for (const std::string& arg : call.args) {
      // Including the "=" keeps similar flags apart: asking for "--image" does not match
      // "--images=/a.png". The first match wins when a flag is repeated.
      if (arg.starts_with(name + "=")) return arg.substr(name.size() + 1);
    }
    return {};
  }
};

TEST_F(JimengGeneration, TextToVideoStoresTheVideoAndAnswersTheResult) {
  // The line before the JSON checks that progress text on the tool's output does not spoil reading
  // the result.
  tool.on("text2video").out("progress...\n{\"submit_id\": \"s1\", \"gen_status\": \"success\", \"videos\": [\"" +
                            web.url("/clip.mp4") + "\"]}\n");
  const Reply r = video({{"aspect_ratio", ""}, {"duration", 30}, {"model", "seedance2.0"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.body["videos"].size(), 1u);
  const std::string url = r.body["videos"][0];
  EXPECT_TRUE(url.starts_with("/assets/output/VID-") && url.ends_with(".mp4")) << url;
  // "/assets/output/" is 15 characters long, so substr(15) leaves the bare file name to look up in
  // the results folder.
  EXPECT_EQ(files::read_or_throw(results() / url.substr(15)), kMp4);
  EXPECT_EQ(r.body["task_id"], "s1");
  EXPECT_EQ(r.body["raw"]["gen_status"], "success");
  // One call only: the first answer already carried a video, so its submit_id led to no re-query.
  ASSERT_EQ(tool.calls().size(), 1u);
  // Comparing the whole vector fixes the order as well as the values. The requested duration of 30
  // reaches the tool as 15, and the resolution and poll flags are added although the request names
  // neither.
  EXPECT_EQ(tool.calls()[0].args,
            (std::vector<std::string>{"text2video", "--prompt=a chair", "--duration=15", "--ratio=16:9",
                                      "--video_resolution=720P", "--poll=900", "--model_version=seedance2.0"}));
}

TEST_F(JimengGeneration, TemporaryReferencesGoAfterSuccessFailureAndPendingAndUserFilesStay) {
  const fs::path own = f.dir().write("mine/own.png", kPng);
  // The data URL has no file behind it, so the application must write one for the tool, while
  // own.png is passed from where it lies. The data URL comes first because flag() returns the
  // first --image.
  const Json body = {{"images", {{{"url", "data:image/png;base64," + base64::encode(kPng)}}, {{"url", own.string()}}}},
                     {"audios", {own.string()}}};
  // Looks at the latest call, so it works only while that call is the generation itself and not a
  // re-query.
  const auto temp_of = [&] { return fs::path(flag(tool.calls().back(), "--image")); };

  tool.on("multimodal2video").out("{\"videos\": [\"" + web.url("/clip.mp4") + "\"]}");
  Reply r = video(body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body["task_id"].is_null());
  EXPECT_TRUE(temp_of().filename().string().starts_with("jimeng_ref_"));
  EXPECT_FALSE(fs::exists(temp_of()));

  tool.on("multimodal2video").exit(3);
  r = video(body);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["detail"], "即梦 CLI 调用失败：exit=3");
  EXPECT_FALSE(fs::exists(temp_of()));

  // An id without media makes the application ask once more through query_result. That answer is
  // still "querying" and has no queue_info, so the 202 carries an empty object and not the
  // position 2 of 9 from the first output.
  tool.on("multimodal2video").out(R"({"submit_id": "q1", "queue_info": {"queue_idx": 2, "queue_length": 9}})");
  tool.on("query_result").out(R"({"submit_id": "q1", "gen_status": "querying"})");
  r = video(body);
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body, (Json{{"jimeng_pending", true}, {"submit_id", "q1"}, {"kind", "video"}, {"queue_info", Json::object()},
                          {"message", "即梦任务仍在生成中，任务未丢失。submit_id=q1"}}));
  EXPECT_EQ(tool.calls().back().args[0], "query_result");
  // The re-query is now the last call, so the generation with the --image flag is the one before
  // it.
  EXPECT_FALSE(fs::exists(fs::path(flag(tool.calls()[tool.calls().size() - 2], "--image"))));
  EXPECT_TRUE(fs::exists(own));
}

TEST_F(JimengGeneration, LocalPathsFromAnotherMachineAreRefusedBeforeTheTool) {
  const fs::path own = f.dir().write("mine/own.png", kPng);
  const Reply r = video({{"images", {{{"url", "file://" + own.string()}}}}}, "127.0.0.2");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "即梦 CLI 只支持本地文件参考素材，无法读取：file://" + own.string());
  EXPECT_TRUE(tool.calls().empty());
}

TEST_F(JimengGeneration, ReQueryCopiesOnlyMediaFromItsOwnFolderAndRemovesIt) {
  // Only an id comes back, which forces the re-query. The fake then puts a file in the folder
  // named by --download_dir and reports its path.
  tool.on("text2video").out(R"({"submit_id": "s2"})");
  tool.on("query_result")
      .download("v.mp4", kMp4)
      .out_line(R"({\"submit_id\": \"s2\", \"file_path\": \"$download_dir/v.mp4\"})");
  Reply r = video({});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string url = r.body["videos"][0];
  EXPECT_TRUE(url.starts_with("/assets/output/VID-") && url.ends_with(".mp4")) << url;
  const auto query = tool.calls().back();
  EXPECT_EQ(flag(query, "--submit_id"), "s2");
  // Each query gets a folder of its own below downloads(). The parent must still exist afterwards,
  // since is_empty throws on a missing path, but the query's folder must be gone.
  EXPECT_EQ(fs::path(flag(query, "--download_dir")).parent_path(), downloads());
  EXPECT_TRUE(fs::is_empty(downloads()));

  // A link out, a text file named .png and a file outside: none is copied; the task stays pending.
  const fs::path outside = f.dir().write("elsewhere/x.png", kPng);
  tool.on("query_result")
      .download("note.png", "just text")
      .shell("ln -s '" + outside.string() + "' \"$download_dir/link.png\"")
      .out_line(R"({\"submit_id\": \"s2\", \"queue_info\": {\"queue_idx\": 3, \"queue_length\": 10}, )"
                R"(\"images\": [\"$download_dir/note.png\", \"$download_dir/link.png\", \")" +
                outside.string() + R"(\"]})");
  // The video from the first half is already stored, so the check compares counts instead of
  // expecting an empty folder.
  const std::size_t before = std::distance(fs::directory_iterator(results()), fs::directory_iterator());
  r = video({});
  EXPECT_EQ(r.status, 202) << r.body;
  // The position comes from the re-query's queue_info: queue_idx 3 and queue_length 10 give 3/10.
  EXPECT_EQ(r.body["message"], "即梦云端排队中（第 3/10 位），任务未丢失，可继续等待或手动查询。submit_id=s2");
  EXPECT_EQ(std::distance(fs::directory_iterator(results()), fs::directory_iterator()), before);
  EXPECT_TRUE(fs::is_empty(downloads()));
}

TEST_F(JimengGeneration, FailedTasksAndAnswersWithoutMediaAre502) {
  // The failed status outweighs the video listed beside it, and fail_reason becomes the end of the
  // message.
  tool.on("text2video").out(R"({"gen_status": "fail", "fail_reason": "内容审核未通过", "videos": ["https://x/v.mp4"]})");
  Reply r = video({});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["detail"], "即梦生成失败：内容审核未通过");
  tool.on("text2video").out(R"({"gen_status": "success"})");
  r = video({});
  EXPECT_EQ(r.status, 502);
  // The detail quotes the parsed answer with the raw output added as _stdout, so the quotes inside
  // that copy are escaped once more.
  EXPECT_EQ(r.body["detail"], "即梦 CLI 未返回可用媒体结果：{\"gen_status\": \"success\", \"_stdout\": "
                              "\"{\\\"gen_status\\\": \\\"success\\\"}\"}");
}

TEST_F(JimengGeneration, ImagesThroughTheOrchestration) {
  tool.on("text2image").out("{\"submit_id\": \"i1\", \"images\": [\"" + web.url("/p.png") + "\"]}");
  web.get("/p.png", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPng, "image/png"); });
  Reply r = post("/api/online-image", {{"prompt", "一张椅子"}, {"provider_id", "jm"}, {"model", "jimeng-4.5"},
                                       {"size", "1024x1024"}, {"aspect_ratio", "1:1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto call = tool.calls().back();
  EXPECT_EQ(call.args[0], "text2image");
  EXPECT_EQ(flag(call, "--ratio"), "1:1");
  EXPECT_EQ(flag(call, "--resolution_type"), "2k");
  // The tool gets the model name without its prefix: "jimeng-4.5" becomes "4.5".
  EXPECT_EQ(flag(call, "--model_version"), "4.5");
  EXPECT_EQ(flag(call, "--poll"), "900");

  const fs::path stored = results() / "ref.png";
  files::write_atomic(stored, kPng);
  // The same route switches from text2image to image2image once the request has reference_images.
  tool.on("image2image").out("{\"images\": [\"" + web.url("/p.png") + "\"]}");
  r = post("/api/online-image", {{"prompt", "一张椅子"}, {"provider_id", "jm"}, {"model", "jimeng-4.5"},
                                 {"size", "1024x1024"}, {"reference_images", {{{"url", "/assets/output/ref.png"}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  call = tool.calls().back();
  EXPECT_EQ(call.args[0], "image2image");
  // A reference given by its /assets/output/ URL is mapped back to the stored file and passed by
  // that path, not as a temporary copy.
  EXPECT_EQ(flag(call, "--images"), stored.string());
}

// A local file reference reaches the tool from this machine, through both routes of the image
// orchestration, and is refused for another peer before the tool runs.
TEST_F(JimengGeneration, ImageLocalFileReferencesFollowThePeersTrust) {
  const fs::path own = f.dir().write("mine/own.png", kPng);
  web.get("/p.png", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPng, "image/png"); });
  tool.on("image2image").out("{\"images\": [\"" + web.url("/p.png") + "\"]}");
  // All three requests share this body, so only the route and the peer differ between them.
  const Json body = {{"prompt", "一张椅子"}, {"provider_id", "jm"}, {"model", "jimeng-4.5"}, {"size", "1024x1024"},
                     {"reference_images", {{{"url", "file://" + own.string()}}}}};

  Reply r = post("/api/online-image", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(flag(tool.calls().back(), "--images"), own.string());

  r = post("/api/canvas-image-tasks", body);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.body["task_id"];
  // Declared outside the lambda so that the last polled state can be checked and printed after the
  // wait.
  Json task;
  test::eventually([&] {
    task = Json::parse(f.get("/api/canvas-image-tasks/" + id).body);
    // Any other status ends the wait, so a failed task is reported at once by the check below
    // instead of using up the waiting time.
    return task["status"] != "queued" && task["status"] != "running";
  });
  ASSERT_EQ(task["status"], "succeeded") << task;
  ASSERT_EQ(tool.calls().size(), 2u);
  EXPECT_EQ(flag(tool.calls().back(), "--images"), own.string());

  r = post("/api/online-image", body, "127.0.0.2");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "即梦 CLI 只支持本地文件参考素材，无法读取：file://" + own.string());
  // Still the two calls from the accepted requests, so the refused one never reached the tool.
  EXPECT_EQ(tool.calls().size(), 2u);
}

}  // namespace
}  // namespace morvat
