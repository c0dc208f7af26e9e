/*
 * Turns the ratio text and size text of an image request into a number, a canonical text and an
 * output size that agree with each other. Ratio text is normalised, then tried as an alias, then
 * as A:B, and only then taken from the size; a value of 0.0 means no ratio, and the text and
 * alignment functions test for it. On the size side, a quality tier or an exact match picks a
 * standard size, which is then aligned to the requested ratio. No state is kept, so calls may come
 * in any order.
 */
#include "generation/aspect_ratio.hpp"

#include <charconv>
#include <cmath>
#include <numeric>
#include <optional>

#include "core/numbers.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "helpers/common.hpp"

namespace morvat::generation {

namespace {

using helpers::parse_size_pair;
using helpers::size_text;

// Compared after upper-casing, so new entries must be upper case.
constexpr tables::Texts<5> ASPECT_RATIO_AUTO_TOKENS = {"", "NONE", "AUTO", "AUTOMATIC", "DEFAULT"};
// A multiple of 16 (94 * 16), so it already lies on the default grid.
constexpr int kDefaultLongEdge = 1504;
// Relative, not absolute: 1920x1088 is about 0.7% off 16:9 and is left as it is.
constexpr double kAlignTolerance = 0.02;

// Trimmed, upper-cased, ASCII blanks removed; an auto token reads as "".
std::string normalized_ratio(std::string_view value) {
  // Blanks go before the token test, so "auto matic" is automatic here although
  // _is_aspect_ratio_auto alone rejects it. " 16 : 9 " becomes "16:9".
  std::string raw = text::upper(text::trim(value));
  std::erase(raw, ' ');
  return _is_aspect_ratio_auto(raw) ? std::string() : raw;
}

std::optional<double> alias_value(std::string_view raw) {
  for (const auto& [name, value] : ASPECT_RATIO_ALIASES) {
    if (raw == name) return value;
  }
  return std::nullopt;
}

// One side of A:B: decimal digits of any script, optionally "." and more digits, at `pos`;
// appended to `ascii` as ASCII. False when there is none.
bool read_decimal(std::string_view s, std::size_t& pos, std::string& ascii) {
  // Advances by the decoded length, since a digit outside ASCII takes several bytes. An invalid
  // sequence ends the run like any other non-digit.
  auto digits = [&]() {
    bool any = false;
    while (pos < s.size()) {
      text::Decoded d = text::decode_one(s, pos);
      const int v = d.valid ? text::decimal_value(d.cp) : -1;
      if (v < 0) break;
      ascii += static_cast<char>('0' + v);
      pos += d.length;
      any = true;
    }
    return any;
  };
  if (!digits()) return false;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t mark = pos;
    ++pos;
    ascii += '.';
    // A point needs digits on both sides. "5." fails, with the position and the text put back to
    // just before the point.
    if (!digits()) {
      pos = mark;
      ascii.pop_back();
      return false;
    }
  }
  return true;
}

// Either side may be 0 here; aspect_ratio_value does the check before dividing.
struct ExplicitRatio {
  double a = 0;
  double b = 0;
};

// The whole text is A:B.
std::optional<ExplicitRatio> explicit_ratio(std::string_view raw) {
  std::size_t pos = 0;
  std::string a, b;
  if (!read_decimal(raw, pos, a) || pos >= raw.size() || raw[pos] != ':') return std::nullopt;
  ++pos;
  // Trailing text is refused, so "16:9:1" is no ratio.
  if (!read_decimal(raw, pos, b) || pos != raw.size()) return std::nullopt;
  ExplicitRatio r;
  // A number too large for a double leaves the field at 0, which the caller then treats as no
  // explicit ratio.
  std::from_chars(a.data(), a.data() + a.size(), r.a);
  std::from_chars(b.data(), b.data() + b.size(), r.b);
  return r;
}

// The other edge of a size with long edge `edge`, on multiples of `multiple`.
std::int64_t edge_on_grid(double exact, int multiple) {
  // For 16:9 on the long edge 1504 the exact height is 846; 846 / 16 = 52.875 rounds to 53, giving
  // 848. The lower bound keeps a very narrow shape from rounding to 0.
  return std::max<std::int64_t>(multiple, num::round_to_int(exact / multiple) * multiple);
}

}  // namespace

bool _is_aspect_ratio_auto(std::string_view raw) {
  return tables::contains(ASPECT_RATIO_AUTO_TOKENS, text::upper(text::trim(raw)));
}

