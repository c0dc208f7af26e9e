// The start-up sequence of the assembled application: folders, API/.env against the process
// environment, derived settings, settings that must be numbers, and the instance id.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "platform/process.hpp"
#include "support/app_fixture.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// Start-up is driven here through AppFixture: with start = false, constructing the fixture already
// makes the folders, reads API/.env and derives the settings, so a fatal setting surfaces as an
// exception from the constructor. The tests then read the outcome from disk or through app(). Each
// case builds its own fixture, since settings are fixed by the environment and .env text passed
// in. The last test instead runs the built program as a child process, because an exit status can
// only be seen from outside.
TEST(AppStartup, FirstStartCreatesTheDataFoldersAndWorkflowsOnlyInASharedRoot) {
  for (bool same_root : {false, true}) {
    SCOPED_TRACE(same_root ? "user data in the program folder" : "separate user data folder");
    test::AppFixture f({.same_root = same_root, .start = false});
    const fs::path u = f.user_data_dir();
    for (const char* folder : {"API", "data", "data/conversations", "data/canvases", "output",
                               "assets", "assets/input", "assets/output", "assets/library",
                               "assets/uploads"}) {
      EXPECT_TRUE(fs::is_directory(u / folder)) << folder;
    }
    ASSERT_TRUE(fs::is_regular_file(u / "API" / ".env"));
    // The file is made empty, so a first start adds no settings of its own.
    EXPECT_EQ(fs::file_size(u / "API" / ".env"), 0u);
    EXPECT_FALSE(fs::exists(u / "data" / "media_previews"));
    // The expected value is the flag itself: workflows appears when both roots are one folder and
    // stays absent when they are separate.
    EXPECT_EQ(fs::is_directory(f.program_dir() / "workflows"), same_root);
  }
}

TEST(AppStartup, EnvFileFillsOnlyWhatTheEnvironmentLeavesUnset) {
  test::AppFixture f({.env = {{"IMAGE_MODEL", "env-image"}},
                      .env_file = "CHAT_MODEL=file-chat\nIMAGE_MODEL=file-image\n",
                      .start = false});
  auto s = f.app().settings();
  EXPECT_EQ(s->chat_model, "file-chat");
  EXPECT_EQ(s->image_model, "env-image");
  // The configured model leads the list, ahead of the two names that follow without being set
  // here.
  EXPECT_EQ(s->chat_models,
            (std::vector<std::string>{"file-chat", "gpt-4o-mini", "gemini-3.1-flash-image-preview-2k"}));
  // Values from the file are also visible through env(), not just in the derived settings.
  EXPECT_EQ(f.app().env().value("CHAT_MODEL"), "file-chat");
}

