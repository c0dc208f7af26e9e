// The online image routes against a fake image gateway on 127.0.0.1: a batch with its record,
// files, history and live update; upstream failures; a still-queued Jimeng job; canvas image
// tasks polled while their batch runs; the task query and the switched-off prompt preview.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/shared_state.hpp"
#include "http/outside_calls.hpp"
#include "jimeng/pending_error.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_faults.hpp"
#include "support/pictures.hpp"
#include "support/ws_test_client.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

std::string picture(int seed) { return test::distinct_picture(seed); }

struct Reply {
  int status;
  Json body;
};

class OnlineImage : public ::testing::Test {
 protected:
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  std::atomic<int> generated{0};
  std::atomic<bool> no_threads{false};  // every executor of the App fails to start a thread
  test::FakeUpstream gateway;  // goes before what its handlers use, after the App
  // Few canvas task places and batch slot threads, so that a test can fill them.
  test::AppFixture f{{.env = {{"API_PROVIDER_GW_KEY", "gw-key"}, {"API_PROVIDER_JM_KEY", "jm-key"}},
                      .before_start = [](app::App& a) {
                        a.image_adapters().jimeng = [](const generation::AdapterRequest&,
                                                       const generation::GenerationDeps&) -> generation::ImageAnswer {
                          throw jimeng::JimengPendingError("sub-1", "image", Json{{"queue_idx", 2}, {"queue_length", 5}});
                        };
                      },
                      .configure = [this](app::AppConfig& c) {
                        c.canvas_task_places = {.total = 3, .loopback_reserve = 1, .per_peer = 1};
                        c.batch_slot_places = {.total = 4, .loopback_reserve = 2, .per_peer = 2};
                        c.start_thread = [this](std::function<void()> body) {
                          if (no_threads) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                          return std::thread(std::move(body));
                        };
                      }}};

  OnlineImage() {
    providers(gateway.url("/v1"));
    gateway.post("/*", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::unique_lock lock(m);
        cv.wait(lock, [this] { return !hold; });
      }
      const int n = ++generated;
      res.set_content(Json{{"id", "req-" + std::to_string(n)},
                           {"data", {{{"b64_json", base64::encode(picture(n))}}}}}.dump(),
                      "application/json");
    });
  }
  ~OnlineImage() override { release(); }

  void providers(const std::string& base) {
    files::write_atomic(f.user_data_dir() / "data" / "api_providers.json",
                        Json::array({{{"id", "gw"}, {"name", "Gateway"}, {"base_url", base}, {"protocol", "openai"},
                                      {"enabled", true}, {"image_models", {"flux"}}},
                                     {{"id", "jm"}, {"name", "即梦"}, {"base_url", base}, {"protocol", "jimeng"},
                                      {"enabled", true}, {"image_models", {"jimeng-4"}}}})
                            .dump());
  }
  void release() {
    {
      std::lock_guard lock(m);
      hold = false;
    }
    cv.notify_all();
  }
  Reply post(const std::string& route, const Json& body, const std::string& peer = "") {
    const auto r = test::http_request(f.port(), "POST", route, {{"Content-Type", "application/json"}}, body.dump(),
                                      {.bind_address = peer});
    return {r.status, r.body.empty() ? Json() : Json::parse(r.body)};
  }
  Reply get(const std::string& route) {
    const auto r = f.get(route);
    return {r.status, Json::parse(r.body)};
  }
  Json history() { return Json::parse(files::read_or_throw(f.user_data_dir() / "history.json")); }
  // Polls a canvas task until it leaves queued/running (a safety net, not a measurement).
  Json finished(const std::string& id) {
    Json t;
    const bool ended = test::eventually([&] {
      t = get("/api/canvas-image-tasks/" + id).body;
      return t["status"] != "queued" && t["status"] != "running";
    });
    if (!ended) ADD_FAILURE() << "task did not finish: " << t.dump();
    return ended ? t : Json(nullptr);
  }
};

