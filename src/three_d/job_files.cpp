/*
 * Maps a job id to its folder and handles what lies in it. A TaskId comes only from parse() or
 * generate(), and job_paths() turns it into a table of paths without touching the disk; the
 * create, remove and resolve functions then work from that table alone. The id is the root
 * folder's name, which is how result_payload() gets it back to build URLs.
 */
#include "three_d/job_files.hpp"

#include <system_error>

#include "core/files.hpp"
#include "core/ids.hpp"

namespace morvat::three_d {

std::optional<TaskId> TaskId::parse(std::string_view text) {
  // 3 characters of prefix and 32 digits make 35. Upper-case digits are refused, so an id has one
  // spelling and names one folder.
  if (text.size() != 35 || text.substr(0, 3) != "3d-") return std::nullopt;
  for (char c : text.substr(3)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return TaskId(std::string(text));
}

// Skips parse(), so it relies on uuid4_hex giving 32 lower-case digits; an id of another shape
// would be refused when it came back in a URL.
TaskId TaskId::generate() { return TaskId("3d-" + ids::uuid4_hex()); }

Json ThreeDJobPaths::to_json() const {
  Json out = Json::object();
  out["root"] = root.string();
  out["input"] = input.string();
  out["plan"] = plan.string();
  out["scripts"] = scripts.string();
  out["output"] = output.string();
  out["logs"] = logs.string();
  // The key is left out, not set to null, when there is no such folder.
  if (v2_root) out["v2_root"] = v2_root->string();
  return out;
}

ThreeDJobPaths job_paths(const fs::path& data_root, const TaskId& task_id) {
  ThreeDJobPaths p;
  p.root = data_root / "data" / "3d_jobs" / task_id.str();
  p.input = p.root / "input";
  p.plan = p.root / "plan";
  p.scripts = p.root / "scripts";
  p.output = p.root / "output";
  p.logs = p.root / "logs";
  return p;
}

void create_job_folders(const ThreeDJobPaths& paths) {
  for (const fs::path* dir : {&paths.root, &paths.input, &paths.plan, &paths.scripts, &paths.output, &paths.logs}) {
    fs::create_directories(*dir);
  }
  if (paths.v2_root) fs::create_directories(*paths.v2_root);
}

void remove_job_folders(const ThreeDJobPaths& paths, const std::vector<fs::path>& made) noexcept {
  std::error_code ec;
  // fs::remove takes a single file or an empty folder, so files must go before the folders that
  // hold them, and the root comes last. Errors are ignored: a missing item does not stop the rest.
  for (const fs::path& file : made) fs::remove(file, ec);
  fs::remove(paths.root / "job.json", ec);
  if (paths.v2_root) fs::remove(*paths.v2_root, ec);
  for (const fs::path* dir : {&paths.input, &paths.plan, &paths.scripts, &paths.output, &paths.logs, &paths.root}) {
    fs::remove(*dir, ec);
  }
}

void write_json(const fs::path& path, const Json& value) {
  json::DumpOptions options;
  options.indent = 2;
  // The text is complete before the write begins, so a value that cannot be dumped leaves the old
  // file untouched.
  files::write_atomic(path, json::dump(value, options));
}

namespace {

bool holds_entries(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  fs::directory_iterator it(dir, ec);
  // One entry is enough, so the folder is not walked. A folder that is missing or cannot be opened
  // counts as empty.
  return !ec && it != fs::directory_iterator();
}

}  // namespace

fs::path resolve_output_dir(const ThreeDJobPaths& paths) {
  // Any entry decides it, whatever its name: one stray file here keeps scripts/output from being
  // used.
  if (holds_entries(paths.output)) return paths.output;
  const fs::path fallback = paths.scripts / "output";
  if (holds_entries(fallback)) return fallback;
  return paths.output;
}

Json result_payload(const ThreeDJobPaths& paths, const Json& blender, const Json& qa, std::int64_t elapsed_ms) {
  static constexpr std::pair<const char*, const char*> kArtifacts[] = {
      {"blend_url", "model.blend"},
      {"glb_url", "model.glb"},
      {"preview_url", "preview.png"},
      {"white_model_preview_url", "white_model_preview.png"},
      {"reference_geometry_plan_url", "reference_geometry_plan.json"},
      {"furniture_geometry_plan_url", "furniture_geometry_plan.json"},
      {"proportion_qa_report_url", "proportion_qa_report.json"},
      {"silhouette_qa_report_url", "silhouette_qa_report.json"},
      {"before_after_comparison_url", "before_after_comparison.png"},
      {"repair_geometry_plan_url", "repair_geometry_plan.json"},
  };
  const fs::path out_dir = resolve_output_dir(paths);
  const std::string task_id = paths.root.filename().string();
  Json result = Json::object();
  for (const auto& [key, file] : kArtifacts) {
    std::error_code ec;
    const fs::path p = out_dir / file;
    // On an error file_size returns the largest value of its type, which passes "> 0", so `ec` has
    // to be tested after it.
    const bool present = fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
    result[key] = present ? "/api/3d-modeling/jobs/" + task_id + "/artifact/" + file : std::string();
  }
  result["blender"] = blender;
  result["qa"] = qa;
  result["elapsed_ms"] = elapsed_ms;
  return result;
}

}  // namespace morvat::three_d
