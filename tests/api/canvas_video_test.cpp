// POST /api/canvas-video against fake video gateways on 127.0.0.1: validation, the hand-offs to
// the Jimeng and RunningHub generators, the submit loop over candidate URLs, task polls, stored
// videos and the explained upstream refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/files.hpp"
#include "jimeng/pending_error.hpp"
#include "providers/image_tasks.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"

namespace morvat {
namespace {

struct Reply {
  int status;
  Json body;
};

// Replaces the application's whole provider list. Keys are not part of it: the tests give them as
// environment variables.
void write_providers(const test::AppFixture& f, const Json& list) {
  files::write_atomic(f.user_data_dir() / "data" / "api_providers.json", list.dump());
}

// Sends one request over a connection of its own. The bind address sets where the client appears
// to come from, which lets a test choose the peer that the server sees.
Reply post_video(const test::AppFixture& f, const Json& body, const std::string& bind_address = "") {
  test::HttpConnection c(f.port(), {.bind_address = bind_address});
  const std::string text = body.dump();
  c.send_raw("POST /api/canvas-video HTTP/1.1\r\nHost: " + f.host() +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
             "\r\nConnection: close\r\n\r\n" + text);
  const test::HttpReply r = c.read_reply();
  // Parsing without exceptions gives a discarded value for a reply that is not JSON, so the
  // caller's status check can still report what happened.
  return {r.status, r.body.empty() ? Json() : Json::parse(r.body, nullptr, false)};
}

// The base URL is empty because this protocol is served by a generator inside the application. The
// display name matters: it appears in the text of the 501 refusal.
const Json kJimengEntry = {{"id", "jm"}, {"name", "即梦"}, {"base_url", ""}, {"protocol", "jimeng"}, {"enabled", true}};

TEST(CanvasVideo, BodyWithoutPromptIs422AndJimengWithoutGeneratorIs501) {
  // The generator is emptied before the server starts, which leaves the route with nothing to hand
  // the request to.
  test::AppFixture f({.before_start = [](app::App& a) { a.jimeng_video_generator() = {}; }});
  write_providers(f, Json::array({kJimengEntry}));
  EXPECT_EQ(post_video(f, {{"provider_id", "jm"}}).status, 422);
  // A blank prompt passes the validation, which asks only that the field be there. The request
  // then gets as far as the missing generator.
  EXPECT_EQ(post_video(f, {{"prompt", "   "}, {"provider_id", "jm"}}).status, 501);
  const Reply r = post_video(f, {{"prompt", "a chair"}, {"provider_id", "jm"}});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body["detail"], "视频平台 即梦 的生成接口尚未接入");
}

TEST(CanvasVideo, JimengGeneratorSeesTrimmedPromptAndPeerTrustAndItsPendingTaskIs202) {
  // These variables are declared before the fixture and so outlive the application, whose
  // generator refers to them.
  std::atomic<int> calls{0};
  std::atomic<bool> last_loopback{true};
  std::string prompt;
  test::AppFixture f({.before_start = [&](app::App& a) {
    a.jimeng_video_generator() = [&](const models::CanvasVideoRequest& request, bool peer_is_loopback,
                                     const providers::CancelSignal&) -> Json {
      ++calls;
      last_loopback = peer_is_loopback;
      prompt = request.prompt;
      // The model name is the test's switch: "queued" throws as a task that is still waiting
      // would, and any other model returns a finished video.
      if (request.model == "queued") throw jimeng::JimengPendingError("sub-9", "video");
      return Json{{"videos", {"/assets/output/VID-x.mp4"}}, {"task_id", "sub-1"}, {"raw", Json::object()}};
    };
  }});
  write_providers(f, Json::array({kJimengEntry}));

  Reply r = post_video(f, {{"prompt", "  a chair  "}, {"provider_id", "jm"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["videos"][0], "/assets/output/VID-x.mp4");
  EXPECT_EQ(prompt, "a chair");
  EXPECT_TRUE(last_loopback);

  r = post_video(f, {{"prompt", "a chair"}, {"provider_id", "jm"}, {"model", "queued"}}, "127.0.0.2");
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.body["jimeng_pending"], true);
  // The id from the exception reaches the client, so the task is not lost with the reply.
  EXPECT_EQ(r.body["submit_id"], "sub-9");
  EXPECT_FALSE(last_loopback);
  EXPECT_EQ(calls, 2);
}

// A fake video gateway (generic at /v1, the Yuli gateway under /yuli-ai.com, RunningHub at its
// root, result files under /files) and an App whose waits pass on a fake clock.
class CanvasVideoRoute : public ::testing::Test {
 protected:
  // The order of the members matters. The application comes last because its clock uses the lock,
  // the list and the time above it, and being destroyed first it cannot touch them after their
  // end.
  std::mutex m;
  std::vector<double> sleeps;
  double now = 0;
  test::FakeUpstream gateway;
  test::AppFixture f{{.env = {{"API_PROVIDER_GW_KEY", "gw-key"}, {"API_PROVIDER_YL_KEY", "yl-key"},
                              {"API_PROVIDER_NOBASE_KEY", "k"}, {"API_PROVIDER_DOWN_KEY", "k"},
                              {"RUNNINGHUB_API_KEY", "rh-key"}, {"API_PROVIDER_ARK_KEY", "ark-key"}, {"COMFLY_BASE_URL", ""}, {"VIDEO_POLL_TIMEOUT", "60"}},
                      .configure = [this](app::AppConfig& c) {
                        // The time moves only by the pauses that are asked for. The timeout of 60
                        // is therefore counted in pretended seconds, and the list of pauses shows
                        // the polling rhythm exactly.
                        c.wait_clock = {[this] {
                                          std::lock_guard lock(m);
                                          return now;
                                        },
                                        [this](double seconds) {
                                          std::lock_guard lock(m);
                                          sleeps.push_back(seconds);
                                          now += seconds;
                                        }};
                      }}};

  CanvasVideoRoute() {
    // The entries that must fail lack one thing apiece: "nobase" has a key but no address, "nokey"
    // has an address but no key in the environment, and "down" has both but points to port 1,
    // where the connection is expected to fail.
    write_providers(f, Json::array({entry("gw", "Gateway", gateway.url("/v1")),
                                    entry("yl", "玉玉API", gateway.url("/yuli-ai.com/v1")),
                                    entry("nobase", "NoBase", ""), entry("nokey", "NoKey", gateway.url("/v1")),
                                    entry("down", "Down", "http://127.0.0.1:1/v1"),
                                    entry("runninghub", "RunningHub", gateway.url(""), "runninghub"),
                                    entry("ark", "Ark relay", gateway.url("/relay/ark"), "volcengine")}));
    gateway.get("/files/*", [](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/files/missing.mp4") {
        res.status = 404;
        return;
      }
      // The path is part of the content, so a test can tell which file was downloaded.
      res.set_content("MP4:" + req.path, "video/mp4");
    });
  }

  static Json entry(const std::string& id, const std::string& name, const std::string& base,
                    const std::string& protocol = "openai") {
    return {{"id", id}, {"name", name}, {"base_url", base}, {"protocol", protocol}, {"enabled", true}};
  }
  // Answers POSTs (or GETs) on `path` with a status, a body and its type.
  void answer(const std::string& path, int status, std::string body, bool get = false,
              std::string type = "application/json") {
    // The body and type are moved into the handler, which has to keep them for requests that
    // arrive after this call has returned.
    auto handler = [status, body = std::move(body), type = std::move(type)](const httplib::Request&,
                                                                             httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    };
    if (get) {
      gateway.get(path, handler);
    } else {
      gateway.post(path, handler);
    }
  }
  // Sends just a prompt and a provider, so the model and the other settings in the requests that
  // follow are the route's defaults.
  Reply video(const std::string& provider, const std::string& prompt = "a chair") {
    return post_video(f, {{"prompt", prompt}, {"provider_id", provider}});
  }
  // Lists the recorded requests as "METHOD /path", without their queries. Comparing the whole list
  // checks the order of the calls and shows that there were no others.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : gateway.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

TEST_F(CanvasVideoRoute, GenericSubmitMovesOnFromAMissingEndpointPollsAndStoresTheVideos) {
  // A 404 marks the endpoint as missing, so the submit goes on to the second candidate.
  answer("/v1/videos/generations", 404, "<!DOCTYPE html><title>nope</title>", false, "text/html");
  answer("/v2/videos/generations", 200, R"({"id": "task_7"})");
  std::atomic<int> polls{0};
  gateway.get("/v2/videos/generations/task_7", [&](const httplib::Request&, httplib::Response& res) {
    const Json done = {{"status", "SUCCEEDED"},
                       {"data", {{"videos", {gateway.url("/files/a.mp4"), gateway.url("/files/missing.mp4")}}}}};
    // The first poll finds the task still running and the second finds it done. The finished
    // answer names two files, of which one cannot be downloaded.
    res.set_content(++polls == 1 ? R"({"status": "processing"})" : done.dump(), "application/json");
  });

  const Reply r = video("gw");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> keys;
  for (const auto& item : r.body.items()) keys.push_back(item.key());
  // The names are not in alphabetical order, so this fixes the order in which the reply lists
  // them.
  EXPECT_EQ(keys, (std::vector<std::string>{"videos", "task_id", "raw"}));
  EXPECT_EQ(r.body["task_id"], "task_7");
  EXPECT_EQ(r.body["raw"]["status"], "SUCCEEDED");
  ASSERT_EQ(r.body["videos"].size(), 2u);
  const std::string local = r.body["videos"][0];
  EXPECT_TRUE(local.starts_with("/assets/output/VID-")) << local;
  // One failed download does not spoil the reply: this video keeps its upstream address and its
  // place in the list.
  EXPECT_EQ(r.body["videos"][1], gateway.url("/files/missing.mp4"));  // its download failed
  EXPECT_EQ(f.get(local).body, "MP4:/files/a.mp4");
  // The polls go to /v2, the candidate that accepted the task, and the downloads come after the
  // last poll.
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /v1/videos/generations", "POST /v2/videos/generations",
                                               "GET /v2/videos/generations/task_7", "GET /v2/videos/generations/task_7",
                                               "GET /files/a.mp4", "GET /files/missing.mp4"}));
  // A pause comes before each poll and grows by the factor 1.6, here from 2 to 3.2 seconds.
  EXPECT_EQ(sleeps, (std::vector<double>{2, 2 * 1.6}));
  for (const auto& req : gateway.requests()) {
    // The key goes along with submits and polls, but not with the downloads, whose addresses come
    // out of the gateway's answer.
    EXPECT_EQ(req.has_header("authorization"), !req.path.starts_with("/files/")) << req.path;
  }
  // Request 0 is the submit that got the 404, so the accepted one is at index 1.
  const Json sent = Json::parse(gateway.requests()[1].body);
  EXPECT_EQ(sent["model"], "veo3-fast");
  EXPECT_EQ(sent["prompt"], "a chair");
}

