// The fidelity guard: a conservative, explainable judgement of an engine's output against its
// source. Statistics come from copies reduced to fit 256 x 256, so beyond decoding the cost does
// not grow with the output size. Sums run in index order (deterministic).
#include <algorithm>
#include <cmath>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "media/image.hpp"
#include "skills/visual_fidelity.hpp"

namespace morvat::skills {

namespace {

constexpr int kStatsBox = 256;
// Relative to the source ratio: a 1.5 source accepts about 1.482 to 1.518.
constexpr double kAspectMax = 0.012;
constexpr double kColorMax = 0.13;
constexpr double kSaturationMax = 0.12;
constexpr double kLuminanceMax = 0.13;
constexpr double kEdgeRatioMax = 2.4;
constexpr double kEdgeRatioMin = 0.35;

// Mean of the grey picture after the 3 x 3 edge kernel (centre 8, the eight neighbours -1), each
// result clipped to 0..255; the one-pixel border keeps its grey values.
double mean_edge_strength(const media::Image& grey) {
  const int w = grey.width;
  const int h = grey.height;
  const std::uint8_t* g = grey.pixels.data();
  double sum = 0.0;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = g + static_cast<std::size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      int v = row[x];
      // Border pixels lack some of the eight neighbours, so a picture under 3 pixels on a side is
      // all border and yields its mean grey. In a flat area of 100 the kernel gives 800 - 800 = 0,
      // a lone 110 there gives 880 - 800 = 80, and a lone 90 gives -80, clipped to 0.
      if (y > 0 && y < h - 1 && x > 0 && x < w - 1) {
        const std::uint8_t* up = row - w;
        const std::uint8_t* down = row + w;
        int around = up[x - 1] + up[x] + up[x + 1] + row[x - 1] + row[x + 1] + down[x - 1] + down[x] + down[x + 1];
        v = std::clamp(8 * row[x] - around, 0, 255);
      }
      sum += v;
    }
  }
  return sum / (static_cast<double>(w) * h);
}

}  // namespace

ImageStats _image_stats(const std::filesystem::path& path) {
  media::Image rgb = media::convert(media::open(path), "RGB");
  const media::ImageSize fit = media::thumbnail_size(rgb.width, rgb.height, kStatsBox, kStatsBox);
  if (fit != media::ImageSize{rgb.width, rgb.height}) {
    rgb = media::resize(rgb, fit.width, fit.height, media::Filter::Bicubic);
  }
  // Made from the reduced copy, so grey pixel i belongs to RGB pixel i in the loop below.
  const media::Image grey = media::convert(rgb, "L");
  const std::size_t count = static_cast<std::size_t>(rgb.width) * rgb.height;

  double red = 0, green = 0, blue = 0, saturation = 0, luminance = 0;
  const std::uint8_t* p = rgb.pixels.data();
  for (std::size_t i = 0; i < count; ++i, p += 3) {
    red += p[0];
    green += p[1];
    blue += p[2];
    // For (200, 100, 50) the saturation is (255 * 150 + 100) / 200 = 191 in whole numbers. Black
    // has a highest channel of 0, which cannot be a divisor, and counts as 0.
    const int high = std::max({p[0], p[1], p[2]});
    const int low = std::min({p[0], p[1], p[2]});
    // HSV saturation on 0..255, rounded to the nearest level.
    saturation += high == 0 ? 0 : (255 * (high - low) + high / 2) / high;
    luminance += grey.pixels[i];
  }
  const double n = static_cast<double>(count);
  ImageStats stats;
  stats.luminance = luminance / n;
  stats.saturation = saturation / n;
  stats.red = red / n;
  stats.green = green / n;
  stats.blue = blue / n;
  stats.edge_strength = mean_edge_strength(grey);
  return stats;
}

