// Outside services that answer with statuses no reply of ours may carry (a success that is none, a
// redirect, a cache hit, codes past 599) and with a long error text: every route that calls one
// answers a failure status of its own (or the success it documents) and quotes at most the head
// of what the service said. The table is the list of docs/architecture.md, "Routes that call
// outside services"; keep the two in step. A row whose route never reaches the service (its
// set-up gone stale) fails the table too.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/upstreams.hpp"
#include "http/answer_document.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/form_body.hpp"
#include "support/http_test_client.hpp"
#include "support/test_crypto.hpp"

namespace morvat {
namespace {

constexpr std::size_t kTextBytes = 10 * 1024;
const std::string kText(kTextBytes, 'Q');   // the service's error text
const std::string kQuotedTooMuch(301, 'Q');  // more of it than any reply may quote

// What the service says: the text as it is, or inside the members services word errors with; a
// task that is accepted and then fails with the text as its reason; a document of too many values;
// at set-up, a sign-in's session.
enum class Said { Text, Json, FailedTask, Values, Session };

// A document within every byte bound of a document read whole (2.4 MB) and past every value bound
// but a node catalogue's: 1.2 million values.
const std::string& many_values() {
  static const std::string text = [] {
    std::string t = R"({"code": 0, "msg": "ok", "data": [0)";
    for (int i = 0; i < 1'200'000; ++i) t += ",0";
    return t + "]}";
  }();
  return text;
}

struct RouteRow {
  const char* method;
  std::string target;
  Json body;                // null: none
  std::set<int> successes;  // the statuses of the route's documented success (a verdict, a stream)
  // What the reply shows of the answer as the route documents it, outside the rule on quotes:
  // "raw" members (a verdict's or a task's answer), or a success relayed as it came (a proxy).
  enum class Shows { Quotes, Raw, PassedThrough } shows = Shows::Quotes;
  std::string cookie = {};                // a session of the cloud account
  std::optional<test::FormBody> form = {};  // sent instead of `body`
};

class OutsideFailures : public ::testing::Test {
 protected:
  OutsideFailures() {
    auto answer = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = status_;
      if (said_ == Said::Text) {
        res.set_content(kText, "text/plain");
      } else if (said_ == Said::Json) {
        const Json body = {{"error", {{"message", kText}}}, {"msg", kText},         {"message", kText},
                           {"detail", kText},               {"code", 1},            {"task_status", "FAILED"},
                           {"status", "failed"},            {"error_info", kText},
                           {"ResponseMetadata", {{"Error", {{"Code", "Refused"}, {"Message", kText}}}}}};
        res.set_content(body.dump(), "application/json");
      } else if (said_ == Said::Values) {
        res.set_content(many_values(), "application/json");
      } else if (said_ == Said::FailedTask) {
        const Json reason = {{"fail_reason", kText}, {"message", kText}, {"error", {{"message", kText}}}};
        Json body = {{"task_id", "t-1"}, {"id", "t-1"}, {"taskId", "t-1"}, {"code", 0}, {"status", "FAILED"},
                     {"task_status", "FAILED"}, {"msg", kText}, {"error_info", kText}};
        for (const auto& [name, value] : reason.items()) body[name] = value;
        body["data"] = reason;
        body["data"]["status"] = "FAILED";
        res.set_content(body.dump(), "application/json");
      } else {
        res.set_content(R"({"access_token": "cloud-session-token-5555"})", "application/json");
      }
    };
    upstream.get("/*", answer);
    upstream.post("/*", answer);
    // ComfyUI is up and knows the workflow's nodes: only its queue answers as the row says.
    upstream.get("/queue", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    upstream.get("/object_info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"SaveImage": {}, "LoadImage": {}, "SeedVR2VideoUpscaler": {}})", "application/json");
    });
    const Locations& loc = f.app().locations();
    files::write_atomic(f.user_data_dir() / "data" / "api_providers.json",
                        Json::array({{{"id", "gw"}, {"name", "Gateway"}, {"base_url", upstream.url("/v1")},
                                      {"protocol", "openai"}, {"enabled", true},
                                      {"image_models", Json::array({"flux-test"})}},
                                     {{"id", "mart"}, {"name", "APIMart"}, {"base_url", upstream.url("/v1")},
                                      {"protocol", "apimart"}, {"enabled", true}},
                                     {{"id", "volc"}, {"name", "Volcano"}, {"base_url", upstream.url("/api/v3")},
                                      {"protocol", "volcengine"}, {"enabled", true}}})
                            .dump());
    std::filesystem::create_directories(loc.workflow_dir);
    files::write_atomic(loc.workflow_dir / "flow.json", R"({"9": {"class_type": "SaveImage", "inputs": {}}})");
    files::write_atomic(loc.workflow_dir / "morvat_local_upscale.json",
                        R"({"78": {"class_type": "LoadImage", "inputs": {"image": "x"}},
                            "172": {"class_type": "SeedVR2VideoUpscaler", "inputs": {"resolution": 1, "max_resolution": 1}},
                            "74": {"class_type": "SaveImage", "inputs": {}}})");
    files::write_atomic(loc.output_output_dir / "clip.mp4", "a clip");  // for the hand-off
    // A picture in each store a row reads: the ComfyUI inputs, the local assets, the asset
    // library (an item of it also named by URL, with a review at each avatar platform), a shared
    // folder.
    for (const auto& place : {loc.output_input_dir, loc.local_upload_dir, loc.asset_library_dir,
                              f.program_dir() / "shared"}) {
      std::filesystem::create_directories(place);
      files::write_atomic(place / "pic.png", picture());
    }
    const Json reviews = {{"apimart", {{"task_id", "T1"}, {"provider_id", "mart"}}},
                          {"volcengine", {{"task_id", "V1"}, {"provider_id", "volc"}}}};
    const Json items = Json::array(
        {{{"id", "pic"}, {"name", "pic"}, {"url", "/assets/library/pic.png"}, {"kind", "image"}},
         {{"id", "web"}, {"name", "web"}, {"url", upstream.url("/media/w.png")}, {"kind", "image"},
          {"registrations", reviews}}});
    const Json category = {{"id", "c"}, {"name", "C"}, {"type", "image"}, {"items", items}};
    const Json library = {{"id", "default"}, {"name", "Library"}, {"categories", Json::array({category})}};
    files::write_atomic(loc.asset_library_path,
                        Json{{"libraries", Json::array({library})}, {"active_library_id", "default"}}.dump());
    const auto shared = send("POST", "/api/shared-folders", {{"path", "shared"}});
    EXPECT_EQ(shared.status, 200) << shared.body;
    shared_folder_ = json::parse(shared.body)["folder"].value("id", "");
    answer_with(200, Said::Session);
    const auto signed_in = send("POST", "/api/commercial/auth/login", {{"email", "a@b.c"}, {"password", "pw"}});
    EXPECT_EQ(signed_in.status, 200) << signed_in.body;
    const std::string cookie = signed_in.headers.get("set-cookie");
    session_cookie_ = cookie.substr(0, cookie.find(';'));
    answer_with(500, Said::Text);
  }

  test::HttpReply send(const RouteRow& row) const {
    test::HeaderPairs headers = {{"Origin", f.origin()}, {"x-user-id", "u"}};
    if (!row.cookie.empty()) headers.emplace_back("Cookie", row.cookie);
    headers.emplace_back("Content-Type", row.form ? row.form->content_type() : std::string("application/json"));
    const std::string body = row.form ? row.form->body() : row.body.is_null() ? std::string() : row.body.dump();
    return f.request(row.method, row.target, headers, body);
  }
  test::HttpReply send(const char* method, const std::string& target, const Json& body) const {
    return send(RouteRow{method, target, body, {}});
  }

  // Every route that calls an outside service and answers what it said.
  std::vector<RouteRow> route_rows() const;

  static const std::string& picture() {
    static const std::string png = media::encode_png(media::make_image("RGB", 8, 8, 90));
    return png;
  }

  void answer_with(int status, Said said) {
    std::lock_guard lock(mutex_);
    status_ = status;
    said_ = said;
  }

  test::FakeUpstream upstream;
  test::SigningKey update_key;  // an update is tried: its sources are asked, nothing verifies
  test::AppFixture f{
      {.env = {{"VRTN_BASE_URL", upstream.url("/api/v1/")},
               {"RUNNINGHUB_API_KEY", "rh-key-0000-1111"},
               {"COMFYUI_HISTORY_TIMEOUT", "1"}},
       .env_file = "API_PROVIDER_GW_KEY=sk-gateway-key-2222\nAPI_PROVIDER_MART_KEY=sk-mart-key-6666\n"
                   "VOLCENGINE_ACCESS_KEY_ID=AKLT-volc-7777\nVOLCENGINE_SECRET_ACCESS_KEY=volc-secret-8888\n"
                   "MODELSCOPE_API_KEY=ms-key-0000-3333\nCOMFYUI_INSTANCES=127.0.0.1:" +
                   std::to_string(upstream.port()) + "\n",
       .configure = [this](app::AppConfig& c) {
         c.upstreams = Upstreams::pointed_at(upstream.url(""));
         c.wait_clock = {[] { return 0.0; }, [](double) {}};
         c.update.https_only = false;
         c.update.public_keys = {update_key.public_hex()};
       }}};

 private:
  std::mutex mutex_;
  int status_ = 500;
  Said said_ = Said::Text;
  std::string shared_folder_;
  std::string session_cookie_;
};

