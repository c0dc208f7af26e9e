// The self-update over HTTP: who may call what, and one release applied and rolled back.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_release.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/inner_thread_starts.hpp"
#include "support/raw_listeners.hpp"
#include "support/test_crypto.hpp"
#include "update/changeover.hpp"
#include "update/updater.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

struct Recorder : platform::Restarter {
  std::vector<platform::RestartPlan> plans;
  void schedule(platform::RestartPlan plan) override { plans.push_back(std::move(plan)); }
};

struct UpdateRoutes : ::testing::Test {
  test::FakeUpstream fake;
  test::SigningKey key;
  test::FakeRelease release{fake, key};
  std::shared_ptr<Recorder> restarter = std::make_shared<Recorder>();

  std::atomic<bool> refusing_inner_starts{false};  // see test::failing_inner_starts

  test::AppFixtureOptions options(bool with_key = true) {
    return {.configure = [this, with_key](app::AppConfig& c) {
      c.upstreams = Upstreams::pointed_at(fake.url(""));
      c.update.https_only = false;
      c.update.restarter = restarter;
      if (with_key) c.update.public_keys = {key.public_hex()};
      c.start_thread = test::failing_inner_starts(refusing_inner_starts);
    }};
  }
};

const test::HeaderPairs kJson = {{"Content-Type", "application/json"}};

TEST_F(UpdateRoutes, ReadOnlyRoutesAnswerAndValidate) {
  test::AppFixture f(options());
  release.github.files["VERSION"] = "9.0.0";
  auto r = f.get("/api/app-info");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["update_notes"],
            Json({{"version", "1.0.0 RC2"}, {"updated_at", ""}, {"items", Json::array()}}));
  r = f.get("/api/check-update");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["update_available"], true);
  EXPECT_EQ(f.get("/api/update-connectivity/probe").status, 422);
  r = f.get("/api/update-connectivity/probe?name=nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json::parse(r.body)["detail"], "未知的连通性检测目标");
  r = f.get("/api/update-connectivity/probe?name=GitHub%20%E7%89%88%E6%9C%AC%E6%96%87%E4%BB%B6");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["ok"], true);
  EXPECT_EQ(json::parse(f.get("/api/update-connectivity").body)["results"].size(), 7u);
  EXPECT_EQ(json::parse(f.get("/api/update-backups").body), Json({{"backups", Json::array()}}));
}

// The check runs on an outside-call thread; its sources get none: refused at once, nothing asked.
TEST_F(UpdateRoutes, ACheckWhoseSourcesGetNoThreadIsRefused) {
  test::AppFixture f(options());
  release.github.files["VERSION"] = "9.0.0";
  refusing_inner_starts = true;
  auto r = f.get("/api/check-update");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(test::detail_of(r), http::kNoThreadForWork);
  EXPECT_EQ(fake.request_count(), 0u);
  refusing_inner_starts = false;
  r = f.get("/api/check-update");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["update_available"], true);
}

// Machines of the network each hold update checks against a release origin that answers a head
// and then nothing, while the threads of outside calls are just enough for one per request. Every
// check asks both its sources at once, this machine's check too, and this machine's cloud call
// still finds its thread: a check takes one outside-call thread, its sources run apart from them.
TEST(UpdateCheckCrowd, HeldChecksTakeOneOutsideCallEachAndAskBothSources) {
  constexpr int kMachines = 3;
  constexpr int kChecksEach = 2;
  constexpr int kHeld = kMachines * kChecksEach;
  std::optional<test::SilentStreamServer> release(std::in_place, "9.");
  test::FakeUpstream cloud;
  cloud.get("/api/v1/me/credits/ledger", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[]", "application/json");
  });
  test::AppFixture f({.env = {{"VRTN_BASE_URL", cloud.url("/api/v1/")}},
                      .configure = [&](app::AppConfig& c) {
                        c.upstreams = Upstreams::pointed_at(release->url(""));
                        c.update.https_only = false;
                        // Nothing ends by a wait or a time-out here: the release origin lets go.
                        c.update.check.wait = std::chrono::minutes(10);
                        c.update.check.request_timeout = 600;
                        c.outside_call_threads = kHeld + 2;  // the held checks, this machine's check and call
                      }});
  std::vector<std::unique_ptr<test::HttpConnection>> checks;
  const auto ask = [&](const std::string& from) {
    auto& c = checks.emplace_back(std::make_unique<test::HttpConnection>(f.port(), test::ClientOptions{.bind_address = from}));
    ASSERT_TRUE(c->send_raw(test::build_request(f.port(), "GET", "/api/check-update")));
  };
  for (int m = 0; m < kMachines; ++m) {
    for (int i = 0; i < kChecksEach; ++i) ask("127.0.0." + std::to_string(m + 2));
  }
  ASSERT_TRUE(test::eventually([&] { return release->requests() == 2 * kHeld; })) << release->requests();
  ask("");
  ASSERT_TRUE(test::eventually([&] { return release->requests() == 2 * kHeld + 2; })) << release->requests();
  const auto call = f.request("GET", "/api/commercial/me/credits/ledger", {{"Origin", f.origin()}});
  EXPECT_EQ(call.status, 200) << call.body;
  EXPECT_EQ(call.body, "[]");

  release.reset();  // every source's connection closes: each check answers with both failing
  for (auto& c : checks) {
    const auto r = c->read_reply();
    ASSERT_EQ(r.status, 200) << r.body;
    const Json body = json::parse(r.body);
    for (const char* source : {"github", "modelscope"}) {
      EXPECT_EQ(body[source]["ok"], false);
      const std::string error = body[source]["error"].get<std::string>();
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(error.find("检测"), std::string::npos) << error;  // neither timed out nor not started
    }
  }
}