TEST_F(CanvasVideoRoute, YuliClassicBodyAndAnAnswerWithVideosIsNotPolled) {
  // The answer has both a task id and a video. The video settles it: the file is fetched at once
  // and the id is merely passed on.
  answer("/yuli-ai.com/v1/video/create", 200,
         Json{{"task_id", "y-1"}, {"video_url", gateway.url("/files/y.mp4")}}.dump());
  const Reply r = video("yl", "一把椅子");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["task_id"], "y-1");
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /yuli-ai.com/v1/video/create", "GET /files/y.mp4"}));
  const Json sent = Json::parse(gateway.requests()[0].body);
  // Compares the whole body, so a field of the generic form that slipped in would fail here.
  EXPECT_EQ(sent, (Json{{"model", "veo3-fast"}, {"prompt", "一把椅子"}, {"enhance_prompt", true}, {"aspect_ratio", "16:9"}}));
  EXPECT_EQ(gateway.requests()[0].header("authorization"), "Bearer yl-key");
}

TEST_F(CanvasVideoRoute, AVolcanoRelayRootGetsTheGenericBodyOnVolcanoUrls) {
  // The base URL ends in neither a version nor a known path. It is used as the submit address
  // itself, and the poll adds the task id to it.
  answer("/relay/ark", 200, R"({"id": "cgt-1"})");
  answer("/relay/ark/cgt-1", 200, Json{{"status", "succeeded"}, {"content", {{"video_url", gateway.url("/files/k.mp4")}}}}.dump(), true);
  const Reply r = video("ark");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["task_id"], "cgt-1");
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /relay/ark", "GET /relay/ark/cgt-1", "GET /files/k.mp4"}));
  const Json sent = Json::parse(gateway.requests()[0].body);
  EXPECT_EQ(sent["prompt"], "a chair");
  // Volcano Engine's own body carries the prompt inside a "content" list. Its absence shows that
  // the protocol alone does not choose that form.
  EXPECT_FALSE(sent.contains("content"));
}