std::vector<RouteRow> OutsideFailures::route_rows() const {
  using Shows = RouteRow::Shows;
  const Json chat = {{"message", "hi"}, {"provider", "gw"}};
  const Json image = {{"prompt", "a chair"}, {"provider_id", "gw"}};
  auto form = [&](const char* protocol) {
    return Json{{"base_url", upstream.url("/v1")}, {"api_key", "sk-typed-form-key-4444"}, {"protocol", protocol}};
  };
  const std::set<int> reply = {200};  // a 2xx answer is the call's success, answered as ours
  const std::set<int> relayed = {200, 201, 204};
  test::FormBody picture_form;
  picture_form.file("files", "pic.png", picture(), "image/png");
  const Json fidelity = {{"skill", "TRUE_UPSCALE"},     {"provider_mode", "LOCAL"},
                         {"internal_mode", true},       {"target_resolution", "4K"},
                         {"source_url", "/assets/input/pic.png"}};
  return {
      {"POST", "/api/chat", chat, reply},
      {"POST", "/api/chat/agent", chat, reply},
      {"POST", "/api/chat/stream", chat, reply},  // a failure is the stream's error event
      {"POST", "/api/canvas-llm", chat, reply},
      {"POST", "/api/online-image", image, {}},
      {"POST", "/api/image-task-query", {{"provider_id", "gw"}, {"task_id", "t-1"}}, reply, Shows::Raw},
      {"POST", "/api/canvas-video", image, {}},
      {"POST", "/api/providers/test-connection", form("openai"), reply, Shows::Raw},  // a verdict, ok false
      {"POST", "/api/providers/probe-async", form("openai"), reply, Shows::Raw},
      {"POST", "/api/providers/fetch-models", form("openai"), reply},
      {"POST", "/api/providers/fetch-models", form("anthropic"), reply},
      {"POST", "/api/providers/fetch-models", form("gemini"), reply},
      {"GET", "/api/providers/gw/fetch-models", nullptr, reply},
      {"POST", "/api/angle/generate", {{"prompt", "p"}}, {}},
      {"POST", "/api/angle/poll_status", {{"task_id", "t-1"}}, {}},
      {"POST", "/generate", {{"prompt", "p"}}, {}},
      {"POST", "/api/ms/generate", {{"prompt", "p"}, {"width", 1024}, {"height", 768}}, {}},
      {"POST", "/api/generate", {{"prompt", "a chair"}, {"workflow_json", "flow.json"}}, reply},  // {"success": false}
      {"POST", "/api/workflows/flow.json/run", {{"config", Json::object()}}, reply},
      {"GET", "/api/runninghub/app-info?webappId=1", nullptr, reply},
      {"GET", "/api/runninghub/workflow-info?workflowId=1", nullptr, reply},
      {"POST", "/api/runninghub/workflows/fetch", {{"workflowId", "1"}}, reply},
      {"GET", "/api/runninghub/query?taskId=1", nullptr, reply, Shows::Raw},
      {"POST", "/api/runninghub/submit", {{"webappId", "1"}}, reply},
      {"POST", "/api/runninghub/workflow-submit", {{"workflowId", "1"}}, reply},
      {"POST", "/api/runninghub/upload-asset", {{"url", upstream.url("/media/a.png")}}, reply},
      {"POST", "/api/temp-sh/upload", {{"url", "/assets/output/clip.mp4"}}, {}},
      {"POST", "/api/cloud-video/upload", {{"url", "/assets/output/clip.mp4"}}, {}},
      {"GET", "/api/download-output?url=" + upstream.url("/media/a.png"), nullptr, reply, Shows::PassedThrough},
      {"GET", "/api/commercial/me/credit-packages", nullptr, relayed, Shows::PassedThrough},
      {"GET", "/api/commercial/me/account", nullptr, relayed, Shows::PassedThrough},
      {"GET", "/api/commercial/me/payment-config", nullptr, relayed},
      {"POST", "/api/commercial/auth/login", {{"email", "a@b.c"}, {"password", "pw"}}, relayed, Shows::PassedThrough},
      {"POST", "/api/commercial/auth/logout", Json::object(), relayed, Shows::PassedThrough},
      {"GET", "/api/commercial/session/restore", nullptr, relayed, Shows::PassedThrough, session_cookie_},
      {"GET", "/api/local/health", nullptr, reply},  // a verdict on the cloud
      {"GET", "/api/view?filename=a.png", nullptr, {}},
      {"POST", "/api/upload", nullptr, {}, Shows::Quotes, {}, picture_form},
      {"POST", "/api/visual-fidelity", fidelity, reply},
      {"GET", "/api/check-update", nullptr, reply},  // a verdict per source
      {"GET", "/api/update-connectivity", nullptr, reply},
      {"GET", "/api/update-connectivity/probe?name=GitHub%20%E7%89%88%E6%9C%AC%E6%96%87%E4%BB%B6", nullptr, reply},
      {"POST", "/api/update-from-github", Json::object(), {}},
      // Imports and the vision model: a batch answers each entry's failure in its items.
      {"POST", "/api/local-assets/upload", nullptr, reply, Shows::Quotes, {}, picture_form},
      {"POST", "/api/local-assets/import-urls", {{"items", Json::array({{{"url", upstream.url("/media/a.png")}}})}}, reply},
      {"POST", "/api/local-assets/caption", {{"names", Json::array({"pic.png"})}, {"provider", "gw"}}, reply},
      {"POST", "/api/local-assets/classify", {{"names", Json::array({"pic.png"})}, {"provider", "gw"}}, reply},
      // The archive holds what the hosts sent.
      {"POST", "/api/canvas-assets/download", {{"urls", Json::array({upstream.url("/media/a.png")})}}, reply,
       Shows::PassedThrough},
      {"POST", "/api/asset-library/items", {{"category_id", "c"}, {"url", "/assets/library/pic.png"}}, reply},
      {"POST", "/api/asset-library/items/batch",
       {{"category_id", "c"}, {"items", Json::array({{{"url", "/assets/library/pic.png"}}})}}, reply},
      {"POST", "/api/shared-folders/import",
       {{"folder_id", shared_folder_}, {"category_id", "c"}, {"paths", Json::array({"pic.png"})}}, reply},
      {"POST", "/api/asset-library/items/classify", {{"ids", Json::array({"pic"})}, {"provider", "gw"}}, reply},
      {"POST", "/api/asset-library/items/pic/register-avatar", {{"provider_id", "mart"}}, reply},  // the upload first
      {"POST", "/api/asset-library/items/web/register-avatar", {{"provider_id", "mart"}}, reply},
      {"POST", "/api/asset-library/items/web/register-avatar", {{"provider_id", "volc"}}, reply},
      {"POST", "/api/asset-library/items/web/avatar-status", {{"provider_id", "mart"}}, reply},
      {"POST", "/api/asset-library/items/web/avatar-status", {{"provider_id", "volc"}}, reply},
  };
}