// A process that ended half-way through an update (the new front end in, VERSION and main still
// old) leaves its record; the next start puts the old front end back before it serves, and
// says so.
TEST(UpdateStart, AnUpdateLeftHalfDoneIsPutBackBeforeTheProgramServes) {
  struct Ended {};
  const test::AppFixtureOptions options{.configure = [](app::AppConfig& c) {
    const fs::path base = c.base_dir;
    const fs::path data = c.user_data_dir / "data";
    const fs::path backup = data / "update_backups" / "b";
    fs::create_directories(backup / "static");
    for (const fs::path& root : {base, backup}) {
      files::write_atomic(root / "VERSION", "1.0.0\n");
      files::write_atomic(root / "static" / "app.js", "old app");
    }
    update::Changeover change({base, data, [](std::string_view step) {
                                 if (step == "put:VERSION") throw Ended{};
                               }},
                              "update");
    const fs::path fresh_static = change.add(base / "static", true, backup / "static", ".update_new");
    const fs::path fresh_version = change.add(base / "VERSION", false, backup / "VERSION", ".update_tmp");
    change.begin();
    fs::create_directories(fresh_static);
    files::write_atomic(fresh_static / "app.js", "new app");
    files::write_atomic(fresh_version, "2.0.0\n");
    try {
      change.commit();
    } catch (const Ended&) {
    }
    EXPECT_EQ(files::read(base / "static" / "app.js"), "new app");  // a mix until the start
  }};
  testing::internal::CaptureStdout();
  std::optional<test::AppFixture> started;
  try {
    started.emplace(options);
  } catch (...) {
    std::fputs(testing::internal::GetCapturedStdout().c_str(), stdout);
    throw;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const test::AppFixture& f = *started;
  EXPECT_NE(out.find("[update] 上次中断的更新已还原"), std::string::npos) << out;
  EXPECT_EQ(f.get("/static/app.js").body, "old app");
  EXPECT_EQ(json::parse(f.get("/api/app-info").body)["version"], "1.0.0");
  EXPECT_FALSE(fs::exists(update::change_record_path(f.user_data_dir() / "data")));
  for (const auto& e : fs::directory_iterator(f.program_dir())) {
    EXPECT_FALSE(e.path().filename().string().find(".update_") != std::string::npos) << e.path();
  }
}

TEST_F(UpdateRoutes, ChangingRoutesAreForThisMachineAndThisPageOnly) {
  test::AppFixture f(options());
  for (const char* path : {"/api/update-from-github", "/api/update-rollback"}) {
    SCOPED_TRACE(path);
    auto r = test::http_request(f.port(), "POST", path, kJson, R"({"name":"x"})",
                                {.bind_address = "127.0.0.2"});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(json::parse(r.body)["detail"], "仅限本机访问");
    test::HeaderPairs foreign = kJson;
    foreign.emplace_back("Origin", "http://evil.example");
    EXPECT_EQ(f.request("POST", path, foreign, R"({"name":"x"})").status, 403);
  }
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_EQ(f.request("POST", "/api/update-from-github", kJson, R"({"restart_delay":"soon"})").status, 422);
  EXPECT_EQ(f.request("POST", "/api/update-rollback", kJson, "").status, 422);
}

TEST_F(UpdateRoutes, WithoutAKeyNothingIsApplied) {
  test::AppFixture f(options(/*with_key=*/false));
  auto r = f.request("POST", "/api/update-from-github");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json::parse(r.body)["detail"], "未配置更新签名公钥，无法应用更新");
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(UpdateRoutes, ASignedReleaseIsAppliedAndRolledBack) {
  test::AppFixture f(options());
  const fs::path program = f.program_dir();
  files::write_atomic(program / "VERSION", "1.0.0\n");
  files::write_atomic(program / "static" / "app.js", "old app");
  release.github.files = test::release_files("2.0.0");

  auto r = f.request("POST", "/api/update-from-github", kJson, R"({"auto_restart": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json applied = json::parse(r.body);
  EXPECT_EQ(applied["version"], "2.0.0");
  EXPECT_EQ(applied["restart_scheduled"], true);
  ASSERT_EQ(restarter->plans.size(), 1u);
  EXPECT_EQ(f.get("/static/app.js").body, "console.log('2.0.0');\n");
  EXPECT_EQ(json::parse(f.get("/api/app-info").body)["version"], "2.0.0");

  const Json listed = json::parse(f.get("/api/update-backups").body)["backups"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["file_count"], 2);  // VERSION and static/app.js; main did not exist
  r = f.request("POST", "/api/update-rollback", kJson,
                json::dump_compact(Json{{"name", listed[0]["name"]}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(f.get("/static/app.js").body, "old app");
  EXPECT_EQ(files::read(program / "VERSION"), "1.0.0\n");
  // main came with the update and has no copy in the backup: it stays.
  EXPECT_TRUE(fs::exists(program / "main"));
}

}  // namespace
}  // namespace morvat
