// The offline multi-concept detector on pictures made here.
#include "skills/multi_concept.hpp"

#include <gtest/gtest.h>

#include "core/regex.hpp"
#include "media/image.hpp"
#include "support/temp_dir.hpp"

namespace morvat::skills {
namespace {

using namespace multi_concept_detail;

void fill(media::Image& image, int x0, int y0, int x1, int y1, std::array<std::uint8_t, 3> rgb) {
  for (int y = std::max(y0, 0); y < std::min(y1, image.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, image.width); ++x) {
      std::copy(rgb.begin(), rgb.end(), &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3]);
    }
  }
}

// One studio render of a sofa, drawn at (ox, oy) into a w x h box: back, seat, two arms of
// different widths, legs and a lit cushion, on a light backdrop.
void draw_sofa(media::Image& image, int ox, int oy, int w, int h) {
  fill(image, ox, oy, ox + w, oy + h, {236, 234, 230});
  auto px = [&](double fx) { return ox + static_cast<int>(fx * w); };
  auto py = [&](double fy) { return oy + static_cast<int>(fy * h); };
  fill(image, px(0.15), py(0.25), px(0.85), py(0.55), {92, 64, 48});     // back
  fill(image, px(0.10), py(0.50), px(0.90), py(0.72), {120, 84, 60});    // seat
  fill(image, px(0.06), py(0.40), px(0.16), py(0.72), {70, 50, 38});     // left arm
  fill(image, px(0.86), py(0.45), px(0.92), py(0.72), {70, 50, 38});     // right arm
  fill(image, px(0.20), py(0.52), px(0.48), py(0.60), {196, 170, 140});  // cushion
  fill(image, px(0.14), py(0.72), px(0.17), py(0.82), {30, 30, 30});     // legs
  fill(image, px(0.83), py(0.72), px(0.86), py(0.82), {30, 30, 30});
}

media::Image sheet(int columns, int rows, int tile_w, int tile_h) {
  media::Image image = media::make_image("RGB", columns * tile_w, rows * tile_h);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) draw_sofa(image, c * tile_w, r * tile_h, tile_w, tile_h);
  }
  return image;
}

class MultiConcept : public ::testing::Test {
 protected:
  Json detect(const std::string& name, const media::Image& image) {
    return detect_multi_concept(dir_.write(name, media::encode_png(image)));
  }
  test::TempDir dir_;
};

TEST_F(MultiConcept, RepeatedTilesAreFlagged) {
  const Regex finding(R"((columns|rows)=(\d) periodicity=\d\.\d{3} cell_similarity=\d\.\d{3})");
  struct Case {
    const char* name;
    media::Image image;
    std::vector<std::string> findings;  // label=cells, in order
  };
  const Case cases[] = {
      {"pair.png", sheet(2, 1, 160, 120), {"columns=2"}},
      {"wide_pair.png", sheet(2, 1, 300, 90), {"columns=2"}},
      {"stack.png", sheet(1, 3, 200, 80), {"rows=3"}},
      {"grid.png", sheet(2, 2, 120, 100), {"columns=2", "rows=2"}},
  };
  for (const Case& c : cases) {
    Json verdict = detect(c.name, c.image);
    EXPECT_EQ(verdict["status"], "failed") << c.name;
    EXPECT_EQ(verdict["flag"], "MULTI_CONCEPT_IN_SINGLE_IMAGE") << c.name;
    const std::string reason = verdict["reason"].get<std::string>();
    std::vector<std::string> found;
    for (const auto& m : finding.find_all(reason)) found.push_back(std::string(m.group(1)) + "=" + std::string(m.group(2)));
    EXPECT_EQ(found, c.findings) << c.name << ": " << reason;
    // Findings are joined by "; " and nothing else stands in the reason.
    std::string rebuilt;
    for (const auto& m : finding.find_all(reason)) rebuilt += (rebuilt.empty() ? "" : "; ") + std::string(m.group(0));
    EXPECT_EQ(rebuilt, reason) << c.name;
  }
}

TEST_F(MultiConcept, SingleSubjectsPass) {
  media::Image one = media::make_image("RGB", 320, 240);
  draw_sofa(one, 0, 0, 320, 240);
  const Json passed = {{"status", "passed"}, {"flag", ""}, {"reason", ""}};
  EXPECT_EQ(detect("one.png", one), passed);
  EXPECT_EQ(detect("uniform.png", media::make_image("RGB", 200, 200, 128)), passed);
  // Two different products side by side repeat no cell.
  media::Image pair = sheet(2, 1, 160, 120);
  fill(pair, 160, 0, 320, 120, {236, 234, 230});
  fill(pair, 200, 20, 230, 110, {40, 40, 40});
  EXPECT_EQ(detect("different.png", pair)["status"], "passed");
}

