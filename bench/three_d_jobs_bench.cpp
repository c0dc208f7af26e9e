// 3D job records and files: one atomic job.json write of a finished job's record (through the
// store's update and the bare writer), reading a record while its job keeps writing updates (from
// the store and over HTTP, paced at 200 requests/s), and a 200 MB .blend served by the job file
// route (the growth of this process's memory meanwhile); and a whole job, creation to its end, with
// a chat model and a Blender that answer at once: what the pipeline itself costs, per status.
//
//   scripts/build bench && build/bench/bench/morvat_bench --benchmark_filter=ThreeDJobs
// Run the serving one alone for a meaningful memory figure.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "media/image.hpp"
#include "platform/process.hpp"
#include "three_d/job_files.hpp"
#include "three_d/job_runner.hpp"
#include "three_d/job_store.hpp"
#include "bench_app.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvat;
using Clock = std::chrono::steady_clock;

// What a job that went through every stage holds: runtime configuration, snapshot paths, the
// stage counters, the result with its files, the quality and fallback keys (about 2.5 KB).
Json finished_record(const three_d::ThreeDJobPaths& paths, const std::string& id) {
  Json r = Json::object();
  r["task_id"] = id;
  r["task_type"] = "THREE_D_MODELING";
  r["status"] = "COMPLETED";
  r["created_at"] = "2026-12-17T14:02:11.532118+00:00";
  r["quality"] = "standard";
  r["provider"] = "grsai";
  r["model"] = "gemini-2.5-pro";
  r["route_key"] = "grsai";
  r["route_source"] = "settings";
  r["endpoint"] = "https://api.example.invalid/v1/chat/completions";
  r["configured"] = true;
  r["reference_image"] = "input/reference.jpg";
  r["reference_snapshot"] = (paths.input / "reference.jpg").string();
  r["stage_label"] = "三维模型已生成，可以下载。";
  r["agent_mode"] = "enhanced";
  r["plan_attempts"] = 2;
  r["script_attempts"] = 1;
  r["repair_rounds"] = 1;
  r["blender_runs"] = 3;
  r["product_category"] = "sofa";
  r["known_dimensions"] = Json{{"width_mm", 2100}, {"depth_mm", 920}, {"height_mm", 840}};
  Json files = Json::array();
  for (const char* name : {"model.glb", "model.blend", "preview.png", "white_model.png", "studio_render.png",
                           "comparison.png", "qa_report.json", "geometry_check.json"}) {
    files.push_back(Json{{"name", name}, {"url", "/api/3d-modeling/jobs/" + id + "/files/output/" + name},
                         {"path", (paths.output / name).string()}});
  }
  r["result"] = Json{{"model_url", "/api/3d-modeling/jobs/" + id + "/files/output/model.glb"},
                     {"preview_url", "/api/3d-modeling/jobs/" + id + "/files/output/preview.png"},
                     {"files", std::move(files)}};
  r["quality_report"] = Json{{"passed", true},
                             {"score", 0.87},
                             {"bbox_error", {{"width", 0.012}, {"depth", 0.031}, {"height", 0.008}}},
                             {"issues", Json::array({"扶手与坐垫之间有细小缝隙", "靠背厚度略小于参考图"})}};
  r["preview_render"] = (paths.output / "preview.png").string();
  r["updated_at"] = "2026-12-17T14:04:52.118302+00:00";
  return r;
}

struct Job {
  three_d::TaskId id = three_d::TaskId::generate();
  three_d::ThreeDJobPaths paths;
  explicit Job(three_d::ThreeDJobStore& store) : paths(store.paths_of(id)) {
    three_d::create_job_folders(paths);
    store.create(id.str(), paths, finished_record(paths, id.str()));
  }
};

// A status change as the runner writes it; the record's other keys stay.
Json stage_update(int n) {
  static const char* statuses[] = {"ANALYZING", "PLANNING", "SCRIPTING", "BUILDING", "RENDERING", "CHECKING"};
  return Json{{"status", statuses[n % 6]}, {"stage_label", "正在处理第 " + std::to_string(n) + " 步"}, {"progress", n}};
}

