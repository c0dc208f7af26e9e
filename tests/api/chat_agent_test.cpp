// The agent turn, image mode of the plain turn and the canvas call over real sockets, against a
// fake gateway on 127.0.0.1 that serves chat completions and an images endpoint (pictures made
// in the test).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/raw_listeners.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using test::AppFixture;
using test::FakeUpstream;

// Drives the app's chat routes through an app fixture and points its provider file at a fake
// gateway in the test process. A test first sets what the chat endpoint will answer, often a
// router decision, then posts a turn and checks three places: the reply JSON, the files on disk,
// and the last request the gateway received. The image endpoint numbers its calls, and that number
// sets both the picture's side and the reported usage, so a test can tell which picture a field
// came from. The chat answer stays in force until replaced, so the router call and the text reply
// within one turn get the same one.
std::string square_png(int side) { return media::encode_png(media::make_image("RGB", side, side, 200)); }

// The decision is dumped to text first and then placed as the message content, so the reader has
// to parse twice: the completion, then the string inside it.
std::string router_says(const Json& decision) {
  return Json{{"choices", Json::array({Json{{"message", Json{{"content", decision.dump()}}}}})}}.dump();
}

// GoogleTest builds a new fixture for each test, so the call counter, the data folder and the
// provider file start afresh. The fake and the app exist before the constructor body runs, which
// is why the body can ask them for a URL and a folder.
class Agent : public ::testing::Test {
 protected:
  Agent() {
    fake.post("/*", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path.find("images") == std::string::npos) {
        res.status = 404;
        return;
      }
      // The number is taken once into a local, so the failure check, the side and the usage agree
      // even if requests overlap. The first call gets 1, so a fail_on_image of 0 matches no call.
      const int n = ++image_calls;
      if (n == fail_on_image) {
        res.status = 429;
        res.set_content("slow down", "text/plain");
        return;
      }
      // The side is 8 plus the call number: the first picture is 9x9, the second 10x10, the third
      // 11x11. The sizes expected in the tests follow from this.
      res.set_content(Json{{"data", Json::array({Json{{"b64_json", base64::encode(square_png(8 + n))}}})},
                           {"usage", Json{{"n", n}}}}
                          .dump(),
                      "application/json");
    });
    // The handler runs on a server thread while the test body may be changing the answer, hence
    // the lock around both fields.
    fake.post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m);
      res.status = chat_status;
      res.set_content(chat_answer, "application/json");
    });
    files::write_atomic(f.user_data_dir() / "data" / "api_providers.json",
                        Json::array({{{"id", "comfly"}, {"name", "Comfly"}, {"base_url", fake.url("/v1")},
                                      {"image_models", Json::array({"flux-test"})}}})
                            .dump());
  }
  // Status and body change under one lock, so a request cannot see the new status with the old
  // body.
  void chat_answers(int status, std::string body) {
    std::lock_guard lock(m);
    chat_status = status;
    chat_answer = std::move(body);
  }
  // The user is fixed to "u", so turns posted by one test share a conversation folder, and a
  // listing has to send the same header to find them.
  test::HttpReply post(std::string_view route, const Json& body) {
    return f.request("POST", route, {{"Content-Type", "application/json"}, {"x-user-id", "u"}}, body.dump());
  }
  // The folder may not exist before a picture is stored, and a directory iterator on a missing
  // path throws, so that case counts as 0. Entries are counted without going into subfolders.
  std::size_t output_files() const {
    const fs::path dir = f.user_data_dir() / "assets" / "output";
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  FakeUpstream fake;
  // Both keys are present from the start, but the provider file written above names just the first
  // provider. The second key comes into play when a test adds an entry with the id "second".
  AppFixture f{{.env = {{"COMFLY_API_KEY", "sk-test"}, {"API_PROVIDER_SECOND_KEY", "sk-second"}}}};
  std::mutex m;
  // Until chat_answers is called the endpoint returns 200 with an empty body, which is no chat
  // completion. The image mode tests leave it so, because their result does not depend on a chat
  // answer.
  int chat_status = 200;
  std::string chat_answer;
  // Refused requests count too, since the number is raised before the failure check.
  std::atomic<int> image_calls{0};
  // Neither atomic nor under the mutex, so set it before the first request of the test.
  int fail_on_image = 0;
};

