// Avatar registrations against fake vendors on 127.0.0.1: the APIMart review (request body, task
// ids, review states) and Volcano Engine's signed asset API (a fake that checks the signature of
// what it received, error envelopes, asset groups, asset states).
#include "media/avatar_assets.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/config.hpp"
#include "core/keys.hpp"
#include "http/client.hpp"
#include "media/volcengine_signing.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace morvat::media {
namespace {

using namespace std::chrono_literals;

// 2024-01-02 03:04:05 UTC.
const timeutil::Clock::time_point kNow = timeutil::Clock::from_time_t(1704164645);

// Fixture for both vendors: gtest builds a new one for each test, so the fake, the recorded
// requests and the keys start afresh. SetUp loads the key pair that the Volcano fake expects; a
// test then registers its routes on `fake` and passes call() to the function under test, whose
// requests end up at the fake because the config and the provider both point there.
struct Vendors : ::testing::Test {
  test::FakeUpstream fake;
  test::TempDir dir;
  std::unique_ptr<Config> config;
  http::Client client;
  Json provider;

  void SetUp() override { start({{"VOLCENGINE_ACCESS_KEY_ID", "AKTEST"}, {"VOLCENGINE_SECRET_ACCESS_KEY", "SKTEST"}}); }
  // May be called again in the middle of a test: it replaces the config and the provider but keeps
  // the fake, its routes, `answers` and the count of bad signatures.
  void start(Environment::Variables vars) {
    // emplace adds the key only if the caller has not passed one of its own.
    vars.emplace("API_PROVIDER_APIMART_KEY", "sk-avatar-key-0001");
    config = std::make_unique<Config>(Locations::under(dir / "program", dir / "user"), Environment(std::move(vars)),
                                      Upstreams::pointed_at(fake.url("")));
    provider = Json{{"id", "apimart"}, {"name", "APIMart"}, {"base_url", fake.url("/v1")}, {"protocol", "apimart"}};
  }
  // Built anew for each use, so it follows a config that a later start() has put in place. The
  // clock stands still at kNow because the fake recomputes signatures for that same instant; with
  // a running clock the signatures would not match.
  CloudCall call() { return CloudCall{.config = *config, .client = client, .now = [] { return kNow; }}; }

  // The Volcano fake: every request's signature is checked against what arrived; `answers` maps
  // an action to its status and body.
  std::map<std::string, std::pair<int, std::string>> answers;
  // The handler only counts a mismatch and still answers as usual, so a test that wants its
  // signatures checked must compare this with 0 after its calls.
  int bad_signatures = 0;
  void volcano() {
    // The action travels in the query, so this one route serves every Volcano call.
    fake.post("/", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string action = req.get_param_value("Action");
      // Worked out from the body and Host that arrived, not from what the caller meant to send, so
      // a body changed after signing shows up as a mismatch. The key pair is fixed here and has to
      // agree with SetUp.
      const HeaderList want = volcengine_sign_v4_headers("AKTEST", "SKTEST", action, req.body, req.get_header_value("Host"),
                                                         kNow);
      // The signed headers are read by position: 3 is the body hash and 4 the Authorization line.
      // Reordering the list that the signing function returns breaks this check.
      if (req.get_param_value("Version") != "2024-01-01" || req.get_header_value("Authorization") != want[4].second ||
          req.get_header_value("X-Content-Sha256") != want[3].second ||
          req.get_header_value("Content-Type") != "application/json") {
        ++bad_signatures;
      }
      // Looked up for each request, so a test can change `answers` between calls without
      // registering the route again. An action without an entry gets a 404 with an empty body.
      const auto found = answers.find(action);
      res.status = found == answers.end() ? 404 : found->second.first;
      res.set_content(found == answers.end() ? "" : found->second.second, "application/json");
    });
  }
  // Bodies in the order of arrival since the last clear_requests(), so an index stands for a step
  // of the flow under test.
  std::vector<Json> bodies() const {
    std::vector<Json> out;
    for (const auto& r : fake.requests()) out.push_back(json::parse(r.body));
    return out;
  }
};

// Returns the status of the Error that f throws, or 0 if it throws nothing. Other exception types
// pass through and fail the test. Without an error `detail` is left alone, so a reused string
// still holds the previous message.
int status_of(const std::function<void()>& f, std::string* detail = nullptr) {
  try {
    f();
  } catch (const Error& e) {
    if (detail != nullptr) *detail = e.what();
    return e.status();
  }
  return 0;
}