TEST_F(CanvasVideoRoute, RefusalsBeforeAnythingIsSentAndExplainedUpstreamRefusals) {
  Reply r = video("nobase");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "NoBase 未配置 Base URL");
  r = video("nokey");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "未配置 NoKey 的 API Key，请在 API 设置中填写。");
  // Both refusals come from the settings alone, without a request to the gateway.
  EXPECT_EQ(gateway.request_count(), 0u);

  std::string names;
  // Builds "m1,m2,...,m45". With 45 names the explanation has to cut its list to the first 30 and
  // still give the full number.
  for (int i = 1; i <= 45; ++i) names += (i > 1 ? "," : "") + std::string("m") + std::to_string(i);
  // The explanation is chosen by the text of the upstream's answer, while the status is passed on
  // as it came. "slow down" matches no known text, so it falls through to the general message,
  // which quotes the answer.
  const struct {
    int status;
    std::string body;
    std::string detail_start;
  } cases[] = {
      {400, "model veo3-fast not in [" + names + "]", "上游「Gateway」不识别模型「veo3-fast」。\n\n上游支持的视频模型清单（共 45 个，仅显示前 30 个）：\n  m1, m2"},
      {503, R"({"error": "model_not_found"})", "上游「Gateway」识别了模型「veo3-fast」，但你的 API Key 账号下"},
      {400, "text.duration invalid", "上游「Gateway」模型「veo3-fast」不支持当前时长参数。"},
      {400, "audio duration too small", "上游「Gateway」模型「veo3-fast」拒绝了参考音频：时长太短（不足 1.8 秒）。"},
      {451, "InputImageSensitiveContentDetected", "上游「Gateway」拦截了输入参考图"},
      {429, "slow down", "上游视频接口错误：slow down"},
  };
  for (const auto& c : cases) {
    // Clearing in each round makes the count below cover one case at a time.
    gateway.clear_requests();
    answer("/v1/videos/generations", c.status, c.body);
    r = video("gw");
    EXPECT_EQ(r.status, c.status) << c.body;
    // Compares the beginning only, because the explanations go on after it.
    EXPECT_TRUE(r.body["detail"].get<std::string>().starts_with(c.detail_start)) << r.body;
    EXPECT_EQ(gateway.request_count(), 1u);  // not a missing endpoint: the second candidate is never tried
  }
  // A status no client knows is no status to pass on.
  answer("/v1/videos/generations", 999, "odd");
  r = video("gw");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(r.body["detail"], "上游视频接口错误：odd");
}

