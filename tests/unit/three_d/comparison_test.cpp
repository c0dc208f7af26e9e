/*
 * Checks the before-and-after picture: two halves of 768 by 768 side by side, each holding its
 * input scaled to fit and centred on a grey background. compose_before_after is tested on
 * single-colour images, where covered can measure the area an input takes up. The Comparison tests
 * go through build_before_after, which reads the two pictures from the job's folders, writes the
 * result next to them and returns false when an input cannot be used.
 */
#include "three_d/comparison.hpp"

#include <gtest/gtest.h>

#include <array>

#include "core/files.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_starts.hpp"

namespace morvat::three_d {
namespace {

namespace fs = std::filesystem;

struct Box {
  int left, top, width, height;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "(" << b.left << "," << b.top << " " << b.width << "x" << b.height << ")";
}

// Colour values repeat once per band, so a three-band mode leaves the fourth value unused.
media::Image solid(std::string_view mode, int w, int h, std::array<std::uint8_t, 4> rgba) {
  media::Image img = media::make_image(mode, w, h);
  const int bands = media::band_count(mode);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = rgba[i % bands];
  return img;
}

// Valid for RGB images only: three bytes per pixel, rows without gaps. In a 1536 wide image,
// (1000, 300) starts at byte (300 * 1536 + 1000) * 3 = 1385400.
std::array<std::uint8_t, 3> at(const media::Image& img, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * 3;
  return {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]};
}

// The bounding box of the pixels that are not background in columns [x0, x1).
Box covered(const media::Image& img, int x0, int x1) {
  // The bounds start inside out, so a range with nothing but background gives a negative width and
  // height, which no expected box has.
  int l = x1, t = img.height, r = -1, b = -1;
  for (int y = 0; y < img.height; ++y) {
    for (int x = x0; x < x1; ++x) {
      if (at(img, x, y) == std::array<std::uint8_t, 3>{242, 242, 242}) continue;
      l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
    }
  }
  return {l, t, r - l + 1, b - t + 1};
}

class Comparison : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = job_paths(dir.path(), *TaskId::parse("3d-0123456789abcdef0123456789abcdef"));
    create_job_folders(paths);
  }
  void put(const fs::path& folder, const char* name, const media::Image& img) {
    files::write_atomic(folder / name, media::encode_png(img));
  }

  test::TempDir dir;
  ThreeDJobPaths paths;
};

TEST(ComparisonPicture, FittedAndCentredInTheirHalves) {
  struct Case {
    int before_w, before_h, after_w, after_h;
    Box left, right;
  };
  // 600x900 is scaled by 768/900 to 512x768, leaving 256 columns, 128 on each side; the right half
  // adds 768, so its box starts at 896. 100x50 is enlarged to 768x384. 2000x1 would be 0.384 high
  // and still gets one row.
  const Case cases[] = {
      {600, 900, 600, 900, {128, 0, 512, 768}, {896, 0, 512, 768}},
      {1024, 768, 100, 50, {0, 96, 768, 576}, {768, 192, 768, 384}},
      {768, 768, 767, 768, {0, 0, 768, 768}, {768, 0, 767, 768}},  // the odd column falls right
      {3, 1000, 2000, 1, {383, 0, 2, 768}, {768, 383, 768, 1}},
  };
  for (const Case& c : cases) {
    const media::Image out = compose_before_after(solid("RGB", c.before_w, c.before_h, {200, 30, 30, 0}),
                                                  solid("RGB", c.after_w, c.after_h, {30, 30, 200, 0}));
    // These stop the test early because covered and at index the pixels on the strength of this
    // mode and size.
    ASSERT_EQ(out.mode, "RGB");
    ASSERT_EQ(out.width, 1536);
    ASSERT_EQ(out.height, 768);
    EXPECT_EQ(covered(out, 0, 768), c.left) << c.before_w << "x" << c.before_h;
    EXPECT_EQ(covered(out, 768, 1536), c.right) << c.after_w << "x" << c.after_h;
    EXPECT_EQ(at(out, c.left.left + c.left.width / 2, c.left.top + c.left.height / 2),
              (std::array<std::uint8_t, 3>{200, 30, 30}));
  }
}

