/*
 * Covers the files of a 3D job: which task ids are accepted, where the folders lie, how JSON is
 * written, which output folder is used and what the result payload links to. Each test that
 * touches the disk works in its own temporary directory. Paths are computed first and folders
 * created in a separate call; the payload then depends on which of the two possible output folders
 * holds something.
 */
#include "three_d/job_files.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/temp_dir.hpp"

namespace morvat::three_d {
namespace {

// A valid id is 3d- followed by 32 lower-case hex digits. It also serves as the folder name below.
const std::string kId = "3d-0123456789abcdef0123456789abcdef";

TEST(JobFiles, TaskIdsAreStrict) {
  EXPECT_TRUE(TaskId::parse(kId));
  EXPECT_TRUE(TaskId::parse(TaskId::generate().str()));
  // Upper-case digits, one digit too few or too many, an upper-case prefix and an empty text are
  // all refused. The entry ending in /.. has the right length, so checking the length alone would
  // let a path through.
  for (const char* bad : {"..", "3d-0123456789ABCDEF0123456789abcdef", "3d-0123456789abcdef0123456789abcde",
                          "3d-0123456789abcdef0123456789abcdef0", "3D-0123456789abcdef0123456789abcdef",
                          "3d-0123456789abcdef0123456789abc/..", ""}) {
    EXPECT_FALSE(TaskId::parse(bad)) << bad;
  }
}

TEST(JobFiles, PathsTouchNoDiskAndFoldersAreMadeOnce) {
  test::TempDir dir;
  const ThreeDJobPaths paths = job_paths(dir.path(), *TaskId::parse(kId));
  EXPECT_EQ(paths.root, dir.path() / "data" / "3d_jobs" / kId);
  EXPECT_EQ(paths.logs, paths.root / "logs");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
  EXPECT_EQ(json::dump(paths.to_json()).find("{\"root\": "), 0u);

  create_job_folders(paths);
  // The marker file shows that a second call leaves existing contents alone.
  dir.write("data/3d_jobs/" + kId + "/plan/keep.json", "{}");
  create_job_folders(paths);
  for (const auto* p : {&paths.root, &paths.input, &paths.plan, &paths.scripts, &paths.output, &paths.logs}) {
    EXPECT_TRUE(std::filesystem::is_directory(*p)) << *p;
  }
  EXPECT_EQ(dir.read("data/3d_jobs/" + kId + "/plan/keep.json"), "{}");
}

TEST(JobFiles, WriteJsonLayoutAndFailedWrites) {
  test::TempDir dir;
  const auto path = dir.path() / "job.json";
  // Chinese text is written unescaped, 2.0 keeps its decimal, the empty object stays on one line,
  // and no newline ends the file.
  write_json(path, Json{{"stage_label", "正在分析家具结构"}, {"n", Json::array({1, 2.0})}, {"e", Json::object()}});
  EXPECT_EQ(dir.read("job.json"), "{\n  \"stage_label\": \"正在分析家具结构\",\n  \"n\": [\n    1,\n    2.0\n  ],\n  \"e\": {}\n}");
  // NaN has no JSON form, so the write throws, and the earlier file must still be there
  // afterwards.
  EXPECT_ANY_THROW(write_json(path, Json{{"bad", std::nan("")}}));
  EXPECT_EQ(dir.read("job.json").substr(0, 17), "{\n  \"stage_label\"");
  // Parent folders are not created on the way; a missing one is an error.
  EXPECT_ANY_THROW(write_json(dir.path() / "missing" / "x.json", Json::object()));
}

TEST(JobFiles, OutputFolderRule) {
  test::TempDir dir;
  const ThreeDJobPaths paths = job_paths(dir.path(), *TaskId::parse(kId));
  const auto fallback = paths.scripts / "output";
  EXPECT_EQ(resolve_output_dir(paths), paths.output);  // neither folder exists
  create_job_folders(paths);
  EXPECT_EQ(resolve_output_dir(paths), paths.output);  // both empty or missing
  std::filesystem::create_directories(fallback);
  dir.write("data/3d_jobs/" + kId + "/scripts/output/model.glb", "glb");
  EXPECT_EQ(resolve_output_dir(paths), fallback);      // only the fallback holds something
  std::filesystem::create_directories(paths.output / "empty");
  EXPECT_EQ(resolve_output_dir(paths), paths.output);  // an empty sub-folder is enough
  std::filesystem::remove(paths.output / "empty");
  dir.write("data/3d_jobs/" + kId + "/output/stale.json", "{}");
  EXPECT_EQ(resolve_output_dir(paths), paths.output);  // the declared folder wins
}

TEST(JobFiles, ResultPayload) {
  test::TempDir dir;
  const ThreeDJobPaths paths = job_paths(dir.path(), *TaskId::parse(kId));
  create_job_folders(paths);
  // The declared output folder is empty at this point, so the files are looked up in
  // scripts/output.
  dir.write("data/3d_jobs/" + kId + "/scripts/output/model.glb", "glb");
  dir.write("data/3d_jobs/" + kId + "/scripts/output/preview.png", "");
  Json r = result_payload(paths, Json{{"available", true}}, Json{{"pass", true}}, 1234);
  // The link is made of the task id and the file name, so it does not reveal which folder the file
  // came from.
  EXPECT_EQ(r["glb_url"], "/api/3d-modeling/jobs/" + kId + "/artifact/model.glb");
  EXPECT_EQ(r["preview_url"], "");  // a 0-byte file is no artifact
  EXPECT_EQ(r["blend_url"], "");
  EXPECT_EQ(json::dump(r).substr(0, 14), "{\"blend_url\": ");
  EXPECT_EQ(r.size(), 13u);
  EXPECT_EQ(json::dump(r["blender"]), "{\"available\": true}");
  EXPECT_EQ(r["elapsed_ms"], 1234);
  // This folder also makes the declared output folder non-empty, which moves the lookup away from
  // scripts/output and its model.glb.
  std::filesystem::create_directories(paths.output / "model.blend");  // a folder is not a file
  EXPECT_EQ(result_payload(paths, nullptr, nullptr, 0)["blend_url"], "");
  EXPECT_EQ(result_payload(paths, nullptr, nullptr, 0)["glb_url"], "");  // declared folder now wins
}

}  // namespace
}  // namespace morvat::three_d