// Entries are split at commas, trimmed, and dropped when blank. So " ," leaves nothing and yields
// one loopback address, whereas an unset variable yields two. The first entry also becomes
// comfyui_address.
TEST(AppStartup, ComfyInstancesAreTrimmedWithALoopbackFallback) {
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<std::string> instances;
  } cases[] = {
      {nullptr, {"127.0.0.1:8000", "127.0.0.1:8188"}},
      {" ,", {"127.0.0.1:8000"}},
      {" 10.0.0.2:8188 , 10.0.0.3:8000 ,", {"10.0.0.2:8188", "10.0.0.3:8000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    test::EnvPairs env;
    if (c.value) env.emplace_back("COMFYUI_INSTANCES", c.value);
    test::AppFixture f({.env = env, .start = false});
    auto s = f.app().settings();
    EXPECT_EQ(s->comfyui_instances, c.instances);
    EXPECT_EQ(s->comfyui_address, c.instances.front());
  }
}

// Surrounding blanks, exponents and underscores between digits are accepted, so "1_200" starts. An
// empty value counts as set and is refused instead of falling back to a default, and "nan" and
// "inf" are refused although many float parsers take them.
TEST(AppStartup, TimeoutsMustBeNumbersOrTheStartEnds) {
  struct Case {
    const char* name;
    const char* value;
    bool starts;
  } cases[] = {
      {"IMAGE_TASK_TIMEOUT", " 90 ", true},
      {"IMAGE_TASK_TIMEOUT", "1e3", true},
      {"IMAGE_TASK_TIMEOUT", "soon", false},
      {"IMAGE_TASK_TIMEOUT", "", false},
      {"IMAGE_TASK_TIMEOUT", "nan", false},
      {"THREE_D_PLAN_TIMEOUT", "1_200", true},
      {"THREE_D_RUNTIME_REPAIR_BUDGET", "inf", false},
      {"THREE_D_PLAN_RETRY_BACKOFF_SECONDS", "two", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    if (c.starts) {
      EXPECT_NO_THROW(test::AppFixture({.env = {{c.name, c.value}}, .start = false}));
    } else {
      EXPECT_THROW(test::AppFixture({.env = {{c.name, c.value}}, .start = false}),
                   app::StartupError);
    }
  }
}

TEST(AppStartup, DerivedTimeoutsAndDefaults) {
  test::AppFixture plain({.env = {{"REQUEST_TIMEOUT", "75"}}, .start = false});
  // With IMAGE_TASK_TIMEOUT unset, REQUEST_TIMEOUT supplies it: 75 here. The plan and repair
  // values below stay at their defaults.
  EXPECT_EQ(plain.app().settings()->image_task_timeout, 75.0);
  EXPECT_EQ(plain.app().three_d_timeouts().plan_timeout, 600.0);
  EXPECT_EQ(plain.app().three_d_timeouts().runtime_repair_budget, 420.0);

  test::AppFixture set({.env = {{"IMAGE_TASK_TIMEOUT", "30"}, {"THREE_D_PLAN_TIMEOUT", "1_200"}},
                        .start = false});
  EXPECT_EQ(set.app().settings()->image_task_timeout, 30.0);
  EXPECT_EQ(set.app().three_d_timeouts().plan_timeout, 1200.0);
}

TEST(AppStartup, EveryStartHasItsOwnInstanceId) {
  test::AppFixture a({.start = false});
  test::AppFixture b({.start = false});
  for (const std::string& id : {a.app().runtime_instance_id(), b.app().runtime_instance_id()}) {
    // The length is asserted first because find_first_not_of returns npos for an empty string too,
    // which would let a missing id pass.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  // Both fixtures live in one process, so an id made once per process would fail here.
  EXPECT_NE(a.app().runtime_instance_id(), b.app().runtime_instance_id());
}

// The program itself: a bad IMAGE_TASK_TIMEOUT ends it with exit status 1 before any folder of
// the media store is made.
TEST(AppStartup, ProgramExitsWithOneOnAFatalSetting) {
  // The program is looked up one folder above the one holding this test binary, whatever the
  // current directory is. /proc/self/exe ties this test to Linux.
  const fs::path program =
      fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "morvat";
  ASSERT_TRUE(fs::exists(program)) << "build the morvat target first: " << program;
  test::TempDir dir;
  fs::create_directories(dir / "static");

  platform::ProcessOptions options;
  // Port 0 lets the system pick a free port, so a start that wrongly gets as far as serving cannot
  // collide with another server.
  options.argv = {program.string(), "--port", "0"};
  // The home folders point into the temporary directory. Leak detection is off because a leak
  // report at exit could replace the status checked below.
  options.env = std::vector<std::string>{
      "IMAGE_TASK_TIMEOUT=soon", "HOME=" + (dir / "home").string(),
      "LOCALAPPDATA=" + (dir / "appdata").string(), "ASAN_OPTIONS=detect_leaks=0"};
  options.working_dir = dir.path();
  options.timeout = std::chrono::seconds(60);  // a safety net: a start that serves never ends
  auto result = platform::run_process(options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("IMAGE_TASK_TIMEOUT"), std::string::npos) << result.err;
  // Together these two checks fix the order: API/.env is made before the settings are validated,
  // output only afterwards.
  EXPECT_TRUE(fs::exists(dir / "API" / ".env"));
  EXPECT_FALSE(fs::exists(dir / "output"));
}

}  // namespace
}  // namespace morvat