TEST_F(Agent, ThreeImagesFromOneTurn) {
  // The decision carries no count. The 3 appears just in the user's message, so the number of
  // pictures has to come from there.
  chat_answers(200, router_says({{"action", "generate_image"}, {"prompt", "猫的图片"}, {"reply", "好的"}}));
  const auto r = post("/api/chat/agent", {{"message", "帮我画3张猫的图片"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = json::parse(r.body);
  const Json& msg = reply["message"];
  EXPECT_EQ(msg["image_count"], 3);
  EXPECT_EQ(msg["prompts"], Json::array({"猫的图片", "猫的图片", "猫的图片"}));
  ASSERT_EQ(msg["image_urls"].size(), 3u);
  EXPECT_EQ(msg["image_url"], msg["image_urls"][0]);
  EXPECT_EQ(msg["actual_size"], "11x11");  // the last picture's size
  // Usage comes from the first call although the size comes from the last: n is 1 here, while
  // 11x11 is 8 + 3.
  EXPECT_EQ(msg["raw_usage"], Json({{"n", 1}}));
  EXPECT_EQ(msg["agent_reply"], "好的");
  EXPECT_EQ(msg["provider"], "comfly");
  EXPECT_EQ(reply["agent"]["action"], "generate_image");
  EXPECT_EQ(reply["agent"]["decision"]["router_model"].is_string(), true);
  const Json& conv = reply["conversation"];
  EXPECT_EQ(conv["title"], "帮我画3张猫的图片");
  // One user message and one assistant message: three pictures share a single reply instead of
  // making three.
  ASSERT_EQ(conv["messages"].size(), 2u);
  EXPECT_EQ(conv["messages"][0]["mode"], "agent");
  EXPECT_EQ(output_files(), 3u);
}

// The turn fails whole: no message, and the first picture goes with it (no record names it).
TEST_F(Agent, ASecondImageRefusedEndsTheTurnAndLeavesNoPicture) {
  fail_on_image = 2;
  chat_answers(200, router_says({{"action", "generate_image"}, {"prompt", "猫"}}));
  const auto r = post("/api/chat/agent", {{"message", "画3张猫"}});
  // The gateway's status passes through to the client, and its plain-text body ends up in the
  // detail.
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(json::parse(r.body)["detail"], "上游生图接口错误：slow down");
  // The third picture is not requested once the second is refused, and the refused one is not
  // tried again.
  EXPECT_EQ(image_calls.load(), 2);
  EXPECT_EQ(output_files(), 0u);
  const Json list = json::parse(f.get("/api/conversations", {{"x-user-id", "u"}}).body)["conversations"];
  // The conversation itself survives the failed turn, and its last message is the user's own, so
  // the request is not lost.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["last_message"], "画3张猫");
}

TEST_F(Agent, RouterFailuresFallBackToTheKeywords) {
  // This answer stays for the next two turns. The router call fails in both, and the wording of
  // the message decides what happens instead.
  chat_answers(401, "Unauthorized");
  const auto chat = post("/api/chat/agent", {{"message", "你好"}});
  ASSERT_EQ(chat.status, 401) << chat.body;  // the text reply itself meets the same refusal
  EXPECT_EQ(json::parse(chat.body)["detail"], "API Key 无效或已过期，请到「API 设置」检查 Key。");

  // The chat endpoint still refuses, yet this turn succeeds: the keywords choose a picture, and
  // the image endpoint is not affected by the 401.
  const auto image = post("/api/chat/agent", {{"message", "画一只猫"}});
  ASSERT_EQ(image.status, 200) << image.body;
  const Json reply = json::parse(image.body);
  EXPECT_EQ(reply["agent"]["decision"]["action"], "generate_image");
  EXPECT_EQ(reply["agent"]["decision"]["reply"], "");
  EXPECT_EQ(reply["message"]["agent_action"], "generate_image");

  // An edit without anything to edit generates; an edit after a picture uses it and its size.
  chat_answers(200, router_says({{"action", "edit_image"}, {"prompt", "改成红色"}}));
  const std::string id = reply["conversation"]["id"];
  // No picture is sent with the request. The conversation id is what lets the turn find the one
  // made just before.
  const auto edit = post("/api/chat/agent", {{"message", "把这张改成红色"}, {"conversation_id", id}});
  ASSERT_EQ(edit.status, 200) << edit.body;
  const Json edited = json::parse(edit.body);
  EXPECT_EQ(edited["agent"]["action"], "edit_image");
  EXPECT_EQ(edited["message"]["used_references"][0]["url"], reply["message"]["image_url"]);
  EXPECT_EQ(edited["message"]["used_references"][0]["role"], "source");
  // The earlier picture was image call 1, so 8 + 1 gives 9x9. The edit's own result is call 2 and
  // measures 10x10, so this value can come just from the source.
  EXPECT_EQ(edited["message"]["size"], "9x9");
}

TEST_F(Agent, TextDecisionAnswersInWords) {
  chat_answers(200, router_says({{"action", "chat"}}));
  const auto r = post("/api/chat/agent", {{"message", "你好"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = json::parse(r.body);
  EXPECT_EQ(reply["message"]["agent_action"], "chat");
  EXPECT_EQ(reply["agent"]["action"], "chat");
  // The router's own answer (the decision JSON) is the text the reply call got back too.
  EXPECT_EQ(reply["message"]["role"], "assistant");
  EXPECT_EQ(image_calls.load(), 0);
  // The model name is 241 characters long. The decision is switched to a picture so that the image
  // model matters to the turn.
  const Json too_long = {{"message", "画猫"}, {"image_model", std::string(241, 'm')}};
  chat_answers(200, router_says({{"action", "generate_image"}}));
  const auto bad = post("/api/chat/agent", too_long);
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(json::parse(bad.body)["detail"].get<std::string>().starts_with("模型名称不合法："));
}

TEST_F(Agent, ImageModeOfThePlainTurn) {
  // The plain route with mode "image" takes the message as the request for a picture, without a
  // router decision. The client's task id and context travel inside workflow_params and come back
  // in the reply.
  const auto r = post("/api/chat", {{"message", "一只猫"},
                                    {"mode", "image"},
                                    {"workflow_params", {{"client_task_id", "task-7"}, {"design_direction_context", {{"k", 1}}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = json::parse(r.body);
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["task_id"], "task-7");
  const Json& msg = reply["message"];
  EXPECT_EQ(msg["type"], "image");
  EXPECT_EQ(msg["result_url"], msg["image_url"]);
  EXPECT_EQ(reply["results"][0]["url"], msg["image_url"]);
  EXPECT_EQ(msg["actual_size"], "9x9");
  EXPECT_EQ(msg["trace_id"], reply["trace_id"]);
  EXPECT_EQ(msg["design_direction_context"], Json({{"k", 1}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : msg.items()) keys.push_back(k);
  // With sorted keys, trace_id and type would come after this one, so the check also shows that
  // keys keep the order they were added in.
  EXPECT_EQ(keys.back(), "design_direction_context");

  // No provider runs the model: 400 at PAYLOAD_VALIDATED; the user message stays.
  const auto none = post("/api/chat", {{"message", "x"}, {"mode", "image"}, {"image_model", "unknown-model"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(json::parse(none.body)["failed_stage"], "PAYLOAD_VALIDATED");
}

TEST_F(Agent, ImageModeFallsBackWhenTheProviderRefusesTheConnection) {
  test::ClosedPort closed;
  // Both entries list the same model, which is what allows the second to take over when the first
  // cannot be reached.
  files::write_atomic(f.user_data_dir() / "data" / "api_providers.json",
                      Json::array({{{"id", "comfly"}, {"name", "Down"}, {"base_url", closed.url("/v1")},
                                    {"image_models", Json::array({"flux-test"})}},
                                   {{"id", "second"}, {"name", "Second"}, {"base_url", fake.url("/v1")},
                                    {"image_models", Json::array({"flux-test"})}}})
                          .dump());
  const auto r = f.request("POST", "/api/chat",
                           {{"Content-Type", "application/json"}, {"x-user-id", "u"}},
                           Json{{"message", "猫"}, {"mode", "image"}, {"image_model", "flux-test"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["message"]["model"], "flux-test");
  // The request that reached the gateway carries the second provider's key, so the fallback
  // changes the credentials along with the address.
  EXPECT_EQ(fake.last().header("authorization"), "Bearer sk-second");
  // The trace log lies under the program folder, not the user data folder. A missing file reads as
  // empty text, so the check below fails with a message instead of dereferencing nothing.
  const std::string log = files::read(f.program_dir() / "data" / "generation-trace.log").value_or("");
  EXPECT_NE(log.find(R"("response_received": true, "fallback": true)"), std::string::npos) << log;

  // No other entry runs the model: 502 at PROVIDER_CALL_END.
  files::write_atomic(f.user_data_dir() / "data" / "api_providers.json",
                      Json::array({{{"id", "comfly"}, {"name", "Down"}, {"base_url", closed.url("/v1")},
                                    {"image_models", Json::array({"flux-test"})}}})
                          .dump());
  // The app has already served a request with two providers, so the 502 also shows that the
  // rewritten provider file is read again.
  const auto alone = post("/api/chat", {{"message", "猫"}, {"mode", "image"}});
  EXPECT_EQ(alone.status, 502);
  EXPECT_EQ(json::parse(alone.body)["failed_stage"], "PROVIDER_CALL_END");
}

TEST_F(Agent, CanvasCall) {
  // The answer is padded with spaces, and the expected text below has none: the reply is trimmed.
  chat_answers(200, R"({"choices":[{"message":{"content":"  答  "}}]})");
  fs::create_directories(f.user_data_dir() / "assets" / "input");
  files::write_atomic(f.user_data_dir() / "assets" / "input" / "p.png", square_png(4));
  Json images = Json::array();
  for (int i = 0; i < 10; ++i) images.push_back("/assets/input/p.png");
  // Of these three turns the system one and the one with empty content are dropped. The assistant
  // turn stays, with its content still an array.
  const Json earlier = Json::array({{{"role", "system"}, {"content", "x"}},
                                    {{"role", "user"}, {"content", ""}},
                                    {{"role", "assistant"}, {"content", Json::array({"kept"})}}});
  const auto r = post("/api/canvas-llm", {{"message", "看图"}, {"system_prompt", "   "}, {"messages", earlier}, {"images", images}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The expected model is taken from the request the gateway got, so the test does not depend on a
  // default name. raw_usage is null because the answer has no usage.
  EXPECT_EQ(json::parse(r.body), Json::parse(R"({"text":"答","model":")" + json::parse(fake.last().body)["model"].get<std::string>() +
                                             R"(","raw_usage":null})"));
  const Json sent = json::parse(fake.last().body)["messages"];
  ASSERT_EQ(sent.size(), 2u);  // no system message; one earlier turn kept
  EXPECT_EQ(sent[0], Json({{"role", "assistant"}, {"content", Json::array({"kept"})}}));
  // One text part plus eight pictures: ten were given, and the last two are left out.
  EXPECT_EQ(sent[1]["content"].size(), 1u + 8u);
  // Searching backwards from position 0 can match just at the start, so this is a prefix test. The
  // local path went out as embedded data, which the gateway can use without reaching the app's
  // files.
  EXPECT_EQ(sent[1]["content"][1]["image_url"]["url"].get<std::string>().rfind("data:image/", 0), 0u);

  // A video link adds no picture part, so the content goes out as a plain string instead of a list
  // of parts.
  const auto plain = post("/api/canvas-llm", {{"message", "hi"}, {"images", Json::array({"https://x.test/a.mp4"})}});
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(json::parse(fake.last().body)["messages"].back()["content"], "hi");

  // An empty detail marks the case that succeeds. "[1]" is valid JSON without a reply in it, so it
  // gives 200 with a placeholder text, while an empty body gives 502.
  const struct {
    int status;
    std::string body;
    int expected;
    std::string detail;
  } failures[] = {{429, "rate limit", 429, "请求过于频繁，已被上游限流，请稍后再试。"},
                  {500, "odd", 500, "上游接口错误：odd"},
                  {200, "", 502, "上游接口返回了空响应"},
                  {200, "[1]", 200, ""}};
  for (const auto& c : failures) {
    chat_answers(c.status, c.body);
    const auto fr = post("/api/canvas-llm", {{"message", "hi"}});
    EXPECT_EQ(fr.status, c.expected) << c.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(json::parse(fr.body)["detail"], c.detail);
    } else {
      EXPECT_EQ(json::parse(fr.body)["text"], "接口返回了空回复。");
    }
  }
  // Unlike "[1]" above, this body is not JSON, so it counts as an upstream failure and not as an
  // empty reply.
  chat_answers(200, "nope");
  const auto bad = post("/api/canvas-llm", {{"message", "hi"}});
  EXPECT_EQ(bad.status, 502);
  EXPECT_TRUE(json::parse(bad.body)["detail"].get<std::string>().starts_with("解析上游响应失败："));
}

}  // namespace
}  // namespace morvat