TEST_F(Vendors, ApimartRegistrationBodyAndTaskIds) {
  fake.post("/v1/seedance2/private-avatar", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"task_id":"t-1"}})", "application/json");
  });
  const std::string long_name(70, 'n');
  // One call covers three rules: a blank project becomes "default", the type is matched whatever
  // its case, and a name of 70 characters is cut to 60 for both the group and the asset.
  EXPECT_EQ(submit_apimart_avatar_asset(call(), provider, "https://x/a.mp4", long_name, "VIDEO", "  "), "t-1");
  const Json sent = json::parse(fake.last().body);
  // Comparing the dumped text rather than the values also fixes the order of the keys.
  EXPECT_EQ(sent.dump(), json::parse(R"({"project_name":"default","asset_type":"Video","group":{"name":")" +
                                     long_name.substr(0, 60) + R"("},"assets":[{"url":"https://x/a.mp4","name":")" +
                                     long_name.substr(0, 60) + R"("}]})")
                             .dump());
  EXPECT_EQ(fake.last().header("Content-Type"), "application/json");
  // An empty name gets a different default for the group than for the asset, an unknown type such
  // as "gif" counts as an image, and the project loses its outer blanks.
  submit_apimart_avatar_asset(call(), provider, "https://x/a.png", "", "gif", " p1 ");
  EXPECT_EQ(json::parse(fake.last().body)["group"]["name"], "数字人素材");
  EXPECT_EQ(json::parse(fake.last().body)["assets"][0]["name"], "asset");
  EXPECT_EQ(json::parse(fake.last().body)["project_name"], "p1");
  EXPECT_EQ(json::parse(fake.last().body)["asset_type"], "Image");

  struct Case {
    std::string answer;
    std::string want;  // "" for the 502
  };
  // When `data` is not an object, the id is taken from the top level, and a number becomes text.
  // When `data` is an object its id is final: an empty one gives the 502, although "top" stands
  // beside it.
  const Case cases[] = {
      {R"({"data":"queued","id":"top"})", "top"},
      {R"({"data":{"id":12}})", "12"},
      {R"({"data":{"id":""},"id":"top"})", ""},
  };
  for (const auto& c : cases) {
    // Registering the same path again has to replace the earlier handler, since each round relies
    // on its own answer. The case is captured by value because the handler stays registered after
    // the round ends.
    fake.post("/v1/seedance2/private-avatar", [c](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.answer, "application/json");
    });
    std::string detail;
    if (c.want.empty()) {
      EXPECT_EQ(status_of([&] { submit_apimart_avatar_asset(call(), provider, "https://x", "n", "image"); }, &detail), 502);
      EXPECT_TRUE(detail.starts_with("APIMart 数字人注册返回中未找到任务 ID：")) << detail;
    } else {
      EXPECT_EQ(submit_apimart_avatar_asset(call(), provider, "https://x", "n", "image"), c.want);
    }
  }
  fake.post("/v1/seedance2/private-avatar", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("denied", "text/plain");
  });
  std::string detail;
  // The vendor's 403 reaches the caller as a 502; the vendor's own status and text survive only in
  // the message.
  EXPECT_EQ(status_of([&] { submit_apimart_avatar_asset(call(), provider, "https://x", "n", "image"); }, &detail), 502);
  EXPECT_EQ(detail, "APIMart 数字人注册失败（403）：denied");
}

TEST_F(Vendors, ApimartReviewStates) {
  struct Case {
    std::string answer;
    Json want;
  };
  const Case cases[] = {
      {R"({"data":{"status":"SUCCESS","assets":[{"url":"asset://a1"}]}})", avatar_review_status("Active", "asset://a1", "")},
      {R"({"status":"Completed","url":"https://x/1"})",
       avatar_review_status("Failed", "", "审核完成，但未返回可用的 asset:// 地址（可能部分素材被拒）。")},
      {R"({"data":{"status":" REJECTED "}})", avatar_review_status("Failed", "", "审核未通过（rejected）。")},
      {R"({"data":{"status":"pending"}})", avatar_review_status("Processing", "", "审核中")},
      {R"({})", avatar_review_status("Processing", "", "审核中")},
      {R"({"status":"done","asset_id":"z9"})", avatar_review_status("Active", "asset://z9", "")},
  };
  for (const auto& c : cases) {
    fake.get("/v1/tasks/*", [c](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.answer, "application/json");
    });
    // The id holds a slash, a blank and a question mark, each of which would change the request
    // target if it were sent unescaped.
    EXPECT_EQ(check_apimart_avatar_task(call(), provider, "t/1 ?x"), c.want) << c.answer;
  }
  // The task id stays one path segment.
  EXPECT_EQ(fake.last().target, "/v1/tasks/t%2F1%20%3Fx");
  EXPECT_EQ(fake.last().header("Content-Type"), "application/json");
  fake.get("/v1/tasks/*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no task", "text/plain");
  });
  std::string detail;
  EXPECT_EQ(status_of([&] { check_apimart_avatar_task(call(), provider, "t1"); }, &detail), 502);
  EXPECT_EQ(detail, "查询审核状态失败（404）：no task");
}

