// The 3D job routes over real sockets: creation and its refusals, job state (also of jobs of an
// earlier run), cancel, and the file routes; Blender is absent or a fake shell script.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "http/outside_calls.hpp"
#include "media/image.hpp"
#include "platform/process.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_faults.hpp"
#include "support/http_test_client.hpp"
#include "support/raw_listeners.hpp"
#include "support/temp_dir.hpp"
#include "three_d/job_runner.hpp"
#include "three_d/job_store.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

const std::string kJobs = "/api/3d-modeling/jobs";
const std::string kUnknown = "3d-0123456789abcdef0123456789abcdef";

// No Blender anywhere: an empty PATH hides an installed one.
test::AppFixtureOptions no_blender() { return {.env = {{"PATH", ""}}}; }

struct Jobs {
  test::AppFixture f;
  explicit Jobs(test::AppFixtureOptions o = no_blender()) : f(std::move(o)) {}

  test::HttpReply create(const Json& body, const std::string& peer = "") const {
    return test::http_request(f.port(), "POST", kJobs, {{"Content-Type", "application/json"}}, json::dump_compact(body),
                              {.bind_address = peer});
  }
  fs::path jobs_dir() const { return f.user_data_dir() / "data" / "3d_jobs"; }
  fs::path root(const std::string& id) const { return jobs_dir() / id; }
  Json job_file(const std::string& id) const { return json::parse(*files::read(root(id) / "job.json")); }
  std::size_t folders() const {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(jobs_dir(), ec), end; !ec && it != end; ++it) ++n;
    return n;
  }
  void idle() { f.app().three_d_runner().wait_idle(); }
};

// Writes a file, making its folders.
void put(const fs::path& path, std::string_view data, std::optional<fs::perms> mode = std::nullopt) {
  fs::create_directories(path.parent_path());
  files::write_atomic(path, data, mode);
}

std::string png() { return media::encode_png(media::make_image("RGB", 4, 3, 90)); }

TEST(ThreeDJobCreation, RefusalsLeaveNothing) {
  Jobs j;
  j.f.app().locations();
  files::write_atomic(j.f.user_data_dir() / "assets" / "input" / "a.png", png());
  fs::create_directories(j.f.user_data_dir() / "assets" / "input" / "folder");
  struct Case {
    Json body;
    const char* detail;  // nullptr: the validation answer
  };
  const Case cases[] = {
      {{{"task_type", "IMAGE"}, {"reference_image", "/assets/input/a.png"}}, "task_type 必须为 THREE_D_MODELING"},
      {{{"task_type", " THREE_D_MODELING"}, {"reference_image", "/assets/input/a.png"}}, "task_type 必须为 THREE_D_MODELING"},
      {{{"reference_image", "  "}}, "三维建模需要一张参考图"},
      {{{"reference_image", ""}, {"reference_images", {"", " "}}}, "三维建模需要一张参考图"},
      {{{"reference_image", "https://example.com/a.png"}, {"reference_images", {"/assets/input/a.png"}}},
       "参考图无法读取（REFERENCE_IMAGE_NOT_FOUND），请重新选择参考图后再试。"},
      {{{"reference_image", "/assets/input/folder"}}, "参考图无法读取（REFERENCE_IMAGE_NOT_FOUND），请重新选择参考图后再试。"},
      {{{"reference_image", "/assets/input/missing.png"}}, "参考图无法读取（REFERENCE_IMAGE_NOT_FOUND），请重新选择参考图后再试。"},
      {{{"reference_image", "/etc/passwd"}}, "参考图无法读取（REFERENCE_IMAGE_NOT_FOUND），请重新选择参考图后再试。"},
      {{{"reference_image", "data:text/plain;base64,QUFB"}}, "参考图无法读取（REFERENCE_IMAGE_NOT_FOUND），请重新选择参考图后再试。"},
      {{{"reference_image", "/assets/input/a.png"}, {"quality", 5}}, nullptr},
  };
  for (const Case& c : cases) {
    const auto r = j.create(c.body);
    EXPECT_EQ(r.status, 422) << c.body.dump();
    if (c.detail != nullptr) {
      EXPECT_EQ(test::detail_of(r), c.detail) << c.body.dump();
    }
  }
  EXPECT_EQ(j.folders(), 0u);
}