TEST_F(CanvasVideoRoute, UnusableAnswersAndFailedTasks) {
  // One scripted answer of the gateway. The defaults describe the common case, a JSON answer to a
  // POST, and polls set the last member to true.
  struct Scripted {
    std::string path;
    int status;
    std::string body;
    std::string type = "application/json";
    bool get = false;
  };
  // A web page sent with status 200, which stands for an address that leads to a site and not to
  // the API.
  const std::string html = "<html><head><title>console</title></head></html>";
  // The first two cases fail at the submit with answers that are not JSON. The next two are valid
  // JSON without a task or a video, including a bare list. The last three fail while polling: a
  // web page on all three poll addresses, an unfollowed redirect, and a task that reports its own
  // failure. Whatever status the gateway sent, the client gets 502.
  const struct {
    std::vector<Scripted> answers;
    int status;
    std::string detail_start;
  } cases[] = {
      {{{"/v1/videos/generations", 200, html, "text/html"}, {"/v2/videos/generations", 200, html, "text/html"}},
       502, "上游视频接口返回了网页 HTML，而不是 JSON（状态 200）。"},
      {{{"/v1/videos/generations", 404, "no", "text/plain"}, {"/v2/videos/generations", 200, "oops", "text/plain"}},
       502, "上游视频接口返回非 JSON 响应（状态 200）：oops"},
      {{{"/v1/videos/generations", 200, R"({"status": "ok"})"}}, 502, R"(视频生成成功但没有返回视频：{"status": "ok"})"},
      {{{"/v1/videos/generations", 200, "[1]"}}, 502, "视频生成成功但没有返回视频：[1]"},
      {{{"/v1/videos/generations", 200, R"({"task_id": "t9"})"}, {"/v1/videos/generations/t9", 200, html, "text/html", true},
        {"/v1/tasks/t9", 200, html, "text/html", true}, {"/v2/videos/generations/t9", 200, html, "text/html", true}},
       502, "视频任务查询失败：t9"},
      {{{"/v1/videos/generations", 200, R"({"task_id": "t9"})"}, {"/v2/videos/generations/t9", 302, "moved", "text/plain", true}},
       502, "上游视频接口错误：moved"},
      {{{"/v1/videos/generations", 200, R"({"task_id": "t9"})"},
        {"/v1/videos/generations/t9", 200, R"({"status": "FAILED", "fail_reason": "PUBLIC_ERROR_SAFETY"})", "application/json", true}},
       502, "视频生成被上游内容安全策略拦截（错误码：PUBLIC_ERROR_SAFETY）。"},
  };
  for (const auto& c : cases) {
    // Every other path answers 404.
    gateway.post("/*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Covers the API paths alone, which leaves the result files under /files as they are. The
    // case's own answers are added afterwards and have to win over these two on their paths.
    gateway.get("/v*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    for (const Scripted& a : c.answers) answer(a.path, a.status, a.body, a.get, a.type);
    const Reply r = video("gw");
    EXPECT_EQ(r.status, c.status) << c.detail_start;
    EXPECT_TRUE(r.body["detail"].get<std::string>().starts_with(c.detail_start)) << r.body;
  }
}

TEST_F(CanvasVideoRoute, TransportFailureIsLoggedOnceAnd502) {
  // The application runs inside the test's process, so its log lines land in the captured output.
  // The capture ends after the reply has arrived, when the failure has been logged.
  testing::internal::CaptureStdout();
  const Reply r = video("down");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body["detail"].get<std::string>().starts_with("请求上游视频接口失败：")) << r.body;
  std::size_t lines = 0;
  // The first search asks for the full line with provider and model, and the later ones for the
  // bare tag. A second line of another wording would therefore be counted too. Starting at the
  // next character keeps the search from finding the same line again.
  for (std::size_t at = out.find("[NET-ERR] 视频 网络/TLS错误 provider=down model=veo3-fast"); at != std::string::npos;
       at = out.find("[NET-ERR] ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << out;
}

TEST_F(CanvasVideoRoute, RunningHubEntryNeedsNoBaseUrlCheckAndReachesItsRun) {
  // The model list is empty, and the run must start all the same with the model name taken
  // straight into the path.
  answer("/openapi/v2/models", 200, "[]");
  answer("/openapi/v2/acme/vid", 200, R"({"taskId": "r-1"})");
  // Unlike the generic gateways, this one is polled with a POST to a fixed address, so the answer
  // is registered without the GET flag.
  answer("/openapi/v2/query", 200,
         Json{{"status", "SUCCESS"}, {"data", {{"results", {{{"url", gateway.url("/files/r.mp4")}}}}}}}.dump());
  Reply r = post_video(f, {{"prompt", "a chair"}, {"provider_id", "runninghub"}, {"model", "acme/vid"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["task_id"], "r-1");
  EXPECT_TRUE(r.body["videos"][0].get<std::string>().starts_with("/assets/output/VID-"));

  // Answers the same run address anew, now with a failure. The status 500 is passed on with the
  // gateway's text behind the RunningHub prefix.
  answer("/openapi/v2/acme/vid", 500, "down for maintenance");
  r = post_video(f, {{"prompt", "a chair"}, {"provider_id", "runninghub"}, {"model", "acme/vid"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["detail"], "RunningHub 视频接口错误：down for maintenance");
}

TEST(CanvasVideoStop, AStoppedServerEndsTheWaitWithoutAnotherPoll) {
  test::FakeUpstream gateway;
  // The clock is set up before the application exists, so it reaches it through this pointer,
  // which is filled just before the start. It is atomic because the pause runs on a thread of the
  // server.
  std::atomic<app::App*> app{nullptr};
  std::atomic<int> pauses{0};
  std::atomic<int> polls{0};
  test::AppFixture f({.env = {{"API_PROVIDER_GW_KEY", "k"}},
                      .before_start = [&](app::App& a) { app = &a; },
                      .configure = [&](app::AppConfig& c) {
                        // The time stands still, so no timeout can end this wait. Only the stop
                        // can.
                        c.wait_clock = {[] { return 0.0; },
                                        [&](double) {
                                          // The first pause passes; the second lasts until the program stops.
                                          if (++pauses == 1) return;
                                          // Holds the request inside its second pause until the
                                          // stop signal is set, which puts the stop in the middle
                                          // of a wait and not between two.
                                          test::eventually([&] { return app.load()->stop_signal().cancelled(); });
                                        }};
                      }});
  write_providers(f, Json::array({{{"id", "gw"}, {"name", "Gateway"}, {"base_url", gateway.url("/v1")}, {"enabled", true}}}));
  gateway.post("/v1/videos/generations", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"task_id": "t1"})", "application/json");
  });
  gateway.get("/v1/videos/generations/t1", [&](const httplib::Request&, httplib::Response& res) {
    ++polls;
    res.set_content(R"({"status": "running"})", "application/json");
  });
  Reply reply{0, nullptr};
  // The request runs on a thread of its own because it gets no answer until the stop, which this
  // thread has to trigger.
  std::thread client([&] { reply = post_video(f, {{"prompt", "a chair"}, {"provider_id", "gw"}}); });
  // The pause comes before the poll, so the second pause means that the first poll is over.
  // Stopping earlier could end the wait with no poll at all.
  EXPECT_TRUE(test::eventually([&] { return pauses.load() >= 2; }));
  // The stop's first half: the wait ends while the server still answers, and says why.
  f.app().end_work();
  // The join has to follow the stop, or it would wait for a reply that is still held back. It also
  // makes the reply, written on the other thread, readable here.
  client.join();
  // Still one: after the second pause the wait ends with the 503 below and asks the gateway no
  // more.
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, (Json{{"detail", "服务正在关闭"}}));
}

}  // namespace
}  // namespace morvat
