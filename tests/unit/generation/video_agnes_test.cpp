// The Agnes gateway's value rules: pixel sizes by ratio and resolution (halves to even), frame
// counts by duration.
#include "generation/video_agnes.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "core/error.hpp"
#include "video_gateway_fixture.hpp"

namespace morvat::generation {
namespace {

// The resolution scales a base size per ratio, and each side is then rounded to a multiple of 8.
// For 16:9 at 1080p, 648 * 1.5 = 972 and 972 / 8 = 121.5, which goes to the even 122 and gives
// 976. The resolution is trimmed and its case ignored, and an unknown one such as 4k keeps the
// base size. An empty ratio means 16:9, but a blank one gives 1152x768.
TEST(AgnesValues, Dimensions) {
  const std::vector<std::tuple<std::string, std::string, int, int>> cases = {
      {"", "", 1152, 648},         {"16:9", "480p", 720, 408},   {"16:9", "1080p", 1728, 976},
      {"9:16", "480p", 408, 720},  {"4:3", "480p", 640, 480},    {"3:4", "1080p", 1152, 1536},
      {"1:1", "720p", 768, 768},   {"21:9", "480p", 800, 336},   {"21:9", "1080P", 1920, 816},
      {"9:21", "480p", 336, 800},  {"3:2", "", 1152, 768},       {"3:2", "1080p", 1728, 1152},
      {" 4:3 ", "4k", 1024, 768},  {"16:9", " 480P ", 720, 408}, {" ", "", 1152, 768}};
  for (const auto& [ratio, resolution, width, height] : cases) {
    EXPECT_EQ(agnes_video_dimensions(ratio, resolution), std::pair(width, height)) << ratio << " " << resolution;
  }
}

TEST(AgnesValues, FrameCounts) {
  // Counts have the form 8n + 1 at 24 frames per second: 7 seconds give 7 * 24 + 1 = 169. Zero,
  // null and unreadable text mean 5 seconds, fractions are cut off (5.9 gives 121), and the
  // duration is held between 1 and 18 seconds.
  const std::vector<std::pair<Json, int>> cases = {{0, 121},   {nullptr, 121}, {30, 433},  {-3, 25},   {5.9, 121},
                                                   {"7", 169}, {"5.5", 121},   {"abc", 121}, {1, 25}, {10, 241}};
  for (const auto& [duration, frames] : cases) {
    EXPECT_EQ(agnes_video_frame_count(duration), std::pair(frames, 24)) << duration.dump();
  }
  EXPECT_EQ(agnes_video_frame_count(Json(1), Json(21)), std::pair(17, 21));  // (21 - 1) / 8 = 2.5 -> 2
  // A rate of 0 falls back to 24.
  EXPECT_EQ(agnes_video_frame_count(Json(1), Json(0)), std::pair(25, 24));
  EXPECT_EQ(agnes_video_frame_count(Json(1), Json(5)), std::pair(9, 5));      // at least 9 frames
  // 18 * 60 would be 1080 frames; 441 is the ceiling, itself 8 * 55 + 1.
  EXPECT_EQ(agnes_video_frame_count(Json(18), Json(60)), std::pair(441, 60));
}

}  // namespace
}  // namespace morvat::generation

namespace morvat::generation {
namespace {

using test::VideoGatewayFixture;

models::AIReference image(std::string url, std::string role = "") {
  models::AIReference r;
  r.url = std::move(url);
  r.role = std::move(role);
  return r;
}

// Runs the generator against the fixture's local servers: one plays the gateway, another the file
// host. The provider and root are built from f, so f must stay declared before them. googletest
// makes a new object for each test, so the query count and recorded requests start fresh.
struct AgnesGenerator : ::testing::Test {
  VideoGatewayFixture f;
  Json provider = VideoGatewayFixture::provider("ag", f.agnes);
  std::string root = f.agnes.url("");
  std::vector<Json> queries;  // scripted answers of the gateway's query endpoint, in order

