// A canvas video request run on the Jimeng tool: the sub-command and flags per mode, the answer,
// and the temporary reference files on every way out.
#include "jimeng/video.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "jimeng/pending_error.hpp"
#include "unit/jimeng/call_fixture.hpp"

namespace morvat::jimeng {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

// Turns canvas video requests into tool runs with generate_jimeng_video and checks the exact
// argument list, the answer and the clean-up. Tests start from request(), change a few fields and
// read the recorded command lines from runs, while answer decides what the replaced tool run
// returns. SetUp stores more images, videos and audios than the general mode accepts, so its
// limits become visible. args_of() clears runs first and expects exactly one, so it suits only
// answers that already carry a video; tests of other outcomes call the generator directly.
struct Video : CallFixture {
  void SetUp() override {
    CallFixture::SetUp();
    // A reply that already holds a video ends the request after one run, with no later query.
    answer = [](const fs::path&) { return Json{{"submit_id", "v1"}, {"videos", {"/assets/output/out.mp4"}}}; };
    for (int i = 1; i <= 12; ++i) stored("r" + std::to_string(i) + ".png");
    for (int i = 1; i <= 5; ++i) {
      stored("v" + std::to_string(i) + ".mp4", kMp4);
      stored("a" + std::to_string(i) + ".mp3", "ID3");
    }
  }
  std::string path(const std::string& name) const { return (results() / name).string(); }
  static models::AIReference image(const std::string& url, const std::string& role = "") {
    models::AIReference ref;
    ref.url = url;
    ref.role = role;
    return ref;
  }
  static models::CanvasVideoRequest request() {
    models::CanvasVideoRequest r;
    r.prompt = "p";
    r.model = "veo3-fast";
    r.duration = 5;
    r.aspect_ratio = "16:9";
    return r;
  }
  Strings args_of(const models::CanvasVideoRequest& r) {
    runs.clear();
    generate_jimeng_video(call(), r);
    EXPECT_EQ(runs.size(), 1u);
    // EXPECT_EQ does not stop the test, and back() on an empty vector is undefined, so an empty
    // list is returned instead.
    return runs.empty() ? Strings{} : runs.back();
  }
};

TEST_F(Video, TextModeAlwaysCarriesRatioAndUpperCaseResolution) {
  auto r = request();
  // An empty ratio becomes 16:9 and a missing resolution 720P. The model veo3-fast produces no
  // --model_version flag.
  r.aspect_ratio = "";
  EXPECT_EQ(args_of(r), (Strings{"text2video", "--prompt=p", "--duration=5", "--ratio=16:9", "--video_resolution=720P",
                                 "--poll=900"}));
  // The run may last 1080 seconds, 180 more than the 900 the tool itself is told to poll.
  EXPECT_EQ(timeouts.back(), std::chrono::seconds(1080));
  r.aspect_ratio = "2:3";
  r.model = "jimeng-1080";
  EXPECT_EQ(args_of(r)[3], "--ratio=2:3");
  // The 1080 in the model's name does not raise the resolution; only the resolution field does, as
  // the next case shows.
  EXPECT_EQ(runs.back()[4], "--video_resolution=720P");
  r.model = "seedance2.0_vip";
  r.resolution = "1080p";
  // Text mode caps the duration at 15, so 20 is lowered.
  r.duration = 20;
  EXPECT_EQ(args_of(r), (Strings{"text2video", "--prompt=p", "--duration=15", "--ratio=2:3", "--video_resolution=1080P",
                                 "--poll=900", "--model_version=seedance2.0_vip"}));
}

TEST_F(Video, ImageModesByCountRolesAndRatio) {
  auto one = request();
  one.images = {image("", "first_frame"), image("/assets/output/r1.png")};  // the URL-less one does not count
  // A single image with a concrete ratio goes to multimodal2video. The image flag stands before
  // the prompt here, unlike in the general mode tested further down, where media come last.
  EXPECT_EQ(args_of(one), (Strings{"multimodal2video", "--image=" + path("r1.png"), "--prompt=p", "--duration=5",
                                   "--ratio=16:9", "--poll=900"}));
  // With "adaptive" there is no ratio to send, so the same image goes to image2video. There 12
  // seconds are lowered to 10, and 480P becomes a lower-case 720p.
  one.aspect_ratio = "adaptive";
  one.resolution = "480P";
  one.model = "3.0";
  one.duration = 12;
  EXPECT_EQ(args_of(one), (Strings{"image2video", "--image=" + path("r1.png"), "--prompt=p", "--duration=10",
                                   "--poll=900", "--model_version=3.0", "--video_resolution=720p"}));

  auto frames = request();
  // Roles are compared without regard to case and decide the order: r3 is first and r2 last,
  // whatever their position, and r1 without a role is left out.
  frames.images = {image("/assets/output/r1.png"), image("/assets/output/r2.png", "LAST_FRAME"),
                   image("/assets/output/r3.png", "First_Frame")};
  EXPECT_EQ(args_of(frames), (Strings{"frames2video", "--first=" + path("r3.png"), "--last=" + path("r2.png"),
                                      "--prompt=p", "--duration=5", "--poll=900"}));
  frames.images[2].role = " first_frame";  // a blank is not trimmed away
  // No first frame is recognised any more, so the three images are handled as a plain sequence.
  EXPECT_EQ(args_of(frames)[0], "multiframe2video");

  auto many = request();
  std::vector<std::string> paths;
  for (int i = 1; i <= 12; ++i) {
    many.images.push_back(image("/assets/output/r" + std::to_string(i) + ".png"));
    paths.push_back(path("r" + std::to_string(i) + ".png"));
  }
  // This mode takes all 12 images, joined by commas in one flag.
  EXPECT_EQ(args_of(many), (Strings{"multiframe2video", "--images=" + text::join(paths, ","), "--prompt=p",
                                    "--duration=5", "--poll=900"}));
  // The multimodal flag outranks the image count, and the general mode keeps 9 of the 12, each in
  // a flag of its own.
  many.multimodal = true;
  const Strings general = args_of(many);
  EXPECT_EQ(std::count_if(general.begin(), general.end(), [](const std::string& a) { return a.starts_with("--image="); }),
            9);
  EXPECT_EQ(general[4], "--ratio=16:9");
}

TEST_F(Video, GeneralModeCutsVideosAndAudiosToThreeAfterTheImages) {
  auto r = request();
  r.images = {image("/assets/output/r1.png")};
  // Blank entries are dropped before the cut to three, so they use up no place: v1 to v3 and a1 to
  // a3 remain.
  r.videos = {"  ", "/assets/output/v1.mp4", "/assets/output/v2.mp4", "/assets/output/v3.mp4", "/assets/output/v4.mp4",
              "/assets/output/v5.mp4"};
  r.audios = {"/assets/output/a1.mp3", "", "/assets/output/a2.mp3", "/assets/output/a3.mp3", "/assets/output/a4.mp3"};
  r.aspect_ratio = "3:2";  // not one of the six: no ratio flag
  r.model = "seedance2.0";
  EXPECT_EQ(args_of(r), (Strings{"multimodal2video", "--prompt=p", "--duration=5", "--poll=900",
                                 "--model_version=seedance2.0", "--image=" + path("r1.png"),
                                 "--video=" + path("v1.mp4"), "--video=" + path("v2.mp4"), "--video=" + path("v3.mp4"),
                                 "--audio=" + path("a1.mp3"), "--audio=" + path("a2.mp3"),
                                 "--audio=" + path("a3.mp3")}));
  auto bare = request();
  // The flag selects the general mode even without any media.
  bare.multimodal = true;
  EXPECT_EQ(args_of(bare), (Strings{"multimodal2video", "--prompt=p", "--duration=5", "--poll=900", "--ratio=16:9"}));
}

TEST_F(Video, AnswerCarriesVideosSubmitIdAndReply) {
  const Json result = generate_jimeng_video(call(), request());
  EXPECT_EQ(result, (Json{{"videos", {"/assets/output/out.mp4"}},
                          {"task_id", "v1"},
                          {"raw", {{"submit_id", "v1"}, {"videos", {"/assets/output/out.mp4"}}}}}));
  // Key order is checked on its own: if keys were sorted, "raw" would come first.
  EXPECT_EQ(result.begin().key(), "videos");
  answer = [](const fs::path&) { return Json{{"videos", {"/assets/output/out.mp4"}}}; };
  // Without a submit id task_id reads as null, not as an empty string.
  EXPECT_TRUE(generate_jimeng_video(call(), request())["task_id"].is_null());
}

TEST_F(Video, TemporaryReferencesGoOnEveryWayOutAndUserFilesStay) {
  const fs::path own = dir.write("mine/own.png", kPng);
  auto r = request();
  // The data URL and the clip below become temporary files, while own.png is used in place, so one
  // request covers both kinds.
  r.images = {image("data:image/png;base64," + base64::encode(kPng)), image(own.string())};
  r.videos = {fake.url("/clip.mp4")};
  // The three ways out are a finished video, a failed run and a reply that has a submit id but no
  // video.
  const std::vector<std::function<Json(const fs::path&)>> outcomes = {
      [](const fs::path&) { return Json{{"videos", {"/assets/output/out.mp4"}}}; },
      [](const fs::path&) -> Json { throw Error(502, "即梦 CLI 调用失败：exit=3"); },
      [](const fs::path&) { return Json{{"submit_id", "q"}}; },  // pending after the re-query
  };
  for (const auto& outcome : outcomes) {
    answer = outcome;
    runs.clear();
    try {
      generate_jimeng_video(call(), r);
    } catch (const Error&) {
    } catch (const JimengPendingError&) {
    }
    ASSERT_FALSE(runs.empty());
    // The pending case may run the tool again to ask for the result, so the reference flags are
    // read from the first run.
    const Strings& args = runs.front();
    // Indexes 0 to 4 hold the sub-command, prompt, duration, poll and ratio, so the media start at
    // 5: two images, then the video.
    EXPECT_TRUE(args[5].starts_with("--image=" + (dir / "tmp" / "jimeng_ref_").string())) << args[5];
    EXPECT_EQ(args[6], "--image=" + own.string());
    EXPECT_TRUE(args[7].ends_with(".mp4")) << args[7];
    EXPECT_EQ(count_in(dir / "tmp"), 0u);
    EXPECT_TRUE(fs::exists(own));
  }
}

TEST_F(Video, LocalPathsFromAnotherMachineStopBeforeTheTool) {
  auto r = request();
  // The file is one of the program's own results, but named by a file URL it counts as a local
  // path, which a caller on another machine may not use.
  r.images = {image("file://" + path("r1.png"))};
  EXPECT_EQ(detail([&] { generate_jimeng_video(call(false), r); }),
            "400 即梦 CLI 只支持本地文件参考素材，无法读取：file://" + path("r1.png"));
  EXPECT_TRUE(runs.empty());
  // A failed second reference removes the first one's temporary file.
  r.images = {image("data:image/png;base64," + base64::encode(kPng)), image("/assets/output/none.png")};
  r.multimodal = true;
  // The first image has already been written when the second turns out to be missing, so the 404
  // must also take that file away.
  EXPECT_TRUE(detail([&] { generate_jimeng_video(call(), r); }).starts_with("404 "));
  EXPECT_EQ(count_in(dir / "tmp"), 0u);
}

}  // namespace
}  // namespace morvat::jimeng
