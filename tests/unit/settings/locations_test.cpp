/*
 * Pins down how the program finds its own folder, its user-data folder and the paths below them.
 * The folder tests build a small directory tree in a temporary folder, describe a process living
 * in it, and mark candidates by giving them a "static" directory. The user-data test only compares
 * paths computed from hand-made variables. The last test takes two roots, checks the derived paths
 * and then creates the start-up folders on disk.
 */
#include "core/locations.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace morvat {
namespace {

// A fake process whose folders all live below `root`.
ProcessFacts fake_process(const fs::path& root) {
  // All candidate folders exist from the start but none holds "static" yet, so a test decides
  // which one qualifies. Each has its own name, which lets the result show which candidate won.
  for (const char* name : {"exe", "argv", "code", "cwd", "tmp"}) fs::create_directories(root / name);
  ProcessFacts f;
  f.executable = root / "exe" / "morvat";
  f.argv = {(root / "argv" / "morvat").string()};
  f.code_dir = root / "code";
  f.cwd = root / "cwd";
  f.temp_dir = root / "tmp";
  return f;
}

void make_static(const fs::path& root, const std::string& name) {
  // Missing parents are created too, so a nested name such as "cwd/bin" works.
  fs::create_directories(root / name / "static");
}

TEST(ProgramFolder, SelectionOrder) {
  struct Case {
    const char* name;
    PackagingFlags flags;
    // Folders that receive a "static" directory before the lookup; `expected` names the winner
    // relative to the same root.
    std::vector<std::string> with_static;
    std::string expected;
  };
  const PackagingFlags dev{};
  const PackagingFlags frozen{true, false};
  const PackagingFlags compiled{false, true};
  const Case cases[] = {
      {"development run prefers the code folder", dev, {"code", "cwd"}, "code"},
      {"then the working folder", dev, {"cwd", "argv"}, "cwd"},
      {"then the folder of argv[0]", dev, {"argv"}, "argv"},
      {"frozen build looks at the executable first", frozen, {"exe", "code"}, "exe"},
      {"compiled build looks at argv[0] first", compiled, {"argv", "code"}, "argv"},
      {"nothing anywhere: the first candidate", dev, {}, "code"},
      {"nothing anywhere in a frozen build", frozen, {}, "exe"},
  };
  for (const Case& c : cases) {
    // A new tree for each row: the "code/static" of the first row would otherwise win the second
    // row as well.
    test::TempDir dir;
    const ProcessFacts facts = fake_process(dir.path());
    for (const std::string& name : c.with_static) make_static(dir.path(), name);
    EXPECT_EQ(locations::get_base_dir(c.flags, facts), dir / c.expected) << c.name;
  }
}

// `dir` must stay declared before `facts`, because members are initialised in declaration order
// and `facts` is built from its path.
struct ProgramFolders : ::testing::Test {
  test::TempDir dir;
  ProcessFacts facts = fake_process(dir.path());
  void give_static(const std::string& name) { make_static(dir.path(), name); }
};

// "code" is the first candidate of a development run, yet a regular file called "static" does not
// qualify it and the search moves on to "cwd".
TEST_F(ProgramFolders, FileNamedStaticDoesNotCount) {
  dir.write("code/static", "not a folder");
  give_static("cwd");
  EXPECT_EQ(locations::get_base_dir({}, facts), dir / "cwd");
}

TEST_F(ProgramFolders, RelativeArgvIsMadeAbsoluteAgainstTheWorkingFolder) {
  ProcessFacts f = facts;
  f.argv = {"bin/morvat"};
  // "bin/morvat" becomes cwd/bin/morvat, whose folder is cwd/bin. "cwd" itself has no "static"
  // directly inside, so it cannot win earlier.
  give_static("cwd/bin");
  EXPECT_EQ(locations::get_base_dir({}, f), dir / "cwd" / "bin");
  f.argv.clear();   // no arguments at all: that candidate is empty and skipped
  EXPECT_EQ(locations::get_base_dir({}, f), dir / "code");
}

TEST_F(ProgramFolders, OnefileFolderOfTheTemporaryFolder) {
  const ProcessFacts& f = facts;
  // A decoy: it holds "static" too, but its name does not fit, so it is passed over here and again
  // after the permission change below.
  give_static("tmp/other_x");
  give_static("tmp/onefile_123");
  EXPECT_EQ(locations::get_base_dir({}, f), dir / "tmp" / "onefile_123");

  // Writable by others: anyone could have planted it.
  fs::permissions(dir / "tmp" / "onefile_123", fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(locations::get_base_dir({}, f), dir / "code");
}

TEST(UserDataFolder, Rules) {
  const fs::path base = "/opt/morvat";
  struct Case {
    const char* name;
    bool packaged;
    Environment::Variables vars;
    fs::path expected;
  };
  const Case cases[] = {
      {"development run: the program folder", false, {{"LOCALAPPDATA", "/la"}}, base},
      {"packaged: LOCALAPPDATA", true, {{"LOCALAPPDATA", "/la"}, {"XDG_DATA_HOME", "/xdg"}},
       "/la/MorvatAI/user-data"},
      {"packaged, empty LOCALAPPDATA: XDG_DATA_HOME", true,
       {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}},
       "/xdg/MorvatAI/user-data"},
      {"packaged, relative XDG_DATA_HOME is ignored", true,
       {{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/MorvatAI/user-data"},
      {"packaged, nothing set: ~/.local/share", true, {{"HOME", "/home/u"}},
       "/home/u/.local/share/MorvatAI/user-data"},
  };
  for (const Case& c : cases) {
    // Setting one of the two flags is enough to count as packaged.
    PackagingFlags flags;
    flags.compiled = c.packaged;
    EXPECT_EQ(locations::get_user_data_dir(flags, Environment(c.vars), base), c.expected) << c.name;
  }
  // The per-application folder is the level above "user-data".
  EXPECT_EQ(locations::app_data_dir(Environment(Environment::Variables{{"LOCALAPPDATA", "/la"}})), "/la/MorvatAI");
}

TEST(Locations, DevelopmentLayoutLiesBesideTheProgram) {
  test::TempDir dir;
  // With the same folder as both roots, program files and user data share one tree.
  const Locations l = Locations::under(dir.path(), dir.path());
  EXPECT_EQ(l.api_env_file, dir / "API" / ".env");
  EXPECT_EQ(l.output_output_dir, dir / "assets" / "output");
  EXPECT_EQ(l.img2img_assets_favorites_file, dir / "data" / "img2img_assets_favorites.json");
  EXPECT_EQ(l.static_runninghub_model_registry_file,
            dir / "static" / "runninghub" / "models_registry.json");
  l.create_startup_folders();
  for (const char* folder : {"output", "assets/input", "assets/output", "assets/library",
                             "assets/uploads", "static", "data/conversations", "data/canvases",
                             "workflows"}) {
    EXPECT_TRUE(fs::is_directory(dir / folder)) << folder;
  }
  l.create_startup_folders();  // existing folders are fine

  test::TempDir user;
  // With separate roots, "workflows" must not appear below the program folder.
  Locations::under(dir / "program", user.path()).create_startup_folders();
  EXPECT_FALSE(fs::exists(dir / "program" / "workflows"));
}

}  // namespace
}  // namespace morvat
