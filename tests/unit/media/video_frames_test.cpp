// Frames of reference videos with Debian's ffmpeg (clips made with testsrc) and stand-in scripts
// on a temporary PATH: counts, sizes, downloads, refusals, failures and the temporary files.
#include "media/video_frames.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <thread>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/files.hpp"
#include "http/client.hpp"
#include "media/image.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace morvat::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 10-second clip, 1000x200, made once for the whole suite.
const std::string& ten_second_clip() {
  static const std::string clip = [] {
    test::TempDir dir;
    platform::ProcessOptions run;
    run.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=10:size=1000x200:rate=2",
                "-pix_fmt", "yuv420p", (dir / "clip.mp4").string()};
    run.timeout = 60s;
    EXPECT_TRUE(platform::run_process(run).ok());
    return dir.read("clip.mp4");
  }();
  return clip;
}

struct Frames : ::testing::Test {
  test::TempDir dir;
  test::TempDir temp;  // the operation's temporary folder: empty after every call
  std::unique_ptr<Config> config;
  http::Client client;
  std::vector<std::string> lines;
  FrameOptions options{http::UrlGuard{}};

  void SetUp() override {
    start("/usr/bin:/bin");
    options.temp_dir = temp.path();
  }
  void start(const std::string& path) {
    config = std::make_unique<Config>(Locations::under(dir / "program", dir / "user"),
                                      Environment({{"PATH", path}}));
    fs::create_directories(config->locations().output_output_dir);
  }
  CloudCall call() {
    return CloudCall{.config = *config, .client = client, .console = [this](std::string_view l) { lines.emplace_back(l); }};
  }
  void put(const std::string& name, std::string_view data) {
    files::write_atomic(config->locations().output_output_dir / name, data);
  }
  // A stand-in ffmpeg in its own folder, which becomes the whole PATH.
  void fake_ffmpeg(const std::string& script) {
    dir.write("bin/ffmpeg", "#!/bin/sh\n" + script + "\n");
    fs::permissions(dir / "bin/ffmpeg", fs::perms::owner_all);
    start((dir / "bin").string() + ":/bin:/usr/bin");
  }
  std::vector<std::string> frames(const Json& value, int max_frames = 6) {
    auto out = video_reference_to_frame_data_urls(call(), value, max_frames, 768, options);
    EXPECT_TRUE(fs::is_empty(temp.path())) << "a temporary file was left";
    return out;
  }
};

Image image_of(const std::string& data_url) {
  EXPECT_TRUE(data_url.starts_with("data:image/jpeg;base64,"));
  return decode(*base64::decode_strict(data_url.substr(23)));
}

TEST_F(Frames, LocalAndDownloadedClips) {
  put("clip.mp4", ten_second_clip());
  const auto six = frames("/assets/output/clip.mp4");
  ASSERT_EQ(six.size(), 6u);
  for (const auto& f : six) {
    const Image frame = image_of(f);
    EXPECT_EQ(frame.width, 768);
    EXPECT_EQ(frame.height % 2, 0);
  }
  EXPECT_NE(six[0], six[5]);  // later seconds, not one frame again
  EXPECT_EQ(frames("/assets/output/clip.mp4", 0).size(), 1u);
  EXPECT_TRUE(fs::exists(config->locations().output_output_dir / "clip.mp4"));

  test::FakeUpstream host;
  host.get("/v/clip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ten_second_clip(), "video/mp4");
  });
  EXPECT_EQ(frames(host.url("/v/clip"), 2).size(), 2u);
  EXPECT_TRUE(lines.empty());
  // Content items: frames for a video, the asset itself for a private asset.
  const Json items = volcengine_video_reference_content_items(call(), " /assets/output/clip.mp4 ", 4, 768, options);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["type"], "image_url");
  EXPECT_EQ(items[0]["role"], "reference_image");
  EXPECT_TRUE(items[0]["image_url"]["url"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  EXPECT_EQ(volcengine_video_reference_content_items(call(), "  asset://v-1 ", 4, 768, options),
            json::parse(R"([{"type":"video_url","video_url":{"url":"asset://v-1"},"role":"reference_video"}])"));
}

TEST_F(Frames, ReferencesThatGiveNoFrames) {
  test::FakeUpstream host;
  put("list.mp4", "#EXTM3U\n#EXTINF:1,\n" + (dir / "elsewhere.mp4").string() + "\n");
  put("concat.mp4", "ffconcat version 1.0\nfile " + (dir / "elsewhere.mp4").string() + "\n");
  files::write_atomic(dir / "elsewhere.mp4", ten_second_clip());
  for (const Json& value : {Json(nullptr), Json(""), Json(5), Json("data:video/mp4;base64,AAAA"), Json("asset://v-1"),
                            Json("/assets/output/gone.mp4"), Json("relative/clip.mp4")}) {
    EXPECT_TRUE(frames(value).empty()) << value.dump();
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(volcengine_video_reference_content_items(call(), "data:video/mp4;base64,AAAA", 4, 768, options).empty());
  // A playlist or concat list named .mp4 opens nothing else: ffmpeg fails and says why.
  EXPECT_TRUE(frames("/assets/output/list.mp4").empty());
  EXPECT_TRUE(frames("/assets/output/concat.mp4").empty());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[canvas-llm] ffmpeg frame extract failed: ")) << lines[0];
  // Failed and refused downloads: one line each.
  lines.clear();
  EXPECT_TRUE(frames(host.url("/missing.mp4")).empty());
  EXPECT_TRUE(frames("http://169.254.169.254/latest/clip.mp4").empty());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("[canvas-llm] video download failed: ")) << line;
}

TEST_F(Frames, FfmpegMissingFailingOrHanging) {
  test::FakeUpstream host;
  host.get("/clip.mp4", [](const httplib::Request&, httplib::Response& res) { res.set_content("MP4", "video/mp4"); });
  put("clip.mp4", "MP4");
  // Not on the PATH: nothing, not even a line, and the download is gone (checked by frames()).
  start((dir / "empty").string());
  EXPECT_TRUE(frames(host.url("/clip.mp4")).empty());
  EXPECT_TRUE(lines.empty());

  fake_ffmpeg("echo 'boom: bad input' >&2; exit 1");
  EXPECT_TRUE(frames("/assets/output/clip.mp4").empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"[canvas-llm] ffmpeg frame extract failed: boom: bad input\n"}));

  // Hanging: killed with its group after the time-out; an error, not an empty list.
  fake_ffmpeg("sleep 60 & echo $! > '" + (dir / "child.pid").string() + "'; wait");
  options.ffmpeg_timeout = 1s;
  EXPECT_THROW(frames(host.url("/clip.mp4")), FrameExtractError);
  const pid_t child = static_cast<pid_t>(std::stol(dir.read("child.pid")));
  EXPECT_TRUE(test::eventually([&] { return ::kill(child, 0) != 0; })) << "the stand-in's child survived";
}

}  // namespace
}  // namespace morvat::media