TEST(ThreeDJobCreation, SnapshotsRecordAndAnswer) {
  Jobs j;
  const fs::path input = j.f.user_data_dir() / "assets" / "input";
  files::write_atomic(input / "Photo.JPG", "jpeg bytes");
  files::write_atomic(input / "noext", "raw");
  files::write_atomic(input / "a b.png", png());
  ::chmod((input / "Photo.JPG").c_str(), 0640);
  const std::string jpeg = "data:image/jpeg;base64," + base64::encode("\xff\xd8\xff jpeg");
  struct Case {
    Json body;
    const char* snapshot;
    std::string bytes;
  };
  const Case cases[] = {
      {{{"reference_image", jpeg}}, "reference.jpg", "\xff\xd8\xff jpeg"},
      {{{"reference_image", "data:image/png,abc"}}, "reference.png", ""},
      {{{"reference_images", {"", "  ", "assets/input/Photo.JPG"}}, {"task_type", "three_d_modeling"}}, "reference.jpg",
       "jpeg bytes"},
      {{{"reference_image", "./assets/input/noext"}}, "reference", "raw"},
      {{{"reference_image", "/assets/input/a%20b.png?t=1"}, {"quality", "FINE "}}, "reference.png", png()},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    const auto r = j.create(c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = json::parse(r.body);
    const std::string id = answer["task_id"];
    ids.insert(id);
    EXPECT_EQ(r.body, R"({"task_id":")" + id + R"(","status":"QUEUED","status_url":"/api/3d-modeling/jobs/)" + id + "\"}");
    EXPECT_EQ(files::read(j.root(id) / "input" / c.snapshot), c.bytes) << c.snapshot;
  }
  EXPECT_EQ(ids.size(), 5u);
  j.idle();
  for (const std::string& id : ids) {
    const Json job = j.job_file(id);
    std::vector<std::string> keys;
    for (const auto& [k, v] : job.items()) keys.push_back(k);
    const std::vector<std::string> head(keys.begin(), keys.begin() + 13);
    EXPECT_EQ(head, (std::vector<std::string>{"task_id", "task_type", "status", "created_at", "quality", "provider", "model",
                                              "route_key", "route_source", "endpoint", "configured", "reference_image",
                                              "reference_snapshot"}));
    EXPECT_EQ(job["task_type"], "THREE_D_MODELING");
    EXPECT_TRUE(text::ends_with(job["created_at"].get<std::string>(), "+00:00"));
    EXPECT_EQ(job["reference_snapshot"], (j.root(id) / job["reference_image"].get<std::string>()).string());
    // Without Blender the run ends at once, in Chinese written as it is.
    EXPECT_EQ(job["status"], "FAILED");
    EXPECT_EQ(job["error"], "BLENDER_NOT_FOUND");
    EXPECT_NE(files::read(j.root(id) / "job.json")->find("未检测到 Blender"), std::string::npos);
    EXPECT_FALSE(fs::exists(j.root(id) / "v2_candidate"));
    EXPECT_EQ(files::read(j.root(id) / "error.log"), "BLENDER_NOT_FOUND\n");
    EXPECT_EQ(json::parse(j.f.get(kJobs + "/" + id).body), job);
  }
  const auto photo = std::find_if(ids.begin(), ids.end(), [&](const std::string& id) {
    return j.job_file(id)["reference_image"] == "input/reference.jpg" && fs::file_size(j.root(id) / "input/reference.jpg") == 10;
  });
  ASSERT_NE(photo, ids.end());
  EXPECT_EQ(fs::last_write_time(j.root(*photo) / "input/reference.jpg"), fs::last_write_time(input / "Photo.JPG"));
  EXPECT_EQ(fs::status(j.root(*photo) / "input/reference.jpg").permissions() & fs::perms::all,
            fs::status(input / "Photo.JPG").permissions() & fs::perms::all);
}

// Files of this process may not grow past `bytes` while it lives (writes beyond fail with EFBIG
// instead of raising SIGXFSZ).
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) : signal_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit capped = old_;
    capped.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, signal_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit old_{};
  void (*signal_)(int);
};

