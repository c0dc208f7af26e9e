#include "helpers/remote_download.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "http/client.hpp"
#include "http/error.hpp"
#include "platform/process.hpp"
#include "free_port.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace morvat::helpers {
namespace {

using namespace std::chrono_literals;

// gzip of 1000 "a" bytes (29 bytes on the wire).
const std::string kGzipThousandA(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x4c\x1c\x05\xa3\x60\x14\x0c\x77\x00\x00\x03\xda\x38\x9a\xe8\x03"
    "\x00\x00",
    29);

void chunked(httplib::Response& res, std::string body) {
  res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
    for (std::size_t i = 0; i < body.size(); i += 7) sink.write(body.data() + i, std::min<std::size_t>(7, body.size() - i));
    sink.done();
    return true;
  });
}

class RemoteDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.get("/ten", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0123456789", "image/png; charset=binary");
    });
    fake.get("/bare", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("", [](size_t, httplib::DataSink& sink) {
        sink.write("xyz", 3);
        sink.done();
        return true;
      });
    });
    fake.get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "video/mp4"); });
    fake.get("/chunked", [](const httplib::Request&, httplib::Response& res) { chunked(res, std::string(11, 'c')); });
    fake.get("/gzip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kGzipThousandA, "application/octet-stream");
      res.set_header("Content-Encoding", "gzip");
    });
    fake.get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ten"); });
    fake.get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/x");
    });
    fake.get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    fake.get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        sink.write("abc", 3);
        fake.wait_for_stop(10s);
        sink.done();
        return true;
      });
    });
  }

  std::optional<RemoteMedia> fetch(std::string_view path, std::uint64_t max_bytes = kRemoteMediaMaxBytes) {
    RemoteFetchOptions options;
    options.max_bytes = max_bytes;
    return fetch_remote_media_bytes(client, fake.url(path), options);
  }

  http::ClientError::Kind client_error(std::string_view path, RemoteFetchOptions options = {}) {
    try {
      fetch_remote_media_bytes(client, fake.url(path), options);
    } catch (const http::ClientError& e) {
      return e.kind();
    }
    ADD_FAILURE() << path << " did not fail";
    return http::ClientError::Kind::Other;
  }

  test::FakeUpstream fake;
  http::Client client;
};

bool too_large(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const http::Error& e) {
    EXPECT_EQ(e.status(), 413);
    EXPECT_EQ(e.detail(), "文件太大，无法下载");
    return true;
  }
  return false;
}

TEST_F(RemoteDownload, ReturnsBodyAndMediaType) {
  auto got = fetch_remote_media_bytes(client, "  " + fake.url("/ten") + "  ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, "0123456789");
  EXPECT_EQ(got->content_type, "image/png; charset=binary");
  EXPECT_EQ(fake.last().header("User-Agent"), "Brannock/1.0");

  EXPECT_EQ(fetch("/bare")->content_type, "application/octet-stream");
  EXPECT_EQ(fetch("/redirect")->bytes, "0123456789");
  EXPECT_EQ(fetch("/gzip")->bytes, std::string(1000, 'a'));

  RemoteFetchOptions stay;
  stay.follow_redirects = false;
  got = fetch_remote_media_bytes(client, fake.url("/redirect"), stay);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->bytes, "");
  EXPECT_EQ(fake.last().path, "/redirect");
}

