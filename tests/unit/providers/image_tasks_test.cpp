/*
 * Checks how a task's status URL, status word and failure reason are derived, then runs
 * wait_for_image_task against a fake server and a clock that only adds up its sleeps. The Waiting
 * fixture serves its answers in order and records polls and sleeps, so long time limits are
 * checked without real waiting. A test calls start() before it waits, since that builds the
 * configuration and registers the server's route. The last test also uses the steady clock and a
 * second thread, to show that a cancel cuts a long sleep short.
 */
#include "providers/image_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "fixture.hpp"
#include "http/client.hpp"
#include "http/error.hpp"
#include "support/fake_upstream.hpp"

namespace morvat::providers {
namespace {

using test::StoreFixture;

// A base that ends in /v1, with or without a slash, does not get a second one, but the match is
// case-sensitive, so /V1 is followed by /v1. The third entry says "openai", yet its host selects
// the apimart path. A null provider falls back to the base URL of the settings.
TEST(ImageTasks, StatusUrls) {
  Settings settings;
  settings.ai_base_url = "https://gw.example/v1";
  const struct {
    Json provider;
    std::string url;
  } cases[] = {
      {{{"protocol", "apimart"}, {"base_url", "https://am.example/v1"}}, "https://am.example/v1/tasks/t-1"},
      {{{"protocol", "apimart"}, {"base_url", "https://am.example/v1/"}}, "https://am.example/v1/tasks/t-1"},
      {{{"protocol", "openai"}, {"base_url", "https://api.apimart.ai"}}, "https://api.apimart.ai/v1/tasks/t-1"},
      {{{"base_url", "https://o.example/v1"}}, "https://o.example/v1/images/tasks/t-1"},
      {{{"base_url", "https://o.example/V1"}}, "https://o.example/V1/v1/images/tasks/t-1"},
      {Json(), "https://gw.example/v1/images/tasks/t-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_task_url_for_provider(settings, c.provider, "t-1"), c.url) << c.provider.dump();
}

// The nested data.status wins over the outer one, and an empty status falls through to
// task_status. A payload that is not an object gives an empty word instead of an exception.
TEST(ImageTasks, StatusWordsAndReasons) {
  const struct {
    Json payload;
    std::string status;
  } statuses[] = {
      {{{"status", "succeeded"}}, "SUCCEEDED"},
      {{{"status", "SUCCEEDED "}}, "SUCCEEDED"},  // trimmed before it is compared
      {{{"status", ""}, {"task_status", "running"}}, "RUNNING"},
      {{{"data", {{"status", "failed"}}}, {"status", "ok"}}, "FAILED"},
      {Json::array(), ""},
  };
  for (const auto& c : statuses) EXPECT_EQ(image_task_status(c.payload), c.status) << c.payload.dump();

  // The reason is looked for from the specific to the general: fail_reason before message, a
  // nested error message, then the outer message, and a fixed text when nothing is given.
  const struct {
    Json payload;
    std::string reason;
  } reasons[] = {
      {{{"fail_reason", "quota"}, {"message", "m"}}, "quota"},
      {{{"data", {{"error", {{"message", "boom"}}}}}}, "boom"},
      {{{"data", {{"status", "failed"}}}, {"message", "outer"}}, "outer"},
      {{{"status", "failed"}}, "生图任务失败"},
  };
  for (const auto& c : reasons) EXPECT_EQ(image_task_fail_reason(c.payload), c.reason) << c.payload.dump();
}

// A fake task server answering a fixed sequence, and a fake clock whose sleeps pass at once.
struct Waiting : ::testing::Test {
  morvat::test::FakeUpstream fake;
  http::Client client;
  std::vector<std::string> answers;
  // Counted in the server's handler and read from the test's own threads, hence atomic.
  std::atomic<std::size_t> polls{0};
  double now = 1000;
  std::vector<double> sleeps;
  std::unique_ptr<StoreFixture> f;

  void start(Environment::Variables vars = {}) {
    vars.emplace("API_PROVIDER_GW_KEY", "gw-key");
    vars.emplace("API_PROVIDER_AM_KEY", "am-key");
    f = std::make_unique<StoreFixture>(std::move(vars));
    fake.get("/*", [this](const httplib::Request&, httplib::Response& res) {
      const std::size_t i = polls++;
      // Past the end the last answer repeats: with three answers the fifth request (i = 4) gets
      // answers[2]. There must be at least one, since size() - 1 wraps on an empty vector.
      const std::string& body = answers[std::min(i, answers.size() - 1)];
      // The text "500" is a marker for an HTTP 500 with an empty object, not a body to send.
      if (body == "500") {
        res.status = 500;
        res.set_content("{}", "application/json");
      } else {
        res.set_content(body, "application/json");
      }
    });
  }
  // Sleeping moves now forward, which is how a deadline is reached. Both functions hold this, so
  // the clock must not outlive the fixture.
  WaitClock clock() {
    return {[this] { return now; }, [this](double s) { sleeps.push_back(s); now += s; }};
  }
  Json gateway() const { return {{"id", "gw"}, {"base_url", fake.url("/v1")}}; }
  Json apimart() const { return {{"id", "am"}, {"protocol", "apimart"}, {"base_url", fake.url("")}}; }
  Json wait(const Json& provider, const CancelSignal* cancel = nullptr) {
    return wait_for_image_task(client, *f->config, "t1", provider, clock(), cancel);
  }
  // Joins status and detail so that one comparison covers both. A wait that succeeds gives "(no
  // error)", which matches none of the expected texts.
  std::string failure(const Json& provider) {
    try {
      wait(provider);
    } catch (const http::Error& e) {
      return std::to_string(e.status()) + " " + e.detail().get<std::string>();
    }
    return "(no error)";
  }
};

TEST_F(Waiting, PollsUntilSuccess) {
  start();
  answers = {R"({"status": "RUNNING"})", R"({"data": {"status": "running"}})", R"({"status": "SUCCEEDED ", "n": 3})"};
  EXPECT_EQ(wait(gateway()), Json({{"status", "SUCCEEDED "}, {"n", 3}}));
  EXPECT_EQ(polls, 3u);
  // Three polls have two sleeps between them: none before the first and none after the success.
  EXPECT_EQ(sleeps, (std::vector<double>{2, 2}));
  EXPECT_EQ(fake.last().path, "/v1/images/tasks/t1");
  EXPECT_EQ(fake.last().header("Authorization"), "Bearer gw-key");
}

TEST_F(Waiting, APIMartWaitsBeforeTheFirstPoll) {
  start();
  answers = {R"({"status": "queued"})", R"({"status": "done"})"};
  wait(apimart());
  // The first wait is 10 seconds, and the 5 seconds are the interval between polls.
  EXPECT_EQ(sleeps, (std::vector<double>{10, 5}));
  EXPECT_EQ(fake.last().path, "/v1/tasks/t1");
  EXPECT_EQ(fake.last().header("Authorization"), "Bearer am-key");
}

TEST_F(Waiting, EndsOnImagesFailuresAndErrors) {
  start();
  answers = {R"({"status": "", "data": [{"url": "https://x.example/a.png"}]})"};
  EXPECT_EQ(wait(gateway())["data"][0]["url"], "https://x.example/a.png");
  EXPECT_EQ(polls, 1u);

  // The handler picks its answer by this counter, so it goes back to 0 to start the new sequence
  // at its first entry.
  polls = 0;
  // An image next to a RUNNING status does not end the wait, while above an image with an empty
  // status did.
  answers = {R"({"status": "RUNNING", "data": [{"url": "https://x.example/a.png"}]})", R"({"status": "OK"})"};
  EXPECT_EQ(wait(gateway()), Json({{"status", "OK"}}));  // a success word without an image ends it too
  EXPECT_EQ(polls, 2u);

  answers = {R"({"status": "FAILED", "error": {"message": "boom"}})"};
  EXPECT_EQ(failure(gateway()), "502 生图任务失败：boom");

  polls = 0;
  answers = {"500"};
  EXPECT_THROW(wait(gateway()), http::ClientError);
  // An HTTP error from the status request is thrown at once and not polled again.
  EXPECT_EQ(polls, 1u);

  answers = {"not json"};
  try {
    wait(gateway());
    ADD_FAILURE();
  } catch (const http::ClientError& e) {
    EXPECT_EQ(e.kind(), http::ClientError::Kind::Protocol);
  }
}

TEST_F(Waiting, DeadlineWithTheLastAnswer) {
  // The message shows whole seconds, but the wait uses the full 90.9. Polls at 0, 2, ... 90
  // seconds make 46, and the last sleep is cut to 0.9, so the clock goes from 1000 to 1090.9.
  start({{"IMAGE_TASK_TIMEOUT", "90.9"}});
  answers = {R"({"status": "RUNNING", "log": ")" + std::string(1000, 'x') + R"("})"};
  const std::string detail = failure(gateway());
  const std::string head = "504 生图任务超时（已等待 90 秒），task_id=t1，最后响应：";
  ASSERT_EQ(detail.rfind(head, 0), 0u) << detail.substr(0, 200);
  // Only the first 300 characters of the last answer go into the message.
  EXPECT_EQ(detail.substr(head.size()), (R"({"status": "RUNNING", "log": ")" + std::string(1000, 'x')).substr(0, 300));
  EXPECT_EQ(polls, 46u);
  EXPECT_DOUBLE_EQ(now, 1090.9);
}

TEST_F(Waiting, APIMartDeadlineBeforeTheFirstPoll) {
  // The limit is shorter than the initial 10 second wait, so that sleep is cut to 3 and no request
  // is made. The message then has no last answer to quote.
  start({{"APIMART_IMAGE_TASK_TIMEOUT", "3"}});
  answers = {R"({"status": "RUNNING"})"};
  EXPECT_EQ(failure(apimart()), "504 生图任务超时（已等待 3 秒），task_id=t1");
  EXPECT_EQ(polls, 0u);
  EXPECT_EQ(sleeps, (std::vector<double>{3}));
}

TEST_F(Waiting, CancellationEndsTheWait) {
  start();
  answers = {R"({"status": "RUNNING"})"};
  CancelSignal cancel;
  WaitClock cancelling = clock();
  // This sleep cancels instead of moving the clock, so the signal must be noticed between the
  // first sleep and a second poll.
  cancelling.sleep = [&](double) { cancel.cancel(); };
  EXPECT_THROW(wait_for_image_task(client, *f->config, "t1", gateway(), cancelling, &cancel), ImageTaskCancelled);
  EXPECT_EQ(polls, 1u);

  // The steady clock's sleep (a 10-minute interval here) ends when another thread cancels.
  StoreFixture slow({{"IMAGE_POLL_INTERVAL", "600"}, {"API_PROVIDER_GW_KEY", "k"}});
  CancelSignal other;
  // polls is already 1 from the wait above, so 2 means the slow wait has made its request. The
  // counter rises before the answer is sent, so the cancel may come before or during the sleep,
  // and both must end in the exception.
  std::thread canceller([&] {
    while (polls < 2) std::this_thread::yield();
    other.cancel();
  });
  // The clock and the wait get the same signal. Without it in the clock the sleep would run its
  // full ten minutes.
  EXPECT_THROW(wait_for_image_task(client, *slow.config, "t1", gateway(), steady_wait_clock(&other), &other),
               ImageTaskCancelled);
  canceller.join();
}

}  // namespace
}  // namespace morvat::providers
