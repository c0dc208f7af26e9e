// The RunningHub task routes over real sockets against a scripted RunningHub: the bodies sent byte
// for byte, where the key travels, and how each kind of reply is answered.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_upstream.hpp"

namespace morvat {
namespace {

using test::AppFixture;
using test::FakeUpstream;

// The two keys differ, so a body or header compared against one of them also proves which key the
// route picked.
constexpr const char* kKey = "rh-main-key-0001";
constexpr const char* kWallet = "rh-wallet-key-0002";

// A reply reduced to what the tests compare. When it comes from post(), body may be a JSON string
// holding raw text, so a test that indexes it relies on the route having answered with JSON.
struct Call {
  int status;
  Json body;
};

// RunningHub on a fake: each path answers the scripted status, body and type.
class RunningHubTasks : public ::testing::Test {
 protected:
  // The body runs once all members exist, so the handlers may capture this and reach m and
  // answers, although both are declared after rh. All five paths share answer(), which picks its
  // reply by path.
  RunningHubTasks() {
    for (const char* path : {"/task/openapi/ai-app/run", "/task/openapi/create", "/task/openapi/outputs",
                             "/api/openapi/getJsonApiFormat"}) {
      rh.post(path, [this](const httplib::Request& q, httplib::Response& s) { answer(q, s); });
    }
    rh.get("/api/webapp/apiCallDemo", [this](const httplib::Request& q, httplib::Response& s) { answer(q, s); });
    // The provider entry points the app at the fake's root. It is written after AppFixture has
    // been built, so the tests count on the app taking the base URL from this file no earlier than
    // the first request.
    files::write_atomic(f.user_data_dir() / "data" / "api_providers.json",
                        Json::array({{{"id", "runninghub"}, {"name", "RunningHub"}, {"base_url", rh.url("")}}}).dump());
  }

  // Replaces the whole answer of a path and leaves it in force until the next call for that path,
  // so one script can serve several requests. Call it before the request it is meant for. The lock
  // is needed because answer() reads the map from the fake server's thread.
  void script(const std::string& path, int status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(m);
    answers[path] = {status, std::move(body), std::move(type)};
  }
  // httplib gives q.path without the query string, so the app-info request is found under its bare
  // path whatever parameters it carries. A path that no test has scripted gets an empty 404
  // instead of a leftover success.
  void answer(const httplib::Request& q, httplib::Response& s) {
    std::lock_guard lock(m);
    const auto it = answers.find(q.path);
    if (it == answers.end()) {
      s.status = 404;
      return;
    }
    s.status = std::get<0>(it->second);
    s.set_content(std::get<1>(it->second), std::get<2>(it->second));
  }

  // Takes the body as text rather than Json, so a test decides its exact form, including wrong
  // types. A reply that does not parse is kept as a JSON string; the status can still be checked
  // and a failed assertion prints the text.
  Call post(std::string_view route, const std::string& body) const {
    const auto r = f.request("POST", route, {{"Content-Type", "application/json"}}, body);
    Json parsed;
    try {
      parsed = json::parse(r.body);
    } catch (...) {
      parsed = r.body;
    }
    return {r.status, parsed};
  }