void ThreeDJobs_UpdateWrite(benchmark::State& state) {
  bench::Scratch scratch("three_d_jobs_bench");
  three_d::ThreeDJobStore store(scratch.path);
  const Job job(store);
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.update(job.id.str(), job.paths, stage_update(++n)));
  state.counters["job_json_bytes"] = static_cast<double>(fs::file_size(three_d::job_file(job.paths)));
}
BENCHMARK(ThreeDJobs_UpdateWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ThreeDJobs_WriteJson(benchmark::State& state) {
  bench::Scratch scratch("three_d_jobs_bench");
  three_d::ThreeDJobStore store(scratch.path);
  const Job job(store);
  const Json record = finished_record(job.paths, job.id.str());
  for (auto _ : state) three_d::write_json(three_d::job_file(job.paths), record);
}
BENCHMARK(ThreeDJobs_WriteJson)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Writes batches of 30 updates, one every 30 ms, until stopped: a job moving through its stages,
// more often than a real one does.
class Updater {
 public:
  Updater(three_d::ThreeDJobStore& store, const Job& job)
      : thread_([&store, &job, this] {
          for (int n = 0; !done_; ++n) {
            store.update(job.id.str(), job.paths, stage_update(n % 30));
            ++updates_;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
          }
        }) {}
  ~Updater() { stop(); }
  long stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return updates_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> updates_{0};
  std::thread thread_;
};

void ThreeDJobs_StoreReadWhileUpdating(benchmark::State& state) {
  bench::Scratch scratch("three_d_jobs_bench");
  three_d::ThreeDJobStore store(scratch.path);
  const Job job(store);
  Updater updater(store, job);
  for (auto _ : state) benchmark::DoNotOptimize(store.read(job.id));
  state.counters["updates"] = static_cast<double>(updater.stop());
}
BENCHMARK(ThreeDJobs_StoreReadWhileUpdating)->Unit(benchmark::kMicrosecond)->UseRealTime();


// GET /api/3d-modeling/jobs/{id} from one keep-alive connection, one request every 5 ms
// (200/s), while the job writes its updates; p50 and p99 of the answers' latency.
void ThreeDJobs_HttpGetWhileUpdating(benchmark::State& state) {
  bench::Scratch scratch("three_d_jobs_bench");
  auto app = bench::start_app(scratch.path);
  const Job job(app->three_d_jobs());
  httplib::Client client("127.0.0.1", app->port());
  client.set_keep_alive(true);
  const std::string path = "/api/3d-modeling/jobs/" + job.id.str();
  Updater updater(app->three_d_jobs(), job);
  std::vector<double> latencies;
  auto next = Clock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(5);
    const auto start = Clock::now();
    const auto reply = client.Get(path);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!reply || reply->status != 200) {
      state.SkipWithError("the job record was not answered");
      break;
    }
    state.SetIterationTime(took.count());
    latencies.push_back(took.count());
  }
  state.counters["updates"] = static_cast<double>(updater.stop());
  state.counters["p50_ms"] = morvat::bench::percentile(latencies, 0.50) * 1e3;
  state.counters["p99_ms"] = morvat::bench::percentile(latencies, 0.99) * 1e3;
  app->stop();
}
BENCHMARK(ThreeDJobs_HttpGetWhileUpdating)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