  static models::CanvasVideoRequest request() {
    models::CanvasVideoRequest r;
    r.prompt = "a lamp";
    r.model = "agnes-video-v2.0";
    return r;
  }
  void submit_answers(std::string body, int status = 200, std::string type = "application/json") {
    // The handler outlives this call, so it captures copies. Tests call this again halfway through
    // and rely on the newer answer replacing the older one.
    f.agnes.post("/v1/videos", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  void query_answers(std::vector<Json> answers) {
    queries = std::move(answers);
    f.agnes.get("/agnesapi", [this](const httplib::Request&, httplib::Response& res) {
      // Once the script runs out, its last answer repeats, so a poll that goes on too long still
      // gets a reply. The list must not be empty: size() - 1 would wrap around. A second call
      // doesn't reset the count.
      const std::size_t asked = std::min(query_count++, queries.size() - 1);
      res.set_content(queries[asked].dump(), "application/json");
    });
  }
  Json generate(const models::CanvasVideoRequest& r) {
    return generate_agnes_video(f.call(), r, provider, root, r.model);
  }
  // Catches only Error; the test that expects http::ClientError has its own try block. If nothing
  // is thrown, the test is marked as failed and the placeholder with status 0 lets the caller's
  // checks run on.
  Error error_of(const models::CanvasVideoRequest& r) {
    try {
      generate(r);
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return Error(0, "");
  }
  std::size_t query_count = 0;
};

TEST_F(AgnesGenerator, BodyFromTheRequest) {
  // The reference names a local file, which the gateway cannot fetch. It is uploaded to the
  // temporary host first, and the address returned there goes into the body.
  f.dir.write(f.config->locations().output_output_dir / "chair.png", "PNG");
  f.files.post("/litterbox", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("https://files.example/chair.png", "text/plain");
  });
  // The submit answer already holds a video address, so this test never reaches the query
  // endpoint.
  submit_answers(R"({"video_url": ")" + f.files.url("/videos/a.mp4") + R"("})");
  f.serve_video("a.mp4", "MP4A");

  models::CanvasVideoRequest r = request();
  r.aspect_ratio = "21:9";
  r.resolution = "480p";
  r.duration = 7;
  // Zero is a real seed and has to be sent; a request without a seed leaves the key out, as
  // checked further down.
  r.seed = 0;
  r.images = {image("/assets/output/chair.png", "first_frame")};
  const Json result = generate(r);
  const Json sent = json::parse(f.agnes.last().body);
  EXPECT_EQ(sent, Json({{"model", "agnes-video-v2.0"}, {"prompt", "a lamp"}, {"width", 800}, {"height", 336},
                        {"num_frames", 169}, {"frame_rate", 24}, {"image", "https://files.example/chair.png"},
                        {"seed", 0}}));
  EXPECT_EQ(sent.begin().key(), "model");
  EXPECT_EQ(f.agnes.last().header("Authorization"), "Bearer ag-key");

  // Already finished: saved without a query; the id keys are empty.
  ASSERT_EQ(result["videos"].size(), 1u);
  const std::string local = result["videos"][0];
  EXPECT_TRUE(local.starts_with("/assets/output/VID-")) << local;
  // "/assets/output/" is 15 characters long, so substr(15) leaves the bare file name.
  EXPECT_EQ(f.dir.read(f.config->locations().output_output_dir / local.substr(15)), "MP4A");
  EXPECT_EQ(result["task_id"], "");
  EXPECT_EQ(result["video_id"], nullptr);
  EXPECT_EQ(result["raw"], Json({{"video_url", f.files.url("/videos/a.mp4")}}));
  EXPECT_TRUE(f.pauses.empty());
  // The last request to the file host is the video download. The gateway's key must not travel
  // with it, since the video address may belong to another host.
  EXPECT_FALSE(f.files.requests().back().has_header("Authorization"));

  // Several images: key frames when a frame role is among them; a fifth image is never looked at.
  r = request();
  // The limit of four applies before empty addresses are dropped: the blank first entry uses up a
  // place, so only three images are sent and 4.png is left out.
  r.images = {image(""), image("https://h/1.png", "last_frame"), image("https://h/2.png"), image("https://h/3.png"),
              image("https://h/4.png")};
  generate(r);
  EXPECT_EQ(json::parse(f.agnes.last().body)["extra_body"],
            Json({{"image", {"https://h/1.png", "https://h/2.png", "https://h/3.png"}}, {"mode", "keyframes"}}));
  // Without a frame role the images go out as plain references, with no mode key.
  r.images = {image("https://h/1.png"), image("https://h/2.png")};
  generate(r);
  EXPECT_EQ(json::parse(f.agnes.last().body)["extra_body"], Json({{"image", {"https://h/1.png", "https://h/2.png"}}}));
  EXPECT_FALSE(json::parse(f.agnes.last().body).contains("seed"));

  // A data URL is no local file: the temporary-host upload refuses it before the submit.
  f.agnes.clear_requests();
  r.images = {image("data:image/png;base64,AAAA")};
  EXPECT_EQ(error_of(r).status(), 400);
  // The requests were cleared just before, so a count of zero belongs to this call alone: the
  // refusal comes before anything is submitted.
  EXPECT_EQ(f.agnes.request_count(), 0u);
}

TEST_F(AgnesGenerator, FollowsTheVideoIdWithGrowingPauses) {
  // Both ids are present and the video id is the one followed. Its space and slash show the
  // escaping: "+" and "%2F" in a query string, "%20" and "%2F" in a path.
  submit_answers(R"({"video_id": "v 1/2", "task_id": "t-9"})");
  // The status is read from the top level or from inside "data", in any case. The finished answer
  // has its address beside "data", not in it.
  query_answers({{{"status", "processing"}},
                 {{"data", {{"status", "queued"}}}},
                 {{"data", {{"status", "Succeeded"}}}, {"url", f.files.url("/videos/b.mp4")}}});
  f.serve_video("b.mp4", "MP4B");
  const Json result = generate(request());
  // Each pause is 1.35 times the last: 5, 5 * 1.35 = 6.75, 6.75 * 1.35 = 9.1125. Three pauses for
  // three queries mean that the wait comes before each query, the first included.
  EXPECT_EQ(f.pauses, (std::vector<double>{5, 6.75, 9.1125}));
  const auto asked = f.agnes.requests();
  EXPECT_EQ(asked.back().target, "/agnesapi?video_id=v+1%2F2&model_name=agnes-video-v2.0");
  EXPECT_EQ(asked.back().header("Authorization"), "Bearer ag-key");
  EXPECT_EQ(result["task_id"], "t-9");
  EXPECT_EQ(result["video_id"], "v 1/2");
  EXPECT_EQ(result["raw"]["data"]["status"], "Succeeded");
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"videos", "task_id", "video_id", "raw"}));
}

TEST_F(AgnesGenerator, QueryFallsBackToThePlainTaskUrlEachPass) {
  submit_answers(R"({"video_id": "v 1/2"})");
  // Only the query endpoint fails; the plain task address below answers, first with a running
  // status and then with the finished video.
  f.agnes.get("/agnesapi", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  int plain = 0;
  f.agnes.get("/v1/videos/*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(++plain == 1 ? R"({"status": "running"})" : R"({"status": "done", "video": "https://x/v.mp4"})",
                    "application/json");
  });
  const Json result = generate(request());
  std::vector<std::string> targets;
  for (const auto& q : f.agnes.requests()) {
    if (q.method == "GET") targets.push_back(q.target);
  }
  const std::string query = "/agnesapi?video_id=v+1%2F2&model_name=agnes-video-v2.0";
  // A failed query address is not given up: the second pass tries it first again before turning to
  // the plain one.
  EXPECT_EQ(targets, (std::vector<std::string>{query, "/v1/videos/v%201%2F2", query, "/v1/videos/v%201%2F2"}));
  EXPECT_EQ(result["videos"], Json::array({"https://x/v.mp4"}));  // the download failed: the URL stays
}

