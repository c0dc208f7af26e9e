// The start's sweep: the leftovers of the program's own writers go from every folder they are
// written in; files of a person, folders the program does not write and anything behind a link stay.
#include "shell/start_sweep.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <string>

#include "support/temp_dir.hpp"

namespace morvat::shell {
namespace {

namespace fs = std::filesystem;

// Every path below `root` (links listed, never followed), relative.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.insert(fs::relative(it->path(), root).string());
  return out;
}

TEST(StartSweep, TheProgramsLeftoversGoAndNothingElse) {
  test::TempDir dir;
  const Locations loc = Locations::under(dir / "program", dir / "user");
  const Environment env({{"HOME", (dir / "home").string()}, {"LOCALAPPDATA", (dir / "appdata").string()}});

  // One of each form: an atomic write of a store, a new media file, a canvas archive being
  // fetched and one being built, and the zip library's own file while it closes an archive built
  // in the library or for a download. Then a person's files of similar names.
  const char* const leftovers[] = {".asset_library.json.0123456789ab.tmp", ".0123456789abcdef.part",
                                   ".canvas-0123456789abcdef.part", ".canvas-fedcba9876543210.zip",
                                   ".canvas-0123456789abcdef.part.irnkxb", ".canvas-fedcba9876543210.zip.0a9z3k"};
  const char* const keepers[] = {"notes.part", ".my-notes.txt", "sofa.tmp", ".0123456789abcde.part",
                                 ".canvas-0123456789ABCDEF.zip", ".canvas-0123456789abcdef.zip.IRNKXB",
                                 ".canvas-0123456789abcdef.zip.irnkx", "report.zip.irnkxb"};
  const char* const swept[] = {
      "user", "user/API", "user/data", "user/data/canvases", "user/data/conversations",
      "user/data/conversations/user-1",  // a user's conversations
      "user/data/tmp", "user/data/media_previews", "user/data/static-pages", "user/data/3d_jobs",
      "user/data/3d_jobs/job/logs", "user/data/3d_jobs/job/v2_candidate/scripts", "user/output", "user/assets/input",
      "user/assets/output", "user/assets/library", "user/assets/library/椅子", "user/assets/uploads",
      "user/assets/uploads/a", "user/assets/uploads/a/b/c/d",
      // pictures edited or converted where their URLs name them: an imported workflow's resources,
      // a sub-folder of a category folder, a group export, the media roots themselves
      "user/assets/input/workflow_import_20260101-000000_a1b2c3", "user/assets/library/椅子/deeper",
      "user/output/smart-groups/椅子-20260101-000000", "user/assets", "user/assets/mine/deep",
      "program/workflows", "program/workflows/custom", "program/data", "program/data/window-state",
      "appdata/MorvatAI", "appdata/MorvatAI/auth", "appdata/MorvatAI/config", "appdata/MorvatAI/preferences",
      "appdata/MorvatAI/state"};
  // Folders the program writes no temporary into, or deeper than it nests.
  // (A development build leaves the static folder of its checkout alone.)
  const char* const spared[] = {"program", "program/static", "user/data/conversations/user-1/deeper",
                                "user/data/canvases/old", "user/data/3d_jobs/job/v2_candidate/scripts/deeper",
                                "appdata", "elsewhere"};
  std::set<std::string> going;
  for (const char* folder : swept) {
    for (const char* name : leftovers) going.insert(dir.write(fs::path(folder) / name, "x").lexically_relative(dir.path()).string());
    for (const char* name : keepers) dir.write(fs::path(folder) / name, "mine");
  }
  for (const char* folder : spared) {
    for (const char* name : leftovers) dir.write(fs::path(folder) / name, "x");
  }
  // A link out of the upload tree is not followed, and a link named like a leftover stays.
  fs::create_directory_symlink(dir / "elsewhere", dir / "user/assets/uploads/a/linked");
  fs::create_symlink(dir / "elsewhere/sofa.tmp", dir / "user/assets/uploads/.fedcba9876543210.part");
  dir.write("elsewhere/sofa.tmp", "mine");
  // A folder named like a leftover is no leftover, though the files in it are.
  going.insert(dir.write("user/assets/uploads/.1123456789abcdef.part/.0123456789abcdef.part", "x")
                   .lexically_relative(dir.path()).string());

  const std::set<std::string> before = tree(dir.path());
  EXPECT_EQ(sweep_start_leftovers(loc, env, PackagingFlags{}), going.size());
  std::set<std::string> expected;
  for (const std::string& path : before) {
    if (!going.contains(path)) expected.insert(path);
  }
  EXPECT_EQ(tree(dir.path()), expected);
  EXPECT_TRUE(fs::is_directory(dir / "user/assets/uploads/.1123456789abcdef.part"));
  EXPECT_EQ(sweep_start_leftovers(loc, env, PackagingFlags{}), 0u);

  // A packaged install tags the pages of its own static folder, so there its leftovers go too.
  EXPECT_EQ(sweep_start_leftovers(loc, env, PackagingFlags{.frozen = true}), std::size(leftovers));
  for (const char* name : leftovers) EXPECT_FALSE(fs::exists(dir / "program/static" / name)) << name;
}

// An update's staging folder lives only while its update runs: the start removes every one an
// earlier (killed) run left, whole, and keeps the staging folder itself and the backups beside it.
TEST(StartSweep, UpdateStagingFoldersOfEarlierRunsGo) {
  test::TempDir dir;
  const Locations loc = Locations::under(dir / "program", dir / "user");
  const Environment env({{"HOME", (dir / "home").string()}, {"LOCALAPPDATA", (dir / "appdata").string()}});
  const fs::path staging = locations::update_staging_dir(loc.data_dir);
  dir.write("user/data/update_staging/20260101-120000-41-github/static/js/app.js", "x");
  dir.write("user/data/update_staging/20260101-120000-41-github/main", "x");
  dir.write("user/data/update_staging/20260102-080000-77-modelscope/VERSION", "1.2.3");
  dir.write("user/data/update_staging/stray", "x");
  // A link there goes as a link; what it leads to stays.
  dir.write("elsewhere/mine.txt", "mine");
  fs::create_directory_symlink(dir / "elsewhere", staging / "linked");
  dir.write("user/data/update_backups/20260101-115959/main", "backup");

  EXPECT_EQ(sweep_start_leftovers(loc, env, PackagingFlags{}), 4u);
  EXPECT_TRUE(fs::is_directory(staging));
  EXPECT_TRUE(fs::is_empty(staging));
  EXPECT_EQ(tree(dir / "elsewhere"), (std::set<std::string>{"mine.txt"}));
  EXPECT_EQ(dir.read("user/data/update_backups/20260101-115959/main"), "backup");
  EXPECT_EQ(sweep_start_leftovers(loc, env, PackagingFlags{}), 0u);
}

// A staging folder moved elsewhere with a link: the folder it leads to is someone else's, so
// nothing there goes, not even a folder named like an attempt's.
TEST(StartSweep, AStagingFolderThatIsALinkIsLeftAlone) {
  test::TempDir dir;
  const Locations loc = Locations::under(dir / "program", dir / "user");
  const Environment env({{"HOME", (dir / "home").string()}, {"LOCALAPPDATA", (dir / "appdata").string()}});
  dir.write("other-disk/notes.txt", "mine");
  dir.write("other-disk/20260101-120000-41-github/main", "also mine");
  fs::create_directories(loc.data_dir);
  fs::create_directory_symlink(dir / "other-disk", locations::update_staging_dir(loc.data_dir));
  EXPECT_EQ(sweep_start_leftovers(loc, env, PackagingFlags{}), 0u);
  EXPECT_TRUE(fs::is_symlink(locations::update_staging_dir(loc.data_dir)));
  EXPECT_EQ(tree(dir / "other-disk"),
            (std::set<std::string>{"notes.txt", "20260101-120000-41-github", "20260101-120000-41-github/main"}));
  EXPECT_EQ(dir.read("other-disk/notes.txt"), "mine");
  EXPECT_EQ(dir.read("other-disk/20260101-120000-41-github/main"), "also mine");
}

TEST(StartSweep, ANamedMediaFolderThatIsALinkIsSweptWhereItLeads) {
  test::TempDir dir;
  const Locations loc = Locations::under(dir / "program", dir / "user");
  const Environment env({{"HOME", (dir / "home").string()}, {"LOCALAPPDATA", (dir / "appdata").string()}});
  // The library kept elsewhere: its writers write through the link, though the walk of the media
  // root beside it enters no link.
  dir.write("shelf/.canvas-0123456789abcdef.part.irnkxb", "x");
  dir.write("shelf/椅子/.0123456789abcdef.part", "x");
  dir.write("shelf/椅子/chair.png", "mine");
  fs::create_directories(loc.assets_dir);
  fs::create_directory_symlink(dir / "shelf", loc.asset_library_dir);
  EXPECT_EQ(sweep_start_leftovers(loc, env, PackagingFlags{}), 2u);
  EXPECT_EQ(tree(dir / "shelf"), (std::set<std::string>{"椅子", "椅子/chair.png"}));
}

}  // namespace
}  // namespace morvat::shell