  // Declared before f and therefore destroyed after it: the fake is still there while the app
  // shuts down.
  FakeUpstream rh;
  AppFixture f{{.env = {{"RUNNINGHUB_API_KEY", kKey}, {"RUNNINGHUB_WALLET_API_KEY", kWallet}}}};
  std::mutex m;
  std::map<std::string, std::tuple<int, std::string, std::string>> answers;
};

// The two scripted replies differ on purpose: code is a number in one and text in the other, and
// so is taskId. Both have to count as success.
TEST_F(RunningHubTasks, SubmissionBodiesByteForByte) {
  script("/task/openapi/ai-app/run", 200, R"({"code": 0, "msg": "ok", "data": {"taskId": "t-1"}})");
  script("/task/openapi/create", 200, R"({"code": "0", "data": {"taskId": 77}})");

  // The blanks around webappId and instanceType must be gone in the sent body. The seed is 2^32,
  // one more than an unsigned 32-bit number can hold, and has to arrive as "1", still as text
  // because it came as text.
  Call r = post("/api/runninghub/submit",
                R"({"webappId": " 123 ", "instanceType": "  plus ", "nodeInfoList": [
                     {"nodeId": "3", "fieldName": "seed", "fieldValue": "4294967296", "extra": "中"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, Json::parse(R"({"success": true, "data": {"taskId": "t-1",
                                   "raw": {"code": 0, "msg": "ok", "data": {"taskId": "t-1"}}}})"));
  auto sent = rh.last();
  // Comparing text instead of parsed JSON pins the key order and the compact spacing as well. The
  // unknown member "extra" must pass through with its node, and the Chinese character must go out
  // as UTF-8 rather than as an escape.
  EXPECT_EQ(sent.body, std::string(R"({"apiKey":")") + kKey +
                           R"(","webappId":"123","nodeInfoList":[{"nodeId":"3","fieldName":"seed","fieldValue":"1","extra":"中"}],"instanceType":"plus"})");
  EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(sent.header("content-type"), "application/json");

  // Empty list kept for apps, left out for workflows; blank instanceType left out.
  ASSERT_EQ(post("/api/runninghub/submit", R"({"webappId": "9", "instanceType": "  "})").status, 200);
  EXPECT_EQ(rh.last().body, std::string(R"({"apiKey":")") + kKey + R"(","webappId":"9","nodeInfoList":[]})");

  // The wallet: its key in body and header; a workflow object as one JSON text, seeds folded.
  r = post("/api/runninghub/workflow-submit",
           R"({"workflowId": "wf", "useWallet": true, "workflow": {"3": {"inputs": {"seed": -1, "text": "沙发"}}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The number stays a number: taskId 77 is not turned into "77", even though this reply carries
  // its code as text.
  EXPECT_EQ(r.body["data"]["taskId"], 77);
  sent = rh.last();
  // The outer body is compact, but the workflow inside it is a string with its own spacing, a
  // blank after each colon and comma. Its seed of -1 becomes the number 1, without quotes, unlike
  // the text seed of the app submission.
  EXPECT_EQ(sent.body, std::string(R"({"apiKey":")") + kWallet +
                           R"(","workflowId":"wf","addMetadata":true,"workflow":"{\"3\": {\"inputs\": {\"seed\": 1, \"text\": \"沙发\"}}}"})");
  EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kWallet);
  // A text workflow goes untouched, with the list.
  ASSERT_EQ(post("/api/runninghub/workflow-submit",
                 R"({"workflowId": "wf", "workflow": "{\"seed\": -1}", "nodeInfoList": [{"fieldName": "a"}]})")
                .status,
            200);
  // The seed of -1 survives here because the workflow came as text. nodeInfoList goes out before
  // workflow although the request named them the other way round, and without useWallet the main
  // key is back.
  EXPECT_EQ(rh.last().body, std::string(R"({"apiKey":")") + kKey +
                                R"(","workflowId":"wf","addMetadata":true,"nodeInfoList":[{"fieldName":"a"}],"workflow":"{\"seed\": -1}"})");
}

