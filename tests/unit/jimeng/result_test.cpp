// Picking the Jimeng tool's reply out of its output, and reading submit id, queue place, failure
// reason and media from it.
#include "jimeng/result.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace morvat::jimeng {
namespace {

TEST(JimengResult, ExtractJsonPicksTheReply) {
  struct Case {
    std::string text;
    Json reply;
  } cases[] = {
      {"", Json::object()},
      {" \n\t", Json::object()},
      // A value at the very start wins at once, even against a better one later.
      {"[1] {\"submit_id\": \"x\"}", Json::array({1})},
      {"  {\"a\": 1} tail", {{"a", 1}}},
      {"log\n{\"x\": 1}\n{\"submit_id\": \"s\", \"gen_status\": \"querying\"}\nmore log",
       {{"submit_id", "s"}, {"gen_status", "querying"}}},
      {"[INFO] start {\"submit_id\": \"s\"}", {{"submit_id", "s"}}},
      // The outer object scores 0, the inner one 10.
      {"word {\"a\": {\"submit_id\": \"in\"}}", {{"submit_id", "in"}}},
      {"word [2] {\"b\": 1}", Json::array({2})},
      {"x {\"data\": 1} {\"images\": 2}", {{"data", 1}}},  // equal scores: the earlier
      {"x {\"Submit_ID\": 1, \"DATA\": 2} {\"videos\": 1}", {{"Submit_ID", 1}, {"DATA", 2}}},
      {"plain error line", {{"text", "plain error line"}}},
      {" broken {\"a\": ", {{"text", "broken {\"a\":"}}},
      {"n {\"id\": 123456789012345678901234567890}", {{"id", *json::integer_from_text("123456789012345678901234567890")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(json::same_value(jimeng_extract_json(c.text), c.reply)) << jimeng_extract_json(c.text).dump();
  }
}

TEST(JimengResult, ExtractJsonStaysCheapOnHostileText) {
  // Runs of openers and nesting past the depth cap decode to nothing, without deep recursion.
  EXPECT_EQ(jimeng_extract_json("x" + std::string(100 * 1024, '[')), (Json{{"text", "x" + std::string(100 * 1024, '[')}}));
  std::string nested = "x ";
  for (int i = 0; i < 3000; ++i) nested += "{\"a\":";
  EXPECT_TRUE(jimeng_extract_json(nested).contains("text"));
  // Within the cap a nested value is found, and its inner objects are candidates too.
  EXPECT_EQ(jimeng_extract_json("x " + std::string(400, '[') + std::string(400, ']')).size(), 1u);
}

TEST(JimengResult, SubmitIdQueueInfoAndFailureReason) {
  EXPECT_EQ(jimeng_submit_id(Json{{"data", {{"task_id", 123}}}}), "123");
  EXPECT_EQ(jimeng_submit_id(Json{{"submit_id", ""}, {"data", {{"SubmitId", "mixed"}}}}), "mixed");
  // An id nested in an earlier entry wins over a later key of the same object.
  EXPECT_EQ(jimeng_submit_id(Json{{"a", {{"taskid", "inner"}}}, {"submit_id", "outer"}}), "inner");
  EXPECT_EQ(jimeng_submit_id(Json::array({Json::object(), {{"x", {{"task_id", "t"}}}}})), "t");
  EXPECT_EQ(jimeng_submit_id(Json{{"id", "x"}}), "");

  const Json q{{"queue_idx", 3}, {"queue_length", 12}};
  EXPECT_EQ(jimeng_queue_info(Json{{"data", {{"queue_info", q}}}}), q);
  EXPECT_EQ(jimeng_queue_info(Json{{"queue_info", Json::object()}, {"b", {{"queue_info", q}}}}), q);
  EXPECT_EQ(jimeng_queue_info(Json{{"queue_info", q}, {"b", {{"queue_info", {{"queue_idx", 9}}}}}}), q);
  EXPECT_EQ(jimeng_queue_info(Json{{"queue_info", "3/12"}, {"l", Json::array({{{"queue_info", Json::array()}}})}}),
            Json::object());

  struct Case {
    Json reply;
    std::string reason;
  } cases[] = {
      {{{"gen_status", "FAIL"}, {"fail_reason", "内容违规"}}, "内容违规"},
      {{{"status", "success"}, {"message", "ok, all good"}}, ""},
      {{{"status", "success"}, {"message", "Invalid Param: ratio"}}, "Invalid Param: ratio"},
      {{{"status", "running"}, {"msg", "upload failed"}}, "upload failed"},
      {{{"status", "failed"}, {"message", ""}, {"msg", "quota"}}, "quota"},
      {{{"data", Json::array({{{"gen_status", "error"}, {"error", "boom"}}})}}, "boom"},
      {{{"gen_status", "success"}, {"result", {{"status", "failed"}, {"failReason", "deep"}}}}, "deep"},
  };
  for (const auto& c : cases) EXPECT_EQ(jimeng_failure_reason(c.reply), c.reason) << c.reply.dump();
}

TEST(JimengResult, MediaValues) {
  struct Case {
    std::string value;
    bool media;
  } cases[] = {
      {"https://x/a", true},       {"/output/a", true},          {"/assets/output/a", true},
      {"file:///C:/a", true},      {"C:\\out\\a.PNG", true},     {"a.png?x=1", true},
      {"a.mp4#t", true},           {"a.png and more", false},    {"HTTP://x/a", false},
      {"HTTP://x/a.jpg", true},    {"  ", false},                {"notes.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_media_value(c.value), c.media) << c.value;

  // The URL under "images" and the path under "data" are each met twice and taken once.
  const Json reply = {{"images", Json::array({{{"url", "https://x/1.png"}}})},
                      {"data", {{"file_path", " /tmp/v.mp4 "}, {"count", 5}, {"video", true}}},
                      {"note", "https://not-under-a-media-key"}};
  EXPECT_EQ(jimeng_output_values(reply), (std::vector<std::string>{"https://x/1.png", "/tmp/v.mp4"}));
  // Media keys first, in their own order, then the nested values in document order.
  EXPECT_EQ(jimeng_output_values(Json{{"x", {{"url", "b.png"}}}, {"video", "a.mp4"}, {"url", "c.png"}}),
            (std::vector<std::string>{"c.png", "a.mp4", "b.png"}));
  // Holders nested under media keys are walked once each, however deep.
  Json deep = {{"url", "https://x/deep.png"}};
  for (int i = 0; i < 30; ++i) deep = Json{{"output", deep}};
  EXPECT_EQ(jimeng_output_values(deep), (std::vector<std::string>{"https://x/deep.png"}));
}

}  // namespace
}  // namespace morvat::jimeng
