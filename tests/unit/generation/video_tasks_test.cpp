// Waiting for a video task on a fake gateway with a fake clock: pauses, status words, early
// results, failure reasons and their wording, failed queries and the deadline.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "generation/video_tasks.hpp"
#include "video_fixture.hpp"

namespace morvat::generation {
namespace {

using test::failure_of;
using test::VideoFixture;
using Vars = Environment::Variables;

// One canned reply of the fake gateway. The field order matters: the tables below fill it by
// position, as in {404, "missing"}, and leave the type out when the body is to be served as JSON.
struct Scripted {
  int status;
  std::string body;
  std::string type = "application/json";
};

// Answers GETs under /v1/videos/generations/* from a script (the last answer repeats).
struct TaskGateway {
  // The handler registered below captures this object, so it has to stay alive and in place while
  // the gateway can still be asked; declaring it after its fixture gives that order.
  VideoFixture& f;
  std::mutex m;
  std::deque<Scripted> script;

  // Needs at least one answer, since the handler reads the front of the script without a check.
  // The path is a parameter so that two scripts can sit on one fixture and play two candidate URLs
  // that answer differently.
  TaskGateway(VideoFixture& fixture, std::vector<Scripted> answers, std::string path = "/v1/videos/generations/*")
      : f(fixture), script(answers.begin(), answers.end()) {
    f.gateway.get(std::move(path), [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m);
      // Copied before the pop, because a reference to the front element would dangle afterwards.
      const Scripted s = script.front();
      // The last entry stays in place, so a script of one answer describes a task whose status
      // never changes.
      if (script.size() > 1) script.pop_front();
      res.status = s.status;
      res.set_content(s.body, s.type);
    });
  }
};

// The tolerance is there because the pauses come from repeated multiplication. A failed size check
// leaves only this helper, which keeps the loop from reading past the shorter list; the calling
// test goes on.
void expect_pauses(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << i;
}

// The id is Json rather than a string because gateways may also hand out numbers, and the tests
// pass both.
Json wait(VideoFixture& f, const Json& task_id = "T1", const std::string& submit_url = "") {
  return wait_for_video_task(*f.call, f.provider(), task_id, submit_url);
}

// A pause comes before every query, the first one included, so five answers take five pauses. Each
// pause is 1.6 times the one before: 2, 3.2, 5.12, 8.192, and then 13.1072, which is cut to 12. An
// answer without any status, such as {}, counts as still running, and the status is also read from
// inside "data".
TEST(VideoTaskWait, GrowingPausesUntilSuccessFirstCandidateAsked) {
  VideoFixture f;
  TaskGateway g(f, {{200, R"({"status": "processing"})"}, {200, R"({"status": "queued"})"}, {200, "{}"},
                    {200, R"({"data": {"status": "running"}})"},
                    {200, R"({"data": {"status": "SUCCEEDED"}, "video_url": "https://cdn/v.mp4"})"}});
  const Json answer = wait(f);
  EXPECT_EQ(answer["video_url"], "https://cdn/v.mp4");
  expect_pauses(f.sleeps, {2, 3.2, 5.12, 8.192, 12});
  // One request per pass: a usable answer from the first candidate URL means the others are not
  // asked.
  EXPECT_EQ(f.gateway.request_count(), 5u);
  const auto last = f.gateway.last();
  EXPECT_EQ(last.path, "/v1/videos/generations/T1");
  EXPECT_EQ(last.header("authorization"), "Bearer gw-key");
  EXPECT_EQ(last.header("content-type"), "application/json");
}

// The ceiling of 12 seconds holds for the grown pauses only. A configured interval of 20 is waited
// in full the first time, and the next pause, 32 by growth, becomes 12.
TEST(VideoTaskWait, PollIntervalSettingAndZeroTimeout) {
  VideoFixture slow(Vars{{"IMAGE_POLL_INTERVAL", "20"}});
  TaskGateway g(slow, {{200, R"({"status": "processing"})"}, {200, R"({"status": "DONE"})"}});
  wait(slow);
  expect_pauses(slow.sleeps, {20, 12});

  // With a timeout of 0 the deadline has passed before the first pass. No answer exists to quote,
  // so the message falls back to the task id, here a number printed bare.
  VideoFixture quick(Vars{{"IMAGE_POLL_INTERVAL", "0.5"}, {"VIDEO_POLL_TIMEOUT", "0"}});
  EXPECT_EQ(failure_of([&] { wait(quick, 77); }), "504 视频生成任务超时：77");
  EXPECT_EQ(quick.gateway.request_count(), 0u);
}

// Status words match in any case and may stand under "status" or "task_status", at the top or
// inside a "data" object; a "data" list is passed over. A result ends the wait even while the
// status says processing, but a failure word wins over a video URL beside it. Without a reason
// field the whole answer is quoted. Words are not trimmed, so " SUCCEEDED" is unknown and the wait
// runs to its deadline.
TEST(VideoTaskWait, StatusWordsAndEarlyResults) {
  const struct {
    const char* answer;
    std::string outcome;  // "ok" or the failure
  } cases[] = {
      {R"({"status": "succeeded"})", "ok"},
      {R"({"task_status": "Finish"})", "ok"},
      {R"({"status": "processing", "data": {"output": "https://cdn/v.mp4"}})", "ok"},
      {R"({"data": [{"status": "FAILED"}], "status": "completed"})", "ok"},
      {R"({"status": "FAILED", "video_url": "https://cdn/v.mp4", "fail_reason": "x"})", "502 视频生成任务失败：x"},
      {R"({"data": {"status": "error", "error": {"message": " bad input "}}})", "502 视频生成任务失败：bad input"},
      {R"({"status": "EXPIRED"})", R"(502 视频生成任务失败：{"status": "EXPIRED"})"},
      {R"({"status": " SUCCEEDED"})", R"(504 视频生成任务超时：{"status": " SUCCEEDED"})"},
  };
  // Five seconds keep the unknown word short: the pauses of 2 and 3.2 already pass the deadline.
  for (const auto& c : cases) {
    VideoFixture f(Vars{{"VIDEO_POLL_TIMEOUT", "5"}});
    TaskGateway g(f, {{200, c.answer}});
    EXPECT_EQ(failure_of([&] { wait(f); }), c.outcome == "ok" ? "(no error)" : c.outcome) << c.answer;
  }
}

// A task's failure reason, its last answer at the time-out and its id are outside texts: each is
// quoted as one (its head, the gateway's key masked), however long the gateway made it.
TEST(VideoTaskWait, QuotesOnlyTheHeadOfWhatTheGatewaySaid) {
  const std::string key = "sk-video-gateway-9999";
  const std::string said = key + " " + std::string(2'000'000, 'Q');
  // The masked form of the key is eight bullets and its last four characters. 400 letters are
  // enough to build the expected text, because the cut at 300 falls inside them.
  const std::string head = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022" "9999 " + std::string(400, 'Q');
  const struct {
    std::string answer;
    Json task_id;
    const char* timeout;
    std::string outcome;
  } cases[] = {
      {Json{{"status", "FAILED"}, {"fail_reason", said}}.dump(), "T1", "5", "502 视频生成任务失败：" + text::cp_cut(head, 300)},
      {Json{{"status", "processing"}, {"note", said}}.dump(), "T1", "5",
       "504 视频生成任务超时：" + text::cp_cut(R"({"status": "processing", "note": ")" + head, 300)},
      {"{}", said, "0", "504 视频生成任务超时：" + text::cp_cut(head, 300)},
  };
  for (const auto& c : cases) {
    // The fixture's key has to be the very one inside the texts, otherwise there would be nothing
    // to mask and the expected bullets would not appear.
    VideoFixture f(Vars{{"VIDEO_POLL_TIMEOUT", c.timeout}, {"API_PROVIDER_GW_KEY", key}});
    TaskGateway g(f, {{200, c.answer}});
    EXPECT_EQ(failure_of([&] { wait(f, c.task_id); }), c.outcome) << c.answer.substr(0, 40);
  }
}

TEST(VideoTaskWait, FailedQueriesWithinAPass) {
  {  // 404 on the first candidate, JSON on the second: used; the next pass starts at the first again.
    // Two passes make four requests. The first script keeps answering 404, and the second moves
    // from processing to SUCCESS; a candidate that worked in one pass is not remembered for the
    // next.
    VideoFixture f;
    TaskGateway first(f, {{404, "missing"}});
    TaskGateway second(f, {{200, R"({"status": "processing"})"}, {200, R"({"status": "SUCCESS"})"}}, "/v1/tasks/*");
    wait(f);
    std::vector<std::string> paths;
    for (const auto& r : f.gateway.requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/v1/videos/generations/T1", "/v1/tasks/T1",
                                               "/v1/videos/generations/T1", "/v1/tasks/T1"}));
  }
  const struct {
    Scripted answer;
    std::string outcome;
  } cases[] = {
      {{200, "<html><head></head></html>", "text/html"}, "502 视频任务查询失败：T1"},
      {{200, "null"}, "502 视频任务查询失败：T1"},
      {{200, "[1, 2]"}, "502 视频任务查询失败：T1"},
  };
  // Each candidate gives the same status 200 with a body that is no JSON object. That is not a
  // running task, so the wait ends with an error naming the task id.
  for (const auto& c : cases) {
    VideoFixture f;
    f.gateway.get("/*", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.answer.status;
      res.set_content(c.answer.body, c.answer.type);
    });
    EXPECT_EQ(failure_of([&] { wait(f); }), c.outcome) << c.answer.body;
    // A single pause shows that the failure came out of the first pass and was not retried until
    // the deadline.
    EXPECT_EQ(f.sleeps.size(), 1u);
  }
  {  // A redirect is a failed query; every candidate failing passes the last failure on.
    // Caught by type instead of through failure_of, because the point is that the HTTP client's
    // own error arrives unwrapped, with its status. Three requests are the three candidate URLs
    // tried when no submit URL is given.
    VideoFixture f;
    f.gateway.get("/*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "https://elsewhere.example/");
    });
    try {
      wait(f);
      ADD_FAILURE() << "no error";
    } catch (const http::ClientError& e) {
      EXPECT_EQ(e.kind(), http::ClientError::Kind::Status);
      EXPECT_EQ(e.status(), 302);
    }
    EXPECT_EQ(f.gateway.request_count(), 3u);
  }
  {  // Without a key every candidate fails before anything is sent.
    VideoFixture f;
    const Json keyless = f.provider("nokey");
    EXPECT_EQ(failure_of([&] { wait_for_video_task(*f.call, keyless, "T1"); }),
              "400 未配置 Gateway 的 API Key，请在 API 平台管理中填写。");
    EXPECT_EQ(f.gateway.request_count(), 0u);
    // A provider without a name is called by its id in the message.
    EXPECT_EQ(failure_of([&] { wait_for_video_task(*f.call, {{"id", "x"}}, "T1"); }), "400 x 未配置 Base URL");
  }
}

TEST(VideoTaskWait, DeadlineNamesTheLastAnswerAndACancelEndsTheWait) {
  VideoFixture f(Vars{{"VIDEO_POLL_TIMEOUT", "30"}});
  TaskGateway g(f, {{200, R"({"status": "running", "progress": "50%"})"}});
  EXPECT_EQ(failure_of([&] { wait(f); }), R"(504 视频生成任务超时：{"status": "running", "progress": "50%"})");
  expect_pauses(f.sleeps, {2, 3.2, 5.12, 8.192, 12});

  // The signal is set before the wait starts, so it must be noticed before the first query goes
  // out.
  VideoFixture cancelled;
  cancelled.cancel.cancel();
  EXPECT_THROW(wait(cancelled), providers::ImageTaskCancelled);
  EXPECT_EQ(cancelled.gateway.request_count(), 0u);
}

TEST(VideoCallRequests, EveryPhaseTakesThePollTimeoutNeverZeroAndNoRedirect) {
  // Seconds with a fraction become milliseconds, 2.5 giving 2500. Zero and negative settings are
  // raised to 1 ms, so that no phase is given a zero timeout.
  for (const auto& [setting, ms] : {std::pair{"2.5", 2500}, std::pair{"0", 1}, std::pair{"-3", 1}}) {
    VideoFixture f(Vars{{"VIDEO_POLL_TIMEOUT", setting}});
    const http::RequestOptions o = f.call->request("GET", "http://x/");
    EXPECT_EQ(o.timeouts.connect.count(), ms) << setting;
    EXPECT_EQ(o.timeouts.read.count(), ms) << setting;
    EXPECT_EQ(o.timeouts.write.count(), ms) << setting;
    EXPECT_FALSE(o.follow_redirects);
    EXPECT_EQ(o.cancel, f.cancel.flag());
  }
}

// The filter words are looked for inside the reason and without regard to case, while the message
// repeats the code as the gateway wrote it, only trimmed. A reason that is an object is searched
// and shown as its JSON text. Null and 0 count as no reason and leave the plain prefix, and an
// unknown word such as "quota" is appended to that prefix unchanged.
TEST(VideoTaskFailureText, LongTextsKeepTheCodeTrimmedInItsOwnCase) {
  const std::string people = humanize_video_task_failure(" prominent_people_filter ");
  EXPECT_EQ(people,
            "视频生成被上游内容安全策略拦截：检测到提示词或参考图里包含知名人物 / 真人面孔（错误码：prominent_people_filter）。\n"
            "\n"
            "这不是代码错误，而是 veo（Google）的内容审核规则——它会拒绝生成涉及真实/知名人物的视频。\n"
            "\n"
            "建议这样处理：\n"
            "  1. 去掉提示词里的人名、明星、公众人物等指向具体真人的描述；\n"
            "  2. 换用非真人参考图，例如插画、AI 头像、卡通形象、商品图、场景图；\n"
            "  3. 如果用了真人照片做参考图，先做模糊/遮挡/转成明显的二次元插画风，或干脆只用文字提示词测试。");
  EXPECT_EQ(humanize_video_task_failure("Content_Filter_x"),
            "视频生成被上游内容安全策略拦截（错误码：Content_Filter_x）。\n"
            "\n"
            "这是 veo 的内容审核规则，提示词或参考图触发了安全过滤。\n"
            "请调整提示词/参考图后重试，避免涉及真人、暴力、敏感或受限内容。");
  EXPECT_TRUE(humanize_video_task_failure(Json{{"code", "policy"}})
                  .starts_with("视频生成被上游内容安全策略拦截（错误码：{\"code\": \"policy\"}）。"));
  EXPECT_EQ(humanize_video_task_failure(nullptr), "视频生成任务失败：");
  EXPECT_EQ(humanize_video_task_failure(0), "视频生成任务失败：");
  EXPECT_EQ(humanize_video_task_failure("quota"), "视频生成任务失败：quota");
}

}  // namespace
}  // namespace morvat::generation
