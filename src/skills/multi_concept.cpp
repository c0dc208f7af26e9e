/*
 * Shrinks an image to a small grey grid and looks along each axis for the same content repeated
 * side by side. For one axis the grid is averaged into a profile, the profile yields the best cell
 * count, the grid is cut into that many cells and the cells are compared. An axis adds a finding
 * when both of its scores reach their limits, and one finding is enough for a failed verdict. The
 * stages share no state; each works on the values the one before it returned.
 */
#include "skills/multi_concept.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "core/text.hpp"
#include "media/image.hpp"
#include "skills/design_direction.hpp"

namespace morvat::skills {

namespace multi_concept_detail {

namespace {

constexpr int kShortestProfile = 24;
constexpr double kEnergyFloor = 0.000001;
constexpr int kShortestOverlap = 4;
constexpr double kNormFloor = 0.000001;
constexpr int kNarrowestBand = 2;
constexpr int kCellSide = 24;
constexpr double kSpreadFloor = 1.0;
constexpr int kSupportedCells[] = {2, 3, 4};

}  // namespace

// Reduces to one grey channel first, so pixel (x, y) sits at y * size + x with no channel factor.
Grid _grids(media::Image image, int size) {
  const media::Image grey = media::resize(media::convert(std::move(image), "L"), size, size, media::Filter::Bicubic);
  Grid grid(size, std::vector<double>(size));
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) grid[y][x] = grey.pixels[static_cast<std::size_t>(y) * size + x];
  }
  return grid;
}

// Indexes the grid unchecked: width and height must be positive and no larger than its sides.
std::vector<double> _profile(const Grid& grid, int width, int height, std::string_view axis) {
  std::vector<double> profile;
  if (axis == "x") {
    profile.reserve(width);
    for (int x = 0; x < width; ++x) {
      double sum = 0.0;
      for (int y = 0; y < height; ++y) sum += grid[y][x];
      profile.push_back(sum / height);
    }
  } else {
    profile.reserve(height);
    for (int y = 0; y < height; ++y) {
      double sum = 0.0;
      for (int x = 0; x < width; ++x) sum += grid[y][x];
      profile.push_back(sum / width);
    }
  }
  return profile;
}

// Compares the profile with itself shifted by one cell and keeps the best match. At 120 entries
// the shifts are 60, 40 and 30, all above the smallest allowed cell of 120 * 0.18 = 21.6. The best
// starts at strength 0, so a negative correlation never wins, and an exact tie keeps the smaller
// cell count.
Periodicity _periodicity(const std::vector<double>& profile) {
  const int n = static_cast<int>(profile.size());
  if (n < kShortestProfile) return {};
  double sum = 0.0;
  for (double v : profile) sum += v;
  const double mean = sum / n;
  std::vector<double> centered(n);
  double energy = 0.0;
  for (int i = 0; i < n; ++i) {
    centered[i] = profile[i] - mean;
    energy += centered[i] * centered[i];
  }
  // A flat profile has no pattern; its near-zero energy would turn noise into a score.
  if (energy <= kEnergyFloor) return {};

  Periodicity best;
  for (int cells : kSupportedCells) {
    const int shift = n / cells;
    if (shift < n * _MIN_CELL_RATIO || shift >= n) continue;
    const int overlap = n - shift;
    if (overlap < kShortestOverlap) continue;
    double dot = 0.0, left = 0.0, right = 0.0;
    for (int i = 0; i < overlap; ++i) dot += centered[i] * centered[i + shift];
    // Each side of the overlap has its own energy, which keeps the ratio within -1 to 1, rounding
    // aside.
    for (int i = 0; i < overlap; ++i) left += centered[i] * centered[i];
    for (int i = 0; i < overlap; ++i) right += centered[i + shift] * centered[i + shift];
    const double norm = std::pow(left * right, 0.5);
    const double strength = norm > kNormFloor ? dot / norm : 0.0;
    if (strength > best.strength) best = {cells, strength};
  }
  return best;
}

