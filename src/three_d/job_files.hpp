#pragma once
// The folder of one 3D job and the files every 3D step shares: the folder table, the JSON writer
// of job files, the rule that names the folder holding a job's outputs, and the result record
// that points the front end at the finished artifacts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvat::three_d {

namespace fs = std::filesystem;

// A 3D job id: "3d-" and 32 lower-case hex digits. Ids from URLs are parsed with this before
// they touch a path, so "..", separators and other names never reach the file system.
class TaskId {
 public:
  static std::optional<TaskId> parse(std::string_view text);
  static TaskId generate();  // "3d-" + the hex digits of a random UUID
  const std::string& str() const { return id_; }

 private:
  explicit TaskId(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

// The folders of one job: data/3d_jobs/<task id> below the data root and its sub-folders. The
// enhanced attempt's variant points plan, scripts, output and logs into "v2_candidate" and names
// that folder in `v2_root`.
struct ThreeDJobPaths {
  fs::path root;
  fs::path input;
  fs::path plan;
  fs::path scripts;
  fs::path output;
  fs::path logs;
  std::optional<fs::path> v2_root;

  // {root, input, plan, scripts, output, logs[, v2_root]} as path texts.
  Json to_json() const;
};

// The folder table of a job. Touches no disk: lookups of unknown ids create nothing.
ThreeDJobPaths job_paths(const fs::path& data_root, const TaskId& task_id);
// Creates the six folders (root, input, plan, scripts, output, logs; v2_root too when set),
// parents included; existing folders and files are left alone. Throws std::filesystem errors.
void create_job_folders(const ThreeDJobPaths& paths);
// Takes back a job that was never answered: the files named in `made` and job.json, then the
// folders create_job_folders made, each by its name. No folder is listed, so this works with no
// descriptor left; a folder that holds anything else stays. Never throws.
void remove_job_folders(const ThreeDJobPaths& paths, const std::vector<fs::path>& made) noexcept;

// Writes a job's JSON file: indent 2, non-ASCII characters as they are, no line break after the
// last brace, UTF-8, atomically (the old file stays whole when anything fails). The parent folder
// must exist. Throws on a value that cannot be written (NaN) or a failed write.
void write_json(const fs::path& path, const Json& value);

// The folder that holds the job's outputs: the declared output folder when it holds anything,
// else scripts/output when that holds anything, else the declared folder.
fs::path resolve_output_dir(const ThreeDJobPaths& paths);

// The result record: ten artifact URLs ("" for a file that is missing, not regular or empty),
// then `blender`, `qa` and `elapsed_ms` as given. The job id is the name of the root folder.
Json result_payload(const ThreeDJobPaths& paths, const Json& blender, const Json& qa, std::int64_t elapsed_ms);

}  // namespace morvat::three_d