double aspect_ratio_value(std::string_view aspect_ratio, std::string_view size) {
  const std::string raw = normalized_ratio(aspect_ratio);
  if (auto alias = alias_value(raw)) return *alias;
  // A ratio with a zero side, such as "0:5", is passed over and the size decides.
  if (auto r = explicit_ratio(raw); r && r->a > 0 && r->b > 0) return r->a / r->b;
  const helpers::SizePair pair = parse_size_pair(size);
  if (!pair.usable()) return 0.0;
  return static_cast<double>(pair.width) / static_cast<double>(pair.height);
}

std::string canonical_aspect_ratio(std::string_view aspect_ratio, std::string_view size) {
  const std::string raw = normalized_ratio(aspect_ratio);
  if (alias_value(raw)) return raw;
  if (aspect_ratio_value(raw, size) == 0.0) return {};
  const helpers::SizePair pair = parse_size_pair(size);
  if (raw.empty() && pair.usable()) {
    // 1920x1080 has the divisor 120 and gives "16:9".
    const std::int64_t g = std::gcd(pair.width, pair.height);
    return std::to_string(pair.width / g) + ":" + std::to_string(pair.height / g);
  }
  return raw;
}

std::string align_size_to_aspect_ratio(std::string_view size, std::string_view aspect_ratio, int multiple) {
  // Keeps a zero or negative multiple from reaching the division in edge_on_grid.
  multiple = std::max(1, multiple);
  const double r = aspect_ratio_value(aspect_ratio, "");
  if (r <= 0) return std::string(size);
  helpers::SizePair pair = parse_size_pair(size);
  if (!pair.usable()) {
    if (r >= 1) {
      pair = {kDefaultLongEdge, edge_on_grid(kDefaultLongEdge / r, multiple)};
    } else {
      pair = {edge_on_grid(kDefaultLongEdge * r, multiple), kDefaultLongEdge};
    }
  }
  const double actual = static_cast<double>(pair.width) / static_cast<double>(pair.height);
  if (std::fabs(actual / r - 1.0) <= kAlignTolerance) return size_text(pair.width, pair.height);
  // The longer edge is kept whichever side it was on, so the orientation can turn: 1024x1536 at
  // 16:9 becomes 1536x864.
  const std::int64_t edge = std::max(pair.width, pair.height);
  const double e = static_cast<double>(edge);
  if (r >= 1) return size_text(edge, edge_on_grid(e / r, multiple));
  return size_text(edge_on_grid(e * r, multiple), edge);
}

std::string aspect_ratio_prompt_directive(std::string_view aspect_ratio, std::string_view size) {
  const std::string ratio = canonical_aspect_ratio(aspect_ratio, size);
  if (ratio.empty()) return {};
  std::string line(USER_ASPECT_RATIO_HARD_OVERRIDE_V1);
  line += ": FINAL OUTPUT MUST USE ASPECT RATIO ";
  line += ratio;
  line +=
      ". This ratio is a hard generation constraint and overrides conflicting user text, reference-image "
      "framing, provider defaults, and any legacy size inference. Do not crop, pad, letterbox, or change the "
      "requested ratio.";
  return line;
}

// An exact standard size wins over the quality: "1920x1080" with "4k" stays 1920x1080.
helpers::SizePair standard_image_output_size(std::string_view size, std::string_view quality) {
  const helpers::SizePair pair = parse_size_pair(size);
  for (const helpers::SizePair& standard : STANDARD_IMAGE_OUTPUT_SIZES) {
    if (pair == standard) return standard;
  }
  const std::string tier = text::lower(text::trim(quality));
  if (tier == "2k" || tier == "medium") return STANDARD_IMAGE_OUTPUT_SIZES[1];
  if (tier == "4k" || tier == "high") return STANDARD_IMAGE_OUTPUT_SIZES[2];
  return {};
}

std::string canonical_image_generation_size(std::string_view size, std::string_view quality) {
  const helpers::SizePair standard = standard_image_output_size(size, quality);
  if (standard.usable()) return size_text(standard.width, standard.height);
  return std::string(size);
}

std::string contract_generation_size(std::string_view size, std::string_view quality,
                                     std::string_view aspect_ratio) {
  const std::string sized = canonical_image_generation_size(size, quality);
  // Only a standard size is aligned. "1000x1000" without a known tier passes unchanged even under
  // "16:9".
  if (aspect_ratio.empty() || !standard_image_output_size(size, quality).usable()) return sized;
  // "1024x1024" with "2k" and "9:16" first becomes 2752x1536. Its long edge 2752 then turns into
  // the height, and 2752 * 0.5625 = 1548 rounds to 1552 on the grid: 1552x2752.
  return align_size_to_aspect_ratio(sized, aspect_ratio);
}

}  // namespace morvat::generation
