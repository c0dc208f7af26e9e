// The four ModelScope routes over real sockets against a scripted ModelScope: the bodies each route
// submits, the checks that refuse a request before anything is sent, the per-client notices and
// the new_image broadcast on /ws/stats, the stored and served image, and a stop while tasks wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "generation/history.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_modelscope.hpp"
#include "support/file_faults.hpp"
#include "support/http_test_client.hpp"
#include "support/ws_test_client.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using test::AppFixture;
using test::FakeModelScope;

// Runs a real app against a scripted ModelScope and checks both sides: what the fake received, and
// what the client, its sockets, the output folder and the history file got back. The fixture
// starts the app in SetUp with its upstream address pointed at the fake and, by default, with a
// clock whose waits return at once. A test scripts task "t1" first and posts to a route
// afterwards; the app then submits, waits, polls and, on success, fetches the picture. The
// recorded waits are shared between the app's clock and the test. Tests needing other settings
// destroy the app and start a second one against the same fake.
struct Reply {
  int status;
  Json body;
};

// Sleeps pass at once; each remembers how many requests ModelScope had seen when it began.
struct FakeWaits {
  // Guards sleeps, which the app's side fills during a wait while the test reads and clears it.
  std::mutex mutex;
  // Seconds asked for, then the number of requests seen so far. {2, 1} is a two-second wait begun
  // after the submit and before any poll.
  std::vector<std::pair<double, std::size_t>> sleeps;
};

class ModelScopeRoutes : public ::testing::Test {
 protected:
  void start(bool fake_clock = true) {
    // The clock callbacks hold their own share of the record, so they do not depend on the fixture
    // to keep it alive.
    auto waits = waits_;
    FakeModelScope* ms = &ms_;
    f_ = std::make_unique<AppFixture>(test::AppFixtureOptions{.configure = [=](app::AppConfig& c) {
      c.upstreams = Upstreams::pointed_at(ms->origin());
      if (fake_clock) {
        // The time stays at 0.0 for good. A task that never finishes still times out in these
        // tests, so the limit is not reached by watching this clock.
        c.wait_clock = {[waits] { return 0.0; },
                        [waits, ms](double s) {
                          std::lock_guard lock(waits->mutex);
                          waits->sleeps.emplace_back(s, ms->upstream().request_count());
                        }};
      }
    }});
  }
  void SetUp() override { start(); }

  Reply post(std::string_view route, const Json& body) const {
    const auto r = f_->request("POST", route, {{"Content-Type", "application/json"}}, body.dump());
    Json parsed;
    // A reply that is not JSON is kept as a string, so a failed check can show it instead of the
    // helper throwing.
    try {
      parsed = json::parse(r.body);
    } catch (...) {
      parsed = r.body;
    }
    return {r.status, parsed};
  }

  void succeed_with(const std::string& image_bytes) {
    // The picture is set up together with the status that names its URL, because the app fetches
    // that URL once the task succeeds.
    ms_.image("a.png", {200, image_bytes, "image/png"});
    ms_.task("t1", {FakeModelScope::succeed(ms_.image_url("a.png"))});
  }

  std::vector<fs::path> stored() const {
    std::vector<fs::path> out;
    // Throws if the output folder is missing, so it may only be called once the app has created
    // it. The prefix test keeps files placed there by a test, such as ref.png, out of the result.
    for (const auto& e : fs::directory_iterator(f_->user_data_dir() / "assets" / "output")) {
      if (e.path().filename().string().starts_with("MV-")) out.push_back(e.path());
    }
    return out;
  }
  // Reads the file itself, not a route. The newest record comes first, which is why tests look at
  // history()[0].
  Json history() const { return generation::read_history(f_->user_data_dir() / "history.json"); }

  // Declared before f_ so that it is destroyed after it: the app must be gone before the server it
  // talks to disappears.
  FakeModelScope ms_;
  std::shared_ptr<FakeWaits> waits_ = std::make_shared<FakeWaits>();
  std::unique_ptr<AppFixture> f_;
};

