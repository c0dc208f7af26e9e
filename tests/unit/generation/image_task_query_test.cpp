// Asking for an upstream image task: the answers by status word and image, the upstream
// failures as the user sees them, and the request itself against a fake gateway (one encoded
// path segment, redirects, a read time-out).
#include "generation/image_task_query.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "generation_fixture.hpp"
#include "image_fixtures.hpp"
#include "providers/image_tasks.hpp"
#include "providers/lookup.hpp"

namespace morvat::generation {
namespace {

// Runs query_image_task with the real provider lookup and the real request to a fake gateway,
// while saving, history, broadcast, error log and clock are recorded or fixed here. The timeouts
// are a field so that a test can shorten them before asking.
struct Query : ::testing::Test {
  test::GenerationFixture f;
  std::vector<Json> history, broadcasts;
  std::vector<std::string> logs;
  int saves = 0;
  http::Timeouts timeouts{.connect = std::chrono::seconds(20), .read = std::chrono::seconds(300),
                          .write = std::chrono::seconds(60)};

  // Built anew for each question, but the lambdas refer to the fixture, so recorded data adds up
  // across questions and fetch sees the timeouts as they stand when it runs. save writes no file
  // and only numbers its answers: MV-1.png, then MV-2.png.
  ImageTaskQueryServices services() {
    ImageTaskQueryServices s;
    s.get_provider = [this](std::string_view id) { return providers::get_api_provider(*f.store, id); };
    s.fetch = [this](std::string_view id, const Json& provider) {
      return providers::fetch_image_task_payload(f.client, *f.config, id, provider, nullptr, &timeouts);
    };
    s.save = [this](Json&) { return "/assets/output/MV-" + std::to_string(++saves) + ".png"; };
    s.save_history = [this](Json& r) { history.push_back(r); };
    s.broadcast = [this](const Json& r) { broadcasts.push_back(r); };
    s.log_net_error = [this](std::string_view label, const std::exception_ptr&) { logs.emplace_back(label); };
    s.clock = [] { return 5.5; };
    return s;
  }
  // Answers each task ID with the same status and body. Tests call it again to change the answer
  // for the questions that follow.
  void answer_task(int status, std::string body, std::string type = "application/json") {
    f.gateway.get("/v1/images/tasks/*", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  Json ask(const std::string& task_id, const std::string& provider = "gw") {
    models::ImageTaskQueryRequest r;
    r.provider_id = provider;
    r.task_id = task_id;
    return query_image_task(services(), r);
  }
  // Returns the error of a question that should fail. If none comes, the test is marked as failed
  // and a status 0 error is returned, so the checks after it still run.
  Error error_of(const std::string& task_id) {
    try {
      ask(task_id);
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return Error(0, "");
  }
};

TEST_F(Query, ImageFirstThenStatusWords) {
  const std::string b64 = base64::encode(test::png(4, 4));
  // The status word says FAILED, yet the answer holds an image, and the image wins. The image URL
  // also sits inside a list, so the search has to look into nested values.
  answer_task(200, R"({"id": "r-1", "data": {"status": "FAILED", "result": {"images": [{"url": ["data:image/png;base64,)" +
                       b64 + R"("]}]}}})");
  // The spaces around the ID must be gone both from the request and from the record.
  const Json ok = ask("  t-1 ");
  EXPECT_EQ(ok["status"], "succeeded");
  EXPECT_EQ(ok["task_id"], "t-1");
  EXPECT_EQ(ok["images"], Json::array({"/assets/output/MV-1.png"}));
  std::vector<std::string> keys;
  // Collects the keys in order, since comparing the objects key by key would not show a changed
  // order.
  for (const auto& kv : ok.items()) keys.push_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "prompt", "images", "timestamp", "type", "model", "provider_id",
                                            "provider_name", "task_id", "request_id", "params", "raw"}));
  EXPECT_EQ(ok["request_id"], "r-1");
  EXPECT_EQ(ok["provider_name"], "Gateway");
  EXPECT_EQ(history, std::vector<Json>{ok});
  EXPECT_EQ(broadcasts.size(), 1u);
  ask("t-1");  // asked again: a second file and a second record
  EXPECT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1]["images"][0], "/assets/output/MV-2.png");

  // Answers without an image, judged by the status word alone. SUCCESS without a picture still
  // counts as running, as do TIMEDOUT, a missing status and a body that is no object. A failure
  // without a reason gets a general text.
  const struct {
    const char* body;
    const char* status;
    const char* text;
  } rows[] = {
      {R"({"data": {"status": "failed", "fail_reason": "NSFW"}})", "failed", "NSFW"},
      {R"({"data": {"status": "CANCELLED"}})", "failed", "生图任务失败"},
      {R"({"data": {"status": "TIMEDOUT"}})", "running", "任务仍在生成中"},
      {R"({"data": {"status": "SUCCESS"}})", "running", "任务仍在生成中"},
      {R"({"data": {}})", "running", "任务仍在生成中"},
      {R"([1, 2])", "running", "任务仍在生成中"},
  };
  for (const auto& row : rows) {
    answer_task(200, row.body);
    const Json out = ask("t-2");
    EXPECT_EQ(out["status"], row.status) << row.body;
    // A failed task explains itself under "error", a running one under "message".
    EXPECT_EQ(out[out["status"] == "failed" ? "error" : "message"], row.text) << row.body;
    EXPECT_EQ(out["raw"], Json::parse(row.body));
  }
  // Still the two records from before: only a task that gave an image is written to the history.
  EXPECT_EQ(history.size(), 2u);
}