// A job whose first record cannot be written is not made: the error, no folder, no record, and its
// place comes back (one place in all, so each next creation needs the last one's back).
TEST(ThreeDJobCreation, AnUnwritableRecordFailsAndMakesNothing) {
  Jobs j({.env = {{"PATH", ""}},
          .configure = [](app::AppConfig& c) { c.three_d_job_places = {.total = 1, .loopback_reserve = 0, .per_peer = 0}; }});
  const Json body{{"reference_image", "data:image/png,abc"}};
  const struct {
    const char* name;
    std::optional<test::FileFault> fault;  // nullopt: files may not grow past 64 bytes
    int status;
  } cases[] = {
      {"the empty snapshot fits under a size cap, job.json does not", std::nullopt, 500},
      {"a full disk", test::FileFault{.call = test::FileCall::Write, .path_part = "job.json", .error = ENOSPC}, 507},
      {"job.json cannot be begun", test::FileFault{.call = test::FileCall::Open, .path_part = "/.job.json.", .error = EIO}, 500},
      {"job.json cannot be renamed into place", test::FileFault{.call = test::FileCall::Rename, .path_part = "job.json", .error = EIO}, 500},
      // The snapshot's own failure is the request's 422; its folders go by name all the same.
      {"no descriptor left for the snapshot", test::FileFault{.call = test::FileCall::Open, .path_part = "/3d_jobs/", .error = EMFILE}, 422},
  };
  for (const auto& c : cases) {
    test::HttpReply r;
    if (c.fault) {
      test::FailingFileCalls failing(*c.fault);
      r = j.create(body);
      EXPECT_GE(failing.failed(), 1) << c.name;
    } else {
      const FileSizeCap cap(64);
      r = j.create(body);
    }
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body.find(j.f.dir().path().string()), std::string::npos) << c.name << ": no path of this machine " << r.body;
    EXPECT_EQ(j.folders(), 0u) << c.name;
  }
  const auto created = j.create(body);
  ASSERT_EQ(created.status, 200) << created.body;
  j.idle();
  const std::string id = json::parse(created.body)["task_id"];
  EXPECT_EQ(j.folders(), 1u);
  EXPECT_EQ(json::parse(j.f.get(kJobs + "/" + id).body)["status"], "FAILED");  // no Blender: it ran
}

TEST(ThreeDJobState, EarlierRunsBadIdsAndBlenderStatus) {
  Jobs j;
  const std::string done = "3d-" + std::string(32, 'a'), broken = "3d-" + std::string(32, 'b'),
                    running = "3d-" + std::string(32, 'c');
  put(j.root(done) / "job.json", R"({"task_id": "x", "status": "COMPLETED"})");
  put(j.root(broken) / "job.json", "[1]");
  put(j.root(running) / "job.json", R"({"status": "MODELING", "stage_label": "V2：正在建立候选模型"})");
  EXPECT_EQ(json::parse(j.f.get(kJobs + "/" + done).body)["task_id"], "x");
  const auto missing = j.f.get(kJobs + "/" + broken);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(test::detail_of(missing), "三维建模任务不存在");
  const Json interrupted = json::parse(j.f.get(kJobs + "/" + running).body);
  EXPECT_EQ(interrupted["status"], "FAILED");
  EXPECT_EQ(interrupted["error"], "INTERRUPTED");
  EXPECT_EQ(interrupted["failed_stage"], "MODELING");
  EXPECT_EQ(j.job_file(running), interrupted);

  const std::size_t before = j.folders();
  for (const std::string& id : {std::string(".."), std::string("abc"), "3D-" + std::string(32, 'a'),
                                "3d-" + std::string(32, 'A'), kUnknown, std::string("%2e%2e")}) {
    EXPECT_EQ(test::detail_of(j.f.get(kJobs + "/" + id)), "三维建模任务不存在") << id;
    const auto c = j.f.request("POST", kJobs + "/" + id + "/cancel");
    EXPECT_EQ(c.status, 404) << id;
    EXPECT_EQ(test::detail_of(c), "三维建模任务不存在");
    EXPECT_EQ(test::detail_of(j.f.get(kJobs + "/" + id + "/files/output/model.glb")), "三维建模文件不存在") << id;
    EXPECT_EQ(j.f.get(kJobs + "/" + id + "/artifact/model.glb").status, 404) << id;
  }
  EXPECT_EQ(j.folders(), before);
  EXPECT_FALSE(fs::exists(j.root(kUnknown)));

  const Json status = json::parse(j.f.get("/api/3d-modeling/blender").body);
  EXPECT_EQ(status, json::parse(R"({"task_type": "THREE_D_MODELING", "blender": {"available": false, "path": "",
      "version": "", "code": "BLENDER_NOT_FOUND"}, "agent": {"configured": false}})"));
}

