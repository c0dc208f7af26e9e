// The 3D job table and job.json, the candidate folder and its promotion, and the job runner.
#include "three_d/job_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/files.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"
#include "three_d/agent_context.hpp"
#include "three_d/candidate.hpp"
#include "three_d/job_runner.hpp"

namespace morvat::three_d {
namespace {

const std::string kId = "3d-0123456789abcdef0123456789abcdef";

struct StoreFixture {
  test::TempDir dir;
  int tick = 0;
  // 2026-12-17T10:00:00 UTC, then one second and 250 ms later for each reading.
  ThreeDJobStore store{dir.path(), [this] {
                         return std::chrono::system_clock::time_point(std::chrono::seconds(1797501600)) +
                                std::chrono::milliseconds(1250 * tick++);
                       }};
  TaskId id = *TaskId::parse(kId);
  ThreeDJobPaths paths = store.paths_of(id);

  void make(const Json& record) {
    create_job_folders(paths);
    store.create(kId, paths, record);
  }
  std::string file() { return files::read(job_file(paths)).value_or("<none>"); }
};

TEST(JobStore, CreateUpdateKeepOrderAndWriteTheFileAsTheTableHoldsIt) {
  StoreFixture f;
  f.make(Json{{"task_id", kId}, {"status", "QUEUED"}, {"created_at", f.store.now_text()}});
  EXPECT_EQ(f.file(), "{\n  \"task_id\": \"" + kId + "\",\n  \"status\": \"QUEUED\",\n  \"created_at\": \"2026-12-17T10:00:00+00:00\"\n}");

  const Json after = f.store.update(kId, f.paths, Json{{"stage_label", "正在分析家具结构"}, {"status", "ANALYZING"}});
  EXPECT_EQ(json::dump(after),
            R"({"task_id": ")" + kId +
                R"(", "status": "ANALYZING", "created_at": "2026-12-17T10:00:00+00:00", "stage_label": "正在分析家具结构", "updated_at": "2026-12-17T10:00:01.250000+00:00"})");
  EXPECT_EQ(json::parse(f.file()), after);
  EXPECT_NE(f.file().find("正在分析家具结构"), std::string::npos);  // raw UTF-8
  EXPECT_EQ(f.store.status_of(kId), "ANALYZING");

  // The table wins over the file.
  files::write_atomic(job_file(f.paths), R"({"status": "ON_DISK"})");
  EXPECT_EQ((*f.store.read(f.id))["status"], "ANALYZING");

  // A folder that went away: the table keeps the change.
  std::filesystem::remove_all(f.paths.root);
  EXPECT_EQ(f.store.update(kId, f.paths, Json{{"status", "PLANNING"}})["status"], "PLANNING");
  EXPECT_EQ((*f.store.read(f.id))["status"], "PLANNING");

  // An id the table does not know: only the changed keys, task_id and updated_at.
  StoreFixture g;
  create_job_folders(g.paths);
  EXPECT_EQ(json::dump(g.store.update(kId, g.paths, Json{{"status", "QA"}})),
            R"({"status": "QA", "task_id": ")" + kId + R"(", "updated_at": "2026-12-17T10:00:00+00:00"})");
}

// A job taken back before its id was answered leaves nothing of its creation, also when no file
// descriptor is left: what creation made goes by name, since a listing would need one.
TEST(JobStore, AJobTakenBackLeavesNothingAlsoWithoutDescriptors) {
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "withdrawn after its record was written" : "its first record cannot be written");
    StoreFixture f;
    create_job_folders(f.paths);
    const fs::path snapshot = f.paths.input / "reference.png";
    files::write_atomic(snapshot, "png");
    const Json record{{"task_id", kId}, {"status", "QUEUED"}, {"reference_snapshot", snapshot.string()}};
    if (recorded) f.store.create(kId, f.paths, record);
    {
      test::FailingFileCalls no_descriptors({.call = test::FileCall::Open, .path_part = "/3d_jobs/", .error = EMFILE});
      if (recorded) {
        f.store.withdraw(kId, f.paths);
      } else {
        EXPECT_THROW(f.store.create(kId, f.paths, record), std::system_error);
      }
    }
    EXPECT_EQ(test::entries_below(f.dir.path() / "data" / "3d_jobs"), std::set<std::string>{});
    EXPECT_EQ(f.store.status_of(kId), std::nullopt);
    EXPECT_EQ(f.store.cancel_flag(kId), nullptr);
  }
}