TEST_F(MultiConcept, FilesThatDoNotOpen) {
  Json missing = detect_multi_concept(dir_ / "nowhere.png");
  EXPECT_EQ(missing.dump(), R"({"status":"unverified","flag":"","reason":"IMAGE_OPEN_FAILED:FileNotFound"})");
  EXPECT_EQ(detect_multi_concept(dir_.write("notes.txt", "hello"))["reason"], "IMAGE_OPEN_FAILED:UnidentifiedImage");
  EXPECT_EQ(detect_multi_concept(dir_.path())["reason"], "IMAGE_OPEN_FAILED:NotAFile");
  // The header reads, the pixels do not: the decoding error reaches the caller.
  const std::string png = media::encode_png(sheet(2, 1, 160, 120));
  const auto cut = dir_.write("cut.png", png.substr(0, png.size() / 2));
  EXPECT_THROW(detect_multi_concept(cut), media::ImageError);
}

TEST(MultiConceptStages, Periodicity) {
  EXPECT_EQ(_periodicity(std::vector<double>(23, 1.0)).cells, 0);
  std::vector<double> short_wave(23);
  for (int i = 0; i < 23; ++i) short_wave[i] = i % 2 ? 200 : 10;
  EXPECT_EQ(_periodicity(short_wave).cells, 0);
  EXPECT_EQ(_periodicity(std::vector<double>(120, 7.0)).strength, 0.0);  // flat

  // A wave with a period of 60 samples: two cells, full strength.
  std::vector<double> two(120), three(120);
  for (int i = 0; i < 120; ++i) {
    two[i] = i % 60 < 20 ? 200 : 40;
    three[i] = i % 40 < 10 ? 220 : 30;
  }
  Periodicity p2 = _periodicity(two);
  EXPECT_EQ(p2.cells, 2);
  EXPECT_NEAR(p2.strength, 1.0, 1e-12);
  EXPECT_EQ(_periodicity(three).cells, 3);
  // Period 30 repeats at the lags of 2 and 4 cells alike: the smaller count wins the tie.
  std::vector<double> four(120);
  for (int i = 0; i < 120; ++i) four[i] = i % 30 < 8 ? 250 : 20;
  EXPECT_EQ(_periodicity(four).cells, 2);
  // One narrow subject correlates negatively at every lag: no count is chosen.
  std::vector<double> spike(120, 0.0);
  for (int i = 55; i < 65; ++i) spike[i] = 255;
  EXPECT_EQ(_periodicity(spike).cells, 0);
  EXPECT_EQ(_periodicity(spike).strength, 0.0);
}

TEST(MultiConceptStages, CellsAndSimilarity) {
  Grid grid(6, std::vector<double>(5, 0.0));
  EXPECT_TRUE(_slice_cells(grid, "x", 3).empty());  // bands of 1, 2, 2: the first is too narrow
  EXPECT_EQ(_slice_cells(grid, "x", 2).size(), 2u);
  EXPECT_EQ(_slice_cells(grid, "y", 3).size(), 3u);
  EXPECT_EQ(_slice_cells(grid, "y", 3)[1].size(), 2u);
  EXPECT_EQ(_slice_cells(grid, "x", 2)[1][0].size(), 3u);  // columns 2..4
  EXPECT_EQ(_cell_similarity({}), 0.0);
  EXPECT_EQ(_cell_similarity({grid}), 0.0);
  EXPECT_EQ(_cell_similarity({grid, Grid(1, std::vector<double>(5))}), 0.0);  // one kept

  // Cells that differ by an offset or a positive factor normalise alike.
  Grid base(30, std::vector<double>(30));
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 30; ++x) base[y][x] = (x * 7 + y * 3) % 50;
  }
  Grid shifted = base, scaled = base, other = base;
  for (auto& row : shifted) for (double& v : row) v += 40;
  for (auto& row : scaled) for (double& v : row) v *= 2.5;
  for (int y = 0; y < 30; ++y) other[y][0] = 49 - other[y][0];
  EXPECT_DOUBLE_EQ(_cell_similarity({base, shifted}), 1.0);
  EXPECT_DOUBLE_EQ(_cell_similarity({scaled, base}), 1.0);
  EXPECT_LT(_cell_similarity({base, other}), 1.0);
  EXPECT_DOUBLE_EQ(_cell_similarity({other, base, shifted}), 1.0);  // the best pair counts

  EXPECT_EQ(_profile({{1, 2}, {3, 4}}, 2, 2, "x"), (std::vector<double>{2, 3}));
  EXPECT_EQ(_profile({{1, 2}, {3, 4}}, 2, 2, "y"), (std::vector<double>{1.5, 3.5}));
}

TEST(MultiConceptStages, GridIsGreySquare) {
  media::Image wide = media::make_image("RGB", 300, 40);
  fill(wide, 0, 0, 150, 40, {255, 0, 0});
  Grid grid = _grids(wide);
  ASSERT_EQ(grid.size(), 120u);
  ASSERT_EQ(grid[0].size(), 120u);
  EXPECT_EQ(grid[60][10], 76.0);  // BT.601 luma of pure red
  EXPECT_EQ(grid[60][110], 0.0);
}

}  // namespace
}  // namespace morvat::skills