// The reply without its members named "raw", at any depth.
std::string without_raw(const std::string& body) {
  Json value;
  try {
    value = json::parse(body);
  } catch (const std::exception&) {
    return body;
  }
  std::function<void(Json&)> drop = [&](Json& v) {
    if (v.is_object()) v.erase("raw");
    if (v.is_structured()) {
      for (Json& member : v) drop(member);
    }
  };
  drop(value);
  return json::dump(value);
}

// The error events of a stream's body.
std::vector<Json> error_events(const std::string& body) {
  std::vector<Json> out;
  for (const auto& line : text::splitlines(body)) {
    if (!line.starts_with("data: ")) continue;
    Json event = json::parse(line.substr(6));
    if (event["type"] == "error") out.push_back(std::move(event));
  }
  return out;
}

TEST_F(OutsideFailures, NoRouteAnswersAStatusOrATextItWasNotMeantTo) {
  const std::vector<RouteRow> rows = route_rows();
  std::vector<std::string> wrong;  // one line for each reply that breaks the rule
  std::vector<bool> asked(rows.size(), false);  // a row that never reaches the service shows nothing
  for (const Said said : {Said::Text, Said::Json}) {
    for (const int status : {201, 204, 302, 304, 307, 399, 600, 999}) {
      answer_with(status, said);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const RouteRow& row = rows[i];
        const std::size_t before = upstream.request_count();
        const auto r = send(row);
        asked[i] = asked[i] || upstream.request_count() > before;
        const std::string where = std::string(row.method) + " " + row.target +
                                  (row.body.is_null() ? "" : " " + text::cp_cut(row.body.dump(), 60)) + " (" +
                                  std::to_string(status) + (said == Said::Text ? ", text" : ", JSON") + ") answered " +
                                  std::to_string(r.status) + ": ";
        if (!((r.status >= 400 && r.status <= 599) || row.successes.count(r.status) != 0)) {
          wrong.push_back(where + "its status " + r.body.substr(0, 160));
        }
        const bool passed_through = row.shows == RouteRow::Shows::PassedThrough && r.status >= 200 && r.status <= 299;
        const std::string shown = row.shows == RouteRow::Shows::Raw ? without_raw(r.body) : r.body;
        if (!passed_through && shown.find(kQuotedTooMuch) != std::string::npos) {
          wrong.push_back(where + "too much of the text");
        }
        const bool failed = status < 200 || status > 299;
        if (row.target == "/api/chat/stream" && failed && error_events(r.body).empty()) {
          wrong.push_back(where + "no error event " + r.body.substr(0, 160));
        }
      }
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!asked[i]) wrong.push_back(std::string(rows[i].method) + " " + rows[i].target + " never asked the service");
  }
  EXPECT_EQ(text::join(wrong, "\n"), "");
}

