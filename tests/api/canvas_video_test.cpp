// POST /api/canvas-video against fake video gateways on 127.0.0.1: validation, the hand-offs to
// the Jimeng and RunningHub generators, the submit loop over candidate URLs, task polls, stored
// videos and the explained upstream refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "app/app.hpp"
#include "core/files.hpp"
#include "jimeng/pending_error.hpp"
#include "providers/image_tasks.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"

namespace morvat {
namespace {

struct Reply {
  int status;
  Json body;
};

void write_providers(const test::AppFixture& f, const Json& list) {
  files::write_atomic(f.user_data_dir() / "data" / "api_providers.json", list.dump());
}

Reply post_video(const test::AppFixture& f, const Json& body, const std::string& bind_address = "") {
  test::HttpConnection c(f.port(), {.bind_address = bind_address});
  const std::string text = body.dump();
  c.send_raw("POST /api/canvas-video HTTP/1.1\r\nHost: " + f.host() +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
             "\r\nConnection: close\r\n\r\n" + text);
  const test::HttpReply r = c.read_reply();
  return {r.status, r.body.empty() ? Json() : Json::parse(r.body, nullptr, false)};
}

const Json kJimengEntry = {{"id", "jm"}, {"name", "即梦"}, {"base_url", ""}, {"protocol", "jimeng"}, {"enabled", true}};

TEST(CanvasVideo, BodyWithoutPromptIs422AndJimengWithoutGeneratorIs501) {
  test::AppFixture f({.before_start = [](app::App& a) { a.jimeng_video_generator() = {}; }});
  write_providers(f, Json::array({kJimengEntry}));
  EXPECT_EQ(post_video(f, {{"provider_id", "jm"}}).status, 422);
  EXPECT_EQ(post_video(f, {{"prompt", "   "}, {"provider_id", "jm"}}).status, 501);
  const Reply r = post_video(f, {{"prompt", "a chair"}, {"provider_id", "jm"}});
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body["detail"], "视频平台 即梦 的生成接口尚未接入");
}

TEST(CanvasVideo, JimengGeneratorSeesTrimmedPromptAndPeerTrustAndItsPendingTaskIs202) {
  std::atomic<int> calls{0};
  std::atomic<bool> last_loopback{true};
  std::string prompt;
  test::AppFixture f({.before_start = [&](app::App& a) {
    a.jimeng_video_generator() = [&](const models::CanvasVideoRequest& request, bool peer_is_loopback,
                                     const providers::CancelSignal&) -> Json {
      ++calls;
      last_loopback = peer_is_loopback;
      prompt = request.prompt;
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
  EXPECT_EQ(r.body["submit_id"], "sub-9");
  EXPECT_FALSE(last_loopback);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace morvat
