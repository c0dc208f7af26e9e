// Avatar review of asset-library items with fake vendor calls behind the handlers' interface:
// platform choice, media kinds, projects, registrations per platform, status checks, refusals,
// and an item deleted while the vendor was asked.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "http/router.hpp"
#include "libraries/asset_avatar_routes.hpp"
#include "support/app_fixture.hpp"

namespace morvat {
namespace {

// Sends register and status requests through the avatar handlers, with lambdas in place of the
// vendors. Each recording lambda adds its arguments to `calls` and returns an answer, some of
// which a test can change through a member. The handlers use the running application's own library
// store and provider list, so results show up both in the reply and in the saved library file. The
// constructor writes both files before the first request. A status check needs an earlier
// registration, because it asks about the id saved there.
struct Avatars : ::testing::Test {
  std::vector<std::string> calls;
  std::string upload_answer = "https://cdn.example/x.png";
  std::string public_answer = "https://public.example/x.png";
  Json check_answer = {{"status", "Active"}, {"asset_uri", "asset://A1"}, {"detail", ""}};
  // Runs inside the APIMart submission, after the handler has found the item and before it can
  // save the registration.
  std::function<void()> during_call = [] {};
  std::shared_ptr<libraries::AvatarServices> services;  // before the fixture, which fills it

  // The hook runs while `f` is being built, so it may use only members declared above it; `loc` is
  // not bound yet.
  test::AppFixture f{{.before_start = [this](app::App& a) {
    libraries::AvatarVendors vendors{
        .apimart_upload = [this](const Json& p, const std::string& url, const std::string& kind) {
          calls.push_back("upload " + p["id"].get<std::string>() + " " + url + " " + kind);
          return upload_answer;
        },
        .apimart_submit = [this](const Json&, const std::string& url, const std::string& name, const std::string& kind,
                                 const std::string& project, const std::string& group) {
          calls.push_back("submit " + url + " " + name + " " + kind + " " + project + " [" + group + "]");
          during_call();
          return std::string("T1");
        },
        .apimart_check = [this](const Json&, const std::string& task) {
          calls.push_back("check " + task);
          return check_answer;
        },
        .volcengine_public_url = [this](const std::string&) { return public_answer; },
        .volcengine_submit = [this](const std::string& url, const std::string&, const std::string& kind,
                                    const std::string& project, const std::string&) {
          calls.push_back("volc " + url + " " + kind + " " + project);
          return std::string("V1");
        },
        .volcengine_check = [this](const std::string& id, const std::string& project) {
          calls.push_back("volc-check " + id + " " + project);
          return Json{{"status", "Processing"}, {"asset_uri", ""}, {"detail", "火山素材处理中"}};
        }};
    // Sharing the application's store lets a change made through its normal routes, such as a
    // deletion, be seen by these handlers.
    services = std::make_shared<libraries::AvatarServices>(
        libraries::AvatarServices{.store = a.asset_library(), .providers = a.providers(), .vendors = std::move(vendors)});
    auto& router = a.server().router();
    // `services` is dereferenced when a request arrives, so it must stay set for as long as the
    // routes can be called.
    router.add({"POST"}, "/t/{item_id}/register", [this](http::Request& q) { return libraries::register_asset_library_avatar(q, *services); }, {.run_on = http::RunOn::Pool});
    router.add({"POST"}, "/t/{item_id}/status", [this](http::Request& q) { return libraries::check_asset_library_avatar(q, *services); }, {.run_on = http::RunOn::Pool});
  }}};
  const Locations& loc = f.app().locations();

  Avatars() {
    // One provider for each outcome: a primary APIMart one, a Volcano Engine one with a blank
    // project, and one with no protocol, which has no avatar review.
    files::write_atomic(loc.api_providers_file,
                        Json::array({{{"id", "apimart"}, {"name", "APIMart"}, {"base_url", "http://127.0.0.1:9/v1"}, {"protocol", "apimart"}, {"primary", true}},
                                     {{"id", "volc"}, {"name", "火山"}, {"base_url", "http://127.0.0.1:9/api/v3"}, {"protocol", "volcengine"}, {"volcengine_project_name", " "}},
                                     {{"id", "plain"}, {"name", "Plain"}, {"base_url", "http://127.0.0.1:9/v1"}}})
                            .dump());
    // Item "i" has an empty name and a capitalised kind, to show that the submission fills in
    // "asset" and sends "video".
    Json doc = json::parse(R"({"libraries":[{"id":"default","categories":[{"id":"c","type":"image","items":[
      {"id":"i","name":"","url":"/assets/library/a.png","kind":"Video"},
      {"id":"w","name":"wf","url":"/assets/library/w.zip","kind":"workflow"}]}]}]})");
    files::write_atomic(loc.asset_library_path, doc.dump());
  }
  test::HttpReply post(const std::string& path, const Json& body) {
    return f.request("POST", path, {{"Content-Type", "application/json"}}, body.dump());
  }
  // Reads the file on disk, so it proves what was saved and not just what was answered. An unknown
  // id gives a null value, which the deletion check relies on.
  Json saved_item(const std::string& id) {
    const Json doc = json::parse(files::read_or_throw(loc.asset_library_path));
    for (const Json& c : doc["libraries"][0]["categories"])
      for (const Json& item : c["items"])
        if (item["id"] == id) return item;
    return nullptr;
  }
  static std::string detail(const test::HttpReply& r) { return json::parse(r.body).value("detail", ""); }
};