TEST_F(RemoteDownload, LimitCountsDecodedBytesWhateverTheHeadersSay) {
  EXPECT_EQ(fetch("/ten", 10)->bytes, "0123456789");
  EXPECT_TRUE(too_large([&] { fetch("/ten", 9); }));
  EXPECT_EQ(fetch("/chunked", 11)->bytes, std::string(11, 'c'));
  EXPECT_TRUE(too_large([&] { fetch("/chunked", 10); }));
  EXPECT_EQ(fetch("/gzip", 1000)->bytes.size(), 1000u);
  EXPECT_TRUE(too_large([&] { fetch("/gzip", 999); }));

  auto empty = fetch("/empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, "");
  EXPECT_EQ(empty->content_type, "video/mp4");
  EXPECT_TRUE(too_large([&] { fetch("/ten", 0); }));
}

TEST_F(RemoteDownload, NotHttpGivesNothingWithoutARequest) {
  for (const char* url : {"ftp://127.0.0.1/x", "/relative/x.png", "data:image/png;base64,AA", "http://", ""}) {
    EXPECT_FALSE(fetch_remote_media_bytes(client, url)) << url;
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(RemoteDownload, FailuresPassThrough) {
  EXPECT_EQ(client_error("/missing"), http::ClientError::Kind::Status);
  EXPECT_EQ(client_error("/to-ftp"), http::ClientError::Kind::Protocol);

  RemoteFetchOptions quick;
  quick.timeout = 300ms;
  EXPECT_EQ(client_error("/slow", quick), http::ClientError::Kind::Timeout);

  RemoteFetchOptions guarded;
  guarded.guard = http::UrlGuard{fake.port()};
  EXPECT_EQ(client_error("/ten", guarded), http::ClientError::Kind::Blocked);
}

TEST(RemoteDownloadRefused, NothingListening) {
  std::string url = "http://127.0.0.1:" + std::to_string(testing_support::unused_port()) + "/x";
  http::Client client;
  try {
    fetch_remote_media_bytes(client, url);
    ADD_FAILURE() << "no failure";
  } catch (const http::ClientError& e) {
    EXPECT_EQ(e.kind(), http::ClientError::Kind::Refused);
  }
}

TEST(VideoPreviewFile, ByExtensionAfterTheQuery) {
  EXPECT_TRUE(is_video_preview_file("/assets/output/clip.MOV?v=3"));
  EXPECT_FALSE(is_video_preview_file("clip.mp4#t=2"));
  EXPECT_FALSE(is_video_preview_file("movie.flv"));
  EXPECT_TRUE(is_video_preview_file("a\\b.mkv"));
  EXPECT_FALSE(is_video_preview_file(""));
}

// Real ffmpeg on fixture videos made here.
class VideoPreview : public ::testing::Test {
 protected:
  std::vector<std::string> envp() const {
    const char* path = std::getenv("PATH");
    return {std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  }

  std::filesystem::path make_video(const std::string& size, const std::string& duration) {
    auto out = dir / ("v_" + size + "_" + duration + ".mp4");
    platform::ProcessOptions run;
    run.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "testsrc=size=" + size + ":rate=10:duration=" + duration, "-c:v", "mpeg4", "-q:v", "8", out.string()};
    run.env = envp();
    run.timeout = 60s;
    auto result = platform::run_process(run);
    EXPECT_TRUE(result.ok()) << result.err;
    return out;
  }

  VideoPreviewOptions options() const {
    VideoPreviewOptions o;
    o.envp = envp();
    o.temp_dir = frames.path();
    return o;
  }

  bool frames_left() const { return !std::filesystem::is_empty(frames.path()); }

  test::TempDir dir;
  test::TempDir frames;
};

TEST_F(VideoPreview, FitsTheSquareAsRgb) {
  struct Case {
    const char* size;
    media::ImageSize fitted;
  };
  const Case cases[] = {
      {"1920x1080", {512, 288}},
      {"1080x1920", {288, 512}},  // ffmpeg gives 512x910; the height is bounded afterwards
      {"320x240", {320, 240}},    // never enlarged
  };
  for (const auto& c : cases) {
    media::Image image = generate_video_preview_image(make_video(c.size, "1"), 512, options());
    EXPECT_EQ((media::ImageSize{image.width, image.height}), c.fitted) << c.size;
    EXPECT_EQ(image.mode, "RGB") << c.size;
    EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(image.width) * image.height * 3) << c.size;
    EXPECT_FALSE(frames_left());
  }
}

TEST_F(VideoPreview, FailuresLeaveNoFrameBehind) {
  auto short_clip = make_video("320x240", "0.3");
  try {
    generate_video_preview_image(short_clip, 512, options());
    ADD_FAILURE() << "a 0.3 s clip gave a frame";
  } catch (const VideoPreviewError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  EXPECT_FALSE(frames_left());

  try {
    generate_video_preview_image(dir / "missing.mp4", 512, options());
    ADD_FAILURE() << "a missing file gave a frame";
  } catch (const VideoPreviewError& e) {
    EXPECT_NE(std::string(e.what()), "ffmpeg 未能抽取视频首帧");  // ffmpeg's own words
  }
  EXPECT_FALSE(frames_left());

  VideoPreviewOptions no_ffmpeg = options();
  no_ffmpeg.envp = {"PATH=" + dir.path().string()};
  try {
    generate_video_preview_image(short_clip, 512, no_ffmpeg);
    ADD_FAILURE() << "ran without ffmpeg";
  } catch (const VideoPreviewError& e) {
    EXPECT_STREQ(e.what(), "未找到 ffmpeg，无法生成视频预览图");
  }
  EXPECT_FALSE(frames_left());

  // An "ffmpeg" that succeeds but writes a frame no decoder reads.
  test::TempDir bin;
  auto fake = bin.write("ffmpeg", "#!/bin/sh\nfor a; do last=$a; done\nprintf 'not a picture' > \"$last\"\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  VideoPreviewOptions broken = options();
  broken.envp = {"PATH=" + bin.path().string()};
  try {
    generate_video_preview_image(short_clip, 512, broken);
    ADD_FAILURE() << "an undecodable frame gave an image";
  } catch (const VideoPreviewError& e) {
    EXPECT_NE(std::string(e.what()).find("无法读取视频预览帧"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(frames_left());
}

}  // namespace
}  // namespace morvat::helpers