TEST_F(Vendors, VolcanoCallsAreSignedAndTheirFailuresReadable) {
  volcano();
  struct Case {
    int status;
    std::string body;
    std::string detail;  // "" when the call succeeds
    Json result;
  };
  const std::string big(400, 'b');
  // A 201 counts as success, an object without `Result` is returned whole, and an array becomes an
  // empty object. An error envelope fails the call even under status 200: CodeN stands in for an
  // empty Code, and an Error without fields is still an error. For the 500 the raw body is quoted
  // up to 300 bytes, here the six of {"x":" and then 294 times b.
  const Case cases[] = {
      {201, R"({"Result":{"Id":"g1"}})", "", Json{{"Id", "g1"}}},
      {200, R"({"Other":1})", "", Json{{"Other", 1}}},
      {200, R"([1,2])", "", Json::object()},
      {200, R"({"ResponseMetadata":{"Error":{"Code":"","CodeN":100013,"Message":"bad sig"}}})",
       "火山 GetAsset 失败：100013 bad sig", nullptr},
      {200, R"({"ResponseMetadata":{"Error":{}}})", "火山 GetAsset 失败：", nullptr},
      {302, "", "火山 GetAsset 返回非 JSON（302）：", nullptr},
      {500, R"({"x":")" + big + R"("})", "火山 GetAsset 失败（500）：" + (R"({"x":")" + big).substr(0, 300), nullptr},
  };
  for (const auto& c : cases) {
    answers["GetAsset"] = {c.status, c.body};
    std::string detail;
    Json got;
    const int status = status_of([&] { got = volcengine_ark_asset_call(call(), "GetAsset", Json{{"Id", "资产"}}); }, &detail);
    if (c.detail.empty()) {
      EXPECT_EQ(status, 0) << detail;
      EXPECT_EQ(got, c.result) << c.body;
    } else {
      EXPECT_EQ(status, 502) << c.body;
      EXPECT_EQ(detail, c.detail);
    }
  }
  EXPECT_EQ(bad_signatures, 0);
  EXPECT_EQ(fake.last().body, R"({"Id":"资产"})");
  EXPECT_EQ(fake.last().target, "/?Action=GetAsset&Version=2024-01-01");
  // Without both keys nothing is sent.
  for (const auto& [ak, sk] : std::vector<std::pair<std::string, std::string>>{{"", "SKTEST"}, {"AKTEST", ""}}) {
    // Changes the running config in place, without start(), so the keys have to be read at the
    // time of the call.
    config->env().set("VOLCENGINE_ACCESS_KEY_ID", ak);
    config->env().set("VOLCENGINE_SECRET_ACCESS_KEY", sk);
    fake.clear_requests();
    std::string detail;
    // A 400 instead of the 502 used for vendor failures: the settings are at fault and no vendor
    // was asked.
    EXPECT_EQ(status_of([&] { check_volcengine_avatar_task(call(), "a1"); }, &detail), 400);
    EXPECT_EQ(detail, "未配置火山引擎 AK/SK，请在 API 设置中填写 Access Key ID / Secret Access Key。");
    EXPECT_EQ(fake.request_count(), 0u);
  }
}

TEST_F(Vendors, VolcanoGroupsAssetsAndStates) {
  volcano();
  // A listed group whose name has blanks around it matches; " default" does not match "default";
  // the first match without an id is passed over.
  answers["ListAssetGroups"] = {200, R"({"Result":{"Items":[
      {"Id":"wrong","Name":"可信素材","ProjectName":" default"},
      {"Id":"","Name":"可信素材"},
      {"Id":42,"Name":" 可信素材 "}]}})"};
  answers["CreateAsset"] = {200, R"({"Result":{"Id":" abc "}})"};
  // The blank project and the empty group name both take their defaults, which are the names that
  // the listed groups are matched against. The third item has no ProjectName and is still
  // accepted.
  EXPECT_EQ(submit_volcengine_avatar_asset(call(), "https://x/a.mp4", "", "VIDEO", "   ", ""), "abc");
  std::vector<Json> sent = bodies();
  // One list and one CreateAsset. CreateAssetGroup has no answer yet, so an attempt to create a
  // group would meet the 404.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dump(),
            R"({"Filter":{"Name":"可信素材","GroupType":"AIGC"},"PageNumber":1,"PageSize":10,"ProjectName":"default"})");
  // The listed id was the number 42, but it is sent on as text.
  EXPECT_EQ(sent[1].dump(),
            R"({"GroupId":"42","URL":"https://x/a.mp4","AssetType":"Video","Name":"asset","ProjectName":"default"})");

  // No group listed: exactly one create, its description its name; a long name is trimmed, then cut.
  fake.clear_requests();
  answers["ListAssetGroups"] = {200, R"({"Result":{"Items":[]}})"};
  answers["CreateAssetGroup"] = {200, R"({"Result":{"Id":"g7"}})"};
  answers["CreateAsset"] = {200, R"({"Result":{"Id":7}})"};
  // 75 characters with the blank in front. Trimming first leaves 74, cut to 60 times g; cutting
  // first would leave only 59 after the trim.
  const std::string long_group = " " + std::string(74, 'g');
  EXPECT_EQ(submit_volcengine_avatar_asset(call(), "https://x/a.wav", std::string(80, 'n'), "audio", "p", long_group), "7");
  sent = bodies();
  // The order is list, create group, create asset, which the indexes below rely on.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], (Json{{"Name", std::string(60, 'g')}, {"Description", std::string(60, 'g')}, {"ProjectName", "p"}}));
  EXPECT_EQ(sent[2]["Name"], std::string(60, 'n'));
  EXPECT_EQ(sent[2]["AssetType"], "Audio");

  std::string detail;
  // The group list is still empty, so the call goes on to the create step, whose answer has no id.
  answers["CreateAssetGroup"] = {200, R"({"Result":{"Name":"g"}})"};
  EXPECT_EQ(status_of([&] { volcengine_ensure_asset_group(call(), "p", "new"); }, &detail), 502);
  EXPECT_EQ(detail, R"(火山 CreateAssetGroup 未返回 GroupId：{"Name":"g"})");
  // The group step has to succeed again, so that the next failure can only come from CreateAsset.
  answers["CreateAssetGroup"] = {200, R"({"Result":{"Id":"g8"}})"};
  answers["CreateAsset"] = {200, R"({"Result":{}})"};
  fake.clear_requests();
  EXPECT_EQ(status_of([&] { submit_volcengine_avatar_asset(call(), "https://x", "n", "image"); }, &detail), 502);
  EXPECT_EQ(detail, "火山 CreateAsset 未返回 Asset Id：{}");

  struct Case {
    // JSON text, quotes included, so that a case can also put null in the answer.
    std::string status;
    Json want;
  };
  // Unlike the APIMart states, these are trimmed but compared with their case: "active" is not
  // "Active" and so counts as processing, as does null. The a1 in the address comes from the
  // argument, since the answer carries no id.
  const Case cases[] = {
      {R"("Active")", avatar_review_status("Active", "asset://a1", "")},
      {R"(" Active ")", avatar_review_status("Active", "asset://a1", "")},
      {R"("active")", avatar_review_status("Processing", "", "火山素材处理中")},
      {R"("Failed")", avatar_review_status("Failed", "", "火山素材处理失败，无法用于推理。")},
      {"null", avatar_review_status("Processing", "", "火山素材处理中")},
  };
  for (const auto& c : cases) {
    answers["GetAsset"] = {200, R"({"Result":{"Status":)" + c.status + "}}"};
    EXPECT_EQ(check_volcengine_avatar_task(call(), "a1"), c.want) << c.status;
  }
  // An error envelope throws instead of being reported as a Failed review, so a caller can tell a
  // failed query from a rejected asset.
  answers["GetAsset"] = {200, R"({"ResponseMetadata":{"Error":{"Code":"NotFound","Message":"gone"}}})"};
  EXPECT_EQ(status_of([&] { check_volcengine_avatar_task(call(), "a1"); }, &detail), 502);
  EXPECT_EQ(detail, "火山 GetAsset 失败：NotFound gone");
  EXPECT_EQ(bad_signatures, 0);

  // A result that names the access key ID quotes it masked (signed with another key pair than the
  // fake checks, so last).
  start({{"VOLCENGINE_ACCESS_KEY_ID", "AKLT0123456789"}, {"VOLCENGINE_SECRET_ACCESS_KEY", "SKTEST"}});
  // `answers` outlived start(), so the group list is still empty and the call reaches the create
  // step. The fake answers despite the signature it cannot match.
  answers["CreateAssetGroup"] = {200, R"({"Result":{"Owner":"AKLT0123456789"}})"};
  EXPECT_EQ(status_of([&] { volcengine_ensure_asset_group(call(), "p", "new"); }, &detail), 502);
  EXPECT_EQ(detail, "火山 CreateAssetGroup 未返回 GroupId：{\"Owner\":\"" + keys::mask_secret("AKLT0123456789") + "\"}");
}

}  // namespace
}  // namespace morvat::media