// While the program stops no probe may start: the Blender status says that the program stops,
// not that Blender is missing.
TEST(ThreeDJobState, TheBlenderStatusDuringTheStopIsTheStop) {
  test::TempDir tools;
  const fs::path blender = tools / "blender";
  put(blender, "#!/bin/sh\necho 'Blender 3.4.1'\n", fs::perms(0755));
  Jobs j({.env = {{"PATH", ""}, {"BLENDER_EXECUTABLE", blender.string()}}});
  const platform::ChildrenStopped stopping = platform::end_children(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  const auto status = j.f.get("/api/3d-modeling/blender");
  EXPECT_EQ(status.status, 503);
  EXPECT_EQ(status.body, R"({"detail":"服务正在关闭"})");
}

// A Blender that is there but dies by a signal when asked (as the real one aborts for want of
// threads under a process limit) is a failed run, for the status and for a job, never "install
// Blender".
TEST(ThreeDJobState, ABlenderThatDiesByASignalIsAFailedRunNotAMissingBlender) {
  test::TempDir tools;
  const fs::path blender = tools / "blender";
  put(blender, "#!/bin/sh\nkill -ABRT $$\n", fs::perms(0755));
  Jobs j({.env = {{"PATH", "/usr/bin:/bin"}, {"BLENDER_EXECUTABLE", blender.string()}}});
  const auto status = j.f.get("/api/3d-modeling/blender");
  EXPECT_EQ(status.status, 502) << status.body;
  const std::string failure = test::detail_of(status);
  EXPECT_NE(failure.find("信号 " + std::to_string(SIGABRT)), std::string::npos) << failure;

  const auto created = j.create(Json{{"reference_image", "data:image/png;base64," + base64::encode(png())}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body)["task_id"];
  j.idle();
  const Json job = j.job_file(id);
  EXPECT_EQ(job["status"], "FAILED");
  EXPECT_EQ(job["error"], failure);
  EXPECT_EQ(files::read(j.root(id) / "error.log"), failure);
}

TEST(ThreeDJobCancel, EarlyStatusesOnlyAndTheRunStops) {
  // Blender's version probe waits on a pipe, so the job stays QUEUED until the test lets go.
  test::TempDir tools;
  const fs::path gate = tools / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path blender = tools / "blender";
  put(blender, "#!/bin/sh\nif [ \"$1\" = --version ]; then read x < '" + gate.string() +
                                   "'; echo 'Blender 3.4.1'; exit 0; fi\necho ran >> '" + (tools / "runs").string() + "'\n",
                      fs::perms(0755));
  Jobs j({.env = {{"PATH", ""}, {"BLENDER_EXECUTABLE", blender.string()}}});
  put(j.f.user_data_dir() / "assets" / "input" / "a.png", png());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {  // two probe, the third waits for a place
    ids.push_back(json::parse(j.create({{"reference_image", "/assets/input/a.png"}}).body)["task_id"]);
  }
  for (const std::string& id : ids) {
    const Json c = json::parse(j.f.request("POST", kJobs + "/" + id + "/cancel").body);
    EXPECT_EQ(c["status"], "CANCELLED");
    EXPECT_EQ(c["error"], "CANCELLED_BY_USER");
    EXPECT_TRUE(c.contains("updated_at"));
    EXPECT_EQ(j.job_file(id), c);
  }
  {
    // Each probe reads one line; the pipe stays open (read-write, so opening never waits for a
    // probe that may not come) until the runs have ended.
    const int fd = ::open(gate.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "go\ngo\n", 6), 6);
    j.idle();
    ::close(fd);
  }
  for (const std::string& id : ids) {
    EXPECT_EQ(j.job_file(id)["status"], "CANCELLED") << id;
    EXPECT_EQ(json::parse(j.f.get(kJobs + "/" + id).body)["status"], "CANCELLED");
  }
  EXPECT_FALSE(fs::exists(tools / "runs"));  // no build started

  // A finished job is answered as it is and job.json is not rewritten.
  put(j.root(kUnknown) / "job.json", R"({"status": "COMPLETED"})");
  const auto stamp = fs::last_write_time(j.root(kUnknown) / "job.json");
  EXPECT_EQ(json::parse(j.f.request("POST", kJobs + "/" + kUnknown + "/cancel").body)["status"], "COMPLETED");
  EXPECT_EQ(fs::last_write_time(j.root(kUnknown) / "job.json"), stamp);
  EXPECT_EQ(*files::read(j.root(kUnknown) / "job.json"), R"({"status": "COMPLETED"})");
}

// A job holds its place while it waits and runs: past its peer's share, or past them all, a new
// job is refused and no folder is made; a place comes back when its run ends.
TEST(ThreeDJobPlaces, JobsPastTheirPlacesAreRefusedAndMakeNothing) {
  test::TempDir tools;
  const fs::path gate = tools / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path blender = tools / "blender";
  put(blender, "#!/bin/sh\nread x < '" + gate.string() + "'; echo 'Blender 3.4.1'\n", fs::perms(0755));
  Jobs j({.env = {{"PATH", ""}, {"BLENDER_EXECUTABLE", blender.string()}},
          .configure = [](app::AppConfig& c) { c.three_d_job_places = {.total = 2, .loopback_reserve = 1, .per_peer = 1}; }});
  put(j.f.user_data_dir() / "assets" / "input" / "a.png", png());
  const Json body{{"reference_image", "/assets/input/a.png"}};
  const struct {
    const char* peer;
    int status;
  } steps[] = {
      {"127.0.0.2", 200}, {"127.0.0.2", 503},  // another machine's own share is one
      {"127.0.0.1", 200}, {"127.0.0.1", 503},  // the desktop's reserve, then the whole is taken
  };
  std::vector<std::string> ids;
  for (const auto& s : steps) {
    const auto r = j.create(body, s.peer);
    EXPECT_EQ(r.status, s.status) << s.peer << " " << r.body;
    if (r.status == 200) {
      ids.push_back(json::parse(r.body)["task_id"]);
    } else {
      EXPECT_EQ(test::detail_of(r), "同时进行或排队的三维建模任务已达上限，请等已有任务完成后再试");
    }
  }
  EXPECT_EQ(j.folders(), ids.size());
  for (const std::string& id : ids) EXPECT_EQ(j.f.request("POST", kJobs + "/" + id + "/cancel").status, 200);
  {
    const int fd = ::open(gate.c_str(), O_RDWR);  // both probes read their line; the runs end
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "go\ngo\n", 6), 6);
    j.idle();
    ::close(fd);
  }
  EXPECT_TRUE(test::eventually([&] { return j.create(body, "127.0.0.2").status == 200; }));
}