TEST(JobStore, RecordsOfEarlierRunsAndFilesThatReadAsMissing) {
  struct Case {
    const char* text;
    const char* status;  // after the read; nullptr: no job
  };
  const Case cases[] = {
      {R"({"task_id": "x", "status": "COMPLETED"})", "COMPLETED"},
      {R"({"status": "CANCELLED", "error": "CANCELLED_BY_USER"})", "CANCELLED"},
      {R"({"status": "MODELING", "stage_label": "V2：正在建立候选模型"})", "FAILED"},
      {R"({"status": "QUEUED"})", "FAILED"},
      {"[1, 2]", nullptr},
      {R"({"status": "COMPL)", nullptr},
      {"{\"status\": \"\xff\"}", nullptr},
      {"\xef\xbb\xbf{}", nullptr},
  };
  for (const Case& c : cases) {
    StoreFixture f;
    create_job_folders(f.paths);
    files::write_atomic(job_file(f.paths), c.text);
    const auto record = f.store.read(f.id);
    if (c.status == nullptr) {
      EXPECT_FALSE(record) << c.text;
      continue;
    }
    ASSERT_TRUE(record) << c.text;
    EXPECT_EQ((*record)["status"], c.status) << c.text;
    EXPECT_EQ(f.store.read(f.id), record);  // now from memory
    if (std::string(c.status) == "FAILED") {
      // An unfinished run of an earlier process is failed for good, on disk too.
      EXPECT_EQ((*record)["error"], "INTERRUPTED");
      EXPECT_EQ((*record)["stage_label"], "三维建模失败");
      EXPECT_EQ((*record)["failed_stage"], json::parse(c.text)["status"]);
      EXPECT_EQ(json::parse(f.file()), *record);
    } else {
      EXPECT_EQ(f.file(), c.text);
    }
  }
  StoreFixture none;
  EXPECT_FALSE(none.store.read(none.id));
  EXPECT_FALSE(std::filesystem::exists(none.dir / "data"));
  std::filesystem::create_directories(job_file(none.paths));  // a folder named job.json
  EXPECT_FALSE(none.store.read(none.id));
}

TEST(JobStore, CancelFromTheEarlyStatusesOnlyAndThenNothingMoreIsWritten) {
  for (const char* status : {"QUEUED", "ANALYZING", "PLANNING", "SCRIPTING", "MODELING", "COMPLETED", "FAILED"}) {
    StoreFixture f;
    f.make(Json{{"task_id", kId}, {"status", "QUEUED"}});
    f.store.update(kId, f.paths, Json{{"status", status}});
    const std::string before = f.file();
    const Json answer = *f.store.cancel(f.id);
    const std::set<std::string> early = {"QUEUED", "ANALYZING", "PLANNING", "SCRIPTING"};
    if (!early.count(status)) {
      EXPECT_EQ(answer["status"], status);
      EXPECT_EQ(f.file(), before) << status;  // not rewritten
      EXPECT_FALSE(f.store.cancel_flag(kId)->load());
      continue;
    }
    EXPECT_EQ(answer["status"], "CANCELLED") << status;
    EXPECT_EQ(answer["error"], "CANCELLED_BY_USER");
    EXPECT_EQ(json::parse(f.file()), answer);
    EXPECT_TRUE(f.store.cancel_flag(kId)->load());
    // The run's next update is refused and changes nothing; a second cancel answers the record.
    EXPECT_THROW(f.store.update(kId, f.paths, Json{{"status", "PLANNING"}}), AgentCancelled);
    EXPECT_EQ(json::parse(f.file()), answer);
    EXPECT_EQ(*f.store.cancel(f.id), answer);
  }
  StoreFixture none;
  EXPECT_FALSE(none.store.cancel(none.id));
}

TEST(JobStore, UpdatesFromManyThreadsAndACancelLeaveTheFileAsTheTableHoldsIt) {
  StoreFixture f;
  f.make(Json{{"task_id", kId}, {"status", "QUEUED"}});
  std::vector<std::thread> runs;
  for (int t = 0; t < 4; ++t) {
    runs.emplace_back([&f, t] {
      for (int i = 0; i < 3; ++i) {
        try {
          f.store.update(kId, f.paths, Json{{"status", "ANALYZING"}, {"step", t * 10 + i}});
        } catch (const AgentCancelled&) {
          return;
        }
      }
    });
  }
  const Json answer = *f.store.cancel(f.id);
  for (auto& run : runs) run.join();
  // Writes finished after the cancel never bring an older record back.
  EXPECT_EQ(answer["status"], "CANCELLED");
  EXPECT_EQ(*f.store.read(f.id), answer);
  EXPECT_EQ(json::parse(f.file()), answer);
}

