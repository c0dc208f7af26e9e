// The submit URL and the lenient readers of RunningHub task answers.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "runninghub/tasks.hpp"

namespace morvat::runninghub {
namespace {

// The default base URL matters for a provider without its own, as in the SubmitUrl row where the
// provider is null.
providers::ProviderOptions options() {
  providers::ProviderOptions o;
  o.runninghub_default_base_url = "https://rh.example";
  return o;
}

TEST(RunningHubTasks, SubmitUrl) {
  const Json provider = {{"base_url", "https://rh.example/"}};
  // Outer spaces and slashes of the model are stripped, and /openapi/v2 is added just once,
  // whether the model or the base URL already carries it. An empty model selects a built-in one. A
  // full URL with port 443 has the same origin as the https base without a port, and it is
  // returned as written.
  const struct {
    Json provider;
    std::string model, url;
  } cases[] = {
      {provider, " /openapi/v2/rhart-image/edit/ ", "https://rh.example/openapi/v2/rhart-image/edit"},
      {provider, "rhart-image/edit", "https://rh.example/openapi/v2/rhart-image/edit"},
      {provider, "", "https://rh.example/openapi/v2/gpt-image-2/text-to-image-official-stable"},
      {provider, "https://rh.example:443/openapi/v2/x", "https://rh.example:443/openapi/v2/x"},
      {Json(), "a/b", "https://rh.example/openapi/v2/a/b"},
      {Json{{"base_url", "http://10.0.0.2:81/openapi/v2"}}, "a", "http://10.0.0.2:81/openapi/v2/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(runninghub_task_endpoint(options(), c.provider, c.model), c.url) << c.model;

  // The origin is scheme, host and port together; these addresses differ from the base in the
  // host, the scheme and the port in turn.
  for (std::string foreign : {"https://evil.example/openapi/v2/x", "http://rh.example/x", "https://rh.example:8443/x"}) {
    try {
      runninghub_task_endpoint(options(), provider, foreign);
      // This line is reached when nothing was thrown. It records the failure and lets the loop go
      // on to the next address.
      ADD_FAILURE() << foreign;
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail().get<std::string>(), "RunningHub 模型地址必须与 Base URL 同源：" + foreign);
    }
  }
}

TEST(RunningHubTasks, TaskIdStateAndFailureReason) {
  // Zero and the empty string count as no id, so the search moves on into data, and the number 77
  // comes back as text.
  EXPECT_EQ(runninghub_extract_task_id(Json::parse(R"({"taskId": 0, "task_id": "", "data": {"id": 77}})")), "77");
  // The outer record is searched in full before data: its id wins over the inner taskId, although
  // taskId is the more specific name.
  EXPECT_EQ(runninghub_extract_task_id(Json::parse(R"({"id": "t1", "data": {"taskId": "t2"}})")), "t1");
  EXPECT_EQ(runninghub_extract_task_id(Json::parse(R"([1])")), "");

  // An empty status that is present ends the search, while the null in the next case lets it
  // continue into data. The state found is returned in lower case.
  EXPECT_EQ(runninghub_query_status(Json::parse(R"({"status": "", "data": {"status": "RUNNING"}})")), "");
  EXPECT_EQ(runninghub_query_status(Json::parse(R"({"status": null, "data": {"state": "SUCCESS"}})")), "success");
  EXPECT_EQ(runninghub_query_status(Json::parse(R"({"taskStatus": 3})")), "3");
  EXPECT_EQ(runninghub_query_status(Json::parse(R"("x")")), "");

  // The reason inside data goes before the outer msg. Within a reason object the empty
  // exception_message is passed over for message, and an object with neither is returned whole as
  // JSON text. Plain text keeps its spaces. When data is a list, the outer members are read.
  const struct {
    const char* raw;
    std::string reason;
  } reasons[] = {
      {R"({"data": {"failedReason": {"exception_message": "", "message": "oom"}}})", "oom"},
      {R"({"data": {"failedReason": {"node": "3", "说明": "坏"}}})", R"({"node": "3", "说明": "坏"})"},
      {R"({"msg": "top", "data": {"failReason": "inner"}})", "inner"},
      {R"({"msg": "", "message": 0, "error": " plain "})", " plain "},
      {R"({"data": [], "msg": "top"})", "top"},
      {R"([])", ""},
  };
  for (const auto& r : reasons) EXPECT_EQ(runninghub_fail_reason(Json::parse(r.raw)), r.reason) << r.raw;
}

TEST(RunningHubTasks, OutputUrls) {
  using V = std::vector<std::string>;
  // An outputs member that is present is chosen even when it is empty, so results is not looked
  // at.
  EXPECT_EQ(runninghub_extract_outputs(Json::parse(R"({"outputs": [], "results": ["a"]})")), V{});
  EXPECT_EQ(runninghub_extract_outputs(Json::parse(R"({"fileUrl": "https://x/1.png"})")), V{"https://x/1.png"});
  // With no output from the list, the record's own url is used.
  EXPECT_EQ(runninghub_extract_outputs(Json::parse(R"({"outputs": [], "url": "u"})")), V{"u"});
  // Nested lists are flattened in order, while empty strings, numbers and records without a URL
  // are skipped. A bare string counts inside a list but not as the whole answer, as the last case
  // shows.
  EXPECT_EQ(runninghub_extract_outputs(Json::parse(R"([{"fileUrl": ["a", "", "b"]}, "c", 5, {"downloadUrl": "d"}, {"x": 1}])")),
            (V{"a", "b", "c", "d"}));
  // Repeated URLs are kept, so the number of outputs matches the answer.
  EXPECT_EQ(runninghub_extract_outputs(Json::parse(R"([{"url": "a"}, {"url": "a"}])")), (V{"a", "a"}));
  EXPECT_EQ(runninghub_extract_outputs(Json("x")), V{});
}

TEST(RunningHubTasks, OutputExtension) {
  // The extension of the path comes first, in lower case and without query or fragment, but only
  // if it is a known media type: .exe gives way to image/webp. After that the content type
  // decides, and png is the last resort, as for text/html. The dot in "a.mp4/file" belongs to a
  // folder, so the content type supplies mp4 there.
  const struct {
    std::string remote, type, ext;
  } cases[] = {
      {"https://x/a/IMG.JPG?sig=1", "", "jpg"},   {"https://x/a/clip", "video/quicktime", "mov"},
      {"https://x/a/clip", "audio/mpeg", "mp3"},  {"https://x/a/clip", "text/html", "png"},
      {"https://x/a/b.jpeg#f", "", "jpeg"},       {"https://x/a.mp4/file", "video/mp4", "mp4"},
      {"https://x/.png", "", "png"},              {"https://x/a.exe", "image/webp", "webp"},
      {"https://x/a", "", "png"},                 {"https://x\\dir\\v.WEBM", "", "webm"},
  };
  for (const auto& c : cases) EXPECT_EQ(runninghub_output_ext(c.remote, c.type), c.ext) << c.remote;
}

TEST(RunningHubTasks, FirstImage) {
  // The outer record goes before data, and the first usable entry wins. Here an empty results list
  // does not stop the search, unlike an empty outputs list in runninghub_extract_outputs. An ftp
  // address is skipped, a path starting with a slash is accepted, and base64 data without a type
  // is labelled image/png.
  const struct {
    const char* raw;
    Json image;
  } cases[] = {
      {R"({"data": {"results": [{"url": ["https://a/1.png", "https://a/2.png"]}]}})",
       {{"type", "url"}, {"value", "https://a/1.png"}}},
      {R"({"result": {"type": "b64", "value": "AAA"}})", {{"type", "b64"}, {"value", "AAA"}, {"mime_type", "image/png"}}},
      {R"({"results": ["https://top"], "data": {"results": ["https://inner"]}})", {{"type", "url"}, {"value", "https://top"}}},
      {R"({"results": [], "result": ["ftp://no", "https://yes"]})", {{"type", "url"}, {"value", "https://yes"}}},
      {R"({"outputs": [{"imageUrl": "/rel.png"}]})", {{"type", "url"}, {"value", "/rel.png"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(runninghub_extract_image(Json::parse(c.raw)), c.image) << c.raw;

  // Returns {0, ""} when nothing is thrown, so a missing error shows up as an ordinary mismatch.
  const auto status_detail = [](const Json& raw) -> std::pair<int, std::string> {
    try {
      runninghub_extract_image(raw);
    } catch (const Error& e) {
      return {e.status(), e.detail().get<std::string>()};
    }
    return {0, ""};
  };
  EXPECT_EQ(status_detail(Json::parse(R"([{"url": "https://a"}])")),
            (std::pair<int, std::string>{502, "RunningHub 返回格式不是 JSON 对象"}));
  EXPECT_EQ(status_detail(Json::parse(R"({"results": ["not-a-url"]})")).first, 502);
}

}  // namespace
}  // namespace morvat::runninghub