// A queued job that is cancelled gives its place back at once, while the jobs before it still
// run (held in their planning call to the model), and it never starts: no Blender probe, no
// model call, its record stays as the cancel left it.
TEST(ThreeDJobPlaces, ACancelledQueuedJobGivesItsPlaceBackAtOnceAndNeverStarts) {
  test::FakeUpstream chat;
  chat.post("/*", [&chat](const httplib::Request&, httplib::Response& res) {
    chat.wait_for_stop(test::kPatience);  // every model call is held until the fake shuts down
    res.status = 500;
  });
  test::TempDir tools;
  const fs::path probes = tools / "probes";
  const fs::path blender = tools / "blender";
  put(blender, "#!/bin/sh\necho probe >> '" + probes.string() + "'\necho 'Blender 3.4.1'\n", fs::perms(0755));
  Jobs j({.env = {{"PATH", ""}, {"BLENDER_EXECUTABLE", blender.string()}, {"GRSAI_BASE_URL", chat.url("")},
                  {"GRSAI_API_KEY", "sk-test-0123456789"}, {"GRSAI_MODEL", "gpt-g"}},
          .configure = [](app::AppConfig& c) { c.three_d_job_places = {.total = 3, .loopback_reserve = 0, .per_peer = 0}; }});
  put(j.f.user_data_dir() / "assets" / "input" / "a.png", png());
  const Json body{{"reference_image", "/assets/input/a.png"}};
  auto id_of = [](const test::HttpReply& r) { return json::parse(r.body)["task_id"].get<std::string>(); };
  auto status_of = [&](const std::string& id) { return json::parse(j.f.get(kJobs + "/" + id).body)["status"]; };

  std::vector<std::string> running;
  for (int i = 0; i < 2; ++i) {
    const auto r = j.create(body);
    ASSERT_EQ(r.status, 200) << r.body;
    running.push_back(id_of(r));
  }
  ASSERT_TRUE(test::eventually([&] { return chat.request_count() == 2; }));  // both run slots are busy
  const auto queued = j.create(body);
  ASSERT_EQ(queued.status, 200) << queued.body;
  const std::string cancelled = id_of(queued);
  const auto full = j.create(body);
  ASSERT_EQ(full.status, 503) << full.body;
  EXPECT_EQ(test::detail_of(full), "同时进行或排队的三维建模任务已达上限，请等已有任务完成后再试");

  const auto c = j.f.request("POST", kJobs + "/" + cancelled + "/cancel");
  ASSERT_EQ(c.status, 200);
  const Json answer = json::parse(c.body);
  EXPECT_EQ(answer["status"], "CANCELLED");
  std::string next;
  ASSERT_TRUE(test::eventually([&] {
    const auto r = j.create(body);
    if (r.status == 200) next = id_of(r);
    return r.status == 200;
  })) << "the cancelled job still holds its place";
  // The jobs before it have not ended: their calls are held, and the new job waits for a slot.
  EXPECT_EQ(chat.request_count(), 2u);
  for (const std::string& id : running) EXPECT_EQ(status_of(id), "PLANNING") << id;
  EXPECT_EQ(status_of(next), "QUEUED");

  // The queued one first, so that it never gets a slot the others leave.
  for (const std::string& id : {next, running[0], running[1]}) {
    EXPECT_EQ(j.f.request("POST", kJobs + "/" + id + "/cancel").status, 200) << id;
  }
  ASSERT_TRUE(j.f.app().three_d_runner().wait_idle_until(std::chrono::steady_clock::now() + test::kPatience));
  EXPECT_EQ(chat.request_count(), 2u);
  EXPECT_EQ(files::read(probes), "probe\nprobe\n");
  EXPECT_EQ(j.job_file(cancelled), answer);
  EXPECT_EQ(json::parse(j.f.get(kJobs + "/" + cancelled).body), answer);
}

