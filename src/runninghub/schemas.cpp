/*
 * Turns a model's parameter schema and a requested size into values for a request body. Fields are
 * looked up in the schema, a wish is checked against the field's options, and the defaults pass
 * then fills in keys the body still lacks, so it belongs after the caller's own values are set.
 * The size helpers work without a schema, translating between pixel pairs, aspect ratios and
 * resolution classes, and give the caller's fallback when the text fits none of them. No function
 * here keeps state between calls, apart from constant tables and one compiled pattern.
 */
#include "runninghub/schemas.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <utility>

#include "core/numbers.hpp"
#include "core/regex.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/image_parsing.hpp"
#include "runninghub/values.hpp"

namespace morvat::runninghub {

namespace {

using detail::text_of;

std::optional<double> as_float(const Json& v) {
  std::optional<double> d;
  if (v.is_boolean()) d = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_number()) d = v.get<double>();
  else if (v.is_string()) d = num::parse_float(v.get_ref<const std::string&>());
  // A body with inf or nan could not be sent as JSON: such a default is kept as it is.
  if (d && !std::isfinite(*d)) return std::nullopt;
  return d;
}

// Expects `type` in upper case. A value that cannot be converted is returned unchanged rather than
// dropped, so for FLOAT "0.5" becomes 0.5 and "abc" stays text. For BOOLEAN a string is true only
// when it spells "true" in any case, so "1" and "yes" give false; values that are not strings go
// by truthiness.
Json converted(const Json& value, const std::string& type) {
  if (type == "BOOLEAN") {
    if (value.is_string()) return text::lower(value.get_ref<const std::string&>()) == "true";
    return value::truthy(value);
  }
  if (type == "INT" || type == "INTEGER") {
    // Whole numbers past 64 bits have no integer form here; such a value is kept as it is.
    if (auto n = detail::whole_number(value)) return *n;
    return value;
  }
  if (type == "FLOAT") {
    if (auto d = as_float(value)) return *d;
    return value;
  }
  return value;
}

std::string text_of_size(const Json& size) { return std::string(text::trim(text_of(size))); }

}  // namespace