platform::ProcessResult run(std::vector<std::string> argv) {
  platform::ProcessOptions options;
  options.argv = std::move(argv);
  const char* path = std::getenv("PATH");
  options.env = std::vector<std::string>{std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  options.timeout = std::chrono::seconds(300);
  return platform::run_process(options);
}

// A 200 MB model.blend (sparse: made at once) fetched whole by curl through the file route.
void ThreeDJobs_Serve200MBBlend(benchmark::State& state) {
  constexpr std::uintmax_t kSize = 200ull * 1000 * 1000;
  bench::Scratch scratch("three_d_jobs_bench");
  auto app = bench::start_app(scratch.path);
  const auto id = three_d::TaskId::generate();
  const auto paths = app->three_d_jobs().paths_of(id);
  three_d::create_job_folders(paths);
  { std::ofstream(paths.output / "model.blend") << ""; }
  fs::resize_file(paths.output / "model.blend", kSize);
  const std::string url = "http://127.0.0.1:" + std::to_string(app->port()) + "/api/3d-modeling/jobs/" + id.str() +
                          "/files/output/model.blend";
  double speed = 0;
  long growth = 0;
  for (auto _ : state) {
    bench::RssWatch memory;
    const auto result = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{speed_download}", url});
    growth = memory.growth_kib();
    if (!result.ok()) state.SkipWithError(("curl failed: " + result.err).c_str());
    std::istringstream figures(result.out);
    int code = 0;
    double bytes = 0;
    figures >> code >> bytes >> speed;
    if (code != 200 || bytes != static_cast<double>(kSize)) state.SkipWithError("the .blend was not served whole");
  }
  state.counters["MB_per_s"] = speed / 1e6;
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024;
  app->stop();
}
BENCHMARK(ThreeDJobs_Serve200MBBlend)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A chat model that answers at once: the first request gets a build plan, every later one a basic
// script, so the job runs its enhanced attempt and then its basic path.
class InstantChat {
 public:
  InstantChat() {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(reply(requests_++ == 0 ? kPlan : kBasic), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~InstantChat() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  static constexpr const char* kPlan =
      R"({"product_category": "chair", "overall_bbox": {"width": 0.5, "depth": 0.5, "height": 0.9},
    "overall_width_ratio": 0.56, "overall_height_ratio": 1.0, "overall_depth_ratio": 0.56, "silhouette": {"front": "upright"},
    "components": [{"name": "seat", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.5, "depth_m": 0.5,
    "height_m": 0.05}, "position": [0, 0, 0.45]}], "structural_centerline_graph": {"nodes": []}})";
  static constexpr const char* kBasic =
      R"({"product_category": "chair", "dimensions": {"w": 1}, "parts": ["seat"], "steps": ["a"], "blender_script": "import bpy"})";
  static std::string reply(const char* text) {
    return json::dump_compact(Json{{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}});
  }
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A Blender that answers its version probe and, for a script run, writes the core outputs next to
// the script's folder at once.
fs::path instant_blender(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path blender = folder / "blender";
  std::ofstream(blender) << "#!/bin/sh\n"
                            "if [ \"$1\" = --version ]; then echo 'Blender 3.4.1'; exit 0; fi\n"
                            "[ \"$2\" = --python ] || exit 1\n"
                            "out=\"$(dirname \"$(dirname \"$3\")\")/output\"\n"
                            "mkdir -p \"$out\" && printf b > \"$out/model.blend\" && printf g > \"$out/model.glb\" && "
                            "printf p > \"$out/preview.png\"\n";
  fs::permissions(blender, fs::perms(0755));
  return blender;
}

// POST a job with a small PNG data URL, then GET its record every 5 ms until it ends; total_ms from
// the POST to the first answer showing the end, and the time each status was seen (from its first
// sighting to the next status's), as stage_<STATUS>_ms.
void ThreeDJobs_PipelineOverhead(benchmark::State& state) {
  bench::Scratch scratch("three_d_jobs_bench");
  InstantChat chat;
  const fs::path blender = instant_blender(scratch.path / "tools");
  auto app = bench::start_app(scratch.path, {{"PATH", ""},
                                      {"BLENDER_EXECUTABLE", blender.string()},
                                      {"GRSAI_BASE_URL", chat.url()},
                                      {"GRSAI_API_KEY", "sk-bench-0123456789"},
                                      {"GRSAI_MODEL", "gpt-g"}});
  fs::create_directories(scratch.path / "program" / "blender");
  std::ofstream(scratch.path / "program" / "blender" / "furniture_blender_build.py") << "# library\n";
  const std::string reference =
      "data:image/png;base64," + base64::encode(media::encode_png(media::make_image("RGB", 8, 8, 90)));
  httplib::Client client("127.0.0.1", app->port());
  client.set_keep_alive(true);
  std::map<std::string, double> stage_ms;
  double total_ms = 0;
  std::string final_status;
  std::size_t labels = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto created =
        client.Post("/api/3d-modeling/jobs",
                    json::dump_compact(Json{{"reference_image", reference}, {"quality", "fast"}}), "application/json");
    if (!created || created->status != 200) {
      state.SkipWithError("the job was not created");
      break;
    }
    const std::string path = "/api/3d-modeling/jobs/" + json::parse(created->body)["task_id"].get<std::string>();
    std::string status;
    std::string label;
    auto since = Clock::now();
    const auto deadline = start + std::chrono::seconds(60);
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    for (;;) {
      const auto reply = client.Get(path);
      const auto now = Clock::now();
      if (!reply || reply->status != 200) {
        state.SkipWithError("the job record was not answered");
        break;
      }
      const Json job = json::parse(reply->body);
      const std::string seen = job.value("status", "");
      const std::string seen_label = job.value("stage_label", "");
      if (seen != status) {
        if (!status.empty()) stage_ms[status] += ms(now - since);
        status = seen;
        since = now;
      }
      if (seen_label != label) {
        label = seen_label;
        ++labels;
        std::cerr << "  " << ms(now - start) << " ms  " << status << "  " << label << "\n";
      }
      if (status == "COMPLETED" || status == "COMPLETED_WITH_FALLBACK" || status == "FAILED") {
        total_ms = ms(now - start);
        final_status = status;
        if (status == "FAILED") std::cerr << "  failed: " << job.value("error", Json()).dump() << "\n";
        break;
      }
      if (now > deadline) {
        state.SkipWithError("the job did not end within 60 s");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    app->three_d_runner().wait_idle();
  }
  state.SetLabel(final_status);
  state.counters["total_ms"] = total_ms;
  state.counters["chat_requests"] = chat.requests();
  state.counters["stage_labels"] = static_cast<double>(labels);
  for (const auto& [name, value] : stage_ms) state.counters["stage_" + name + "_ms"] = value;
  app->stop();
}
BENCHMARK(ThreeDJobs_PipelineOverhead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
