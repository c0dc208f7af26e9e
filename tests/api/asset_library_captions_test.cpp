// Captioning and classification with a vision chat model against a fake gateway on 127.0.0.1:
// the request body and the picture sent, the failures, the classify route and the add routes'
// tagging (with the store's lock released while the model is asked).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "libraries/asset_captions.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/ws_test_client.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// Checks captioning and classification from both ends: what the fake chat endpoint receives, and
// what is returned or stored. Platforms gw and apim point at the fake, while closed points at a
// port where the connection fails. Some tests call the library functions directly through
// services(), which collects console lines in `lines`; others send HTTP requests to the
// application and read the saved library file. The reply is set with answer() before the request
// that needs it, and this text is the default one.
const char* kTags = R"({"summary":"一把椅子","categories":{"subject":["家具"]},"tags":["椅子"]})";

// `content` is Json rather than a string because a reply may also hold a list of parts, which one
// of the failure cases uses.
Json chat_answer(const Json& content) {
  return {{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
}

struct Captions : ::testing::Test {
  // Declared before the application, so it is destroyed after it, and its address is ready when
  // the provider list is written.
  test::FakeUpstream fake;
  // The variable name holds the provider's id in capitals, so renaming a provider below means
  // renaming its key here.
  test::AppFixture f{{.env = {{"API_PROVIDER_GW_KEY", "k-123456789"}, {"API_PROVIDER_APIM_KEY", "k-987654321"}, {"API_PROVIDER_CLOSED_KEY", "k-1"}}}};
  const Locations& loc = f.app().locations();
  std::vector<std::string> lines;
  // Atomic because the fake's handler counts on a server thread while the test reads it.
  std::atomic<int> calls{0};

  Captions() {
    // Each platform lists the same single chat model, so a call with an empty model name resolves
    // to "vision-1". Calls with an empty provider go to gw, the primary one.
    files::write_atomic(loc.api_providers_file,
                        Json::array({{{"id", "gw"}, {"name", "GW"}, {"base_url", fake.url("/v1")}, {"primary", true},
                                      {"chat_models", Json::array({"vision-1"})}},
                                     {{"id", "apim"}, {"name", "APIM"}, {"base_url", fake.url("/v1")}, {"protocol", "apimart"},
                                      {"chat_models", Json::array({"vision-1"})}},
                                     {{"id", "closed"}, {"name", "Closed"}, {"base_url", "http://127.0.0.1:9/v1"},
                                      {"chat_models", Json::array({"vision-1"})}}})
                            .dump());
    answer(200, chat_answer(kTags).dump());
  }
  // The handler runs after this method has returned, so it keeps its own copies of the status,
  // body and type. Tests call this repeatedly and count on the latest answer being served.
  void answer(int status, std::string body, std::string type = "application/json") {
    fake.post("/v1/chat/completions", [this, status, body, type](const httplib::Request&, httplib::Response& res) {
      ++calls;
      res.status = status;
      res.set_content(body, type);
    });
  }
  // Only calls made with this value write to `lines`; it is passed to the library functions
  // directly, not to the application's routes.
  libraries::CaptionServices services() {
    return {.config = f.app().config(), .providers = f.app().providers(), .client = f.app().http_client(),
            .console = [this](std::string_view line) { lines.emplace_back(line); }};
  }
  // Files written here are what the routes know as /assets/input/<name>. The format is given
  // separately and is not taken from the name.
  fs::path picture(const std::string& name, const media::Image& image, const std::string& format) {
    const fs::path path = loc.output_input_dir / name;
    fs::create_directories(path.parent_path());
    files::write_atomic(path, media::encode(image, format));
    return path;
  }
  // The picture the last request carried, decoded.
  media::Image sent_picture(std::string* media_type = nullptr) {
    const Json body = json::parse(fake.last().body);
    // The message's content has two parts in a fixed order: the prompt at index 0 and the picture
    // at index 1.
    const std::string url = body["messages"][0]["content"][1]["image_url"]["url"];
    const auto comma = url.find(',');
    // Skips the five characters of "data:" and stops at the semicolon: in
    // "data:image/jpeg;base64,..." that is at 15, so 10 characters remain, "image/jpeg".
    if (media_type != nullptr) *media_type = url.substr(5, url.find(';') - 5);
    return media::decode(*base64::decode_strict(url.substr(comma + 1)));
  }
  test::HttpReply post(const std::string& target, const Json& body) {
    return f.request("POST", target, {{"Content-Type", "application/json"}}, body.dump());
  }
};

TEST_F(Captions, TheRequestAndThePictureSent) {
  const fs::path jpeg = picture("big.jpg", media::make_image("RGB", 3000, 2000, 90), "JPEG");
  // The blank prompt is replaced by a default one, and the empty provider and model resolve to gw
  // and "vision-1".
  auto [text, model] = libraries::caption_image_with_provider(services(), jpeg, "   ", "", "", "");
  EXPECT_EQ(model, "vision-1");
  EXPECT_EQ(text, kTags);
  const Json body = json::parse(fake.last().body);
  // Collected in iteration order, so the comparison covers the order of the keys as well as the
  // absence of extra ones.
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages"}));  // no "stream" off APIMart
  EXPECT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["content"][0], json::parse(R"({"type":"text","text":"描述图片"})"));
  std::string type;
  media::Image sent = sent_picture(&type);
  EXPECT_EQ(type, "image/jpeg");
  // The longer side is brought down to 1024 and the other follows: 2000 * 1024 / 3000 = 682.67,
  // rounded to 683.
  EXPECT_EQ(sent.width, 1024);
  EXPECT_EQ(sent.height, 683);

  // Already below 1024 on both sides, so it keeps its size, and it goes out as PNG rather than
  // JPEG.
  const fs::path rgba = picture("a.png", media::make_image("RGBA", 600, 400, 30), "PNG");
  libraries::caption_image_with_provider(services(), rgba, "看", "apim", "", "");
  EXPECT_EQ(json::parse(fake.last().body)["stream"], false);
  sent = sent_picture(&type);
  EXPECT_EQ(type, "image/png");
  EXPECT_EQ(sent.width, 600);

  // Not a picture: its bytes under the extension's type, with a console line.
  const fs::path notes = loc.output_input_dir / "notes.txt";
  files::write_atomic(notes, "plain");
  libraries::caption_image_with_provider(services(), notes, "x", "gw", "", "");
  const std::string url = json::parse(fake.last().body)["messages"][0]["content"][1]["image_url"]["url"];
  EXPECT_TRUE(url.starts_with("data:text/plain")) << url;
  EXPECT_TRUE(url.ends_with("base64," + base64::encode("plain"))) << url;
  // Fatal on purpose: back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("shared caption image resize failed: ")) << lines.back();
}

TEST_F(Captions, RepliesAndFailures) {
  const fs::path png = picture("p.png", media::make_image("RGB", 8, 8), "PNG");
  struct Case {
    int status;
    std::string body;
    std::string type;
    int want_status;  // 0: success
    std::string want;  // text, or the detail (a prefix for 502)
  };
  // A valid reply without usable text, whatever its JSON shape, counts as success with a fixed
  // message. Text parts are joined with a newline. A 200 whose body is not JSON becomes a 502,
  // while the upstream's own 429 and 500 keep their status.
  const Case cases[] = {
      {200, chat_answer("  ").dump(), "application/json", 0, "接口返回了空回复。"},
      {200, "[1,2]", "application/json", 0, "接口返回了空回复。"},
      {200, R"({"id":"x"})", "application/json", 0, "接口返回了空回复。"},
      {200, chat_answer(Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}})).dump(), "application/json", 0, "a\nb"},
      {429, "rate limit exceeded", "text/plain", 429, "请求过于频繁，已被上游限流，请稍后再试。"},
      {500, "oops", "text/plain", 500, "上游接口错误：oops"},
      {200, "<html>no</html>", "text/html", 502, "解析上游响应失败："},
  };
  // Both outcomes are checked: a return is right only when want_status is 0, and a thrown error
  // can't match 0, so neither can pass for the other.
  for (const Case& c : cases) {
    answer(c.status, c.body, c.type);
    try {
      auto [text, model] = libraries::caption_image_with_provider(services(), png, "x", "gw", "", "");
      EXPECT_EQ(c.want_status, 0) << c.body;
      EXPECT_EQ(text, c.want);
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), c.want_status) << c.body;
      EXPECT_TRUE(std::string(e.what()).starts_with(c.want)) << e.what();
    }
  }
  lines.clear();
  try {
    libraries::caption_image_with_provider(services(), png, "x", "closed", "", "");
    // Reached only when no error was thrown, which would otherwise let the test pass without
    // checking anything.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 502);
    EXPECT_TRUE(std::string(e.what()).starts_with("请求上游接口失败：")) << e.what();
  }
  // One failed call leaves exactly one console line, so a second report of the same failure would
  // show up here.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[NET-ERR] 对话 网络/TLS错误 provider=")) << lines[0];
  EXPECT_EQ(lines[0].find("k-123456789"), std::string::npos);
}