TEST(JobCandidate, FoldersOutputsAndPromotion) {
  test::TempDir dir;
  const ThreeDJobPaths paths = job_paths(dir.path(), *TaskId::parse(kId));
  create_job_folders(paths);
  const ThreeDJobPaths c = v2_candidate_paths(paths);
  EXPECT_EQ(c.root, paths.root);
  EXPECT_EQ(c.input, paths.input);
  EXPECT_EQ(*c.v2_root, paths.root / "v2_candidate");
  EXPECT_EQ(c.output, paths.root / "v2_candidate" / "output");
  files::write_atomic(c.plan / "keep.json", "{}");
  EXPECT_EQ(v2_candidate_paths(paths).to_json(), c.to_json());
  EXPECT_TRUE(std::filesystem::exists(c.plan / "keep.json"));
  EXPECT_TRUE(std::filesystem::is_directory(c.logs));

  // Only scripts/output holds files: both the listing and the promotion read there.
  const fs::path so = c.scripts / "output";
  std::filesystem::create_directories(so);
  files::write_atomic(so / "model.blend", "b");
  files::write_atomic(so / "model.glb", "");
  files::write_atomic(so / "preview.png", "p");
  EXPECT_EQ(core_outputs(c), (std::vector<std::string>{"model.blend", "preview.png"}));
  files::write_atomic(so / "model.glb", "g");
  EXPECT_EQ(core_outputs(c).size(), 3u);
  ::chmod((so / "model.glb").c_str(), 0600);
  const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  std::filesystem::last_write_time(so / "model.glb", when);
  files::write_atomic(c.plan / "qa_report.json", R"({"pass": true})");
  files::write_atomic(c.plan / "furniture_geometry_plan.json", "{}");

  files::write_atomic(paths.output / "before_after_comparison.png", "old");
  files::write_atomic(paths.plan / "qa_report.json", "old");
  promote_v2_candidate(paths, c);
  EXPECT_EQ(files::read(paths.output / "model.glb"), "g");
  EXPECT_EQ(std::filesystem::last_write_time(paths.output / "model.glb"), when);
  EXPECT_EQ(std::filesystem::status(paths.output / "model.glb").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(files::read(paths.output / "before_after_comparison.png"), "old");  // nothing deleted
  EXPECT_EQ(files::read(paths.plan / "qa_report.json"), R"({"pass": true})");
  EXPECT_FALSE(std::filesystem::exists(paths.plan / "furniture_geometry_plan.json"));
}

TEST(JobRunner, TwoAtOnceLaterOnesWaitAndCancelledWaitersNeverStart) {
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, ran = 0;
  std::set<int> started_ids;
  bool release = false;
  auto work = [&](int i) {
    std::unique_lock lock(m);
    started_ids.insert(i);
    ++running;
    ++ran;
    most = std::max(most, running);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    --running;
  };
  ThreeDJobRunner runner(2);
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  for (int i = 0; i < 4; ++i) {
    flags.push_back(std::make_shared<std::atomic<bool>>(false));
    runner.start(flags.back(), [&work, i] { work(i); });
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return running == 2; });
    for (int i = 0; i < 4; ++i) {
      if (!started_ids.count(i)) flags[i]->store(true);  // the two that wait are cancelled
    }
  }
  runner.wake();
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  runner.wait_idle();
  EXPECT_EQ(most, 2);
  EXPECT_EQ(ran, 2);

  // Stopping sets the flags of the running jobs and joins them.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> saw_cancel = false;
  std::atomic<bool> started = false;
  ThreeDJobRunner other(1);
  other.start(flag, [&] {
    started = true;
    while (!flag->load()) std::this_thread::yield();
    saw_cancel = true;
  });
  while (!started) std::this_thread::yield();
  other.stop();
  EXPECT_TRUE(saw_cancel);
  other.start(std::make_shared<std::atomic<bool>>(false), [] { FAIL() << "started after stop"; });
}

// A waiting job whose flag is up lets go of its work, and of what the work holds (the job's
// place), before wake() returns, not when its thread gets round to ending.
TEST(JobRunner, AWakeDropsTheWorkOfACancelledWaitingJobBeforeItReturns) {
  ThreeDJobRunner runner(1);
  std::atomic<bool> busy{false}, release{false};
  runner.start(std::make_shared<std::atomic<bool>>(false), [&] {
    busy = true;
    while (!release) std::this_thread::yield();
  });
  while (!busy) std::this_thread::yield();  // the only run slot is taken before the next job comes
  auto place = std::make_shared<int>(0);
  const std::weak_ptr<int> held = place;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ran{false};
  runner.start(flag, [place = std::move(place), &ran] { ran = true; });
  runner.wake();
  EXPECT_FALSE(held.expired());  // not cancelled: it waits on, holding its place
  flag->store(true);
  runner.wake();
  EXPECT_TRUE(held.expired());
  release = true;
  runner.wait_idle();
  EXPECT_FALSE(ran);
}

// A job without its cancel flag is refused, not given a flag that no cancel would ever set.
TEST(JobRunner, AJobWithoutACancelFlagIsRefusedAndNeverRuns) {
  ThreeDJobRunner runner(1);
  std::atomic<bool> ran = false;
  EXPECT_THROW(runner.start(nullptr, [&] { ran = true; }), std::logic_error);
  EXPECT_TRUE(runner.wait_idle_until(std::chrono::steady_clock::now()));  // nothing waits or runs
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace morvat::three_d
