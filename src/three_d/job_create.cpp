/*
 * Turns a modelling request into a queued job in two phases. The first only checks: the task type,
 * the choice of picture, its path and the runner's state can each refuse the request while nothing
 * exists yet. The second takes a place through `admit`, makes the folder and the snapshot, has the
 * store write the record and hands a closure to the runner. From then on each failure path undoes
 * what came before it, and the place, owned by a local and later by the closure, goes back when
 * its owner is destroyed.
 */
#include "three_d/job_create.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/storage_errors.hpp"
#include "core/text.hpp"
#include "http/outside_calls.hpp"
#include "media/references.hpp"
#include "media/store.hpp"
#include "three_d/candidate.hpp"
#include "three_d/job_labels.hpp"
#include "three_d/quality.hpp"

namespace morvat::three_d {

namespace {

constexpr std::string_view kNeedsReference = "三维建模需要一张参考图";
constexpr std::string_view kReferenceNotFound = "参考图无法读取（REFERENCE_IMAGE_NOT_FOUND），请重新选择参考图后再试。";
constexpr std::string_view kSnapshotFailed = "参考图快照写入失败：";

std::string_view extension_for_image_type(std::string_view media_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTable = {{
      {"image/png", ".png"},
      {"image/jpeg", ".jpg"},
      {"image/webp", ".webp"},
      {"image/gif", ".gif"},
      {"image/bmp", ".bmp"},
      {"image/tiff", ".tiff"},
  }};
  // Lower-cased first, so "IMAGE/JPEG" finds ".jpg" too. The match is on the whole type:
  // "image/svg+xml" is not in the table and falls through to ".png".
  const std::string type = text::ascii_lower(media_type);
  for (const auto& [name, ext] : kTable) {
    if (type == name) return ext;
  }
  return ".png";
}

}  // namespace

std::optional<std::string> three_d_reference_path(const Locations& loc, std::string_view value) {
  const std::string text(text::trim(value));
  if (text::starts_with(text, "data:image/")) return text;
  // The text is tried as written first; the rooted spelling is only a second guess for values
  // without a leading "/".
  std::vector<std::string> candidates = {text};
  if (!text::starts_with(text, "/")) {
    std::size_t start = 0;
    while (start < text.size() && (text[start] == '.' || text[start] == '/')) ++start;
    // All leading dots and slashes go before one "/" is put back: "./output/a.png" has start = 2
    // and becomes "/output/a.png", and "output/a.png" has start = 0 and becomes the same.
    candidates.push_back("/" + text.substr(start));
  }
  for (const std::string& candidate : candidates) {
    const auto file = media::output_file_from_url(loc, candidate);
    std::error_code ec;
    // With `ec` given, a path that cannot be examined counts as no file and the next candidate is
    // tried, instead of an exception ending the request.
    if (file && fs::is_regular_file(*file, ec)) return file->string();
  }
  return std::nullopt;
}

fs::path write_reference_snapshot(const fs::path& input_dir, const std::string& source) {
  if (text::starts_with(source, "data:")) {
    const auto decoded = media::data_url_to_bytes(std::string_view(source));
    // A data URL that does not decode, or that names no media type, is treated as PNG, so the
    // target always gets an extension.
    const std::string_view type = decoded && !decoded->media_type.empty() ? std::string_view(decoded->media_type) : "image/png";
    const fs::path target = input_dir / ("reference" + std::string(extension_for_image_type(type)));
    files::write_atomic(target, decoded ? std::string_view(decoded->bytes) : std::string_view());
    return target;
  }
  const fs::path from(source);
  const fs::path target = input_dir / ("reference" + text::ascii_lower(from.extension().string()));
  std::error_code ec;
  // Asked before the copy, since afterwards a partial file of ours looks like an older one.
  // symlink_status does not follow links, so even a dangling link counts as already there and is
  // not removed on failure.
  const bool existed = fs::exists(fs::symlink_status(target, ec));
  try {
    copy_file_keeping_times(from, target);
  } catch (...) {
    // A copy cut short is no snapshot: a new one goes again (one that was there is left alone).
    if (!existed) fs::remove(target, ec);
    throw;
  }
  return target;
}

Json create_three_d_modeling_job(const ThreeDJobServices& services, ThreeDJobRunner& runner,
                                 const models::ThreeDModelingRequest& request, const ThreeDJobAdmission& admit) {
  if (text::upper(request.task_type) != "THREE_D_MODELING") throw Error(422, "task_type 必须为 THREE_D_MODELING");
  std::optional<std::string> chosen;
  // The single field wins over the list, and blank entries are skipped: "  " with the list ["",
  // "/output/a.png"] chooses "/output/a.png".
  if (!text::trim(request.reference_image).empty()) chosen = request.reference_image;
  for (const std::string& item : request.reference_images) {
    if (chosen) break;
    if (!text::trim(item).empty()) chosen = item;
  }
  if (!chosen) throw Error(422, std::string(kNeedsReference));
  // Resolved before anything is made, so a refused creation leaves nothing behind.
  const std::optional<std::string> source = three_d_reference_path(services.loc, *chosen);
  if (!source) throw Error(422, std::string(kReferenceNotFound));
  // Once the stop has begun no run would start: refused before the place, the folder or the record.
  if (runner.stopping()) throw http::work_refusal(true);
  http::PeerQuota::Place place = admit();

  const TaskId id = TaskId::generate();
  const ThreeDJobPaths paths = services.store.paths_of(id);

  // The route is resolved once and passed on, so settings, runtime and the run itself all work
  // from the same one.
  const ThreeDAgentRoute route = resolve_three_d_agent_route(services.agent);
  const ThreeDAgentSettings settings = three_d_agent_settings(services.agent, &route);
  const ThreeDRuntimeConfig runtime = three_d_runtime_config(services.agent, &settings, &route);

  Json record = Json::object();
  record["task_id"] = id.str();
  record["task_type"] = "THREE_D_MODELING";
  record["status"] = STATUS_QUEUED;
  record["created_at"] = services.store.now_text();
  record["quality"] = three_d_normalize_quality(Json(request.quality));
  const Json config = runtime.to_json();
  // The runtime's keys land at the top level of the record, beside the ones set above; a key of
  // the same name would replace the earlier value.
  for (const auto& [key, value] : config.items()) record[key] = value;

  fs::path snapshot;
  try {
    create_job_folders(paths);
    snapshot = write_reference_snapshot(paths.input, *source);
  } catch (const std::exception& e) {
    // The list of made files is empty because the snapshot is the last step of the try: when it
    // fails there is no finished file to name.
    remove_job_folders(paths, {});
    throw Error(422, std::string(kSnapshotFailed) + text::cp_cut(text::sanitize_utf8(files::failure_text(e)), 160));
  }
  // Kept in two forms: relative to the job folder, such as "input/reference.png", and as the full
  // path that the run is given.
  record["reference_image"] = snapshot.lexically_relative(paths.root).make_preferred().string();
  record["reference_snapshot"] = snapshot.string();

  services.store.create(id.str(), paths, record);

  ThreeDJobRun run{id.str(), request, paths, snapshot.string(), route, services.store.cancel_flag(id.str())};
  // Taken before the call: the capture below moves `run`, and a call's arguments come in no set order.
  std::shared_ptr<std::atomic<bool>> cancel = run.cancel;
  // The place travels inside the closure, so it is released whenever the runner destroys that
  // closure: after the run, when a waiting job is cancelled, or at once when start() returns
  // false.
  const bool started =
      runner.start(std::move(cancel), [services, run = std::move(run), place = std::move(place)] { run_three_d_job(services, run); });
  if (!started) {
    // A job whose run never starts is not made: its record and folder go, and its place came back.
    services.store.withdraw(id.str(), paths);
    // Asked again because the stop may have begun after the check above; otherwise the cause is a
    // thread that could not be started.
    throw http::work_refusal(runner.stopping());
  }

  Json answer = Json::object();
  answer["task_id"] = id.str();
  // The status at creation, not a fresh reading: the run may already have moved on, and status_url
  // gives the current record.
  answer["status"] = STATUS_QUEUED;
  answer["status_url"] = "/api/3d-modeling/jobs/" + id.str();
  return answer;
}

}  // namespace morvat::three_d
