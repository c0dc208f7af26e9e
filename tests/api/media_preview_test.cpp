// GET /api/media-preview over real sockets: sizes, orientation, transparency, the cache folder,
// video frames through ffmpeg and every refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "media/image.hpp"
#include "media/preview.hpp"
#include "platform/process.hpp"
#include "support/app_fixture.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// A JPEG whose EXIF block (right after the start marker) carries the orientation.
std::string with_orientation(const std::string& jpeg, int orientation) {
  // Big-endian TIFF header, then an IFD at offset 8 with a single tag. The literals hold NUL
  // bytes, so every string is built with an explicit size; without it the text would end at the
  // first NUL. The SHORT sits in the first two bytes of the four-byte value field, high byte
  // first, and two zero bytes fill the rest.
  const std::string tiff = std::string("MM\0*\0\0\0\x08", 8) + std::string("\0\x01", 2) +  // one entry
                           std::string("\x01\x12\0\x03\0\0\0\x01", 8) +                  // Orientation, SHORT, 1
                           std::string(1, '\0') + std::string(1, static_cast<char>(orientation)) +
                           std::string("\0\0", 2) + std::string("\0\0\0\0", 4);           // no next IFD
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // The segment length counts its own two bytes but not the marker before it: 26 bytes of TIFF + 6
  // of "Exif" prefix + 2 = 34, written high byte first as 00 22.
  const std::size_t length = payload.size() + 2;
  const std::string app1 = std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) +
                           static_cast<char>(length & 0xff) + payload;
  // The first two bytes are the JPEG start marker, which has to stay in front; the new segment
  // goes between it and the rest.
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

// Each test gets its own instance. Members are built in the order they are declared, so f has to
// stay above loc, which refers into the app that f owns.
struct Preview : ::testing::Test {
  test::AppFixture f{{.env = {{"PATH", "/usr/bin:/bin"}}}};
  const Locations& loc = f.app().locations();

  // Whatever is stored here is asked for as /assets/output/ plus the name.
  void put(const std::string& name, const std::string& bytes) { files::write_atomic(loc.output_output_dir / name, bytes); }
  media::ImageHeader header_of(const test::HttpReply& reply) { return media::probe(reply.body); }
  // Counts the entries directly inside the cache folder. A folder that cannot be opened, for
  // instance because it does not exist yet, sets ec and counts as 0 instead of throwing.
  std::size_t cached_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(loc.media_preview_dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
};

TEST(PreviewWidth, ZeroIsTheDefaultAndTheRangeHolds) {
  // Only 0 means the default of 512. All other values are clamped to 64..2048, so -5 becomes 64
  // and not 512.
  const std::pair<long long, int> cases[] = {{0, 512}, {10, 64}, {-5, 64}, {5000, 2048}, {300, 300}, {512, 512}};
  for (auto [asked, width] : cases) EXPECT_EQ(media::preview_width(asked), width) << asked;
}

TEST_F(Preview, PicturesBecomeSmallUprightWebpsRenderedOnce) {
  put("wide.png", media::encode_png(media::make_image("RGB", 200, 100, 40)));
  // The address decodes to wide.png?v=2. The query must play no part in finding the file or its
  // cached preview: the requests further down leave it out and still hit the same entry.
  auto reply = f.get("/api/media-preview?url=/assets/output/wide.png%3Fv%3D2");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers.get("content-type"), "image/webp");
  EXPECT_EQ(header_of(reply).width, 200);  // never enlarged
  EXPECT_EQ(header_of(reply).height, 100);
  EXPECT_EQ(media::decode(reply.body).mode, "RGB");

  // The cached file is served as it is: replaced by a marker, the marker comes back.
  ASSERT_EQ(cached_files(), 1u);
  // The folder holds exactly one entry by now, so the first one the iterator yields is the preview
  // just made.
  const fs::path cached = fs::directory_iterator(loc.media_preview_dir)->path();
  EXPECT_EQ(cached.extension(), ".webp");
  files::write_atomic(cached, "MARKER");
  EXPECT_EQ(f.get("/api/media-preview?url=/assets/output/wide.png").body, "MARKER");
  // w=0 and no w at all both resolve to 512, so they have to share one cache entry.
  EXPECT_EQ(f.get("/api/media-preview?url=/assets/output/wide.png&w=0").body, "MARKER");
  // Another width is another preview.
  reply = f.get("/api/media-preview?url=/assets/output/wide.png&w=64");
  EXPECT_EQ(header_of(reply).width, 64);
  EXPECT_EQ(cached_files(), 2u);