TEST_F(Query, UpstreamFailures) {
  // The page is 413 characters long and the message quotes the first 300, so the cut is really
  // tested.
  const std::string page = "<html>" + std::string(400, 'h') + "</html>";
  answer_task(404, page, "text/html");
  Error e = error_of("t-3");
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(e.detail(), "查询上游生图任务失败：" + page.substr(0, 300));
  EXPECT_EQ(logs.back(), "查询生图任务 HTTP状态错误 provider=gw task_id=t-3");

  // The gateway's own 404 was passed on above; a 200 whose body is no JSON has no failing status
  // to pass on and becomes 502.
  answer_task(200, "not json at all", "text/plain");
  e = error_of("t-3");
  EXPECT_EQ(e.status(), 502);
  EXPECT_TRUE(e.detail().get<std::string>().starts_with("查询上游生图任务失败：")) << e.detail();

  answer_task(204, "");
  e = error_of("t-3");
  EXPECT_EQ(e.status(), 502);

  // The unchanged request count shows that a blank ID is refused before the gateway is asked.
  const std::size_t sent = f.gateway.request_count();
  e = error_of("   ");
  EXPECT_EQ(e.status(), 400);
  EXPECT_EQ(e.detail(), "任务 ID 不能为空");
  EXPECT_EQ(f.gateway.request_count(), sent);

  // The provider entry pointed at a port where nothing listens.
  int closed_port;
  {
    // Takes a port and gives it up again at the end of the block, so that the connection is
    // refused at once.
    morvat::test::FakeUpstream gone;
    closed_port = gone.port();
  }
  // The entry keeps the ID gw, so the same question now goes to the dead port.
  f.write_providers(Json::array({Json{{"id", "gw"}, {"name", "Gateway"}, {"base_url", "http://127.0.0.1:" + std::to_string(closed_port) + "/v1"},
                                      {"protocol", "openai"}, {"enabled", true}}}));
  e = error_of("t-4");
  EXPECT_EQ(e.status(), 502);
  EXPECT_TRUE(e.detail().get<std::string>().starts_with("查询上游生图任务失败：")) << e.detail();
  // The label tells a network failure apart from the HTTP status error logged earlier.
  EXPECT_EQ(logs.back(), "查询生图任务 网络/TLS错误 provider=gw task_id=t-4");
}

TEST_F(Query, OneEncodedSegmentRedirectsAndReadTimeout) {
  answer_task(200, R"({"data": {"status": "RUNNING"}})");
  ask("a/b?c");
  // The slash and question mark are encoded; sent plainly, they would start a new path segment and
  // a query.
  EXPECT_EQ(f.gateway.last().target, "/v1/images/tasks/a%2Fb%3Fc");
  EXPECT_EQ(f.gateway.last().header("authorization"), "Bearer gw-key");

  f.gateway.get("/v1/images/tasks/moved", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", f.gateway.url("/v1/images/tasks/there"));
  });
  f.gateway.get("/v1/images/tasks/there", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data": {"status": "FAILED", "message": "gone"}})", "application/json");
  });
  // The redirect is followed, and the text comes from "message", where the earlier failure used
  // "fail_reason".
  EXPECT_EQ(ask("moved")["error"], "gone");

  // The gateway holds its answer for up to 5 seconds, far beyond the 200 ms allowed, so the read
  // times out and is reported as 502.
  timeouts.read = std::chrono::milliseconds(200);
  f.gateway.get("/v1/images/tasks/slow", [this](const httplib::Request&, httplib::Response& res) {
    f.gateway.wait_for_stop(std::chrono::seconds(5));
    res.set_content("{}", "application/json");
  });
  const Error e = error_of("slow");
  EXPECT_EQ(e.status(), 502);
  EXPECT_TRUE(e.detail().get<std::string>().starts_with("查询上游生图任务失败：")) << e.detail();
}

}  // namespace
}  // namespace morvat::generation