std::vector<std::string> runninghub_schema_options(const Json& field) {
  std::vector<std::string> out;
  const Json* options = value::get(field, "options");
  if (options == nullptr || !options->is_array()) return out;
  for (const Json& option : *options) {
    // Options come bare or as objects with a "value": ["1k", {"value": "2k"}, {"label": "x"}, ""]
    // gives "1k" and "2k". An object without a value and an empty text are skipped, so they can be
    // neither matched nor picked as the first option.
    const Json* v = option.is_object() ? value::get(option, "value") : &option;
    if (v == nullptr || v->is_null()) continue;
    std::string text = text_of(*v);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// The order of `params` decides, not the order of `keys`: with keys size, ratio and fields ratio,
// size the ratio field is returned. Matching ignores case. The pointer refers into `params`, which
// must outlive it and stay unchanged while it is used.
const Json* runninghub_schema_field(const Json& params, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> wanted;
  for (std::string_view key : keys) {
    // An empty key is left out because it would match a field whose fieldKey or label is empty.
    if (!key.empty()) wanted.push_back(text::lower(key));
  }
  if (wanted.empty() || !params.is_array()) return nullptr;
  for (const Json& field : params) {
    if (!field.is_object()) continue;
    for (std::string_view name : {"fieldKey", "label"}) {
      const std::string own = text::lower(text_of(value::get(field, name)));
      if (std::find(wanted.begin(), wanted.end(), own) != wanted.end()) return &field;
    }
  }
  return nullptr;
}

// Tries the wish, then the default, then the first option, then "". With options "1k" and "2k" and
// default "2k", the wish " 1k " gives "1k" and "4k" gives "2k". A wish comes back as trimmed text
// and must match an option exactly, case included; the default keeps its JSON type and is not
// checked against the options.
Json runninghub_schema_value(const Json* field, const Json& preferred) {
  const std::string wish(preferred.is_null() ? std::string_view() : text::trim(text_of(preferred)));
  const std::vector<std::string> allowed = field != nullptr ? runninghub_schema_options(*field)
                                                            : std::vector<std::string>();
  if (!wish.empty() && (allowed.empty() || std::find(allowed.begin(), allowed.end(), wish) != allowed.end())) {
    return wish;
  }
  const Json* fallback = field != nullptr ? value::get(*field, "defaultValue") : nullptr;
  if (fallback != nullptr && !fallback->is_null() && !text_of(*fallback).empty()) return *fallback;
  return allowed.empty() ? std::string() : allowed.front();
}

Json& runninghub_apply_schema_defaults(Json& body, const Json& params) {
  if (!params.is_array()) return body;
  for (const Json& field : params) {
    if (!field.is_object()) continue;
    const std::string key(text::trim(text_of(value::get(field, "fieldKey"))));
    // A key already in the body is left alone even when its value is null.
    if (key.empty() || body.contains(key)) continue;
    Json fallback = field.value("defaultValue", Json());
    // Only null and the empty string count as no default; false and 0 are real defaults and are
    // sent.
    if (fallback.is_null() || (fallback.is_string() && fallback.get_ref<const std::string&>().empty())) {
      const Json* required = value::get(field, "required");
      const std::vector<std::string> allowed = runninghub_schema_options(field);
      // Without a default, a field is filled only if "required" is the JSON boolean true and it
      // has options; otherwise the key stays out of the body.
      if (required == nullptr || !required->is_boolean() || !required->get<bool>() || allowed.empty()) continue;
      fallback = allowed.front();
    }
    body[key] = converted(fallback, text::upper(text_of(value::get(field, "type"))));
  }
  return body;
}

std::string runninghub_aspect_from_size(const Json& size, std::string_view fallback) {
  const helpers::SizePair pair = helpers::parse_size_pair(size);
  if (pair.usable()) {
    // The ratio is reduced exactly, not rounded to a common one: 1920x1080 has divisor 120 and
    // gives "16:9", while 1366x768 has divisor 2 and gives "683:384".
    const std::int64_t g = std::gcd(pair.width, pair.height);
    return std::to_string(pair.width / g) + ":" + std::to_string(pair.height / g);
  }
  const std::string text = text::lower(text_of_size(size));
  static const Regex ratio(R"(\d+\s*:\s*\d+)");
  if (text == "auto" || ratio.fullmatch(text)) {
    std::string out;
    // Joining the pieces removes inner spaces, so "16 : 9" comes out as "16:9".
    for (const std::string& piece : text::split_ws(text)) out += piece;
    return out;
  }
  return std::string(fallback);
}

std::string runninghub_resolution_from_size(const Json& size, std::string_view fallback) {
  const helpers::SizePair pair = helpers::parse_size_pair(size);
  if (pair.usable()) {
    // The longer edge decides, so orientation does not matter: 1024x1024 is "1k", 1080x1920 is
    // "2k" and 3840x2160 is "4k". The limits 1400 and 3200 belong to the higher class.
    const std::int64_t edge = std::max(pair.width, pair.height);
    return edge >= 3200 ? "4k" : edge >= 1400 ? "2k" : "1k";
  }
  static constexpr tables::Texts<7> kClasses = {"720p", "1080p", "480p", "native1080p", "1k", "2k", "4k"};
  const std::string text = text::lower(text_of_size(size));
  // Class names are matched in lower case, so "2K" gives "2k"; the fallback is returned exactly as
  // passed.
  return tables::contains(kClasses, text) ? text : std::string(fallback);
}

std::string runninghub_size_for_aspect(const Json& aspect_ratio, std::string_view fallback) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSizes = {{
      {"9:16", "720x1280"}, {"16:9", "1280x720"}, {"1:1", "1024x1024"}, {"4:3", "1024x768"}, {"3:4", "768x1024"},
  }};
  const std::string text = text_of_size(aspect_ratio);
  for (const auto& [ratio, pixels] : kSizes) {
    // Compared as exact text after trimming the ends: "16:9" gives "1280x720", but "16 : 9" or an
    // unlisted ratio gives the fallback.
    if (text == ratio) return std::string(pixels);
  }
  return std::string(fallback);
}

}  // namespace morvat::runninghub