TEST_F(ModelScopeRoutes, SubmitBodiesPerRoute) {
  // Opening pieces of the expected bodies. This one ends with a comma and always needs a field
  // after it; klein ends without one, so "}" alone can close it.
  const std::string z = R"({"model":"Tongyi-MAI/Z-Image-Turbo","prompt":"p",)";
  const std::string klein = R"({"model":"black-forest-labs/FLUX.2-klein-9B","prompt":"p")";
  struct Row {
    const char* route;
    const char* request;
    // Compared as text, so the order of the keys matters as well as their values.
    std::string sent;
    double wait;
  };
  // Angle trims its values, always sends image_url, drops a null loras but keeps an empty list,
  // and omits size for an empty resolution. /generate ignores the model in the request, adds "n":1
  // and falls back to 1024x1024. /api/ms/generate builds 1024x768 from width and height, lets an
  // explicit size win over them, sends no size for a width alone, and passes an empty model on as
  // it is.
  const std::vector<Row> rows = {
      {"/api/angle/generate", R"({"prompt": "  p \n", "api_key": "Bearer k"})",
       R"({"model":"Qwen/Qwen-Image-Edit-2511","prompt":"p","image_url":[],"size":"1024x1024"})", 2},
      {"/api/angle/generate",
       R"({"prompt": "p", "api_key": "k", "model": " m1 ", "resolution": " 1536X1024 ", "image_urls": ["https://h/x.png"], "loras": []})",
       R"({"model":"m1","prompt":"p","image_url":["https://h/x.png"],"size":"1536x1024","loras":[]})", 2},
      {"/api/angle/generate", R"({"prompt": "p", "api_key": "k", "resolution": "", "loras": null})",
       R"({"model":"Qwen/Qwen-Image-Edit-2511","prompt":"p","image_url":[]})", 2},
      {"/generate", R"({"prompt": "p", "api_key": "k", "model": "Qwen/Qwen-Image-Edit-2511", "resolution": "1024*768"})",
       z + R"("size":"1024x768","n":1})", 3},
      {"/generate", R"({"prompt": "p", "api_key": "k", "resolution": "", "loras": {"a": 0.5}})",
       z + R"("size":"1024x1024","n":1,"loras":{"a":0.5}})", 3},
      {"/api/ms/generate", R"({"prompt": "p", "api_key": "k", "width": 1024, "height": 768})",
       klein + R"(,"width":1024,"height":768,"size":"1024x768"})", 2},
      {"/api/ms/generate", R"({"prompt": "p", "api_key": "k", "width": 1024, "height": 768, "size": "512*512"})",
       klein + R"(,"width":1024,"height":768,"size":"512x512"})", 2},
      {"/api/ms/generate", R"({"prompt": "p", "api_key": "k", "width": 1024, "size": ""})", klein + "}", 2},
      {"/api/ms/generate", R"({"prompt": "p", "api_key": "k", "size": "768X1024", "loras": "x"})",
       klein + R"(,"size":"768x1024","loras":"x"})", 2},
      {"/api/ms/generate", R"({"prompt": "p", "api_key": "k", "model": "", "image_urls": ["https://h/x.png"]})",
       R"({"model":"","prompt":"p","image_url":["https://h/x.png"]})", 2},
  };
  succeed_with("img");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    // Each row needs fresh counts; otherwise the single submit and the {wait, 1} expected below
    // would include earlier rows.
    ms_.upstream().clear_requests();
    {
      std::lock_guard lock(waits_->mutex);
      waits_->sleeps.clear();
    }
    ms_.task("t1", {FakeModelScope::succeed(ms_.image_url("a.png"))});
    const Reply r = post(row.route, Json::parse(row.request));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    ASSERT_EQ(ms_.submits().size(), 1u);
    EXPECT_EQ(ms_.submits()[0].body, row.sent);
    // The key is given as "Bearer k" in the first row and as "k" in the others; the header has the
    // prefix exactly once either way.
    EXPECT_EQ(ms_.submits()[0].header_values("authorization"), std::vector<std::string>{"Bearer k"});
    // The first status request leaves one interval after the submit answer.
    std::lock_guard lock(waits_->mutex);
    EXPECT_EQ(waits_->sleeps, (std::vector<std::pair<double, std::size_t>>{{row.wait, 1}}));
  }
}

TEST_F(ModelScopeRoutes, StoredReferenceGoesAsADataUrl) {
  media::Image picture = media::make_image("RGBA", 40, 20);
  // Puts a picture where the app serves it from, so that the local path in the request points at a
  // real file.
  files::write_new(f_->user_data_dir() / "assets" / "output", [] { return std::string("ref.png"); },
                   media::encode_png(picture));
  succeed_with("img");
  const Reply r = post("/api/ms/generate", {{"prompt", "p"}, {"api_key", "k"},
                                            {"image_urls", {"/assets/output/ref.png", "https://h/x.png"}}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json sent = json::parse(ms_.submits().at(0).body);
  ASSERT_EQ(sent["image_url"].size(), 2u);
  // ModelScope cannot fetch a path local to this app, so the picture travels inside the body,
  // while the web address goes through unchanged. The order of the two is kept.
  EXPECT_TRUE(sent["image_url"][0].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(sent["image_url"][1], "https://h/x.png");
}

TEST_F(ModelScopeRoutes, ChecksRefuseBeforeAnythingIsSent) {
  const std::string no_key = "未提供 ModelScope API Key";
  struct Row {
    const char* route;
    const char* request;
    int status;
    std::string detail;
  };
  // The order of the checks shows in the rows with two mistakes: a blank model or the size "big"
  // without a key is reported as a missing key. A key of blanks counts as none. Width and height
  // are joined before the check, so 5 and 5 are refused as "5x5".
  const std::vector<Row> rows = {
      {"/api/angle/generate", R"({"prompt": "p", "model": "  "})", 400, no_key},
      {"/api/angle/poll_status", R"({"task_id": "t1", "api_key": "  "})", 400, no_key},
      {"/generate", R"({"prompt": "p", "resolution": "big"})", 400, no_key},
      {"/api/ms/generate", R"({"prompt": "p"})", 400,
       "未配置 ModelScope API Key，请在 API 设置中填写，或重新保存 ModelScope Token。"},
      {"/api/angle/generate", R"({"prompt": "p", "api_key": "k", "model": "  "})", 400, "模型名称不能为空"},
      {"/api/angle/generate", R"({"prompt": "p", "api_key": "k", "resolution": "1024x1024x2"})", 400,
       "ModelScope size 格式不正确：1024x1024x2，应为 WxH，例如 1024x1024"},
      {"/generate", R"({"prompt": "p", "api_key": "k", "resolution": "big"})", 400,
       "ModelScope size 格式不正确：big，应为 WxH，例如 1024x1024"},
      {"/api/ms/generate", R"({"prompt": "p", "api_key": "k", "width": 5, "height": 5})", 400,
       "ModelScope size 格式不正确：5x5，应为 WxH，例如 1024x1024"},
      {"/api/angle/generate", R"({"api_key": "k"})", 422, ""},
      {"/api/angle/poll_status", R"({"task_id": 5, "api_key": "k"})", 422, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    const Reply r = post(row.route, Json::parse(row.request));
    EXPECT_EQ(r.status, row.status);
    // An empty detail marks the 422 rows, where only the status is checked.
    if (!row.detail.empty()) {
      EXPECT_EQ(r.body, (Json{{"detail", row.detail}}));
    }
  }
  // Checked once after the loop, so it covers all the rows together.
  EXPECT_EQ(ms_.upstream().request_count(), 0u);
}

TEST_F(ModelScopeRoutes, ConfiguredKeyServesWhenTheRequestHasNone) {
  // A failed task is enough here: the key has already been sent with the submit, and no picture is
  // needed.
  ms_.task("t1", {FakeModelScope::status("FAILED")});
  // Stops the app made by SetUp before a second one starts with the key in its environment.
  f_.reset();
  f_ = std::make_unique<AppFixture>(test::AppFixtureOptions{
      .env = {{"MODELSCOPE_API_KEY", "Bearer conf"}},
      .configure = [this](app::AppConfig& c) {
        c.upstreams = Upstreams::pointed_at(ms_.origin());
        c.wait_clock = {[] { return 0.0; }, [](double) {}};
      }});
  const Reply r = post("/api/angle/generate", {{"prompt", "p"}});
  EXPECT_EQ(r.status, 502);
  // The detail quotes the status answer of the failed task.
  EXPECT_EQ(r.body, (Json{{"detail", R"(ModelScope task failed: {"task_status": "FAILED"})"}}));
  // The configured key already has the prefix, and it must not be doubled.
  EXPECT_EQ(ms_.submits().at(0).header("authorization"), "Bearer conf");
}

// The next message other than the online counts (and, when asked, other than new_image).
std::optional<Json> next_message(test::WsClient& ws, bool skip_new_image = false) {
  for (;;) {
    auto text = ws.read_text();
    // No text means nothing more could be read; the empty result lets the caller's check fail
    // instead of looping on.
    if (!text) return std::nullopt;
    Json m = json::parse(*text);
    if (m["type"] != "stats" && !(skip_new_image && m["type"] == "new_image")) return m;
  }
}

TEST_F(ModelScopeRoutes, NoticesGoToTheClientAndNewImageToEverySocket) {
  test::WsClient mine(f_->port(), "/ws/stats?client_id=c1");
  test::WsClient other(f_->port(), "/ws/stats?client_id=c2");
  // Both sockets must be connected before the first post, since notices sent earlier would not
  // reach them.
  ASSERT_TRUE(mine.open() && other.open());

  // A task that stays running: 60 progress notices, then the time-out notice and answer.
  ms_.task("t1", {FakeModelScope::running()});
  Reply r = post("/api/angle/generate", {{"prompt", "p"}, {"api_key", "k"}, {"client_id", "c1"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (Json{{"status", "timeout"}, {"task_id", "t1"}, {"message", "Task still pending"}}));
  // Progress runs 0, 5, 10 up to 295, which makes 60 notices; 300 itself is reported as TIMEOUT.
  for (int i = 0; i < 300; i += 5) {
    const auto m = next_message(mine);
    ASSERT_TRUE(m);
    const Json expected{{"type", "cloud_status"}, {"status", "RUNNING (" + std::to_string(i) + "/300)"},
                        {"task_id", "t1"}, {"progress", i}, {"total", 300}};
    // Comparing the dumped text checks the order of the keys too.
    EXPECT_EQ(json::dump(*m), json::dump(expected));
  }
  EXPECT_EQ(next_message(mine), (Json{{"type", "cloud_status"}, {"status", "TIMEOUT"}, {"task_id", "t1"}}));

  // Resumed and finished: the success notice to c1, no new_image for anyone.
  succeed_with("img");
  r = post("/api/angle/poll_status", {{"task_id", "t1"}, {"api_key", "k"}, {"client_id", "c1"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(next_message(mine), (Json{{"type", "cloud_status"}, {"status", "SUCCEED"}, {"task_id", "t1"}}));

  // Each generating route offers its record to every socket; no notice without a client id.
  for (const char* route : {"/generate", "/api/angle/generate", "/api/ms/generate"}) {
    SCOPED_TRACE(route);
    ms_.task("t1", {FakeModelScope::succeed(ms_.image_url("a.png"))});
    r = post(route, {{"prompt", "p"}, {"api_key", "k"}, {"client_id", ""}});
    ASSERT_EQ(r.status, 200);
    // Read from the other socket, which must have had nothing else so far. A notice meant for c1,
    // or a new_image from the resumed task, would be found here first.
    const auto m = next_message(other);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["type"], "new_image");
    // The broadcast carries the same record that was just put at the head of the history.
    EXPECT_EQ((*m)["data"], history()[0]);
  }
  // The failure notice reaches c1 after every earlier message.
  ms_.task("t1", {FakeModelScope::status("FAILED")});
  r = post("/api/angle/generate", {{"prompt", "p"}, {"api_key", "k"}, {"client_id", "c1"}});
  EXPECT_EQ(r.status, 502);
  // The three new_image messages are still unread on this socket, so they are skipped. A notice
  // wrongly sent for the empty client id would be met before this one.
  EXPECT_EQ(next_message(mine, true), (Json{{"type", "cloud_status"}, {"status", "FAILED"}, {"task_id", "t1"}}));
}

TEST_F(ModelScopeRoutes, StoredImageIsServedAndRecorded) {
  const std::string jpeg = media::encode_jpeg(media::make_image("RGB", 8, 8), {.quality = 90});
  succeed_with(jpeg);
  const Reply r = post("/api/angle/generate", {{"prompt", " a cat "}, {"api_key", "k"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["task_id"], "t1");
  const std::string url = r.body["url"];
  ASSERT_EQ(stored().size(), 1u);
  // The reply's URL must name the one file stored, so the name in the URL and on disk agree.
  EXPECT_EQ(url, "/assets/output/" + stored()[0].filename().string());
  const auto served = f_->get(url);
  EXPECT_EQ(served.status, 200);
  // The bytes come back as ModelScope delivered them, so the picture was not encoded again.
  EXPECT_EQ(served.body, jpeg);
  const Json first = history()[0];
  // The timestamp cannot be known beforehand and is copied from the record itself. The prompt
  // keeps its outer blanks in the history, although this route trims it for the submit.
  EXPECT_EQ(json::dump(first), json::dump(Json{{"timestamp", first["timestamp"]}, {"prompt", " a cat "},
                                               {"images", Json::array({url})}, {"type", "angle"}}));
}

// A task whose picture was stored but whose record cannot be written (a full disk) fails and
// leaves no picture behind, on every route that records one.
TEST_F(ModelScopeRoutes, ARecordThatCannotBeWrittenLeavesNoPicture) {
  succeed_with(media::encode_png(media::make_image("RGB", 8, 8)));
  for (const char* route : {"/api/angle/generate", "/generate", "/api/ms/generate"}) {
    SCOPED_TRACE(route);
    // Makes writes to paths containing "history" fail as on a full disk, while the picture itself
    // can still be written. The fault ends with each pass of the loop.
    test::FailingFileCalls full({.call = test::FileCall::Write, .path_part = "history", .error = ENOSPC});
    const Reply r = post(route, {{"prompt", "p"}, {"api_key", "k"}});
    EXPECT_NE(r.status, 200) << r.body.dump();
    // Proves that the fault was really met; without this, a request failing for another reason
    // would pass the test.
    EXPECT_GT(full.failed(), 0);
    // The picture is written before the record, so an empty folder means that it was removed
    // again.
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(history().empty());
  }
}

TEST_F(ModelScopeRoutes, PollStatusSendsTheTaskIdAsOneSegment) {
  // A slash or question mark in the id would otherwise split the path or start a query. In "../x"
  // encoding the slash is enough, but a bare ".." has its dots encoded too, as it would name the
  // parent folder. Text outside ASCII is encoded byte by byte in UTF-8, and the blank becomes %20.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a/b?c", "a%2Fb%3Fc"}, {"../x", "..%2Fx"}, {"..", "%2E%2E"}, {"任务 1", "%E4%BB%BB%E5%8A%A1%201"}};
  for (const auto& [id, sent] : rows) {
    SCOPED_TRACE(id);
    ms_.upstream().clear_requests();
    // The task is scripted under its encoded form, the way it stands in the request path.
    ms_.task(sent, {FakeModelScope::status("FAILED")});
    const Reply r = post("/api/angle/poll_status", {{"task_id", id}, {"api_key", "k"}});
    EXPECT_EQ(r.status, 502);
    ASSERT_EQ(ms_.polls().size(), 1u);
    // Compares the raw request target, before any decoding could hide a wrong escape.
    EXPECT_EQ(ms_.polls()[0].target, "/v1/tasks/" + sent);
  }
}

// A stopping program ends the tasks waiting between polls: their replies close, no thread stays.
TEST_F(ModelScopeRoutes, StoppingEndsWaitingTasks) {
  f_.reset();
  // Real waits are needed here: with the fake clock the tasks would race through their polls and
  // time out before the stop.
  start(/*fake_clock=*/false);
  ms_.task("t1", {FakeModelScope::running()});
  std::vector<std::thread> clients;
  std::atomic<int> closed{0};
  for (int i = 0; i < 3; ++i) {
    // The port is copied because f_ is reset while these threads are still running.
    clients.emplace_back([this, &closed, port = f_->port()] {
      test::HttpConnection c(port);
      const std::string body = R"({"prompt": "p", "api_key": "k"})";
      c.send_raw(test::build_request(port, "POST", "/api/ms/generate", {{"Content-Type", "application/json"}}, body));
      // Counts a client only if its connection was seen to close, whatever was sent on it before.
      if (c.wait_closed()) ++closed;
    });
  }
  // Stopping any earlier could hit requests that have not submitted yet, and the test would not
  // cover waiting tasks.
  EXPECT_TRUE(test::eventually([&] { return ms_.submits().size() >= 3; }));
  // Must come before the joins: the clients sit waiting for their connections to close, and
  // stopping the app is what closes them.
  f_.reset();
  for (auto& t : clients) t.join();
  // Read after the joins, when no thread can change it any more.
  EXPECT_EQ(closed.load(), 3);
}

}  // namespace
}  // namespace morvat