// The right half is fitted on a thread of its own when one can be started, else here: a thread
// start that fails costs the picture nothing.
TEST(ComparisonPicture, ComposedHereWhenNoThreadCanBeStarted) {
  const media::Image before = solid("RGB", 40, 60, {200, 30, 30, 0});
  const media::Image after = solid("RGB", 60, 40, {30, 30, 200, 0});
  test::FailingThreadStarts no_threads;
  const media::Image out = compose_before_after(before, after);
  // Without a refused start the picture could have been made the usual way and the fallback left
  // untested.
  EXPECT_GT(no_threads.refused(), 0);
  EXPECT_EQ(at(out, 384, 384), (std::array<std::uint8_t, 3>{200, 30, 30}));
  EXPECT_EQ(at(out, 1152, 384), (std::array<std::uint8_t, 3>{30, 30, 200}));
}

TEST_F(Comparison, AlphaDroppedNotBlended) {
  // Fully transparent green keeps its colour; a palette picture is expanded.
  put(paths.output, "agent_preview_before_qa.png", solid("RGBA", 64, 64, {10, 200, 30, 0}));
  media::Image palette = media::make_image("P", 8, 8);
  palette.palette = {{{1, 2, 3, 255}}};
  put(paths.output, "preview.png", palette);
  ASSERT_TRUE(build_before_after(paths));
  const media::Image out = media::open(paths.output / "before_after_comparison.png");
  ASSERT_EQ(out.mode, "RGB");
  ASSERT_EQ(out.width, 1536);
  ASSERT_EQ(out.height, 768);
  // A 64x64 picture fills its whole half, so both corners show the input and not the background.
  EXPECT_EQ(at(out, 0, 0), (std::array<std::uint8_t, 3>{10, 200, 30}));
  EXPECT_EQ(at(out, 767, 767), (std::array<std::uint8_t, 3>{10, 200, 30}));
  EXPECT_EQ(at(out, 1000, 300), (std::array<std::uint8_t, 3>{1, 2, 3}));
}

TEST_F(Comparison, MissingOrUnreadableInputsGiveFalse) {
  const fs::path target = paths.output / "before_after_comparison.png";
  put(paths.output, "preview.png", solid("RGB", 4, 4, {1, 1, 1, 0}));
  EXPECT_FALSE(build_before_after(paths));  // no before picture
  EXPECT_FALSE(fs::exists(target));

  dir.write(fs::relative(target, dir.path()), "earlier");
  // Begins with the PNG signature, so a look at the first bytes is not enough to tell that it is
  // unusable.
  dir.write(fs::relative(paths.output / "agent_preview_before_qa.png", dir.path()), "\x89PNG\r\n\x1a\n truncated");
  EXPECT_FALSE(build_before_after(paths));
  EXPECT_EQ(files::read(target), "earlier");  // an earlier comparison stays
  fs::remove(paths.output / "agent_preview_before_qa.png");
  fs::create_directory(paths.output / "agent_preview_before_qa.png");
  EXPECT_FALSE(build_before_after(paths));  // not a regular file

  // Build outputs only under scripts/output: read and written there.
  test::TempDir other;
  const ThreeDJobPaths p2 = job_paths(other.path(), *TaskId::parse("3d-0123456789abcdef0123456789abcdee"));
  create_job_folders(p2);
  // p2.output holds neither picture, which makes this folder the one to use; the result must land
  // beside its inputs.
  const fs::path alt = p2.scripts / "output";
  fs::create_directories(alt);
  put(alt, "agent_preview_before_qa.png", solid("RGB", 4, 4, {1, 1, 1, 0}));
  put(alt, "preview.png", solid("RGB", 4, 4, {1, 1, 1, 0}));
  EXPECT_TRUE(build_before_after(p2));
  EXPECT_TRUE(fs::is_regular_file(alt / "before_after_comparison.png"));
  EXPECT_FALSE(fs::exists(p2.output / "before_after_comparison.png"));
}

}  // namespace
}  // namespace morvat::three_d