TEST_F(RunningHubTasks, SubmissionRefusalsAndReplies) {
  // Taken before the refusals so that the count below shows none of the three reached RunningHub:
  // a blank webappId, an empty workflowId, and a node list whose element is not an object, which
  // is a 422 rather than a required-field message.
  const std::size_t before = rh.request_count();
  EXPECT_EQ(post("/api/runninghub/submit", R"({"webappId": "  "})").body["detail"], "webappId 必填");
  EXPECT_EQ(post("/api/runninghub/workflow-submit", R"({"workflowId": ""})").body["detail"], "workflowId 必填");
  EXPECT_EQ(post("/api/runninghub/submit", R"({"webappId": "1", "nodeInfoList": [1]})").status, 422);
  EXPECT_EQ(rh.request_count(), before);

  const std::string long_msg(900, 'x');
  // An error status with a JSON body keeps its status and shows the first 300 bytes of that body:
  // 22 bytes up to the opening quote of msg, then 278 of the 900 x. An error page that is not JSON
  // becomes a 502. With status 200, a good code without a usable taskId is a 502, and any other
  // code a 400 that shows msg or, if msg is empty or absent, a prefix and the reply.
  const struct {
    int status;
    std::string body, type;
    int want;
    std::string detail;  // "" : only the prefix is checked
    std::string prefix;
  } cases[] = {
      {503, "<html>busy</html>", "text/html", 502, "", "提交 RunningHub 任务失败："},
      {401, R"({"code": 401, "msg": ")" + long_msg + R"("})", "application/json", 401,
       (R"({"code": 401, "msg": ")" + long_msg).substr(0, 300), ""},
      {200, R"({"code": 0, "data": null})", "application/json", 502, "", "RunningHub 未返回 taskId："},
      {200, R"({"code": 0, "data": {"taskId": ""}})", "application/json", 502, "", "RunningHub 未返回 taskId："},
      {200, R"({"code": 1001, "msg": "余额不足"})", "application/json", 400, "余额不足", ""},
      {200, R"({"code": 1001, "msg": ""})", "application/json", 400, "", "RunningHub 提交失败："},
      {200, R"([1, 2])", "application/json", 400, "RunningHub 提交失败：[1, 2]", ""},
      // A reply quoting the key shows it masked.
      {200, std::string(R"({"code": 5, "msg": "bad key )") + kKey + "\"}", "application/json", 400, "", "bad key "},
  };
  for (const auto& c : cases) {
    script("/task/openapi/ai-app/run", c.status, c.body, c.type);
    const Call r = post("/api/runninghub/submit", R"({"webappId": "1"})");
    EXPECT_EQ(r.status, c.want) << c.body;
    // The detail of a 422 or an unexpected reply may not be a string. Dumping the whole body then
    // gives a readable failure instead of an exception from get.
    const std::string detail = r.body["detail"].is_string() ? r.body["detail"].get<std::string>() : r.body.dump();
    if (!c.detail.empty()) { EXPECT_EQ(detail, c.detail) << c.body; }
    // rfind with position 0 is a starts-with test. An empty prefix matches at 0, so rows that give
    // only a detail pass here.
    EXPECT_EQ(detail.rfind(c.prefix, 0), 0u) << detail;
    // Runs for every row, but it is the last one that puts it to work, since there RunningHub's
    // own message contains the key.
    EXPECT_EQ(detail.find(kKey), std::string::npos) << detail;
  }
}

TEST_F(RunningHubTasks, WorkflowInfoAndFetch) {
  const std::string prompt = R"({"3": {"inputs": {"text": "沙发", "model": ["4", 0], "seed": 5}}})";
  // The prompt is itself JSON text, so dump() escapes it into a string inside the envelope. The
  // routes have to parse twice: first the envelope, then data.prompt.
  script("/api/openapi/getJsonApiFormat", 200, Json{{"code", "0"}, {"data", {{"prompt", prompt}}}}.dump());

  // The encoded blanks around the id are decoded and then trimmed, so the body below carries plain
  // wf-9.
  const auto r = f.get("/api/runninghub/workflow-info?workflowId=%20wf-9%20");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json info = Json::parse(r.body);
  EXPECT_EQ(rh.last().body, std::string(R"({"apiKey":")") + kKey + R"(","workflowId":"wf-9"})");
  EXPECT_EQ(info["data"]["workflowId"], "wf-9");
  ASSERT_EQ(info["data"]["nodeInfoList"].size(), 2u);  // the link is left out
  EXPECT_EQ(info["data"]["nodeInfoList"][0], Json::parse(R"({"nodeId": "3", "fieldName": "text",
      "fieldValue": "沙发", "fieldType": "TEXT", "source": "workflow"})"));

  Call c = post("/api/runninghub/workflows/fetch", R"({"workflowId": " wf-9 ", "description": "d"})");
  ASSERT_EQ(c.status, 200) << c.body;
  // Collecting the keys into a vector checks their order too: title stands before description,
  // which alphabetical sorting would not give.
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.body["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"workflowId", "title", "description", "fields", "workflowJson", "raw"}));
  // The request gave no title, so the trimmed workflow id stands in for it.
  EXPECT_EQ(c.body["data"]["title"], "wf-9");
  EXPECT_EQ(c.body["data"]["fields"].size(), 2u);
  EXPECT_EQ(c.body["data"]["workflowJson"], Json::parse(prompt));

  // prompt as an object, as an array (empty), as text holding an array, as invalid JSON.
  script("/api/openapi/getJsonApiFormat", 200, R"({"code": 0, "data": {"prompt": {"1": {"inputs": {"a": 1}}}}})");
  EXPECT_EQ(post("/api/runninghub/workflows/fetch", R"({"workflowId": "w"})").body["data"]["fields"].size(), 1u);
  script("/api/openapi/getJsonApiFormat", 200, R"({"code": 0, "data": {"prompt": [1]}})");
  // An array given directly as the prompt is replaced by an empty object. The same kind of value
  // inside a text prompt, in the next case, is kept as [1, 2] and merely yields no fields.
  EXPECT_EQ(post("/api/runninghub/workflows/fetch", R"({"workflowId": "w"})").body["data"]["workflowJson"], Json::object());
  script("/api/openapi/getJsonApiFormat", 200, R"({"code": 0, "data": {"prompt": "[1, 2]"}})");
  c = post("/api/runninghub/workflows/fetch", R"({"workflowId": "w"})");
  EXPECT_EQ(c.body["data"]["workflowJson"], Json::array({1, 2}));
  EXPECT_EQ(c.body["data"]["fields"], Json::array());
  script("/api/openapi/getJsonApiFormat", 200, R"({"code": 0, "data": {"prompt": "{broken"}})");
  c = post("/api/runninghub/workflows/fetch", R"({"workflowId": "w"})");
  EXPECT_EQ(c.status, 502);
  // The parser's own message follows the prefix, so only the start is compared.
  EXPECT_EQ(c.body["detail"].get<std::string>().rfind("Failed to parse RunningHub workflow JSON: ", 0), 0u);
  // The same broken prompt through the other route: workflow-info words the failure in Chinese,
  // workflows/fetch in English. The pair is repeated below for the envelope refusal.
  const Json zh = Json::parse(f.get("/api/runninghub/workflow-info?workflowId=w").body);
  EXPECT_EQ(zh["detail"].get<std::string>().rfind("RunningHub 工作流 JSON 解析失败：", 0), 0u);

  // Envelope refusals and a missing id.
  script("/api/openapi/getJsonApiFormat", 200, R"([])");
  c = post("/api/runninghub/workflows/fetch", R"({"workflowId": "w"})");
  EXPECT_EQ(c.status, 400);
  EXPECT_EQ(c.body["detail"], "RunningHub workflow fetch failed: []");
  EXPECT_EQ(Json::parse(f.get("/api/runninghub/workflow-info?workflowId=w").body)["detail"],
            "RunningHub 工作流参数拉取失败：[]");
  script("/api/openapi/getJsonApiFormat", 500, "oops", "text/plain");
  EXPECT_EQ(Json::parse(f.get("/api/runninghub/workflow-info?workflowId=w").body)["detail"].get<std::string>().rfind(
                "拉取 RunningHub 工作流参数失败：", 0),
            0u);
  // The fake is still scripted to answer 500 here. Getting the required-field message instead
  // shows that the blank id is caught before the upstream reply could matter.
  EXPECT_EQ(Json::parse(f.get("/api/runninghub/workflow-info?workflowId=%20").body)["detail"], "workflowId 必填");
  EXPECT_EQ(post("/api/runninghub/workflows/fetch", "{}").body["detail"], "workflowId 必填");
}

TEST_F(RunningHubTasks, AppInfo) {
  // Parses without a fallback, unlike post(): a body that is not JSON throws and fails the test,
  // because this route has to answer its errors in JSON too.
  const auto get = [this](const std::string& target) {
    const auto r = f.get(target);
    return Call{r.status, json::parse(r.body)};
  };
  script("/api/webapp/apiCallDemo", 200, R"({"code": 0, "data": {"nodeInfoList": [{"nodeId": "1"}]}})");
  Call c = get("/api/runninghub/app-info?webappId=%20a%26b%20c%2Fd%E4%B8%AD%20");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.body, Json::parse(R"({"success": true, "data": {"nodeInfoList": [{"nodeId": "1"}]}})"));
  const auto sent = rh.last();
  // The id decodes to "a&b c/d中" with blanks around it. After trimming it is encoded again: & as
  // %26, the blank as %20 and not +, the slash left as it is, and the Chinese character as three
  // upper-case UTF-8 escapes. This GET has no body, so the key travels in the query.
  EXPECT_EQ(sent.target, std::string("/api/webapp/apiCallDemo?apiKey=") + kKey + "&webappId=a%26b%20c/d%E4%B8%AD");
  EXPECT_FALSE(sent.has_header("content-type"));

  const std::string long_msg(600, 'y');
  // Only a code that is present and not zero is a refusal here, so a reply with data and no code
  // still succeeds. An empty msg falls back to a text with the code in it. The long 500 is cut to
  // 300 bytes: 9 before the text of msg, then 291 of the 600 y.
  const struct {
    int status;
    std::string body, type;
    int want;
    Json detail;  // null: only the status
  } cases[] = {
      {200, R"({"code": "0", "data": null})", "application/json", 200, nullptr},
      {200, R"([1])", "application/json", 200, nullptr},
      {200, R"({"data": {"x": 1}})", "application/json", 200, nullptr},
      {200, R"({"code": 1001, "msg": ""})", "application/json", 400, "RunningHub 查询失败 code=1001"},
      {200, R"({"code": 1001, "msg": "无权限"})", "application/json", 400, "无权限"},
      {500, R"({"msg": ")" + long_msg + R"("})", "application/json", 500, (R"({"msg": ")" + long_msg).substr(0, 300)},
      {500, "<html>", "text/html", 502, nullptr},
  };
  for (const auto& cs : cases) {
    script("/api/webapp/apiCallDemo", cs.status, cs.body, cs.type);
    c = get("/api/runninghub/app-info?webappId=1");
    EXPECT_EQ(c.status, cs.want) << cs.body;
    if (!cs.detail.is_null()) { EXPECT_EQ(c.body["detail"], cs.detail) << cs.body; }
    // Data that is null, or a reply that is an array, comes back as an empty object. The row with
    // x is excluded because it has real data to return.
    if (cs.want == 200 && cs.body != R"({"data": {"x": 1}})") { EXPECT_EQ(c.body["data"], Json::object()) << cs.body; }
    if (cs.want == 502) { EXPECT_EQ(c.body["detail"].get<std::string>().rfind("请求 RunningHub 应用信息失败：", 0), 0u); }
  }
  EXPECT_EQ(get("/api/runninghub/app-info").body["detail"], "webappId 必填");
}

TEST_F(RunningHubTasks, QueryStatesAndStoredOutputs) {
  const auto query = [this](const std::string& id) {
    const auto r = f.get("/api/runninghub/query?taskId=" + id);
    return Call{r.status, json::parse(r.body)};
  };
  const std::size_t before = rh.request_count();
  EXPECT_EQ(query("%20%20").body["detail"], "taskId 必填");
  EXPECT_EQ(rh.request_count(), before);

  // The reply's code decides the state, and it is handed back in the type it came in: "804" stays
  // text, 813 stays a number, and an array, which has no code, gives null. A failed task takes its
  // reason from failedReason.exception_message rather than from msg.
  const struct {
    std::string body;
    std::string status;
    Json code;
    std::string reason;
  } states[] = {
      {R"({"code": "804", "msg": "running"})", "RUNNING", "804", "running"},
      {R"({"code": 813})", "QUEUED", 813, ""},
      {R"({"code": 805, "data": {"failedReason": {"exception_message": "OOM"}}})", "FAILED", 805, "OOM"},
      {R"({"code": 0, "data": []})", "SUCCESS", 0, ""},
      {R"([1, 2])", "UNKNOWN", nullptr, ""},
  };
  for (const auto& c : states) {
    script("/task/openapi/outputs", 200, c.body);
    const Call r = query("%20t-1%20");
    ASSERT_EQ(r.status, 200) << c.body;
    // The whole object is compared, so an additional member would fail as well. The HTTP status is
    // 200 even for a failed task; the failure shows only inside data.
    EXPECT_EQ(r.body["data"], (Json{{"status", c.status}, {"urls", Json::array()}, {"failReason", c.reason},
                                   {"code", c.code}, {"raw", Json::parse(c.body)}}))
        << c.body;
  }
  EXPECT_EQ(rh.last().body, std::string(R"({"apiKey":")") + kKey + R"(","taskId":"t-1"})");

  // A finished task: each output stored anew at every query; a 404 and a local URL kept as they are.
  FakeUpstream media;
  // The path has no extension, so the .mp4 expected below can only come from the content type.
  media.get("/out/a", [](const httplib::Request&, httplib::Response& s) { s.set_content("VIDEO", "video/mp4"); });
  const std::string missing = media.url("/out/b.png");
  // The list mixes objects holding a fileUrl with a bare string; both forms have to be understood,
  // and the order of the outputs kept.
  script("/task/openapi/outputs", 200,
         Json{{"code", 0},
              {"data", Json::array({{{"fileUrl", media.url("/out/a")}}, {{"fileUrl", missing}}, "/assets/output/x.png"})}}
             .dump());
  std::set<std::string> names;
  for (int round = 0; round < 2; ++round) {
    const Call r = query("t-2");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json& urls = r.body["data"]["urls"];
    ASSERT_EQ(urls.size(), 3u) << r.body;
    const std::string local = urls[0];
    ASSERT_TRUE(local.starts_with("/assets/output/MV-") && local.ends_with(".mp4")) << local;
    // 15 is the length of "/assets/output/", so the rest is the bare file name, which is read from
    // disk to show that the bytes really were stored.
    EXPECT_EQ(files::read(f.user_data_dir() / "assets/output" / local.substr(15)), "VIDEO");
    names.insert(local);
    EXPECT_EQ(urls[1], missing);
    EXPECT_EQ(urls[2], "/assets/output/x.png");
  }
  // A set drops repeats: had the second query reused the first file name, the size would be 1.
  EXPECT_EQ(names.size(), 2u);
  // The outputs lie on a host other than RunningHub, so the key must show up neither in a header
  // nor in the address asked for.
  for (const auto& r : media.requests()) {
    EXPECT_FALSE(r.has_header("authorization")) << r.target;
    EXPECT_EQ(r.target.find(kKey), std::string::npos) << r.target;
  }

  // Failed exchanges: a JSON refusal keeps its status, an HTML page is a 502.
  script("/task/openapi/outputs", 401, R"({"code": 401, "msg": ")" + std::string(900, 'z') + R"("})");
  Call r = query("t-3");
  EXPECT_EQ(r.status, 401);
  // The cut falls inside the JSON: 22 bytes up to the opening quote of msg plus 278 of the 900 z
  // make 300.
  EXPECT_EQ(r.body["detail"], (R"({"code": 401, "msg": ")" + std::string(900, 'z')).substr(0, 300));
  script("/task/openapi/outputs", 502, "<html>bad gateway</html>", "text/html");
  r = query("t-3");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["detail"].get<std::string>().rfind("查询 RunningHub 任务失败：", 0), 0u) << r.body;
}

}  // namespace
}  // namespace morvat