TEST_F(Captions, ClassificationRecords) {
  const fs::path png = picture("p.png", media::make_image("RGB", 8, 8), "PNG");
  Json record = libraries::classify_image_with_provider(services(), png);
  EXPECT_EQ(record["summary"], "一把椅子");
  EXPECT_EQ(record["provider"], "gw");  // empty: the primary platform
  EXPECT_EQ(record["model"], "vision-1");
  // Looks for the demand for strict JSON in the prompt, which shows that classification sends its
  // own instructions.
  EXPECT_NE(json::parse(fake.last().body)["messages"][0]["content"][0]["text"].get<std::string>().find("严格 JSON"),
            std::string::npos);
  // Models often wrap JSON in a Markdown code fence; such a reply must still give a record.
  answer(200, chat_answer("```json\n" + std::string(kTags) + "\n```").dump());
  EXPECT_EQ(libraries::classify_image_with_provider(services(), png, "apim")["provider"], "apim");
  answer(500, "down", "text/plain");
  lines.clear();
  // The best-effort form turns the failure into an empty optional and one console line instead of
  // an exception.
  EXPECT_FALSE(libraries::classify_asset_image_best_effort(services(), png).has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "素材智能分类失败: 上游接口错误：down");
}

TEST_F(Captions, TheClassifyRoute) {
  picture("a.png", media::make_image("RGB", 8, 8), "PNG");
  picture("b.png", media::make_image("RGB", 8, 8), "PNG");
  // Adding an item asks the model too, so the answer is set first. A reply without JSON leaves an
  // empty summary, which keeps these records distinct from those the classify route makes later.
  auto add = [&](const std::string& url) {
    answer(200, chat_answer("no json here").dump());  // the add's own tags: an empty record
    auto r = post("/api/asset-library/items", {{"url", url}, {"category_id", "characters"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["item"];
  };
  const Json a = add("/assets/input/a.png");
  const Json b = add("/assets/input/b.png");
  EXPECT_EQ(a["classification"]["summary"], "");
  Json doc = json::parse(files::read_or_throw(loc.asset_library_path));
  // A reference into `doc`, so the two items pushed below are part of what is written back. One is
  // a video and the other names a file that does not exist.
  Json& items = doc["libraries"][0]["categories"][0]["items"];
  items.push_back({{"id", "v"}, {"url", "/assets/library/v.mp4"}, {"kind", "video"}});
  items.push_back({{"id", "gone"}, {"url", "/assets/library/none.png"}, {"kind", "image"}});
  files::write_atomic(loc.asset_library_path, doc.dump());

  // Empty ids: nothing asked, nothing written.
  const std::string before = files::read_or_throw(loc.asset_library_path);
  auto r = post("/api/asset-library/items/classify", {{"ids", Json::array()}});
  EXPECT_EQ(json::parse(r.body)["count"], 0);
  EXPECT_EQ(files::read_or_throw(loc.asset_library_path), before);

  // Connected before the classify request, so that its broadcast can't be missed.
  test::WsClient ws(f.port(), "/ws/stats?client_id=page");
  ASSERT_TRUE(ws.open());
  answer(200, chat_answer(kTags).dump());
  // The two adds above were counted as well.
  calls = 0;
  // Five ids, of which only the first and last are images with a file. The model is therefore
  // asked twice and `count` is 2, yet `items` has five entries in the order of the request, the
  // refused ones carrying their error.
  r = post("/api/asset-library/items/classify",
           {{"ids", {a["id"], "v", "gone", "nope", b["id"]}}, {"provider", ""}, {"library_id", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json reply = json::parse(r.body);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(reply["count"], 2);
  const std::vector<std::string> errors = {"", "仅支持图片素材智能分类", "文件不存在", "资产不存在", ""};
  for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(reply["items"][i]["error"], errors[i]) << i;
  EXPECT_EQ(reply["items"][0]["classification"]["provider"], "gw");
  // The library in the reply is the one on disk, saved before the answer went out.
  EXPECT_EQ(reply["library"], json::parse(files::read_or_throw(loc.asset_library_path)));

  // One save, one broadcast: the next message after it is the rename's.
  r = f.request("PATCH", "/api/asset-library/items/" + a["id"].get<std::string>(), {{"Content-Type", "application/json"}}, R"({"name":"n"})");
  // The rename's timestamp marks where to stop listening. Library updates heard before it belong
  // to the classify request, and two classified items must give one update, not two.
  const auto sentinel = json::parse(r.body)["library"]["updated_at"];
  int heard = 0;
  for (int i = 0; i < 20; ++i) {
    const auto text = ws.read_text();
    // Other messages and empty reads are skipped but still use up one of the 20 rounds, so the
    // loop ends even if the rename is never heard.
    if (!text || text->find("asset_library_updated") == std::string::npos) continue;
    if (json::parse(*text)["updated_at"] == sentinel) break;
    ++heard;
  }
  EXPECT_EQ(heard, 1);

  // 81 ids: 80 results.
  Json many = Json::array();
  // The same unknown id each time: no model call is needed, and since repeats are not merged, the
  // 80 results show the limit itself.
  for (int i = 0; i < 81; ++i) many.push_back("nope");
  EXPECT_EQ(json::parse(post("/api/asset-library/items/classify", {{"ids", many}}).body)["items"].size(), 80u);
  // A failing platform: reported per item, nothing saved.
  const std::string now = files::read_or_throw(loc.asset_library_path);
  reply = json::parse(post("/api/asset-library/items/classify", {{"ids", {a["id"]}}, {"provider", "closed"}}).body);
  EXPECT_TRUE(reply["items"][0]["error"].get<std::string>().starts_with("请求上游接口失败：")) << reply;
  // With no item classified there is nothing to save, so even the file's timestamp must stay as it
  // was.
  EXPECT_EQ(files::read_or_throw(loc.asset_library_path), now);
}

TEST_F(Captions, ARenameSavedWhileTheModelIsAskedSurvives) {
  picture("a.png", media::make_image("RGB", 8, 8), "PNG");
  // Added while the constructor's answer is still in place; the handler installed below would hold
  // this request up.
  const Json first = json::parse(post("/api/asset-library/items", {{"url", "/assets/input/a.png"}, {"category_id", "scenes"}}).body)["item"];
  std::atomic<bool> release{false};
  std::atomic<bool> asked{false};
  fake.post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    asked = true;
    // Holds the reply until the test releases it, and also watches for the fake being stopped, so
    // that a failed test does not leave this handler waiting.
    test::eventually([&] { return release.load() || fake.wait_for_stop(std::chrono::milliseconds(10)); });
    res.set_content(chat_answer(kTags).dump(), "application/json");
  });
  // On its own thread, since the request does not return until the model has answered.
  std::thread batch([&] {
    auto r = post("/api/asset-library/items/batch",
                  {{"category_id", "characters"}, {"items", Json::array({{{"url", "/assets/input/a.png"}}})}});
    EXPECT_EQ(r.status, 200) << r.body;
  });
  // From here on the batch is known to be in the middle of its model call, which is the moment the
  // rename has to hit.
  ASSERT_TRUE(test::eventually([&] { return asked.load(); }));
  // Has to be answered while the model is still silent. If the store stayed locked during the
  // call, this request would wait for the batch.
  auto renamed = f.request("PATCH", "/api/asset-library/items/" + first["id"].get<std::string>(),
                           {{"Content-Type", "application/json"}}, R"({"name":"改名"})");
  EXPECT_EQ(renamed.status, 200);
  // Must come before the join, because the batch can't finish until its model call is answered.
  release = true;
  batch.join();
  const Json doc = json::parse(files::read_or_throw(loc.asset_library_path));
  std::string name;
  std::size_t characters = 0;
  for (const Json& c : doc["libraries"][0]["categories"]) {
    for (const Json& item : c["items"]) {
      if (item["id"] == first["id"]) name = item["name"];
    }
    if (c["id"] == "characters") characters = c["items"].size();
  }
  // The old name here would mean that the batch saved a copy of the library read before the model
  // was asked.
  EXPECT_EQ(name, "改名");
  // The renamed item sits in "scenes", so the single item here is the batch's own: both changes
  // were kept.
  EXPECT_EQ(characters, 1u);
}

}  // namespace
}  // namespace morvat