// A service that answers a document of more values than the reader's kind may hold: every route
// refuses it or answers what it documents without it, and no reply hands it on.
TEST_F(OutsideFailures, NoRouteBuildsOrEchoesADocumentPastItsValues) {
  const std::vector<RouteRow> rows = route_rows();
  std::vector<std::string> wrong;
  answer_with(200, Said::Values);
  for (const RouteRow& row : rows) {
    if (row.target.starts_with("/api/view")) continue;  // a picture relayed as it came, never read
    const auto r = send(row);
    const std::string where = std::string(row.method) + " " + row.target + " answered " + std::to_string(r.status) + ": ";
    if (!((r.status >= 400 && r.status <= 599) || row.successes.count(r.status) != 0 ||
          (r.status == 200 && row.shows == RouteRow::Shows::PassedThrough))) {
      wrong.push_back(where + "its status " + r.body.substr(0, 160));
    }
    const bool passed_through = row.shows == RouteRow::Shows::PassedThrough && r.status >= 200 && r.status <= 299;
    if (!passed_through && r.body.size() > http::kEchoedAnswerBytes) wrong.push_back(where + "the document echoed");
  }
  EXPECT_EQ(text::join(wrong, "\n"), "");
}

// A service that takes the task and then reports it failed, with a long reason: every failure a
// route answers (the routes that wait for a task or ask for one among them) quotes only the head
// of that reason, as it does of a refusal. A success carries the answer as the route documents.
TEST_F(OutsideFailures, ATaskThatFailsIsQuotedByTheHeadOfItsReason) {
  answer_with(200, Said::FailedTask);
  std::vector<std::string> wrong;
  for (const RouteRow& row : route_rows()) {
    const auto r = send(row);
    const bool failed = r.status < 200 || r.status > 299 || r.body.find(R"("success":false)") != std::string::npos ||
                        r.body.find(R"("ok":false)") != std::string::npos || !error_events(r.body).empty();
    const std::string shown = row.shows == RouteRow::Shows::Raw ? without_raw(r.body) : r.body;
    if (failed && shown.find(kQuotedTooMuch) != std::string::npos) {
      wrong.push_back(std::string(row.method) + " " + row.target + " answered " + std::to_string(r.status) +
                      " with too much of the reason: " + r.body.substr(0, 160));
    }
  }
  EXPECT_EQ(text::join(wrong, "\n"), "");
}