  // A camera picture stored on its side comes back upright, inside 512 x 512.
  put("camera.jpg", with_orientation(media::encode_jpeg(media::make_image("RGB", 4000, 3000, 120)), 6));
  reply = f.get("/api/media-preview?url=/assets/output/camera.jpg");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Orientation 6 swaps the sides, so 4000 x 3000 counts as 3000 x 4000. Fitting that into 512 x
  // 512 scales by 512 / 4000 = 0.128, which gives 384 x 512; without the turn it would be 512 x
  // 384.
  EXPECT_EQ(header_of(reply).width, 384);
  EXPECT_EQ(header_of(reply).height, 512);
  // Widths beyond 64 bits are clamped like any other.
  reply = f.get("/api/media-preview?url=/assets/output/camera.jpg&w=99999999999999999999");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The height is checked because it is the longer side once upright: the clamped width of 2048 is
  // the side of a square box, and the picture becomes 1536 x 2048.
  EXPECT_EQ(header_of(reply).height, 2048);
  reply = f.get("/api/media-preview?url=/assets/output/camera.jpg&w=-99999999999999999999");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(header_of(reply).height, 64);
}

TEST_F(Preview, TransparencyIsKept) {
  media::Image palette = media::make_image("P", 20, 10, 0);
  // Entry 0 is red with alpha 0, entry 1 is opaque blue. Of the 20 x 10 = 200 pixels the first
  // 100, five full rows, are switched to entry 1, so the picture is half clear and half solid.
  palette.palette = {{255, 0, 0, 0}, {0, 0, 255, 255}};
  palette.info.transparency = true;
  for (int i = 0; i < 100; ++i) palette.pixels[i] = 1;
  put("palette.png", media::encode_png(palette));
  put("clear.png", media::encode_png(media::make_image("RGBA", 30, 30, 0)));
  for (const char* name : {"palette.png", "clear.png"}) {
    auto reply = f.get(std::string("/api/media-preview?url=/assets/output/") + name);
    ASSERT_EQ(reply.status, 200) << name;
    EXPECT_EQ(media::decode(reply.body).mode, "RGBA") << name;
  }
}

TEST_F(Preview, RefusalsWithTheirTexts) {
  files::write_atomic(loc.output_input_dir / "notes.txt", "plain words");
  // This file really exists, so the 404 for the address with ".." below comes from the folder
  // check and not from a missing file. In the same way x.png exists, and the addresses naming it
  // are refused for their form.
  files::write_atomic(loc.user_data_dir / "history.json", "{}");
  put("x.png", media::encode_png(media::make_image("RGB", 4, 4, 1)));
  for (const char* target :
       {"/api/media-preview?url=/assets/../history.json", "/api/media-preview?url=https://example.com/x.png",
        "/api/media-preview?url=assets/output/x.png", "/api/media-preview?url=/assets/output/gone.png",
        "/api/media-preview?url=/assets/output", "/api/media-preview?url=data:image/png;base64,AAAA"}) {
    auto reply = f.get(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(detail_of(reply), "媒体文件不存在") << target;
  }
  // A stored file that is no picture is found but cannot be rendered, hence 415 instead of 404.
  // Only the start of the text is fixed; the reason follows it.
  auto reply = f.get("/api/media-preview?url=/assets/input/notes.txt");
  EXPECT_EQ(reply.status, 415);
  EXPECT_TRUE(detail_of(reply).starts_with("无法生成预览图：")) << detail_of(reply);
  // Text that is no number is an error, unlike a number that is out of range, which is clamped.
  EXPECT_EQ(f.get("/api/media-preview?url=/assets/output/x.png&w=abc").status, 422);
  EXPECT_EQ(f.get("/api/media-preview").status, 422);
  // A refused request must not leave an entry behind, or a later one could be answered from it.
  EXPECT_EQ(cached_files(), 0u);
}

TEST(PreviewVideo, AFrameWithFfmpegAndAClearRefusalWithout) {
  test::AppFixture with({.env = {{"PATH", "/usr/bin:/bin"}}});
  // The upper-case extension checks that a video is recognised in any letter case.
  const fs::path clip = with.app().locations().output_output_dir / "clip.MP4";
  fs::create_directories(clip.parent_path());
  platform::ProcessOptions run;
  // Makes one second of a 160 x 120 test pattern at 10 frames a second. ffmpeg is run by its full
  // path, so the test needs it at /usr/bin; if it is not there, the assertion below stops the test
  // before any request.
  run.argv = {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=d=1:s=160x120:r=10", "-pix_fmt", "yuv420p",
              "-y", clip.string()};
  ASSERT_EQ(platform::run_process(run).exit_code, 0);
  auto reply = with.get("/api/media-preview?url=/assets/output/clip.MP4&w=100");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers.get("content-type"), "image/webp");
  const media::Image frame = media::decode(reply.body);
  EXPECT_EQ(frame.mode, "RGB");
  EXPECT_EQ(frame.width, 100);

  // An empty PATH in this app's own environment hides ffmpeg from it, although the machine has it.
  // The clip is copied over so that the missing tool is the only reason left to refuse.
  test::AppFixture without({.env = {{"PATH", ""}}});
  const fs::path copy = without.app().locations().output_output_dir / "clip.mp4";
  fs::create_directories(copy.parent_path());
  fs::copy_file(clip, copy);
  reply = without.get("/api/media-preview?url=/assets/output/clip.mp4");
  EXPECT_EQ(reply.status, 415);
  EXPECT_EQ(detail_of(reply), "无法生成预览图：未找到 ffmpeg，无法生成视频预览图");
}

}  // namespace
}  // namespace morvat