TEST_F(OnlineImage, CountBatchRecordFilesHistoryAndLiveUpdate) {
  test::WsClient ws(f.port(), "/ws/stats?client_id=page");
  ASSERT_TRUE(ws.open());
  const Reply r = post("/api/online-image", {{"prompt", "一张北欧沙发"}, {"provider_id", "gw"}, {"n", 2}, {"size", "1024x1024"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> keys;
  for (const auto& kv : r.body.items()) keys.push_back(kv.key());
  EXPECT_EQ(keys.size(), 19u);
  EXPECT_EQ(keys.front(), "prompt");
  EXPECT_EQ(keys.back(), "diversity_qa");
  EXPECT_EQ(r.body["params"]["n"], 2);
  EXPECT_EQ(r.body["aspect_ratio"], "1:1");
  EXPECT_EQ(r.body["params"]["aspect_ratio_contract"], "USER_ASPECT_RATIO_HARD_OVERRIDE_V1");
  EXPECT_EQ(r.body["provider_name"], "Gateway");
  ASSERT_EQ(r.body["images"].size(), 2u);
  for (const auto& url : r.body["images"]) {
    const std::string u = url.get<std::string>();
    EXPECT_TRUE(u.starts_with("/assets/output/")) << u;
    EXPECT_EQ(f.get(u).status, 200) << u;
  }
  EXPECT_EQ(history()[0], r.body);
  Json message = Json::object();
  for (int i = 0; i < 5 && message.value("type", "") != "new_image"; ++i) {
    const auto text = ws.read_text();
    ASSERT_TRUE(text.has_value());
    message = Json::parse(*text);
  }
  EXPECT_EQ(message["type"], "new_image");
  EXPECT_EQ(message["data"]["batch_id"], r.body["batch_id"]);
}

TEST_F(OnlineImage, UpstreamFailuresLeaveNoRecord) {
  gateway.post("/*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(std::string(400, 'z'), "text/plain");
  });
  Reply r = post("/api/online-image", {{"prompt", "p"}, {"provider_id", "gw"}});
  EXPECT_EQ(r.status, 503);
  const Json expected_503 = {{"detail", "上游生图接口错误：" + std::string(300, 'z')}};
  EXPECT_EQ(r.body, expected_503);

  {
    test::FakeUpstream closed;
    providers(closed.url("/v1"));
  }
  r = post("/api/online-image", {{"prompt", "p"}, {"provider_id", "gw"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body["detail"].get<std::string>().starts_with("请求上游生图接口失败：")) << r.body;
  EXPECT_EQ(r.body["detail"].get<std::string>().find("http://"), std::string::npos) << r.body;  // never the URL

  r = post("/api/online-image", {{"prompt", "p"}, {"provider_id", "jm"}, {"model", "jimeng-4"}});
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body["submit_id"], "sub-1");
  EXPECT_EQ(r.body["jimeng_pending"], true);
  EXPECT_FALSE(fs::exists(f.user_data_dir() / "history.json"));

  EXPECT_EQ(post("/api/online-image", {{"prompt", ""}}).status, 422);
}

// An upstream's status is passed on only when it is a failure's (400-599): a redirect without a
// Location, a 304 (which could carry no detail), codes past 599 become 502 with the detail kept.
TEST_F(OnlineImage, StatusesOutsideTheFailureRangeAnswer502) {
  for (int status : {307, 304, 600, 999}) {
    gateway.post("/*", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (status != 304) res.set_content("odd answer", "text/plain");
    });
    const Reply r = post("/api/online-image", {{"prompt", "p"}, {"provider_id", "gw"}});
    EXPECT_EQ(r.status, 502) << status << " " << r.body;
    EXPECT_TRUE(r.body["detail"].get<std::string>().starts_with("上游生图接口错误：")) << status << " " << r.body;
  }
  EXPECT_FALSE(fs::exists(f.user_data_dir() / "history.json"));
}

TEST_F(OnlineImage, AVariantFailingItsRatioTwiceKeepsItsSecondImage) {
  const std::string wide = media::encode_png(media::make_image("RGB", 1024, 512, 90));
  gateway.post("/*", [this, wide](const httplib::Request&, httplib::Response& res) {
    ++generated;
    res.set_content(Json{{"data", {{{"b64_json", base64::encode(wide)}}}}}.dump(), "application/json");
  });
  const Reply r = post("/api/online-image", {{"prompt", "椅子"}, {"provider_id", "gw"}, {"size", "1024x1024"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(generated.load(), 2);
  EXPECT_EQ(r.body["aspect_ratio_qa"], Json::parse(R"([{"status": "failed", "flag": "ASPECT_RATIO_INCONSISTENT",
                                                        "reason": "requested 1:1, actual 1024x512", "retry_count": 1}])"));
  ASSERT_EQ(r.body["images"].size(), 1u);
  const auto stored = f.get(r.body["images"][0].get<std::string>());
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(media::probe(stored.body).width, 1024);
  EXPECT_EQ(media::probe(stored.body).height, 512);
  EXPECT_EQ(history()[0]["aspect_ratio_qa"], r.body["aspect_ratio_qa"]);
}

TEST_F(OnlineImage, CanvasTasksArePolledWhileTheirBatchRuns) {
  {
    std::lock_guard lock(m);
    hold = true;
  }
  Reply created = post("/api/canvas-image-tasks", {{"prompt", "椅子"}, {"provider_id", "gw"}, {"model", "flux"}});
  ASSERT_EQ(created.status, 200);
  const std::string id = created.body["task_id"].get<std::string>();
  EXPECT_EQ(id.size(), 43u);
  EXPECT_TRUE(id.starts_with("canvas_img_"));
  EXPECT_EQ(created.body["status"], "queued");
  // The gateway holds the slot: the poll answers at once with the task in progress.
  const Reply mid = get("/api/canvas-image-tasks/" + id);
  EXPECT_EQ(mid.status, 200);
  EXPECT_TRUE(mid.body["status"] == "queued" || mid.body["status"] == "running") << mid.body;
  release();
  const Json done = finished(id);
  EXPECT_EQ(done["status"], "succeeded");
  EXPECT_EQ(done["result"], history()[0]);
  EXPECT_EQ(done["model"], "flux");

  created = post("/api/canvas-image-tasks", {{"prompt", "椅子"}, {"provider_id", "jm"}, {"model", "jimeng-4"}});
  const Json pending = finished(created.body["task_id"].get<std::string>());
  EXPECT_EQ(pending["status"], "jimeng_pending");
  EXPECT_EQ(pending["message"], "即梦云端排队中（第 2/5 位），任务未丢失，可继续等待或手动查询。submit_id=sub-1");

  gateway.post("/*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 504;
    res.set_content("gateway timeout", "text/plain");
  });
  created = post("/api/canvas-image-tasks", {{"prompt", "椅子"}, {"provider_id", "gw"}});
  const Json failed = finished(created.body["task_id"].get<std::string>());
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["status_code"], 504);

  const Reply unknown = get("/api/canvas-image-tasks/canvas_img_nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["detail"], "画布任务不存在，可能服务已重启或任务已过期");
}

// A picture the gateway names or carries reads alike in the route's reply and in a canvas task's
// record: a full disk is 507 without a path, a data URL of any valid encoding is the picture, one
// that cannot be decoded is the upstream's bad file, never a bare 500.
TEST_F(OnlineImage, PicturesCarriedOrNamedFailAlikeOnlineAndInTasks) {
  const std::string png = picture(1);
  gateway.get("/picture.png", [png](const httplib::Request&, httplib::Response& res) { res.set_content(png, "image/png"); });
  std::string escaped;
  for (const unsigned char c : png) escaped += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
  const Json as_url = {{"url", gateway.url("/picture.png")}};
  const Json as_b64 = {{"b64_json", base64::encode(png)}};
  const Json as_data_url = {{"url", "data:image/png;base64," + base64::encode(png)}};
  const struct {
    const char* name;
    Json item;
    bool full_disk;
    int status;          // 200: stored
    std::string detail;  // the start of the detail, or of the record's error
  } rows[] = {
      {"URL, full disk", as_url, true, 507, "磁盘空间不足，无法保存"},
      {"b64_json, full disk", as_b64, true, 507, "磁盘空间不足，无法保存"},
      {"data URL, full disk", as_data_url, true, 507, "磁盘空间不足，无法保存"},
      {"percent-encoded data URL", {{"url", "data:image/png," + escaped}}, false, 200, ""},
      {"b64_json with a data URL header", {{"b64_json", "data:image/png;base64," + base64::encode(png)}}, false, 200, ""},
      {"malformed data URL", {{"url", "data:image/png;base64,%%%"}}, false, 502, "上游返回的文件无法识别为有效图片："},
      {"malformed escapes", {{"url", "data:image/png,%8"}}, false, 502, "上游返回的文件无法识别为有效图片："},
  };
  const Json body = {{"prompt", "椅子"}, {"provider_id", "gw"}, {"model", "flux"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json item = row.item;
    gateway.post("/*", [item](const httplib::Request&, httplib::Response& res) {
      res.set_content(Json{{"data", Json::array({item})}}.dump(), "application/json");
    });
    std::optional<test::FailingFileCalls> full;
    if (row.full_disk) full.emplace(test::FileFault{.call = test::FileCall::Write, .path_part = "assets/output", .error = ENOSPC});
    const Reply online = post("/api/online-image", body);
    EXPECT_EQ(online.status, row.status) << online.body;
    const Reply created = post("/api/canvas-image-tasks", body);
    ASSERT_EQ(created.status, 200) << created.body;
    const Json task = finished(created.body["task_id"].get<std::string>());
    if (row.status == 200) {
      EXPECT_EQ(task["status"], "succeeded") << task;
      continue;
    }
    EXPECT_TRUE(online.body["detail"].get<std::string>().starts_with(row.detail)) << online.body;
    EXPECT_EQ(task["status"], "failed");
    EXPECT_EQ(task["status_code"], row.status) << task;
    EXPECT_TRUE(task["error"].get<std::string>().starts_with(row.detail)) << task;
    for (const std::string& text : {online.body.dump(), task.dump()}) {
      EXPECT_EQ(text.find(f.user_data_dir().string()), std::string::npos) << text;
    }
  }
}

// Each task holds a place until its batch ends: past its peer's share, or past them all, a new
// task is refused and nothing is made; every task accepted runs to its end.
TEST_F(OnlineImage, CanvasTasksPastTheirPlacesAreRefusedAndNoAcceptedOneIsLost) {
  {
    std::lock_guard lock(m);
    hold = true;
  }
  const Json body{{"prompt", "椅子"}, {"provider_id", "gw"}, {"model", "flux"}};
  const struct {
    const char* peer;
    int status;
  } steps[] = {
      {"127.0.0.2", 200}, {"127.0.0.2", 503},  // another machine's own share is one
      {"127.0.0.3", 200}, {"127.0.0.4", 503},  // the network's part (3 - 1) is full
      {"127.0.0.1", 200}, {"127.0.0.1", 503},  // the desktop's reserve, then the whole is taken
  };
  std::vector<std::string> accepted;
  for (const auto& s : steps) {
    const Reply r = post("/api/canvas-image-tasks", body, s.peer);
    EXPECT_EQ(r.status, s.status) << s.peer << " " << r.body;
    if (r.status == 200) {
      accepted.push_back(r.body["task_id"].get<std::string>());
    } else {
      EXPECT_EQ(r.body["detail"], "同时进行的画布生图任务已达上限，请等已有任务完成后再试");
    }
  }
  release();
  for (const std::string& id : accepted) EXPECT_EQ(finished(id)["status"], "succeeded") << id;
  EXPECT_EQ(history().size(), accepted.size());
  EXPECT_EQ(generated.load(), 3);
  // The places come back as the batches end.
  EXPECT_TRUE(test::eventually([&] { return post("/api/canvas-image-tasks", body, "127.0.0.2").status == 200; }));
}

// A batch that failed gives its canvas task place back only when the slots it started on other
// threads have ended: until then its peer's further tasks are refused.
TEST_F(OnlineImage, AFailedTasksPlaceComesBackOnlyWhenItsLastSlotEnds) {
  {
    std::lock_guard lock(m);
    hold = true;
  }
  int calls = 0;
  gateway.post("/*", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    const int n = ++calls;
    cv.notify_all();
    if (n == 1) {
      // Fails once the batch's other slot is calling too.
      cv.wait_for(lock, test::kPatience, [&] { return calls >= 2; });
      res.status = 400;
      res.set_content(R"({"error":{"message":"rejected"}})", "application/json");
      return;
    }
    cv.wait(lock, [this] { return !hold; });
    res.set_content(Json{{"data", {{{"b64_json", base64::encode(picture(n))}}}}}.dump(), "application/json");
  });
  // Two slots, each on a thread of its own (the peer's share of slot threads is 2).
  const Json body{{"prompt", "椅子"}, {"provider_id", "gw"}, {"model", "flux"}, {"n", 2}};
  const Reply created = post("/api/canvas-image-tasks", body, "127.0.0.2");
  ASSERT_EQ(created.status, 200);
  EXPECT_EQ(finished(created.body["task_id"].get<std::string>())["status_code"], 400);
  const Reply refused = post("/api/canvas-image-tasks", body, "127.0.0.2");
  EXPECT_EQ(refused.status, 503);  // its other slot still holds the place
  EXPECT_EQ(refused.body["detail"], "同时进行的画布生图任务已达上限，请等已有任务完成后再试");
  release();
  Reply again;
  EXPECT_TRUE(test::eventually([&] { return (again = post("/api/canvas-image-tasks", body, "127.0.0.2")).status == 200; }));
  EXPECT_EQ(finished(again.body["task_id"].get<std::string>())["status"], "succeeded");
}

// A canvas task's batch that the program's stop cuts takes back the pictures it had saved by the
// time the stop has ended (App::stop, as the restart and every orderly end make it), as the
// online request the stop cuts does: its first slot's picture is saved, its second slot waits.
TEST_F(OnlineImage, ABatchTheStopCutsLeavesNoPictureOnceTheStopHasEnded) {
  {
    std::lock_guard lock(m);
    hold = true;
  }
  std::atomic<int> calls{0};
  gateway.post("/*", [&](const httplib::Request&, httplib::Response& res) {
    const int n = ++calls;
    if (n > 1) {
      std::unique_lock lock(m);
      cv.wait(lock, [this] { return !hold; });
    }
    res.set_content(Json{{"data", {{{"b64_json", base64::encode(picture(n))}}}}}.dump(), "application/json");
  });
  const fs::path results = f.app().locations().output_output_dir;
  const auto pictures = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(results, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  const Reply created = post("/api/canvas-image-tasks", {{"prompt", "椅子"}, {"provider_id", "gw"}, {"model", "flux"}, {"n", 2}});
  ASSERT_EQ(created.status, 200);
  ASSERT_TRUE(test::eventually([&] { return pictures() == 1 && calls >= 2; }));

  f.app().stop();
  EXPECT_EQ(pictures(), 0u);
  EXPECT_FALSE(fs::exists(f.user_data_dir() / "history.json"));
}

// Another machine's batches, however many of their slots it holds open, leave this machine's
// batch the threads to run its slots side by side.
TEST_F(OnlineImage, AnotherMachinesHeldBatchesLeaveThisMachineItsSlotThreads) {
  std::mutex cm;
  std::condition_variable ccv;
  int remote = 0, local = 0, local_peak = 0;
  bool remote_go = false;
  gateway.post("/*", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(cm);
    if (req.body.find("local chair") != std::string::npos) {
      local_peak = std::max(local_peak, ++local);
      ccv.notify_all();
      ccv.wait_for(lock, std::chrono::seconds(10), [&] { return local_peak == 3; });
      --local;
    } else {
      ++remote;
      ccv.notify_all();
      ccv.wait(lock, [&] { return remote_go; });
    }
    res.set_content(Json{{"data", {{{"b64_json", base64::encode(picture(++generated))}}}}}.dump(), "application/json");
  });
  const Json remote_body{{"prompt", "remote chair"}, {"provider_id", "gw"}, {"model", "flux"}, {"n", 5}};
  const Reply task = post("/api/canvas-image-tasks", remote_body, "127.0.0.2");
  ASSERT_EQ(task.status, 200);
  std::thread held([&] { EXPECT_EQ(post("/api/online-image", remote_body, "127.0.0.2").status, 200); });
  {
    // Its share of slot threads is 2: with each batch's own thread, 4 of its calls are open.
    std::unique_lock lock(cm);
    EXPECT_TRUE(ccv.wait_for(lock, test::kPatience, [&] { return remote >= 4; }));
  }
  const Reply mine = post("/api/online-image", {{"prompt", "local chair"}, {"provider_id", "gw"}, {"model", "flux"}, {"n", 3}});
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.body["images"].size(), 3u);
  {
    std::lock_guard lock(cm);
    EXPECT_EQ(local_peak, 3);
    remote_go = true;
  }
  ccv.notify_all();
  held.join();
  EXPECT_EQ(finished(task.body["task_id"].get<std::string>())["status"], "succeeded");
}

// Work for which no thread can be started is refused with 503 and makes nothing: no task record,
// no upstream call, and its place comes back.
TEST_F(OnlineImage, WorkWithoutAThreadIsRefusedAndMakesNothing) {
  const Json body{{"prompt", "椅子"}, {"provider_id", "gw"}, {"model", "flux"}};
  EXPECT_EQ(post("/api/canvas-image-tasks", Json::object(), "127.0.0.2").status, 422);  // a pool thread now exists
  no_threads = true;
  for (const char* route : {"/api/canvas-image-tasks", "/api/online-image"}) {
    const Reply r = post(route, body, "127.0.0.2");
    EXPECT_EQ(r.status, 503) << route;
    EXPECT_EQ(r.body["detail"], http::kNoThreadForWork) << route;
  }
  {
    std::lock_guard lock(f.app().shared().canvas_task_lock);
    EXPECT_TRUE(f.app().shared().canvas_tasks.empty());
  }
  EXPECT_EQ(gateway.request_count(), 0u);
  no_threads = false;
  const Reply created = post("/api/canvas-image-tasks", body, "127.0.0.2");
  ASSERT_EQ(created.status, 200);
  EXPECT_EQ(finished(created.body["task_id"].get<std::string>())["status"], "succeeded");
}

TEST_F(OnlineImage, TaskQueryStoresTheImageAndPreviewRefuses) {
  gateway.get("/files/done.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(picture(3), "image/png");
  });
  gateway.get("/v1/images/tasks/*", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(Json{{"data", {{"status", "SUCCESS"}, {"result", {{"images", {{{"url", {gateway.url("/files/done.png")}}}}}}}}}}.dump(),
                    "application/json");
  });
  const Reply r = post("/api/image-task-query", {{"provider_id", "gw"}, {"task_id", "t-9"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["status"], "succeeded");
  EXPECT_EQ(f.get(r.body["images"][0].get<std::string>()).status, 200);
  EXPECT_EQ(history()[0], r.body);
  EXPECT_EQ(post("/api/image-task-query", {{"task_id", ""}}).status, 422);

  const Reply preview = post("/api/prompt-preview", {{"prompt", "p"}, {"workflow_params", {{"a", 1}}}});
  EXPECT_EQ(preview.status, 404);
  const Json refusal = {{"detail", "Prompt preview is unavailable in production builds"}};
  EXPECT_EQ(preview.body, refusal);
  EXPECT_EQ(post("/api/prompt-preview", Json::array({1})).status, 422);
}

}  // namespace
}  // namespace morvat
