#include "three_d/job_routes.hpp"

#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"
#include "helpers/media_types.hpp"
#include "http/static_mount.hpp"
#include "three_d/job_labels.hpp"

namespace morvat::three_d {

namespace {

TaskId task_id_or_404(const http::Request& request, std::string_view detail) {
  const auto id = TaskId::parse(request.path_param("task_id"));
  if (!id) throw Error(404, std::string(detail));
  return *id;
}

// Absolute, links and dot segments resolved, as far as the path exists.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  return out;
}

// The target when it lies inside the job folder, directly in a folder named "output", and is a
// regular file.
std::optional<fs::path> servable(const fs::path& job_root, const fs::path& target) {
  const auto root = resolved(job_root);
  const auto file = resolved(target);
  if (!root || !file) return std::nullopt;
  if (!files::is_within(*root, *file) || *file == *root) return std::nullopt;
  if (file->parent_path().filename() != "output") return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*file, ec)) return std::nullopt;
  return file;
}

http::Response file_reply(const fs::path& file) {
  const std::string name = file.filename().string();
  http::Response reply = http::Response::file(file, helpers::content_type_for_path(file.string()), name, "attachment");
  http::mark_user_media(reply, name);
  return reply;
}

}  // namespace

http::Response three_d_modeling_blender(const ThreeDJobServices& services) {
  const ThreeDAgentSettings settings = three_d_agent_settings(services.agent, nullptr);
  const BlenderInfo blender = detect_blender(services.agent.config.env(), services.detect);
  Json answer = Json::object();
  answer["task_type"] = "THREE_D_MODELING";
  answer["blender"] = blender.to_json();
  answer["agent"] = Json{{"configured", settings.configured}};
  return http::Response::json(answer);
}

http::Response get_three_d_modeling_job(http::Request& request, ThreeDJobStore& store) {
  const TaskId id = task_id_or_404(request, DETAIL_JOB_NOT_FOUND);
  const auto record = store.read(id);
  if (!record) throw Error(404, std::string(DETAIL_JOB_NOT_FOUND));
  return http::Response::json(*record);
}

http::Response cancel_three_d_modeling_job(http::Request& request, ThreeDJobStore& store, ThreeDJobRunner& runner) {
  const TaskId id = task_id_or_404(request, DETAIL_JOB_NOT_FOUND);
  const auto record = store.cancel(id);
  if (!record) throw Error(404, std::string(DETAIL_JOB_NOT_FOUND));
  // A job that still waits in QUEUED gives its place back here, before the answer: a job sent
  // right after it is taken at once.
  runner.wake();
  return http::Response::json(*record);
}

http::Response get_three_d_modeling_file(http::Request& request, const ThreeDJobStore& store) {
  const TaskId id = task_id_or_404(request, DETAIL_FILE_NOT_FOUND);
  const std::string rel = request.path_param("filename");
  if (rel.find('\0') != std::string::npos) throw Error(404, std::string(DETAIL_FILE_NOT_FOUND));
  const fs::path root = store.paths_of(id).root;
  const auto file = servable(root, root / fs::path(rel));
  if (!file) throw Error(404, std::string(DETAIL_FILE_NOT_FOUND));
  return file_reply(*file);
}

http::Response get_three_d_modeling_artifact(http::Request& request, const ThreeDJobStore& store) {
  const TaskId id = task_id_or_404(request, DETAIL_FILE_NOT_FOUND);
  const std::string name = request.path_param("filename");
  // A bare name: no separator of either platform, and not the "." that names its own folder.
  if (name.empty() || name == "." || name.find_first_of("/\\") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw Error(404, std::string(DETAIL_FILE_NOT_FOUND));
  }
  const ThreeDJobPaths paths = store.paths_of(id);
  const auto file = servable(paths.root, resolve_output_dir(paths) / name);
  if (!file) throw Error(404, std::string(DETAIL_MODEL_FILE_NOT_FOUND));
  return file_reply(*file);
}

}  // namespace morvat::three_d
