#pragma once
// Offline multi-concept detector: decides whether one generated image tiles the same product 2, 3
// or 4 times (contact sheet, comparison board, triptych, grid) instead of showing one product.
// Two signals must both fire on an axis: the collapsed luminance profile of a 120 x 120 grey grid
// repeats with a lag of one cell (autocorrelation), and the cells cut at that period are nearly
// identical after normalisation. Deterministic; no state; blocking (one decode, then arithmetic).
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "media/image.hpp"

namespace morvat::skills {

inline constexpr std::string_view MULTI_CONCEPT_FLAG = "MULTI_CONCEPT_IN_SINGLE_IMAGE";

// A `QaVerdict` {"status", "flag", "reason"}:
//   passed      -> "", ""
//   failed      -> MULTI_CONCEPT_FLAG, findings such as "columns=2 periodicity=0.991
//                  cell_similarity=0.998", columns before rows, joined by "; "
//   unverified  -> "", "IMAGE_OPEN_FAILED:<kind>" when the file is missing or no image
//                  (kinds: FileNotFound, NotAFile, UnidentifiedImage)
// A file whose header reads but whose pixels cannot be decoded throws media::ImageError.
// `image_path` is a path the caller resolved (never raw request text).
Json detect_multi_concept(const std::filesystem::path& image_path);

// The stages, exposed for tests.
namespace multi_concept_detail {

inline constexpr int _GRID = 120;
inline constexpr double _PERIODICITY_MIN = 0.72;
inline constexpr double _CELL_SIMILARITY_MIN = 0.955;
inline constexpr double _MIN_CELL_RATIO = 0.18;

// grid[y][x], grey levels 0..255.
using Grid = std::vector<std::vector<double>>;

struct Periodicity {
  int cells = 0;        // 2, 3 or 4; 0 when none matched
  double strength = 0;  // normalised autocorrelation at a lag of one cell; 0 when cells is 0
};

// Grey (BT.601), resized to size x size with bicubic (aspect not kept), read row by row.
Grid _grids(media::Image image, int size = _GRID);
// Column means for axis "x", row means for any other axis.
std::vector<double> _profile(const Grid& grid, int width, int height, std::string_view axis);
Periodicity _periodicity(const std::vector<double>& profile);
// Bands of columns ("x") or rows, left to right or top to bottom; empty when a band would be
// narrower than 2.
std::vector<Grid> _slice_cells(const Grid& grid, std::string_view axis, int cells);
// 1 - mean absolute difference of the most similar pair of cells, each resampled to 24 x 24 by
// nearest sampling and normalised by its own range (at least 1 grey level).
double _cell_similarity(const std::vector<Grid>& cells);

}  // namespace multi_concept_detail

}  // namespace morvat::skills