TEST_F(AgnesGenerator, FailuresOfTheQuery) {
  submit_answers(R"({"video_id": "vid-1"})");
  // A failure word in any case ends the poll; "data" that is a list leaves the answer as the record.
  query_answers({{{"data", Json::array()}, {"status", "failed"}, {"error", {{"message", "CONTENT_FILTER hit"}}}}});
  Error e = error_of(request());
  EXPECT_EQ(e.status(), 502);
  // rfind with position 0 matches only at the start, so this checks the opening of the message and
  // leaves the rest free.
  EXPECT_EQ(e.detail().get<std::string>().rfind("视频生成被上游内容安全策略拦截（错误码：CONTENT_FILTER hit）。", 0), 0u)
      << e.detail();

  // Both URLs refused: the last failure passes on unchanged.
  f.agnes.get("/agnesapi", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  f.agnes.get("/v1/videos/*", [](const httplib::Request&, httplib::Response& res) {
    // The redirect is not followed but counts as a failure with its own status. The expected 302,
    // not the 500 of the first address, shows that the later failure is the one reported.
    res.status = 302;
    res.set_header("Location", "/elsewhere");
  });
  try {
    generate(request());
    ADD_FAILURE();
  } catch (const http::ClientError& c) {
    EXPECT_EQ(c.kind(), http::ClientError::Kind::Status);
    EXPECT_EQ(c.status(), 302);
  }

  // JSON null and nothing failed; then a page that is no JSON.
  f.agnes.get("/agnesapi", [](const httplib::Request&, httplib::Response& res) { res.set_content("null", "application/json"); });
  // The plain address still answers 302 here, yet the error is about the task: a null body counts
  // as an answer, so there is no fallback, but it holds no record to follow.
  EXPECT_EQ(error_of(request()).detail(), "Agnes 视频任务查询失败：vid-1");
  f.agnes.get("/agnesapi", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  f.agnes.get("/v1/videos/*", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>x</html>", "text/html"); });
  e = error_of(request());  // the plain URL's page is the last failure of the pass
  EXPECT_EQ(e.status(), 502);
  EXPECT_EQ(e.detail(), "Agnes 视频接口返回非 JSON 响应（状态 200）：<html>x</html>");
}

TEST_F(AgnesGenerator, SubmitAnswersWithoutVideos) {
  // Neither an id nor an address: there is nothing to poll, so it fails at once and quotes the
  // answer in the message.
  submit_answers("{}");
  EXPECT_EQ(error_of(request()).detail(), "Agnes 视频生成成功但没有返回视频：{}");
  submit_answers("<html>gateway</html>");
  const Error e = error_of(request());
  EXPECT_EQ(e.status(), 502);
  EXPECT_EQ(e.detail(), "Agnes 视频接口返回非 JSON 响应（状态 200）：<html>gateway</html>");
  EXPECT_TRUE(f.pauses.empty());
}

TEST_F(AgnesGenerator, StoppingTheProgramEndsTheWaitWithoutAnotherQuery) {
  submit_answers(R"({"video_id": "vid-2"})");
  query_answers({{{"status", "processing"}}});
  VideoCall call = f.call();
  // Cancels during the first pause. The zero query count below shows that cancellation is noticed
  // after the pause and before the next request.
  call.clock.sleep = [this](double) { f.cancel.cancel(); };
  EXPECT_THROW(generate_agnes_video(call, request(), provider, root, "agnes-video-v2.0"), providers::ImageTaskCancelled);
  EXPECT_EQ(query_count, 0u);
}

// Calls the wait directly with its own fixture, because the window is set when the fixture is
// built. The limit is checked before the first pause, so the 504 comes with no query and no wait.
TEST(AgnesTimeout, NoQueryWhenTheWindowIsZero) {
  VideoGatewayFixture f("0");
  try {
    wait_for_agnes_video_task(f.call(), VideoGatewayFixture::provider("ag", f.agnes), "vid-7", "agnes-video-v2.0");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 504);
    EXPECT_EQ(e.detail(), "Agnes 视频生成任务超时：vid-7");
  }
  EXPECT_EQ(f.agnes.request_count(), 0u);
  EXPECT_TRUE(f.pauses.empty());
}

}  // namespace
}  // namespace morvat::generation
