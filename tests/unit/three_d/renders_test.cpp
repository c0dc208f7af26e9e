/*
 * Tests the studio preview and white model renders from quality tier to result word, with a shell
 * script standing in for Blender. Each render picks its settings, writes a Python script, runs the
 * program on the model and judges the outcome by exit code, output mark and picture. The fake
 * finds the picture path in the generated script, so the script text is part of what is tested.
 * The shared fixture holds the job paths, service controls and captured log lines, which is why
 * loops clear or reset them between runs.
 */
#include "three_d/renders.hpp"

#include <gtest/gtest.h>

#include "blender_step_support.hpp"
#include "three_d/build_script.hpp"

namespace morvat::three_d {
namespace {

TEST(RenderTiers, QualityToSettings) {
  struct Row {
    Json quality;
    const char* tier;
    int studio_samples, studio_res, studio_timeout, white_samples, white_res;
  };
  // The white render uses half the studio samples in every tier, for example 192 against 384 for
  // fine. Only the fine studio render raises the resolution and the time limit; white stays at
  // 1024 and 600 seconds throughout. Unknown, empty and null values share the standard row.
  const Row rows[] = {
      {" FINE ", "fine", 384, 1280, 900, 192, 1024},
      {"fast", "fast", 96, 1024, 600, 48, 1024},
      {"standard", "standard", 192, 1024, 600, 96, 1024},
      {"ultra", "standard", 192, 1024, 600, 96, 1024},
      {"", "standard", 192, 1024, 600, 96, 1024},
      {nullptr, "standard", 192, 1024, 600, 96, 1024},
  };
  for (const Row& r : rows) {
    const RenderSettings studio = studio_render_settings(r.quality);
    const RenderSettings white = white_render_settings(r.quality);
    EXPECT_EQ(studio.tier, r.tier) << r.quality;
    EXPECT_EQ(studio.samples, r.studio_samples) << r.quality;
    EXPECT_EQ(studio.resolution, r.studio_res) << r.quality;
    EXPECT_EQ(studio.timeout_seconds, r.studio_timeout) << r.quality;
    EXPECT_EQ(white.tier, r.tier);
    EXPECT_EQ(white.samples, r.white_samples) << r.quality;
    EXPECT_EQ(white.resolution, r.white_res) << r.quality;
    EXPECT_EQ(white.timeout_seconds, 600);
  }
}

class Renders : public test::BlenderStepTest {};

// The fake writes the picture the script names; `tail` decides what else happens.
std::string render_fake(const std::string& picture, const std::string& tail) {
  // The fourth argument is the script, after --background, the model and --python. sed takes the
  // path from its OUTPUT_PATH line, so a change to that line's form leaves the variable empty. The
  // echoed arguments end up in the stdout log, where another test compares them.
  return "echo \"args:$*\"\n"
         "out=$(sed -n 's/^OUTPUT_PATH = r\"\\(.*\\)\"$/\\1/p' \"$4\")\n" +
         picture + "\n" + tail;
}

TEST_F(Renders, OutcomeWords) {
  struct Case {
    const char* what;
    std::string fake;
    const char* studio;
    const char* white;
  };
  // Success needs all of it at once: exit code 0, the OK mark, a picture that is not empty, and an
  // end within the time limit. Each later row breaks one of these and keeps the rest where it can.
  const Case cases[] = {
      {"rendered", render_fake("printf png > \"$out\"", "echo PREVIEW_RENDER_OK"), "studio:fine", "white:fine"},
      {"exit 3", render_fake("printf png > \"$out\"", "echo PREVIEW_RENDER_OK; exit 3"), "agent_fallback", "failed"},
      {"no mark", render_fake("printf png > \"$out\"", "echo PREVIEW_RENDER_SKIPPED"), "agent_fallback", "failed"},
      {"empty picture", render_fake(": > \"$out\"", "echo PREVIEW_RENDER_OK"), "agent_fallback", "failed"},
      {"no picture", render_fake("rm -f \"$out\"", "echo PREVIEW_RENDER_OK"), "agent_fallback", "failed"},
      {"time-out", render_fake("printf png > \"$out\"", "echo PREVIEW_RENDER_OK; sleep 5"), "agent_fallback", "failed"},
  };
  model();
  for (const Case& c : cases) {
    // The time-out case ends at the 0.3 s floor of the run.
    services.timeout_cap_seconds = std::string_view(c.what) == "time-out" ? 0 : -1;
    // The fake prints a credential header on standard error so the check on the stored diagnostic
    // can show that it is masked.
    fake_blender("echo 'Authorization: Bearer sk-abcdefgh12345678' >&2\n" + c.fake);
    // Drops the lines of the previous case, since the comparison below covers the complete list.
    lines.clear();
    // White runs before studio, and the expected log lines follow that order. Both calls share one
    // fake, so a case must fail or succeed for both.
    EXPECT_EQ(render_white_model(services, kTask, paths, blender.string(), " FINE "), c.white) << c.what;
    EXPECT_EQ(render_unified_preview(services, kTask, paths, blender.string(), " FINE "), c.studio) << c.what;
    const std::string ok = std::string(c.studio).starts_with("studio:") ? "OK" : "FAILED";
    EXPECT_EQ(lines, (std::vector<std::string>{"[3D WHITE MODEL] render " + ok,
                                               "[3D PREVIEW] unified studio render " + ok +
                                                   " tier=fine samples=384 res=1280"}))
        << c.what;
  }
  // Only the studio render records its failures: one per failed case, the time-out's code -1.
  const auto records = diagnostics("THREE_D_PREVIEW_RENDER_FAILED");
  // Six cases with one success leave five records. The size is asserted first because the first
  // and last records are read next.
  ASSERT_EQ(records.size(), std::size(cases) - 1);
  EXPECT_EQ(records[0]["task_id"], kTask);
  EXPECT_EQ(records[0]["tier"], "fine");
  // The first record belongs to the "exit 3" case, as the rendered case before it leaves none.
  EXPECT_EQ(records[0]["exit_code"], 3);
  EXPECT_EQ(records[0]["stderr"], "Authorization: Bearer ***\n");
  EXPECT_EQ(records.back()["exit_code"], -1);
}

TEST_F(Renders, ScriptsLogsAndModelPassedToBlender) {
  model();
  fake_blender(render_fake("printf png > \"$out\"", "echo PREVIEW_RENDER_OK"));
  EXPECT_EQ(render_unified_preview(services, kTask, paths, blender.string(), "fast"), "studio:fast");
  EXPECT_EQ(render_white_model(services, kTask, paths, blender.string(), "fast"), "white:fast");
  // The generated scripts stay on disk after the run, so the settings can be checked in the text
  // Blender was given.
  const std::string studio = read(paths.scripts / "render_preview.py");
  EXPECT_NE(studio.find("SAMPLES = 96\n"), std::string::npos);
  EXPECT_NE(studio.find("WHITE_MODEL = False\n"), std::string::npos);
  EXPECT_NE(studio.find("OUTPUT_PATH = r\"" + (paths.output / "preview.png").string() + "\"\n"), std::string::npos);
  const std::string white = read(paths.scripts / "render_white_model.py");
  EXPECT_NE(white.find("SAMPLES = 48\n"), std::string::npos);
  EXPECT_NE(white.find("RESOLUTION = 1024\n"), std::string::npos);
  EXPECT_NE(white.find("WHITE_MODEL = True\n"), std::string::npos);
  EXPECT_EQ(read(paths.output / "white_model_preview.png"), "png");
  // The full log shows the argument order, the path of the saved script and that standard output
  // is stored unchanged.
  EXPECT_EQ(read(paths.logs / "preview_render_stdout.log"),
            "args:--background " + (paths.output / "model.blend").string() + " --python " +
                (paths.scripts / "render_preview.py").string() + "\nPREVIEW_RENDER_OK\n");
  EXPECT_TRUE(fs::exists(paths.logs / "white_model_render_stderr.log"));

  // Outputs only under scripts/output: rendered from and into there.
  fs::remove_all(paths.output);
  fs::create_directories(paths.output);
  fs::create_directories(paths.scripts / "output");
  files::write_atomic(paths.scripts / "output/model.blend", "BLENDER");
  EXPECT_EQ(render_unified_preview(services, kTask, paths, blender.string(), "ultra"), "studio:standard");
  EXPECT_EQ(read(paths.scripts / "output/preview.png"), "png");
}

TEST_F(Renders, NoModelUnsafePathsAndCancel) {
  // The fake leaves a marker file beside itself whenever it runs. The last check of the test looks
  // for it, so no call in between may start the program.
  fake_blender("touch \"$0.ran\"");
  EXPECT_EQ(render_unified_preview(services, kTask, paths, blender.string(), "fine"), "skipped_no_blend");
  EXPECT_EQ(render_white_model(services, kTask, paths, blender.string(), "fine"), "skipped_no_blend");
  // The skip is decided before anything is written: no script, no log and no log line.
  EXPECT_TRUE(fs::is_empty(paths.scripts));
  EXPECT_TRUE(fs::is_empty(paths.logs));
  EXPECT_TRUE(lines.empty());

  // services keeps only a pointer to this local flag. It is cleared after the check, since a set
  // flag would cancel the renders that follow.
  std::atomic<bool> cancel{true};
  services.controls.cancel = &cancel;
  model();
  // Cancelling is thrown to the caller and is not turned into the result word "failed".
  EXPECT_THROW(render_white_model(services, kTask, paths, blender.string(), "fine"), BlenderRunCancelled);
  services.controls.cancel = nullptr;

  // A folder whose path cannot stand in the script's string fails the step before Blender runs.
  for (const char* folder : {"a\"b", "a\\b", "a\nb"}) {
    // The folder name holds a quote, a backslash or a newline, each of which would break or change
    // the quoted path in the script. The model is present, so the render is not skipped early and
    // the path check is reached.
    const ThreeDJobPaths odd = job_paths(dir / folder, *TaskId::parse(kTask));
    create_job_folders(odd);
    files::write_atomic(odd.output / "model.blend", "BLENDER");
    EXPECT_THROW(render_unified_preview(services, kTask, odd, blender.string(), "fine"), UnsafeOutputDir) << folder;
    // The refusal comes before the script is written, so no half-made file is left behind.
    EXPECT_TRUE(fs::is_empty(odd.scripts)) << folder;
  }
  EXPECT_FALSE(fs::exists(blender.string() + ".ran"));
}

}  // namespace
}  // namespace morvat::three_d
