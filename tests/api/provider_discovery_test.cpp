// The connection test, the endpoint probe and the catalog fetches over real sockets, against a
// fake upstream: form checks, every kind of verdict in its member order, the Ark fall-back, the
// statuses the fetch routes pass on, and where saved keys go.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "providers/model_lists.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"

namespace morvat {
namespace {

using test::AppFixture;
using test::FakeUpstream;

// Sends provider forms to the application and checks both sides: the answer the client gets and
// the request that reaches a fake upstream. A test scripts the upstream's answers by path prefix,
// then calls post or get; the application calls the fake, whose handler looks for the newest
// script that fits the path. Scripts pile up during a test, so their order matters: a later "/"
// hides every earlier one, and a later specific prefix shows through again. The fixture's
// constructor saves three platforms on the fake, with one key in the environment and another in
// the env file.
constexpr const char* kComflyKey = "sk-saved-comfly-0001";
constexpr const char* kArkKey = "ark-saved-key-0002";

// The constructor lets a script be written as two to four braced values: JSON is the default type,
// and no Location is sent unless one is given.
struct Answer {
  Answer(int s, std::string b, std::string type = "application/json", std::string loc = "")
      : status(s), body(std::move(b)), content_type(std::move(type)), location(std::move(loc)) {}
  int status;
  std::string body;
  std::string content_type;
  std::string location;
};

struct Call {
  int status;
  Json body;
  // Lists the members in the order of the reply, so a comparison with Keys fails on a moved member
  // as well as on a missing or extra one.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : body.items()) out.push_back(k);
    return out;
  }
};

using Keys = std::vector<std::string>;

class ProviderDiscovery : public ::testing::Test {
 protected:
  // The fake is built before this body runs, so its address can already go into the saved
  // platforms.
  ProviderDiscovery() {
    fake.get("/*", [this](const httplib::Request& q, httplib::Response& s) { answer(q, s); });
    fake.post("/*", [this](const httplib::Request& q, httplib::Response& s) { answer(q, s); });
    // The saved platforms live on the fake; their keys are in the environment and API/.env.
    files::write_atomic(f.user_data_dir() / "data" / "api_providers.json",
                        Json::array({{{"id", "comfly"}, {"name", "Comfly"}, {"base_url", fake.url("/v1")}},
                                     {{"id", "volcengine"}, {"name", "火山引擎"}, {"base_url", fake.url("/api/v3")},
                                      {"protocol", "volcengine"}},
                                     {{"id", "off"}, {"name", "Off"}, {"base_url", fake.url("")}, {"enabled", false}}})
                            .dump());
  }

  // Adds and does not replace; because the search starts at the end, scripting a prefix again
  // overrides its old answer.
  void script(std::string prefix, Answer a) {
    std::lock_guard lock(m);
    answers.emplace_back(std::move(prefix), std::move(a));
  }
  // Runs on the fake server's side while the test waits for its reply, hence the lock. With
  // "/v1/models" scripted first and "/" second, a request for /v1/models gets the answer of "/".
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
      // rfind from position 0 is a test for the start of the path: "/v1/tasks/" fits every task id
      // below it.
      if (req.path.rfind(it->first, 0) != 0) continue;
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      // An empty body is sent without a content type, even if the script names one, as the
      // redirect cases do.
      if (!it->second.body.empty()) res.set_content(it->second.body, it->second.content_type);
      return;
    }
    // A path nobody scripted gets a plain 404, so an unexpected extra request shows up as a failed
    // answer and in the request count.
    res.status = 404;
    res.set_content("nope", "text/plain");
  }

  Call post(std::string_view route, const Json& form, const test::ClientOptions& options = {}) {
    const auto r = test::http_request(f.port(), "POST", std::string("/api/providers/") + std::string(route),
                                      {{"Content-Type", "application/json"}}, form.dump(), options);
    return {r.status, json::parse(r.body)};
  }
  // Takes the whole target, while post adds /api/providers/ itself.
  Call get(std::string_view target) {
    const auto r = f.get(target);
    return {r.status, json::parse(r.body)};
  }

  // Declared before the application, so it is destroyed after it and the upstream outlives its
  // caller.
  FakeUpstream fake;
  // The PATH names a folder that is not there, so no command line tool of the host can change the
  // results. The two saved keys come from two different sources on purpose.
  AppFixture f{{.env = {{"PATH", "/nonexistent"}, {"COMFLY_API_KEY", kComflyKey}},
                .env_file = std::string("ARK_API_KEY=") + kArkKey + "\n"}};
  // Guards answers, which the test fills and the fake's handlers read.
  std::mutex m;
  std::vector<std::pair<std::string, Answer>> answers;
};