// The routes that read a result document, a chat answer or a node list whole: their own "过大" text.
TEST_F(OutsideFailures, DocumentsPastTheirValuesGetTheRoutesOwnRefusal) {
  answer_with(200, Said::Values);
  const auto prompt = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"prompt_id": "p1"})", "application/json");
  };
  const Json run = {{"prompt", "a chair"}, {"workflow_json", "flow.json"}};
  const Json chat = {{"message", "hi"}, {"provider", "gw"}};
  const std::string history = "ComfyUI 的历史记录过大：超过 1000000 个值";
  const std::string reply = "上游接口返回的回复过大：超过 1000000 个值";
  const struct {
    const char* method;
    std::string target;
    Json body;
    std::function<void()> serve;  // what answers as it should, before the row is sent
    std::string said;
  } rows[] = {
      {"POST", "/api/generate", run, [&] { upstream.post("/prompt", prompt); }, history},
      {"POST", "/api/workflows/flow.json/run", {{"config", Json::object()}}, [] {}, history},
      {"POST", "/api/generate", run,
       [&] {
         upstream.get("/object_info", [](const httplib::Request&, httplib::Response& res) {
           std::string zeros = R"({"SaveImage": {}, "pad": [0)";
           for (std::size_t i = 0; i < http::kNodeCatalogueValues; ++i) zeros += ",0";
           res.set_content(zeros + "]}", "application/json");
         });
       },
       "ComfyUI 的节点列表过大：超过 4000000 个值"},
      {"GET", "/api/runninghub/query?taskId=1", nullptr, [] {}, "RunningHub 返回的任务结果过大：超过 1000000 个值"},
      {"GET", "/api/runninghub/workflow-info?workflowId=1", nullptr, [] {}, "RunningHub 返回的工作流过大：超过 1000000 个值"},
      {"GET", "/api/runninghub/app-info?webappId=1", nullptr, [] {}, "RunningHub 返回的应用信息过大：超过 1000000 个值"},
      // (POST /api/chat refuses it too; its reply shows no failure's text, only the generic one.)
      {"POST", "/api/canvas-llm", chat, [] {}, reply},
  };
  for (const auto& row : rows) {
    row.serve();
    const auto r = send(row.method, row.target, row.body);
    EXPECT_NE(r.body.find(row.said), std::string::npos) << row.method << " " << row.target << ": " << r.status << " "
                                                         << r.body.substr(0, 300);
    EXPECT_LT(r.body.size(), 4096u) << row.target;
  }
}

// A task's answer is shown as `raw` only within the echo's bound: outputs of megabytes stay here.
TEST_F(OutsideFailures, ARunningHubAnswerIsEchoedOnlyWithinItsBound) {
  upstream.post("/task/openapi/outputs", [](const httplib::Request&, httplib::Response& res) {
    const Json body = {{"code", 805}, {"msg", "failed"}, {"data", {{"log", std::string(3 << 20, 'l')}}}};
    res.set_content(body.dump(), "application/json");
  });
  const auto r = f.request("GET", "/api/runninghub/query?taskId=1", {{"Origin", f.origin()}}, "");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  const Json data = json::parse(r.body)["data"];
  EXPECT_EQ(data["status"], "FAILED");
  EXPECT_EQ(data["raw"], Json({{"code", 805}, {"msg", "failed"}}));
  EXPECT_LT(r.body.size(), 8192u);
}

}  // namespace
}  // namespace morvat