std::vector<Grid> _slice_cells(const Grid& grid, std::string_view axis, int cells) {
  const bool columns = axis == "x";
  const int n = columns ? (grid.empty() ? 0 : static_cast<int>(grid[0].size())) : static_cast<int>(grid.size());
  const double step = static_cast<double>(n) / cells;
  std::vector<Grid> out;
  for (int i = 0; i < cells; ++i) {
    // Both edges come from the same unrounded step, so neighbouring bands meet without gap or
    // overlap: 10 columns in 3 cells give 0-3, 3-6 and 6-10.
    const int start = static_cast<int>(i * step);
    const int end = static_cast<int>((i + 1) * step);
    if (end - start < kNarrowestBand) return {};
    Grid cell;
    if (columns) {
      for (const auto& row : grid) cell.emplace_back(row.begin() + start, row.begin() + end);
    } else {
      cell.assign(grid.begin() + start, grid.begin() + end);
    }
    out.push_back(std::move(cell));
  }
  return out;
}

double _cell_similarity(const std::vector<Grid>& cells) {
  if (cells.size() < 2) return 0.0;
  std::vector<std::vector<double>> kept;
  for (const Grid& cell : cells) {
    const int h = static_cast<int>(cell.size());
    const int w = h == 0 ? 0 : static_cast<int>(cell[0].size());
    if (h < 2 || w < 2) continue;
    std::vector<double> flat;
    flat.reserve(kCellSide * kCellSide);
    for (int gy = 0; gy < kCellSide; ++gy) {
      const int y = std::min(h - 1, gy * h / kCellSide);
      for (int gx = 0; gx < kCellSide; ++gx) flat.push_back(cell[y][std::min(w - 1, gx * w / kCellSide)]);
    }
    const auto [low, high] = std::minmax_element(flat.begin(), flat.end());
    // Copied out because `low` points into `flat`, which the loop below rewrites.
    const double lowest = *low;
    const double spread = std::max(kSpreadFloor, *high - lowest);
    for (double& v : flat) v = (v - lowest) / spread;
    kept.push_back(std::move(flat));
  }
  if (kept.size() < 2) return 0.0;
  // The closest pair decides, so one odd cell does not hide two equal ones. Over 576 samples a
  // total difference of 28.8 scores 0.95, just short of the 0.955 limit.
  double best = 0.0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (std::size_t j = i + 1; j < kept.size(); ++j) {
      double diff = 0.0;
      for (std::size_t k = 0; k < kept[i].size(); ++k) diff += std::abs(kept[i][k] - kept[j][k]);
      best = std::max(best, 1.0 - diff / static_cast<double>(kept[i].size()));
    }
  }
  return best;
}

}  // namespace multi_concept_detail

namespace {

// Why a file did not open, as a short kind name.
std::string open_failure_kind(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Tested before `ec`, which may be set for a missing path as well.
  if (status.type() == std::filesystem::file_type::not_found) return "FileNotFound";
  if (ec) return "Unreadable";
  if (status.type() != std::filesystem::file_type::regular) return "NotAFile";
  return "UnidentifiedImage";
}

std::string fixed3(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", v);
  return buffer;
}

}  // namespace

Json detect_multi_concept(const std::filesystem::path& image_path) {
  using namespace multi_concept_detail;
  // Probing first separates a file that does not open, which becomes a verdict, from one that
  // fails later while decoding.
  try {
    media::probe_file(image_path);
  } catch (const media::ImageShortage&) {
    throw;  // no thread, descriptor or memory to open it: refused, not unverified
  } catch (const std::exception&) {
    return qa_verdict("unverified", "", "IMAGE_OPEN_FAILED:" + open_failure_kind(image_path));
  }
  // Pixels are decoded here; a failure now (a truncated file) goes to the caller.
  const Grid grid = _grids(media::open(image_path));
  std::vector<std::string> reasons;
  for (const auto& [axis, label] : {std::pair{"x", "columns"}, std::pair{"y", "rows"}}) {
    const Periodicity found = _periodicity(_profile(grid, _GRID, _GRID, axis));
    // Without a strong enough repeat there is no cell count worth cutting at.
    if (found.cells < 2 || found.strength < _PERIODICITY_MIN) continue;
    const double similarity = _cell_similarity(_slice_cells(grid, axis, found.cells));
    if (similarity >= _CELL_SIMILARITY_MIN) {
      reasons.push_back(std::string(label) + "=" + std::to_string(found.cells) + " periodicity=" +
                        fixed3(found.strength) + " cell_similarity=" + fixed3(similarity));
    }
  }
  if (reasons.empty()) return qa_verdict("passed");
  return qa_verdict("failed", MULTI_CONCEPT_FLAG, text::join(reasons, "; "));
}

}  // namespace morvat::skills