// A machine of the network at its places (two jobs planning, six queued): a cancel of a queued
// job has given its place back by the time it answers, so the machine's next job sent at once is
// taken at its first try, round after round. A thread of the program whose work has ended goes
// only once another thread has been started after it, or two seconds later (a busy machine's late
// wake-up), so a place that came back only as its job's thread went would not be free in time.
TEST(ThreeDJobPlaces, ACancelledQueuedJobsPlaceIsBackBeforeTheCancelAnswers) {
  struct LateEnds {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t starts = 0;
    bool open = false;  // at the test's end: every thread goes
    std::thread start(std::function<void()> body) {
      {
        std::lock_guard lock(m);
        ++starts;
      }
      cv.notify_all();
      return std::thread([this, body = std::move(body)]() mutable {
        body();
        std::unique_lock lock(m);
        const std::uint64_t at_end = starts;
        // Bounded: a start that came between the work's end and this look would be missed.
        cv.wait_for(lock, std::chrono::seconds(2), [&] { return open || starts > at_end; });
      });
    }
    void let_go() {
      {
        std::lock_guard lock(m);
        open = true;
      }
      cv.notify_all();
    }
  } ends;
  test::FakeUpstream chat;
  chat.post("/*", [&chat](const httplib::Request&, httplib::Response& res) {
    chat.wait_for_stop(test::kPatience);  // the two running jobs stay in their planning call
    res.status = 500;
  });
  test::TempDir tools;
  const fs::path blender = tools / "blender";
  put(blender, "#!/bin/sh\necho 'Blender 3.4.1'\n", fs::perms(0755));
  Jobs j({.env = {{"PATH", ""}, {"BLENDER_EXECUTABLE", blender.string()}, {"GRSAI_BASE_URL", chat.url("")},
                  {"GRSAI_API_KEY", "sk-test-0123456789"}, {"GRSAI_MODEL", "gpt-g"}},
          .configure = [&ends](app::AppConfig& c) {
            c.start_thread = [&ends](std::function<void()> body) { return ends.start(std::move(body)); };
          }});
  // Before the program goes: its stop joins its threads.
  struct LetGo {
    LateEnds& ends;
    ~LetGo() { ends.let_go(); }
  } const let_go{ends};
  put(j.f.user_data_dir() / "assets" / "input" / "a.png", png());
  const Json body{{"reference_image", "/assets/input/a.png"}};
  const std::string peer = "127.0.0.2";
  auto id_of = [](const test::HttpReply& r) { return json::parse(r.body)["task_id"].get<std::string>(); };

  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    const auto r = j.create(body, peer);
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(id_of(r));
    if (i == 1) {
      ASSERT_TRUE(test::eventually([&] { return chat.request_count() == 2; }));  // both run slots busy
    }
  }
  EXPECT_EQ(j.create(body, peer).status, 503);  // the machine's eight places are taken
  std::vector<std::string> queued(ids.begin() + 2, ids.end());
  for (int round = 0; round < 30; ++round) {
    const auto c = j.f.request("POST", kJobs + "/" + queued.front() + "/cancel");
    ASSERT_EQ(c.status, 200) << c.body;
    ASSERT_EQ(json::parse(c.body)["status"], "CANCELLED");
    queued.erase(queued.begin());
    const auto next = j.create(body, peer);
    ASSERT_EQ(next.status, 200) << "round " << round << ": " << next.body;
    queued.push_back(id_of(next));
  }
  for (const auto& id : queued) EXPECT_EQ(j.f.request("POST", kJobs + "/" + id + "/cancel").status, 200);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(j.f.request("POST", kJobs + "/" + ids[i] + "/cancel").status, 200);
}

