#include "helpers/provider_answers.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "core/env.hpp"
#include "http/client.hpp"

namespace morvat::helpers {
namespace {

Json J(const char* text) { return json::parse(text); }

TEST(ExtractTaskId, FollowsTheLookupOrder) {
  struct Case {
    const char* doc;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"task_id": 0, "id": "task_9"})", "task_9"},  // an unset task_id counts as absent
      {R"({"task_id": 123})", "123"},
      {R"({"id": "abc"})", std::nullopt},
      {R"({"id": "Task_1"})", std::nullopt},  // "task" must be lower case
      {R"({"taskId": "x"})", std::nullopt},
      {R"({"data": [{"task_id": "a"}, {"task_id": "b"}]})", "a"},
      {R"({"data": ["text", {"task_id": "b"}]})", std::nullopt},
      {R"({"data": {"data": {"id": "task-1"}}})", "task-1"},
      {R"({"id": "abc", "data": {}})", std::nullopt},
      {R"({"id": "abc", "data": []})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_task_id(J(c.doc)), c.want) << c.doc;
}

TEST(ExtractTaskId, DeepNestingDoesNotGrowTheStack) {
  Json doc = {{"task_id", "deep"}};
  for (int i = 0; i < 20000; ++i) doc = Json{{"data", std::move(doc)}};
  EXPECT_EQ(extract_task_id(doc), "deep");
}

TEST(ExtractTaskIdFromText, FindsKeyedIds) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"Task ID：abc-1.2 queued", "abc-1.2"},
      {"taskid=42", "42"},
      {"TASKID : Xy_9", "Xy_9"},
      {"task-id=42", ""},
      {"no id here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_task_id_from_text(c.text), c.want) << c.text;
  EXPECT_EQ(extract_task_id_from_text(Json(nullptr)), "");
  EXPECT_EQ(extract_task_id_from_text(Json("task_id: 7")), "7");
}

TEST(AnswerShapes, ImageTaskDataAndApimartEnvelope) {
  EXPECT_EQ(image_task_data(J(R"({"data": {"a": 1}})")), J(R"({"a": 1})"));
  EXPECT_EQ(image_task_data(J(R"({"data": [1]})")), J(R"({"data": [1]})"));
  EXPECT_EQ(image_task_data(J("[1]")), Json::object());
  EXPECT_EQ(image_task_data(Json(nullptr)), Json::object());

  EXPECT_EQ(unwrap_apimart_response(J(R"({"code": 200, "data": {"x": 1}})")), J(R"({"x": 1})"));
  Json both = J(R"({"data": {"x": 1}, "choices": []})");
  EXPECT_EQ(unwrap_apimart_response(both), both);
  EXPECT_EQ(unwrap_apimart_response(J("[1]")), J("[1]"));
  EXPECT_EQ(unwrap_apimart_response(Json("text")), Json("text"));
}

TEST(LooksLikeHtml, ReadsOnlyTheStartOfTheBody) {
  EXPECT_TRUE(looks_like_html_response("\n\n  <!DOCTYPE HTML><html>"));
  EXPECT_TRUE(looks_like_html_response("<HTML>"));
  EXPECT_TRUE(looks_like_html_response("x<head>"));
  EXPECT_FALSE(looks_like_html_response("  " + std::string(200, 'x') + "<head>"));
  EXPECT_FALSE(looks_like_html_response(R"({"error": "x"})"));
}

TEST(ImageUrls, GeneratedAndMediaRulesDiffer) {
  struct Case {
    const char* value;
    bool generated;
    bool media;
  };
  const Case cases[] = {
      {"https://h/a/IMG.PNG?sig=1", true, true},
      {"/assets/output/x.tif", true, false},  // tif counts only for generated images
      {"data:image/png;base64,AA", true, true},
      {"/static/a.png", false, true},
      {"https://h/view?file=a.png", false, false},
      {"HTTPS://H/A.PNG", false, true},  // prefix test is case-sensitive for generated images
      {"HTTPS://HOST/X/A.JPG", false, true},
      {"a.png", false, true},
      {"/x/b.png;v=2", false, true},
      {"asset://a.png", false, false},
      {"x.tif", false, false},
      {"  ", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_generated_image_url(c.value), c.generated) << c.value;
    EXPECT_EQ(looks_like_image_media_url(c.value), c.media) << c.value;
  }
  EXPECT_FALSE(looks_like_generated_image_url(Json(nullptr)));
}

TEST(ImagesApiUnsupported, ReadsTheBodyInAnyCase) {
  EXPECT_TRUE(images_api_unsupported(R"({"error":"Images API is NOT supported"})"));
  EXPECT_TRUE(images_api_unsupported("model not supported for this platform"));
  EXPECT_FALSE(images_api_unsupported(""));
}

struct Wrapped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::exception_ptr chain_of(int depth) {
  std::exception_ptr e;
  try {
    throw std::runtime_error("root");
  } catch (...) {
    e = std::current_exception();
  }
  for (int i = 1; i < depth; ++i) {
    try {
      try {
        std::rethrow_exception(e);
      } catch (...) {
        std::throw_with_nested(Wrapped("level " + std::to_string(i)));
      }
    } catch (...) {
      e = std::current_exception();
    }
  }
  return e;
}

std::size_t count(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(NetErrorLine, NullErrorAndUrlPlaceholder) {
  EXPECT_EQ(net_error_line("ctx", nullptr, "", std::vector<std::pair<std::string, std::string>>{}),
            "[NET-ERR] ctx | url=? | sys_proxy=无 | ");
  EXPECT_EQ(net_error_line("ctx", nullptr, "http://h/p", std::nullopt),
            "[NET-ERR] ctx | url=http://h/p | sys_proxy=? | ");
}

TEST(NetErrorLine, ChainIsCutToSixEntriesOfTwoHundredCharacters) {
  std::string line = net_error_line("c", chain_of(8), "", std::nullopt);
  EXPECT_EQ(count(line, " <- "), 5u) << line;
  EXPECT_NE(line.find("level 7"), std::string::npos);
  EXPECT_EQ(line.find("root"), std::string::npos);

  std::exception_ptr long_error = std::make_exception_ptr(std::runtime_error(std::string(500, 'm')));
  line = net_error_line("c", long_error, "", std::nullopt);
  EXPECT_NE(line.find("std::runtime_error: " + std::string(200, 'm')), std::string::npos);
  EXPECT_EQ(line.find(std::string(201, 'm')), std::string::npos);
}

TEST(NetErrorLine, SecretsNeverReachTheLine) {
  std::vector<std::pair<std::string, std::string>> proxies = {{"https", "http://bob:pw@proxy:3128"}};
  std::string line =
      net_error_line("c", nullptr, "https://user:pw@host/path?X-Signature=secret#frag", proxies);
  EXPECT_EQ(line, "[NET-ERR] c | url=https://host/path | sys_proxy={'https': 'http://proxy:3128'} | ");

  auto client_error = std::make_exception_ptr(
      http::ClientError(http::ClientError::Kind::Refused, "http://h:1/x", "refused"));
  line = net_error_line("c", client_error, "", std::nullopt);
  EXPECT_NE(line.find("url=http://h:1/x |"), std::string::npos) << line;
}

TEST(NetErrorLine, PrintsOneFlushedLine) {
  std::ostringstream out;
  log_net_error("ctx", std::make_exception_ptr(std::logic_error("boom")), "", std::nullopt, out);
  EXPECT_EQ(out.str(), "[NET-ERR] ctx | url=? | sys_proxy=? | std::logic_error: boom\n");
}

TEST(ProxiesFromEnvironment, LowerCaseWinsAndEmptyDrops) {
  Environment env(Environment::Variables{
      {"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}, {"FTP_PROXY", "http://f:3"},
      {"ftp_proxy", ""}, {"PATH", "/bin"}});
  auto proxies = proxies_from_environment(env);
  ASSERT_TRUE(proxies);
  std::vector<std::pair<std::string, std::string>> want = {{"https", "http://lower:2"}};
  EXPECT_EQ(*proxies, want);
}

}  // namespace
}  // namespace morvat::helpers
