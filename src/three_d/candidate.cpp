/*
 * Lays out a separate candidate folder, reports which core outputs a build has left, and copies a
 * candidate's files into the job's own folders. The record from v2_candidate_paths is what
 * promote_v2_candidate later takes as its source, and two fixed name lists decide what is copied,
 * so a file under another name stays behind. One non-empty test serves both the report and the
 * copying.
 */
#include "three_d/candidate.hpp"

#include <system_error>

namespace morvat::three_d {

namespace {

constexpr std::array<std::string_view, 13> kPromotedOutputs = {
    "model.blend",
    "model.glb",
    "preview.png",
    "white_model_preview.png",
    "reference_geometry_plan.json",
    "furniture_geometry_plan.json",
    "proportion_qa_report.json",
    "silhouette_qa_report.json",
    "before_after_comparison.png",
    "repair_geometry_plan.json",
    "agent_preview_before_qa.png",
    "qa_analysis.json",
    "model_metadata.json",
};

constexpr std::array<std::string_view, 5> kPromotedPlans = {
    "reference_geometry_plan.json", "model_plan.json", "qa_report.json", "repair_geometry_plan.json",
    "geometry_skill_validation.json",
};

template <std::size_t N>
void copy_present(const fs::path& from_dir, const fs::path& to_dir, const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    const fs::path source = from_dir / name;
    if (non_empty_file(source)) copy_file_keeping_times(source, to_dir / name);
  }
}

}  // namespace

bool non_empty_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto size = fs::file_size(path, ec);
  // On failure file_size returns the largest uintmax_t, which would pass as above 0, so the error
  // code must be checked too.
  return !ec && size > 0;
}

void copy_file_keeping_times(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // copy_file would write through a link at `to` into the file it points to; symlink_status looks
  // at the link itself.
  if (fs::is_symlink(fs::symlink_status(to, ec))) fs::remove(to);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::status(from).permissions() & fs::perms::mask, fs::perm_options::replace);
  // Comes after the copy, because writing the contents gives the file a new time.
  fs::last_write_time(to, fs::last_write_time(from));
}

ThreeDJobPaths v2_candidate_paths(const ThreeDJobPaths& paths) {
  ThreeDJobPaths candidate = paths;
  const fs::path v2 = paths.root / "v2_candidate";
  candidate.v2_root = v2;
  candidate.plan = v2 / "plan";
  candidate.scripts = v2 / "scripts";
  candidate.output = v2 / "output";
  candidate.logs = v2 / "logs";
  for (const fs::path* dir : {&candidate.plan, &candidate.scripts, &candidate.output, &candidate.logs}) {
    fs::create_directories(*dir);
  }
  return candidate;
}

std::vector<std::string> core_outputs(const ThreeDJobPaths& paths) {
  const fs::path out = resolve_output_dir(paths);
  std::vector<std::string> present;
  for (std::string_view name : CORE_OUTPUTS) {
    if (non_empty_file(out / name)) present.emplace_back(name);
  }
  return present;
}

void promote_v2_candidate(const ThreeDJobPaths& paths, const ThreeDJobPaths& candidate) {
  const fs::path source = resolve_output_dir(candidate);
  fs::create_directories(paths.output);
  // Outputs go before plans, and a throw part way leaves the files copied so far in place.
  copy_present(source, paths.output, kPromotedOutputs);
  fs::create_directories(paths.plan);
  copy_present(candidate.plan, paths.plan, kPromotedPlans);
}

}  // namespace morvat::three_d