// A job whose run cannot get a thread is refused with 503 and makes nothing: no record, no
// folder, and its place comes back.
TEST(ThreeDJobPlaces, AJobWhoseRunCannotStartIsRefusedAndMakesNothing) {
  std::atomic<bool> no_threads{false};
  // Set: no descriptor is left either from the failed thread start on, so the job's folders must
  // go without a listing.
  std::atomic<bool> no_descriptors{false};
  std::optional<test::FailingFileCalls> descriptors_gone;
  Jobs j({.env = {{"PATH", ""}},
          .configure = [&](app::AppConfig& c) {
            c.three_d_job_places = {.total = 2, .loopback_reserve = 1, .per_peer = 1};
            c.start_thread = [&](std::function<void()> body) {
              if (no_threads) {
                if (no_descriptors) {
                  descriptors_gone.emplace(test::FileFault{.call = test::FileCall::Open, .path_part = "/3d_jobs/", .error = EMFILE});
                }
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
              }
              return std::thread(std::move(body));
            };
          }});
  put(j.f.user_data_dir() / "assets" / "input" / "a.png", png());
  const Json body{{"reference_image", "/assets/input/a.png"}};
  EXPECT_EQ(j.create(Json{{"reference_image", "  "}}, "127.0.0.2").status, 422);  // a pool thread now exists
  no_threads = true;
  const auto refused = j.create(body, "127.0.0.2");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(test::detail_of(refused), http::kNoThreadForWork);
  EXPECT_EQ(j.folders(), 0u);
  no_descriptors = true;
  EXPECT_EQ(j.create(body, "127.0.0.2").status, 503);
  descriptors_gone.reset();
  EXPECT_EQ(j.folders(), 0u);
  no_threads = false;
  const auto created = j.create(body, "127.0.0.2");
  ASSERT_EQ(created.status, 200);  // the refused one's place came back
  EXPECT_EQ(j.folders(), 1u);
  j.idle();
}