Json fidelity_guard(const std::filesystem::path& source_path, const std::filesystem::path& result_path,
                    std::string_view skill, const Json& target_resolution) {
  // Both headers are read before any pixel is decoded, so a file that is no image fails early,
  // with SOURCE_IMAGE_INVALID for the result file as well.
  const auto [sw, sh] = image_dimensions(source_path);
  const auto [rw, rh] = image_dimensions(result_path);
  const ImageStats source = _image_stats(source_path);
  const ImageStats result = _image_stats(result_path);

  const double source_ratio = static_cast<double>(sw) / sh;
  const double output_ratio = static_cast<double>(rw) / rh;
  // A 1500 x 1000 source and a 4096 x 2731 output differ by about 0.00012, well inside the limit.
  // A result turned by 90 degrees goes from 1.5 to 0.667, a drift of 0.56, and fails.
  const double aspect_drift = std::abs(source_ratio - output_ratio) / std::max(source_ratio, 0.0001);
  // 765 is 3 x 255, which puts the drift on 0 to 1. Three channels each off by 30 give 90 / 765 =
  // 0.118 and pass; off by 34 gives 0.133 and fails. These are picture-wide means, so opposite
  // local shifts can cancel out.
  const double color_drift = (std::abs(source.red - result.red) + std::abs(source.green - result.green) +
                              std::abs(source.blue - result.blue)) /
                             765.0;
  const double saturation_drift = std::abs(source.saturation - result.saturation) / 255.0;
  const double luminance_drift = std::abs(source.luminance - result.luminance) / 255.0;
  // The floor of 1.0 keeps a nearly flat source from inflating the ratio: 0.2 against 2.0 gives
  // 2.0, not 10.
  const double edge_ratio = result.edge_strength / std::max(source.edge_strength, 1.0);
  const bool resolution_increased = rw >= sw && rh >= sh;
  // Upper-cased but not trimmed: " 4K" is no label and sets no requirement.
  const std::string target_label = value::is_empty(target_resolution)
                                       ? std::string()
                                       : text::upper(value::text_form(target_resolution));
  const int target_edge = target_long_edge(target_label).value_or(0);
  // A source already larger than the label raises the bar: 6000 x 4000 with 4K requires 6000, not
  // 4096.
  const int required_edge = std::max({sw, sh, target_edge});
  const bool target_reached = target_edge == 0 || std::max(rw, rh) >= required_edge;

  const bool geometry = aspect_drift <= kAspectMax;
  const bool luminance_ok = luminance_drift <= kLuminanceMax;
  // One cause can cost two passes: aspect drift and luminance drift each decide a pair of entries,
  // and an edge ratio above 2.4 fails two.
  const std::pair<const char*, bool> automated[] = {
      {"geometry_consistency", geometry},
      {"composition_consistency", geometry},
      {"color_drift", color_drift <= kColorMax},
      {"saturation_drift", saturation_drift <= kSaturationMax},
      {"white_balance_drift", luminance_ok},
      {"material_consistency", edge_ratio <= kEdgeRatioMax},
      {"lighting_drift", luminance_ok},
      {"edge_structure_drift", edge_ratio >= kEdgeRatioMin && edge_ratio <= kEdgeRatioMax},
      {"resolution_increased", resolution_increased},
      {"target_resolution_reached", target_reached},
  };
  Json checks = Json::object();
  int passed = 0;
  for (const auto& [name, ok] : automated) {
    checks[name] = ok;
    passed += ok ? 1 : 0;
  }
  // Text rather than a boolean, and outside the passed count, so readers of checks must accept
  // both types.
  checks["object_add_remove"] = "PENDING_GOLDEN_SET_REVIEW";
  // The 10 here and in the score is the length of automated; change them together. Upscaling thus
  // needs a score of 100, while restoring can be approved with as little as 20, from the two
  // geometry entries.
  const bool approved = skill == TRUE_UPSCALE ? passed == 10 : geometry;

  Json metrics = Json::object();
  // Rounded for the report alone; the verdicts used the full values, so a drift of 0.012004 is
  // shown as 0.012 yet fails.
  metrics["aspect_drift"] = num::round_half_even(aspect_drift, 5);
  metrics["color_drift"] = num::round_half_even(color_drift, 5);
  metrics["saturation_drift"] = num::round_half_even(saturation_drift, 5);
  metrics["luminance_drift"] = num::round_half_even(luminance_drift, 5);
  metrics["edge_ratio"] = num::round_half_even(edge_ratio, 5);
  metrics["target_long_edge"] = target_edge;

  Json report = Json::object();
  report["approved"] = approved;
  report["semantic_review_required"] = true;
  report["score"] = num::round_half_even(100.0 * passed / 10.0, 1);
  report["checks"] = std::move(checks);
  report["source_width"] = sw;
  report["source_height"] = sh;
  report["output_width"] = rw;
  report["output_height"] = rh;
  report["metrics"] = std::move(metrics);
  return report;
}

Json result_metadata(const ResultMetadataInput& input) {
  const Json& guard = input.guard;
  Json out = Json::object();
  out["skill"] = input.skill;
  out["source_image_id"] = input.source_image_id;
  out["target_resolution"] = input.target_resolution;
  out["output_width"] = guard.at("output_width");
  out["output_height"] = guard.at("output_height");
  out["provider"] = input.provider.provider_id();
  out["model"] = input.provider.model();
  out["fidelity_score"] = guard.at("score");
  // Needs a real boolean: a number 1 or the text "true" gives FAIL.
  out["fidelity_status"] = guard.at("approved").is_boolean() && guard.at("approved").get<bool>() ? "PASS" : "FAIL";
  out["created_at"] = timeutil::utc_isoformat(timeutil::Clock::now(), true);
  out["latency_ms"] = std::max<std::int64_t>(0, input.latency_ms);
  out["credits_cost"] = nullptr;
  if (!input.restore_level.empty()) out["restore_level"] = input.restore_level;
  return out;
}

}  // namespace morvat::skills