// Three models of different kinds; flux-pro is the one that counts as an image model.
const std::string kThree = R"({"data":[{"id":"gpt-4o"},{"id":"flux-pro"},{"id":"sora-2"}]})";

TEST_F(ProviderDiscovery, FormChecksComeBeforeAnyRequest) {
  const struct {
    Json form;
    std::string detail;
  } cases[] = {
      {{{"base_url", "  "}, {"api_key", "k"}}, "请先填写请求地址"},
      {{{"base_url", "HTTPS://gw.test"}, {"api_key", "k"}}, "请求地址必须以 http:// 或 https:// 开头"},
      {{{"base_url", "https://gw.test"}, {"protocol", "openai"}}, "请先填写或保存 API Key"},
      {{{"base_url", "https://gw.test"}, {"protocol", "volcengine"}}, "请先填写或保存 方舟 API Key"},
  };
  for (const auto& c : cases) {
    for (const char* route : {"test-connection", "fetch-models"}) {
      const Call r = post(route, c.form);
      EXPECT_EQ(r.status, 400) << route << c.form.dump();
      EXPECT_EQ(r.body["detail"], c.detail) << route << c.form.dump();
    }
  }
  EXPECT_EQ(post("probe-async", {{"base_url", ""}}).body["detail"], "请先填写请求地址");
  // The probe asks for a general API key even for this protocol, where the two routes above name
  // the Ark key.
  EXPECT_EQ(post("probe-async", {{"base_url", "https://gw.test"}, {"protocol", "volcengine"}}).body["detail"],
            "请先填写或保存 API Key");
  // No address is given here either, but this protocol asks for the project id instead of
  // complaining about that.
  EXPECT_EQ(post("test-connection", {{"protocol", "gemini-vertex"}, {"api_key", "t"}}).body["detail"],
            "请先填写 Google Cloud Project ID");
  // A number in a text field is an error of the form's shape, hence 422 and not 400.
  EXPECT_EQ(post("test-connection", {{"base_url", 5}}).status, 422);
  // The saved platforms live on the fake, so a count of zero also shows that no refused form fell
  // back to one of them.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(ProviderDiscovery, SavedKeysGoOnlyToTheirOwnHostAndOnlyForThisMachine) {
  script("/v1/models", {200, kThree});
  // The form names the saved comfly address: the saved key is sent.
  Call r = post("test-connection", {{"base_url", fake.url("/v1/")}, {"provider_id", "comfly"}});
  EXPECT_EQ(r.status, 200);
  // The form's address ends in a slash and the saved one does not; they still count as the same
  // place.
  EXPECT_EQ(fake.last().header("authorization"), std::string("Bearer ") + kComflyKey);
  // Another host (the same server under another name): only the typed key would count.
  fake.clear_requests();
  // Only the host name differs, and provider_id still says comfly: neither the id nor the fact
  // that both names lead to the same server releases the key.
  for (const char* route : {"test-connection", "fetch-models", "probe-async"}) {
    r = post(route, {{"base_url", fake.url("/v1", "localhost")}, {"provider_id", "comfly"}});
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(r.body["detail"], "请先填写或保存 API Key") << route;
  }
  r = post("fetch-models", {{"base_url", fake.url("/elsewhere", "localhost")}, {"protocol", "volcengine"}});
  EXPECT_EQ(r.body["detail"], "请先填写或保存 方舟 API Key");
  // The refusal comes before anything is sent, so the upstream sees no request without a key
  // either.
  EXPECT_EQ(fake.request_count(), 0u);
  // Another machine never gets a saved key, even for its own host.
  r = post("test-connection", {{"base_url", fake.url("/v1")}, {"provider_id", "comfly"}}, {"127.0.0.2"});
  // The address and id are those that got the key above; the caller's address is all that changed.
  EXPECT_EQ(r.body["detail"], "请先填写或保存 API Key");
  r = post("fetch-models", {{"base_url", fake.url("/api/v3")}, {"protocol", "volcengine"}}, {"127.0.0.2"});
  EXPECT_EQ(r.body["detail"], "请先填写或保存 方舟 API Key");
  EXPECT_EQ(fake.request_count(), 0u);
  // A typed key goes where the form says, from any machine.
  r = post("test-connection", {{"base_url", fake.url("/v1", "localhost")}, {"api_key", "typed-key"}}, {"127.0.0.2"});
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(fake.last().header("authorization"), "Bearer typed-key");
  // The Ark key of API/.env serves the saved Ark address.
  script("/api/v3/models", {200, R"({"data":[{"id":"doubao-seedance-x"}]})"});
  // No provider_id is needed: the protocol and the saved host are enough to find the Ark key.
  r = post("fetch-models", {{"base_url", fake.url("/api/v3/")}, {"protocol", "volcengine"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(fake.last().header("authorization"), std::string("Bearer ") + kArkKey);
}

TEST_F(ProviderDiscovery, ConnectionTestVerdicts) {
  // The mode is trimmed and put in lower case before it is echoed: " OpenAI-JSON " comes back as
  // "openai-json".
  const Json form = {{"base_url", fake.url("/v1")}, {"api_key", "k"}, {"image_request_mode", " OpenAI-JSON "}};
  script("/v1/models", {200, kThree});
  Call r = post("test-connection", form);
  EXPECT_EQ(r.keys(), (Keys{"ok", "status", "model_count", "image_models", "chat_models", "video_models", "all",
                            "image_request_mode"}));
  EXPECT_EQ(r.body["model_count"], 3);
  EXPECT_EQ(r.body["image_models"], Json::array({"flux-pro"}));
  EXPECT_EQ(r.body["image_request_mode"], "openai-json");

  // A refusal by the upstream is a result of the test, not a failure of the route: the reply is
  // 200, and the body's status carries the upstream's own. Plain error text is quoted up to 300
  // characters, so 400 letters come back as 300.
  const struct {
    Answer answer;
    std::string protocol;
    int status;
    std::string message;
  } refusals[] = {
      {{302, "", "text/plain", "https://login.test/home"}, "openai", 302,
       "上游 /v1/models 发生跳转：https://login.test/home，请填写 API Base URL，不要填写网页登录地址"},
      {{302, ""}, "apimart", 302, "上游 /v1/models 发生跳转，请填写 API Base URL，不要填写网页登录地址"},
      {{200, "<html><head></head></html>", "text/html"}, "gemini", 200,
       "上游 /v1beta/models 返回网页 HTML，请检查请求地址是否为 API Base URL"},
      {{404, "<!doctype html><p>x</p>", "text/html"}, "openai", 404,
       "上游 /v1/models 返回网页 HTML，请检查请求地址是否为 API Base URL"},
      {{404, std::string(400, 'e'), "text/plain"}, "apimart", 404, std::string(300, 'e')},
      {{200, "not json at all", "text/plain"}, "openai", 200, "not json at all"},
  };
  for (const auto& c : refusals) {
    // The prefix "/" fits every path, so each case overrides the model list above and the cases
    // before it.
    script("/", c.answer);
    // Without this the count at the end of the loop would include earlier cases.
    fake.clear_requests();
    r = post("test-connection", {{"base_url", fake.url("")}, {"api_key", "k"}, {"protocol", c.protocol}});
    EXPECT_EQ(r.status, 200) << c.message;
    EXPECT_EQ(r.keys(), (Keys{"ok", "status", "message"})) << c.message;
    EXPECT_EQ(r.body["ok"], false) << c.message;
    EXPECT_EQ(r.body["status"], c.status) << c.message;
    EXPECT_EQ(r.body["message"], c.message);
    EXPECT_EQ(fake.request_count(), 1u) << "no Ark detection for " << c.message;
  }

  // Unreachable: a verdict, not an error, and no second attempt outside Ark.
  r = post("test-connection", {{"base_url", "http://127.0.0.1:1"}, {"api_key", "k"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ok"], false);
  // Zero stands for no HTTP answer at all, as opposed to a status the upstream sent.
  EXPECT_EQ(r.body["status"], 0);
  EXPECT_NE(r.body["message"].get<std::string>().find("127.0.0.1:1"), std::string::npos);
}

TEST_F(ProviderDiscovery, ArkIsDetectedBehindARefusedModelList) {
  script("/v1/models", {404, R"({"error":"no models"})"});
  // A 404 can still prove that the task route exists: the JSON error with its code is taken as an
  // Ark answer about an unknown task.
  script("/api/v3/contents/generations/tasks/", {404, R"({"error":{"code":"NotFound"}})"});
  const Json form = {{"base_url", fake.url("")}, {"api_key", "k"}, {"protocol", "openai"}};
  Call r = post("test-connection", form);
  EXPECT_EQ(r.keys(), (Keys{"ok", "protocol", "status", "message", "model_count", "image_models", "chat_models",
                            "video_models", "all", "raw"}));
  EXPECT_EQ(r.body["protocol"], "volcengine");
  // These are the built-in default models, since the upstream listed none.
  EXPECT_EQ(r.body["model_count"], 6);
  EXPECT_EQ(r.body["message"], "检测到方舟/Ark 任务协议；OpenAI /v1/models 不可用，已自动切换为方舟协议并使用默认 Seedance 模型。");
  // The refused list is kept as the text that came back, while the task probe's answer is kept as
  // parsed JSON.
  EXPECT_EQ(r.body["raw"].dump(), Json({{"models_error", R"({"error":"no models"})"},
                                        {"task_probe", {{"error", {{"code", "NotFound"}}}}}})
                                      .dump());
  // Fetching goes the same way round to Ark but answers in its own shape: total in place of
  // model_count, and neither ok nor status.
  r = post("fetch-models", form);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.keys(), (Keys{"total", "protocol", "image_models", "chat_models", "video_models", "all", "message", "raw"}));
  EXPECT_EQ(r.body["total"], 6);

  // An Ark form whose list is empty: the default catalog after the task probe.
  script("/api/v3/models", {200, R"({"data":[]})"});
  // The task script from the start of this test is still in force and answers the probe.
  r = post("test-connection", {{"base_url", fake.url("/api/v3")}, {"api_key", "k"}, {"protocol", "volcengine"}});
  EXPECT_EQ(r.body["status"], 200);
  EXPECT_EQ(r.body["message"], "方舟任务接口可用，模型列表接口未返回模型，已使用默认 Seedance 模型。");
  // Here raw is the empty list answer itself, not the result of the task probe.
  EXPECT_EQ(r.body["raw"], Json({{"data", Json::array()}}));
  fake.clear_requests();
  r = post("fetch-models", {{"base_url", fake.url("/api/v3")}, {"api_key", "k"}, {"protocol", "volcengine"}});
  EXPECT_EQ(r.keys(), (Keys{"total", "image_models", "chat_models", "video_models", "all", "message", "raw"}));
  EXPECT_EQ(fake.request_count(), 1u);  // no detection after an empty list here
}

TEST_F(ProviderDiscovery, FetchPassesRefusalsOnAsStatuses) {
  // Where the connection test gives a verdict, fetching turns the refusal into its own HTTP
  // status: upstream errors keep theirs, redirects and web pages become 400 because the address is
  // wrong, and text that is not JSON becomes 502 even though the upstream said 200.
  const struct {
    Answer answer;
    std::string protocol;
    int status;
    std::string detail;
  } cases[] = {
      {{401, R"({"error":"bad key"})"}, "apimart", 401, R"(上游 /v1/models 失败：{"error":"bad key"})"},
      {{404, "gone", "text/plain"}, "gemini", 404, "上游 /v1beta/models 失败：gone"},
      {{302, "", "text/plain", "/login"}, "openai", 400,
       "上游 /v1/models 发生跳转：/login，请填写 API Base URL，不要填写网页登录地址"},
      {{200, "<html><head>", "text/html"}, "openai", 400, "上游 /v1/models 返回网页 HTML，请检查请求地址是否为 API Base URL"},
      {{200, "plain", "text/plain"}, "openai", 502, "上游 /v1/models 返回的内容不是 JSON：plain"},
  };
  for (const auto& c : cases) {
    script("/", c.answer);
    const Call r = post("fetch-models", {{"base_url", fake.url("")}, {"api_key", "k"}, {"protocol", c.protocol}});
    EXPECT_EQ(r.status, c.status) << c.detail;
    EXPECT_EQ(r.body["detail"], c.detail);
  }
  // The key sent never comes back in a quoted answer.
  script("/", {401, R"({"error":"bad key sk-echoed-secret-42"})"});
  Call r = post("fetch-models", {{"base_url", fake.url("")}, {"api_key", "sk-echoed-secret-42"}});
  // The echoed key is replaced by eight dots and its last four characters, so
  // "sk-echoed-secret-42" leaves "t-42". The connection test below masks it the same way.
  EXPECT_EQ(r.body["detail"], R"(上游 /v1/models 失败：{"error":"bad key ••••••••t-42"})");
  r = post("test-connection", {{"base_url", fake.url("")}, {"api_key", "sk-echoed-secret-42"}, {"protocol", "apimart"}});
  EXPECT_EQ(r.body["message"], R"({"error":"bad key ••••••••t-42"})");

  r = post("fetch-models", {{"base_url", "http://127.0.0.1:1/v1"}, {"api_key", "k"}});
  EXPECT_EQ(r.status, 502);
  // Only the start is compared, because the rest carries the details of the failed connection.
  EXPECT_EQ(r.body["detail"].get<std::string>().rfind("请求上游模型列表失败：", 0), 0u);

  script("/v1beta/models", {200, R"({"models":[{"name":"models/gemini-x-image","supportedGenerationMethods":["generateContent"]},
                                                {"name":"models/gemini-chat"}]})"});
  // This newer script wins over the "/" above. The "models/" part of each name is dropped, so the
  // catalog holds gemini-x-image.
  r = post("fetch-models", {{"base_url", fake.url("")}, {"api_key", "k"}, {"protocol", "gemini"}});
  EXPECT_EQ(r.keys(), (Keys{"total", "image_models", "chat_models", "video_models", "all", "image_request_mode",
                            "discovered_image_models"}));
  // The form gave no mode; it follows from the image model that was found.
  EXPECT_EQ(r.body["image_request_mode"], "gemini-native");
  EXPECT_EQ(r.body["discovered_image_models"], Json::array({"gemini-x-image"}));
  // For this protocol the key travels in its own header and not as a bearer token.
  EXPECT_EQ(fake.last().header("x-goog-api-key"), "k");

  // A saved entry fetches with its own key; unknown and disabled ids are refused.
  script("/v1/models", {200, kThree});
  // The id in the path is decoded, trimmed and put in lower case: "%20COMFLY%20" finds comfly.
  r = get("/api/providers/%20COMFLY%20/fetch-models");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["total"], 3);
  EXPECT_EQ(fake.last().header("authorization"), std::string("Bearer ") + kComflyKey);
  r = get("/api/providers/nobody/fetch-models");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "未找到 API 平台：nobody。新增平台未保存时请使用当前表单拉取模型。");
  EXPECT_EQ(get("/api/providers/off/fetch-models").body["detail"], "API 平台已禁用：Off");
  // This id is not in the saved file and is still known, so it is refused for its missing key and
  // not as an unknown platform.
  EXPECT_EQ(get("/api/providers/gemini-native/fetch-models").body["detail"], "Gemini Native 未配置 API Key");
}

// A model list over its own bounds (models, values, bytes) is refused whole with the route's own answer;
// one at the bounds is a catalog as before.
TEST_F(ProviderDiscovery, ModelListsHaveBoundsOfTheirOwn) {
  // Builds bare string ids: list_of(2) gives {"data":["m0","m1"]}.
  auto list_of = [](std::size_t n) {
    std::string body = R"({"data":[)";
    for (std::size_t i = 0; i < n; ++i) body += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
    return body + "]}";
  };
  // The messages spell the bounds out as numbers, so a change of the constants has to be followed
  // here and in the totals below.
  const std::string too_many = "上游 /v1/models 返回的模型列表过大：超过 50000 个模型";
  const std::string too_large = "上游 /v1/models 返回的模型列表过大：超过 16 MiB";
  const Json form = {{"base_url", fake.url("")}, {"api_key", "k"}};

  // Exactly the bound must pass; the same list with one more model must not.
  script("/v1/models", {200, list_of(providers::kModelListMaxModels), "application/octet-stream"});
  EXPECT_EQ(post("fetch-models", form).body["total"], 50000);
  EXPECT_EQ(post("test-connection", form).body["model_count"], 50000);

  script("/v1/models", {200, list_of(providers::kModelListMaxModels + 1), "application/octet-stream"});
  Call r = post("fetch-models", form);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["detail"], too_many);
  r = post("test-connection", form);
  // The whole body is compared, which shows that no part of the oversized list slips into the
  // verdict.
  EXPECT_EQ(r.body, Json({{"ok", false}, {"status", 200}, {"message", too_many}}));
  r = post("probe-async", form);
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(r.body.dump().size(), 4096u);  // no list in the probe's raw
  EXPECT_FALSE(r.body.contains("model_count"));

  // Values: a list that lists nothing in a tree far larger than any catalogue (well inside the
  // bytes) is refused before a document is built of it.
  std::string tree = R"({"data":[],"pad":[0)";
  // The list already holds one 0, so this makes one number more than the bound. At two bytes each
  // that is about 2 MB, well under 16 MiB, and with no models listed the bound on values is the
  // one that trips.
  for (std::size_t i = 0; i < providers::kModelListMaxValues; ++i) tree += ",0";
  script("/v1/models", {200, tree + "]}", "application/octet-stream"});
  const std::string too_many_values = "上游 /v1/models 返回的模型列表过大：超过 1000000 个值";
  r = post("fetch-models", form);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["detail"], too_many_values);
  EXPECT_EQ(post("test-connection", form).body, Json({{"ok", false}, {"status", 200}, {"message", too_many_values}}));
  r = post("probe-async", form);
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(r.body.dump().size(), 4096u);

  // Bytes: an answer of exactly the bound is read; one byte more ends the read. (Sent as a type the
  // fake does not compress, which would only cost time.)
  const std::string head = R"({"data":["m"],"pad":")", tail = R"("})", type = "application/octet-stream";
  // Leaves just enough padding for head, fill and tail together to be exactly the bound.
  const std::size_t fill = providers::kModelListMaxBytes - head.size() - tail.size();
  script("/v1/models", {200, head + std::string(fill, 'x') + tail, type});
  // The padding member is ignored and the single model "m" is found, so the answer was read to its
  // end.
  EXPECT_EQ(post("fetch-models", form).body["total"], 1);
  const std::string over = head + std::string(fill + 1, 'x') + tail;
  script("/v1/models", {200, over, type});
  // The Ark form at the end asks this path, so it needs the oversized answer too.
  script("/api/v3/models", {200, over, type});
  r = post("fetch-models", form);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["detail"], too_large);
  // Status 0 here, where the bounds on models and values report 200: the read was ended before the
  // answer was complete.
  EXPECT_EQ(post("test-connection", form).body, Json({{"ok", false}, {"status", 0}, {"message", too_large}}));
  EXPECT_EQ(post("fetch-models", {{"base_url", fake.url("/api/v3")}, {"api_key", "k"}, {"protocol", "volcengine"}})
                .body["detail"],
            "上游 /api/v3/models 返回的模型列表过大：超过 16 MiB");  // refused, not a failure that looks for Ark
}