TEST_F(Avatars, SubmissionsPerPlatformAndStatusChecks) {
  // The unknown provider id falls back to APIMart, and the blank project becomes "default".
  auto r = post("/t/i/register", {{"provider_id", "nope"}, {"project_name", "  "}, {"group_name", "g"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(calls, (std::vector<std::string>{"upload apimart /assets/library/a.png video",
                                             "submit https://cdn.example/x.png asset video default [g]"}));
  // Registrations are keyed by platform, not provider id: the provider "volc" is found under
  // "volcengine" further down.
  Json reg = saved_item("i")["registrations"]["apimart"];
  EXPECT_EQ(reg["task_id"], "T1");
  EXPECT_EQ(reg["status"], "Processing");
  EXPECT_EQ(reg["detail"], "已提交，审核中");
  EXPECT_EQ(reg["project_name"], "default");
  EXPECT_EQ(reg["provider_id"], "apimart");
  EXPECT_EQ(json::parse(r.body)["item"]["registrations"]["apimart"], reg);

  // Volcano Engine beside it; the provider's blank project is "default"; a workflow goes as image.
  calls.clear();
  // The request's "ignored" project is absent from the expected calls, since this platform takes
  // its project from the provider's settings.
  ASSERT_EQ(post("/t/w/register", {{"provider_id", "volc"}, {"project_name", "ignored"}}).status, 200);
  ASSERT_EQ(post("/t/i/register", {{"provider_id", "volc"}}).status, 200);
  EXPECT_EQ(calls, (std::vector<std::string>{"volc https://public.example/x.png image default",
                                             "volc https://public.example/x.png video default"}));
  // The second platform is added beside the first; submitting to one must not drop the other's
  // task id.
  EXPECT_EQ(saved_item("i")["registrations"].size(), 2u);

  // Checks: Active sets the URI; a later Processing keeps it.
  r = post("/t/i/status", {{"provider_id", "apimart"}});
  ASSERT_EQ(r.status, 200) << r.body;
  reg = saved_item("i")["registrations"]["apimart"];
  EXPECT_EQ(reg["status"], "Active");
  EXPECT_EQ(reg["asset_uri"], "asset://A1");
  EXPECT_EQ(reg["asset_id"], "A1");
  check_answer = {{"status", "Failed"}, {"asset_uri", ""}, {"detail", "审核未通过（failed）。"}};
  ASSERT_EQ(post("/t/i/status", {{"provider_id", "apimart"}}).status, 200);
  reg = saved_item("i")["registrations"]["apimart"];
  EXPECT_EQ(reg["status"], "Failed");
  EXPECT_EQ(reg["detail"], "审核未通过（failed）。");
  EXPECT_EQ(reg["asset_uri"], "asset://A1");
  ASSERT_EQ(post("/t/i/status", {{"provider_id", "volc"}}).status, 200);
  // V1 is what the earlier submission returned, so this check works from the saved registration.
  EXPECT_EQ(calls.back(), "volc-check V1 default");
  EXPECT_EQ(saved_item("i")["registrations"]["volcengine"]["detail"], "火山素材处理中");
}

TEST_F(Avatars, Refusals) {
  struct Case {
    std::string path;
    Json body;
    int status;
    std::string detail;
  };
  // The "ERR:" prefix marks a failed upload; the text after it ends up in the refusal's detail,
  // without the prefix.
  upload_answer = "ERR:本地文件不存在或已被删除";
  const std::vector<Case> cases = {
      {"/t/none/register", Json::object(), 404, "资产不存在"},
      {"/t/i/register", {{"provider_id", "plain"}}, 400, "「Plain」暂不支持数字人/真人认证（目前仅 APIMart 可用，火山等平台待接入官方资产 API）。"},
      {"/t/i/status", {{"provider_id", "plain"}}, 400, "该平台暂不支持数字人/真人认证审核。"},
      {"/t/i/status", {{"provider_id", "apimart"}}, 400, "该素材还没有提交到这个平台的认证审核。"},
      {"/t/i/register", {{"provider_id", "apimart"}}, 400, "素材无法提交到 APIMart：本地文件不存在或已被删除\n请配置 PUBLIC_BASE_URL，或确认本地文件存在。"},
  };
  // Comparing the whole file's bytes catches any save, even one that leaves the items unchanged.
  const std::string before = files::read_or_throw(loc.asset_library_path);
  for (const Case& c : cases) {
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(detail(r), c.detail) << c.path;
  }
  // A data URL is no public address, so it is refused too, with a general reason in place of an
  // "ERR:" text.
  upload_answer = "data:image/png;base64,AA";
  auto r = post("/t/i/register", {{"provider_id", "apimart"}});
  EXPECT_EQ(detail(r), "素材无法提交到 APIMart：无法获取公网可访问地址\n请配置 PUBLIC_BASE_URL，或确认本地文件存在。");
  // For Volcano Engine the reason is passed on alone, without the APIMart wording around it.
  public_answer = "ERR:火山要求素材是公网可访问的 http/https URL";
  r = post("/t/i/register", {{"provider_id", "volc"}});
  EXPECT_EQ(detail(r), "火山要求素材是公网可访问的 http/https URL");
  EXPECT_EQ(files::read_or_throw(loc.asset_library_path), before);  // no refusal saves

  // The item deleted while the platform was asked: 404, and the deletion stands.
  upload_answer = "https://cdn.example/x.png";
  // The upload must succeed again, or the submission that triggers this would not be reached. The
  // deletion is a full request made while the handler waits, so it can finish only if the store is
  // not locked during the vendor call.
  during_call = [this] { ASSERT_EQ(f.request("DELETE", "/api/asset-library/items/i").status, 200); };
  r = post("/t/i/register", {{"provider_id", "apimart"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "资产不存在");
  // Saving the item as it was read before the call would bring it back.
  EXPECT_TRUE(saved_item("i").is_null());
}

}  // namespace
}  // namespace morvat