TEST(ThreeDJobFiles, OutputFilesOnlyServedAsAttachments) {
  Jobs j;
  const fs::path root = j.root(kUnknown);
  put(root / "output" / "model.glb", "glTF");
  put(root / "scripts" / "output" / "preview.png", "png");
  put(root / "v2_candidate" / "output" / "preview.png", "v2png");
  put(root / "output" / "deeper" / "x.png", "deep");
  put(root / "job.json", "{}");
  put(root / "input" / "reference.png", "ref");
  put(j.f.user_data_dir() / "secret.txt", "secret");
  fs::create_directories(root / "link" / "output");
  fs::create_symlink(j.f.user_data_dir() / "secret.txt", root / "link" / "output" / "secret.txt");

  struct Served {
    const char* path;
    const char* body;
    const char* type;
  };
  for (const Served& s : {Served{"files/output/model.glb", "glTF", "application/octet-stream"},
                          Served{"files/scripts/output/preview.png", "png", "image/png"},
                          Served{"files/v2_candidate/output/preview.png", "v2png", "image/png"},
                          Served{"artifact/model.glb", "glTF", "application/octet-stream"}}) {
    const auto r = j.f.get(kJobs + "/" + kUnknown + "/" + s.path);
    ASSERT_EQ(r.status, 200) << s.path;
    EXPECT_EQ(r.body, s.body);
    EXPECT_EQ(r.headers.get("content-type"), s.type);
    EXPECT_NE(r.headers.get("content-disposition").find("attachment"), std::string::npos) << s.path;
    EXPECT_EQ(r.headers.get("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.headers.get("content-security-policy"), "sandbox");
  }
  for (const char* path : {"files/job.json", "files/input/reference.png", "files/output/deeper/x.png",
                           "files/output/../job.json", "files/%2Fetc%2Fpasswd", "files/output/missing.glb",
                           "files/link/output/secret.txt", "files/output", "artifact/a%5Cb"}) {
    const auto r = j.f.get(kJobs + "/" + kUnknown + "/" + path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(test::detail_of(r), "三维建模文件不存在") << path;
  }
  for (const char* name : {"..", "missing.png", "deeper"}) {
    const auto r = j.f.get(kJobs + "/" + kUnknown + "/artifact/" + name);
    EXPECT_EQ(test::detail_of(r), "三维模型文件不存在") << name;
  }
  // Only scripts/output holds files: the artifact route reads there.
  fs::remove_all(root / "output");
  EXPECT_EQ(j.f.get(kJobs + "/" + kUnknown + "/artifact/preview.png").body, "png");
}

TEST(ThreeDJobRun, FakeBlenderJobThroughTheRoutes) {
  // The chat model plans; Blender builds (a fake writing the core outputs) but every run on the
  // built model fails, so the gate sends the job to the basic path, which completes it.
  const std::string plan = R"({"product_category": "chair", "overall_bbox": {"width": 0.5, "depth": 0.5, "height": 0.9},
    "overall_width_ratio": 0.56, "overall_height_ratio": 1.0, "overall_depth_ratio": 0.56, "silhouette": {"front": "upright"},
    "components": [{"name": "seat", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.5, "depth_m": 0.5,
    "height_m": 0.05}, "position": [0, 0, 0.45]}], "structural_centerline_graph": {"nodes": []}})";
  const std::string basic =
      R"({"product_category": "chair", "dimensions": {"w": 1}, "parts": ["seat"], "steps": ["a"], "blender_script": "import bpy"})";
  auto chat_reply = [](const std::string& text) {
    return test::ScriptedServer::reply(200, json::dump_compact(Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}}));
  };
  test::ScriptedServer chat({chat_reply(plan), chat_reply(basic)});
  test::TempDir tools;
  const fs::path blender = tools / "blender";
  put(blender,
      "#!/bin/sh\n"
      "if [ \"$1\" = --version ]; then echo 'Blender 3.4.1'; exit 0; fi\n"
      "[ \"$2\" = --python ] || exit 1\n"
      "out=\"$(dirname \"$(dirname \"$3\")\")/output\"\n"
      "mkdir -p \"$out\" && printf b > \"$out/model.blend\" && printf g > \"$out/model.glb\" && printf p > \"$out/preview.png\"\n",
      fs::perms(0755));
  Jobs j({.env = {{"PATH", ""}, {"BLENDER_EXECUTABLE", blender.string()}, {"GRSAI_BASE_URL", chat.url("")},
                  {"GRSAI_API_KEY", "sk-test-0123456789"}, {"GRSAI_MODEL", "gpt-g"}}});
  put(j.f.program_dir() / "blender" / "furniture_blender_build.py", "# library\n");
  put(j.f.user_data_dir() / "assets" / "input" / "a.png", png());
  const auto created = j.create({{"reference_image", "/assets/input/a.png"}, {"quality", "fast"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body)["task_id"];
  j.idle();
  const Json job = json::parse(j.f.get(kJobs + "/" + id).body);
  EXPECT_EQ(job["status"], "COMPLETED_WITH_FALLBACK") << job.dump();
  EXPECT_EQ(job["fallback_reason"], "V2_QA_FAILED");
  EXPECT_EQ(job["v2_failure"]["failed_stage"], "QA");
  EXPECT_EQ(job["quality"], "fast");
  EXPECT_EQ(job["model"], "gpt-g");
  EXPECT_EQ(job["result"]["modeling_mode"], "V1_BASELINE");
  const std::string glb = job["result"]["glb_url"];
  EXPECT_EQ(glb, kJobs + "/" + id + "/artifact/model.glb");
  const auto served = j.f.get(glb);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "g");
  EXPECT_EQ(j.f.get(kJobs + "/" + id + "/files/v2_candidate/output/model.glb").body, "g");
  // The reference went inline with the planning request; the key never reached the record.
  EXPECT_NE(chat.body(0).find("data:image/"), std::string::npos);
  EXPECT_EQ(files::read(j.root(id) / "job.json")->find("sk-test"), std::string::npos);
}

}  // namespace
}  // namespace morvat