TEST_F(ProviderDiscovery, AsyncProbe) {
  script("/v1/tasks/", {400, R"({"error":{"message":"Invalid task ID"}})"});
  // The upstream's 400 is good news: it complains about the task id, so the route exists and the
  // key was accepted. The form says openai, and the answer corrects the protocol to apimart.
  Call r = post("probe-async", {{"base_url", fake.url("/v1/")}, {"api_key", "k"}, {"protocol", "openai"}});
  // The address already ends in /v1/, which must not be doubled; the addresses without it below
  // lead to the same path.
  EXPECT_EQ(fake.last().target, "/v1/tasks/healthcheck_probe_do_not_submit");
  EXPECT_EQ(r.body.dump(), Json({{"ok", true}, {"protocol", "apimart"}, {"status_code", 400},
                                 {"message", "APIMart 异步任务端点可用，API Key 已通过认证"},
                                 {"raw", {{"error", {{"message", "Invalid task ID"}}}}}})
                               .dump());

  script("/v1/tasks/", {404, "no", "text/plain"});
  // A form that names apimart gets a plain no when the task route is missing.
  r = post("probe-async", {{"base_url", fake.url("")}, {"api_key", "k"}, {"protocol", "apimart"}});
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["message"], "平台不支持 /v1/tasks/ 端点，可能不是 APIMart 异步协议");

  script("/v1/models", {200, kThree});
  // Without a protocol, the probe goes on to the model list after the 404 on tasks. The result is
  // then openai with the catalog, and the status is that of the list.
  r = post("probe-async", {{"base_url", fake.url("")}, {"api_key", "k"}});
  EXPECT_EQ(r.keys(), (Keys{"ok", "protocol", "status_code", "message", "raw", "model_count", "image_models",
                            "chat_models", "video_models", "all", "image_request_mode"}));
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["protocol"], "openai");
  EXPECT_EQ(r.body["status_code"], 200);
  EXPECT_EQ(r.body["model_count"], 3);
  // The failed first step stays readable under raw, beside the success reported on top.
  EXPECT_EQ(r.body["raw"]["async_probe"]["status"], 404);

  r = post("probe-async", {{"base_url", "http://127.0.0.1:1"}, {"api_key", "k"}});
  // An unreachable host is an error for the probe, where the connection test above answers 200
  // with a verdict.
  EXPECT_EQ(r.status, 502);
}

