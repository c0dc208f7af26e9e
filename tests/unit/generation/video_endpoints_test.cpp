// The video root, the submit and task URL candidates per flavour, and the result URLs of answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.hpp"
#include "generation/video_endpoints.hpp"
#include "generation/video_outputs.hpp"
#include "media/video_inputs.hpp"

namespace morvat::generation {
namespace {

using Urls = std::vector<std::string>;

const helpers::GatewayHosts kHosts{"agnes-ai.com", "yuli-ai.com"};

Json entry(const std::string& base_url, const std::string& protocol = "openai") {
  return {{"id", "p"}, {"base_url", base_url}, {"protocol", protocol}};
}

TEST(VideoApiRoot, TrailingSlashesAndOneVersionSegment) {
  Settings settings;
  settings.ai_base_url = "https://default.example/v1";
  const struct {
    Json provider;
    std::string root;
  } cases[] = {
      {entry("https://gw.example/v1/"), "https://gw.example"},
      {entry("https://gw.example/v2"), "https://gw.example"},
      {entry("https://gw.example/v1/v2"), "https://gw.example/v1"},
      {entry("https://gw.example/api"), "https://gw.example/api"},
      {entry("https://ark.example/api/v3/", "volcengine"), "https://ark.example"},
      {entry("https://ark.example/v1", "volcengine"), "https://ark.example/v1"},
      {entry("https://ark.example/api/v3/contents/generations/tasks", "volcengine"),
       "https://ark.example/api/v3/contents/generations/tasks"},
      {entry(""), "https://default.example"},
      {Json::object(), "https://default.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(media::video_api_root(settings, c.provider), c.root) << c.provider;
  settings.ai_base_url.clear();
  EXPECT_EQ(media::video_api_root(settings, entry("")), "");
}

TEST(VideoUrlCandidates, SubmitAndTaskUrlsPerFlavour) {
  const struct {
    Json provider;
    std::string root;
    std::string submit_url;
    Urls submit;
    Urls tasks;
  } cases[] = {
      {entry("x"), "R", "", {"R/v1/videos/generations", "R/v2/videos/generations"},
       {"R/v1/videos/generations/ID", "R/v1/tasks/ID", "R/v2/videos/generations/ID"}},
      {entry("x"), "R", "R/v2/videos/generations", {"R/v1/videos/generations", "R/v2/videos/generations"},
       {"R/v2/videos/generations/ID", "R/v1/videos/generations/ID", "R/v1/tasks/ID"}},
      {entry("x", "apimart"), "R/v1", "", {"R/v1/videos/generations"}, {"R/v1/tasks/ID?language=zh"}},
      {entry("x", "apimart"), "R", "", {"R/v1/videos/generations"}, {"R/v1/tasks/ID?language=zh"}},
      {entry("x", "volcengine"), "https://ark.example", "", {"https://ark.example/api/v3/contents/generations/tasks"},
       {"https://ark.example/api/v3/contents/generations/tasks/ID"}},
      {entry("x", "volcengine"), "https://ark.example/", "", {"https://ark.example//api/v3/contents/generations/tasks"},
       {"https://ark.example//api/v3/contents/generations/tasks/ID"}},
      {entry("x", "volcengine"), "https://relay.example/ark", "", {"https://relay.example/ark"},
       {"https://relay.example/ark/ID"}},
      {entry("https://api.yuli-ai.com"), "R", "", {"R/v1/video/create"}, {"R/v1/videos/ID", "R/v1/video/query?id=ID"}},
      // APIMart is tested before Yuli; Agnes before everything.
      {entry("https://api.yuli-ai.com", "apimart"), "R", "", {"R/v1/videos/generations"}, {"R/v1/tasks/ID?language=zh"}},
      {entry("https://API.Agnes-AI.com", "volcengine"), "R", "", {"R/v1/videos"},
       {"R/agnesapi?video_id=ID", "R/v1/videos/ID"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(video_submit_url_candidates(kHosts, c.provider, c.root), c.submit) << c.provider << " " << c.root;
    EXPECT_EQ(video_task_url_candidates(kHosts, c.provider, c.root, "ID", c.submit_url), c.tasks) << c.provider;
  }
}

TEST(VideoUrlCandidates, TaskIdsAsTextEscapedOnlyForAgnes) {
  const Json agnes = entry("https://agnes-ai.com");
  EXPECT_EQ(video_task_url_candidates(kHosts, agnes, "R", "a/b c+é"),
            (Urls{"R/agnesapi?video_id=a%2Fb+c%2B%C3%A9", "R/v1/videos/a%2Fb%20c%2B%C3%A9"}));
  EXPECT_EQ(video_task_url_candidates(kHosts, entry("x"), "R", 42)[0], "R/v1/videos/generations/42");
  EXPECT_EQ(video_task_url_candidates(kHosts, entry("x"), "R", "a/b")[1], "R/v1/tasks/a/b");
  // An empty host setting matches no base URL.
  EXPECT_EQ(video_submit_url_candidates({"", ""}, entry("https://x.example"), "R").size(), 2u);
}

TEST(VideoOutputUrls, OrderDuplicatesAndWhatCountsAsAUrl) {
  const struct {
    const char* raw;
    Urls urls;
  } cases[] = {
      {R"({"url": "https://a/1.mp4", "data": {"url": "https://a/1.mp4"}})", {"https://a/1.mp4"}},
      {R"({"data": [{"video_url": "https://a/1"}, {"url": "https://a/2"}]})", {"https://a/1", "https://a/2"}},
      {R"({"result": {"videos": ["https://a/1", "https://a/2"]}})", {"https://a/1", "https://a/2"}},
      {R"({"data": {"url": "https://a/inner"}, "last_frame_url": "https://a/frame"})", {"https://a/frame", "https://a/inner"}},
      {R"({"data": {"result": [{"videos": [{"url": "/assets/output/a.mp4"}]}, "x"]}})", {"/assets/output/a.mp4"}},
      {R"({"videos": [{"data": {"content": {"uri": "/output/b.mp4"}}}], "url": "https://a/top"})",
       {"/output/b.mp4", "https://a/top"}},
      {R"({"url": ["ftp://a", "//a/b", "HTTPS://a", " https://a", "https://ok"], "other": "https://no"})", {"https://ok"}},
      {R"({"output": {"results": "https://no", "src": "https://yes"}, "videos": 0, "content": 5})", {"https://yes"}},
      {R"(["https://a"])", {}},
      {R"("https://a")", {}},
      {"null", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(video_output_urls(json::parse(c.raw)), c.urls) << c.raw;
}

TEST(VideoOutputUrls, DeepAndLargeAnswersNeedNoRecursion) {
  // A URL under 10,000 levels of {"data": ...} after a long list: walked without the call stack.
  Json deep = "https://a/deep.mp4";
  for (int i = 0; i < 10000; ++i) {
    Json wrapper = Json::object();
    wrapper["data"] = std::move(deep);
    deep = std::move(wrapper);
  }
  Json answer = {{"videos", Json::array()}};
  for (int i = 0; i < 50000; ++i) answer["videos"].push_back("https://a/" + std::to_string(i % 1000));
  answer["videos"].push_back(std::move(deep));
  const Urls urls = video_output_urls(answer);
  ASSERT_EQ(urls.size(), 1001u);
  EXPECT_EQ(urls.front(), "https://a/0");
  EXPECT_EQ(urls.back(), "https://a/deep.mp4");
}

}  // namespace
}  // namespace morvat::generation