TEST_F(ProviderDiscovery, PlatformsWithTheirOwnWays) {
  // Jimeng: no form checks; the tool is not on this PATH.
  Call r = post("test-connection", {{"provider_id", "jimeng"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["status"], 0);
  EXPECT_EQ(r.body["message"], "未找到 dreamina CLI");
  // The built-in models are listed even though the tool is missing and ok is false.
  EXPECT_EQ(r.body["model_count"], 15);
  // The protocol alone selects the same special handling that the provider id did above.
  r = post("fetch-models", {{"protocol", "jimeng"}});
  EXPECT_EQ(r.body["total"], 15);
  // The joined list keeps duplicates, so one name can stand in it twice.
  EXPECT_EQ(std::count(r.body["all"].begin(), r.body["all"].end(), Json("3.0")), 2);

  // RunningHub: no form checks either, but a key is needed before anything is sent; every source
  // of the registry is unreachable here, so the built-in list stands in.
  r = post("test-connection", {{"protocol", "runninghub"}, {"provider_id", "runninghub"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["detail"], "未配置 RunningHub API Key，请在 RH 设置中填写。");
  r = post("test-connection", {{"protocol", "runninghub"}, {"provider_id", "runninghub"}, {"api_key", "rh-typed"}});
  EXPECT_EQ(r.keys(), (Keys{"ok", "status", "message", "model_count", "image_models", "chat_models", "video_models",
                            "all", "protocol", "raw"}));
  EXPECT_EQ(r.body["message"], "RunningHub OpenAPI 可用，已拉取官方直连模型注册表。");
  // The source tells a caller that the models are the built-in ones.
  EXPECT_EQ(r.body["raw"]["source"], "fallback");
  // Here the id alone selects the platform, and the answer fills in the protocol.
  r = post("fetch-models", {{"provider_id", "runninghub"}, {"api_key", "rh-typed"}});
  EXPECT_EQ(r.body["protocol"], "runninghub");
  EXPECT_EQ(r.body["message"], "RunningHub 模型接口未返回完整列表，当前显示内置兜底模型。");

  // Vertex AI: the publisher model list with the token.
  script("/v1/publishers/google/models",
         {200, R"({"publisherModels":[{"name":"publishers/google/models/b-image"},{"name":"publishers/google/models/a"},"a"]})"});
  const Json vertex = {{"protocol", "gemini-vertex"}, {"base_url", fake.url("/v1")}, {"api_key", "ya29.token"},
                       {"vertex_project_id", "proj"}};
  r = post("test-connection", vertex);
  EXPECT_EQ(r.keys(), (Keys{"ok", "status", "model_count", "image_models", "chat_models", "video_models", "all", "message"}));
  // The upstream sent b-image, then "a" twice, once as a full resource name and once bare. Names
  // are cut to their last part, repeats are merged and the result is sorted.
  EXPECT_EQ(r.body["all"], Json::array({"a", "b-image"}));
  EXPECT_EQ(r.body["image_models"], Json::array({"b-image"}));
  EXPECT_EQ(fake.last().header("authorization"), "Bearer ya29.token");
  // Both routes give the same body here, unlike the other platforms with their separate shapes.
  EXPECT_EQ(post("fetch-models", vertex).body, r.body);
  script("/v1/publishers/google/models", {403, R"({"error":{"message":"Permission denied"}})"});
  r = post("test-connection", vertex);
  // The upstream's error object is reduced to its message text, and the list is present but empty.
  EXPECT_EQ(r.body.dump(), Json({{"ok", false}, {"status", 403}, {"message", "Permission denied"}, {"all", Json::array()}}).dump());
  Json far = vertex;
  far["base_url"] = "http://127.0.0.1:1";
  r = post("test-connection", far);
  // This platform differs from the plain connection test: a failed connection is a 502 with a
  // detail, not a verdict with status 0.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["detail"].get<std::string>().rfind("Vertex AI 连接失败：", 0), 0u);
}

}  // namespace
}  // namespace morvat
