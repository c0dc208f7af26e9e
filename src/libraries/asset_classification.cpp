/*
 * Turns a vision model's loosely formed reply into one fixed record and keeps such records in
 * sidecar files beside local uploads. Parsing a reply, reading a sidecar and writing one all end
 * in the same normalisation, so cleaning and limits hold on each path, and updated_at is the time
 * of that call, not a stored value. The read checks what the sidecar path leads to before it opens
 * it.
 */
#include "libraries/asset_classification.hpp"

#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/prompts.hpp"
#include "core/regex.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "helpers/asset_lookups.hpp"
#include "helpers/common.hpp"
#include "http/answer_document.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxWishChars = 4000;
constexpr std::size_t kMaxTagsPerDimension = 8;
constexpr std::size_t kMaxFreeTags = 20;
constexpr std::size_t kMaxSummaryChars = 240;
constexpr std::size_t kMaxDimensionChars = 40;

const Regex& opening_fence() {
  static const Regex re(R"(^```(?:json)?\s*)", Regex::IgnoreCase);
  return re;
}
const Regex& closing_fence() {
  static const Regex re(R"(\s*```$)");
  return re;
}
// Greedy across line breaks: text around one object is dropped, but two objects give a span from
// the first to the last brace, which is no JSON and makes the parse throw.
const Regex& braced_span() {
  static const Regex re(R"(\{.*\})", Regex::DotAll);
  return re;
}
const Regex& dimension_junk() {
  static const Regex re(R"([^A-Za-z0-9_-]+)");
  return re;
}
const Regex& tag_separators() {
  static const Regex re("[,，、/|;；\n]+");
  return re;
}

// "Art Style" becomes "art_style". A key written only in Chinese becomes "_", so several such keys
// share one dimension.
std::string dimension_of(std::string_view key) {
  std::string d = dimension_junk().replace(text::lower(text::trim(key)), "_");
  if (d.size() > kMaxDimensionChars) d.resize(kMaxDimensionChars);  // ASCII only by now
  return d;
}

std::string label_of(std::string_view dimension) {
  if (auto label = tables::lookup(prompts::ASSET_CLASSIFICATION_DIMENSION_NAMES, dimension)) return std::string(*label);
  return std::string(dimension);
}

}  // namespace

std::string asset_classification_prompt(std::string_view extra_prompt) {
  std::string out(prompts::asset_classification_prompt());
  const std::string_view wish = text::trim(extra_prompt);
  if (wish.empty()) return out;
  out += "\n\n用户补充分类要求：\n";
  out += text::cp_cut(wish, kMaxWishChars);
  return out;
}

Json parse_asset_classification_text(std::string_view reply) {
  std::string body(text::trim(reply));
  if (body.empty()) return normalize_asset_classification(Json::object());
  // The pattern is anchored, so a fence after some prose stays; the parse then fails and the
  // braced span is tried.
  body = std::string(text::trim(opening_fence().replace(body, "", 1)));
  body = std::string(text::trim(closing_fence().replace(body, "", 1)));
  // Replies are only read, never written back as they are: NaN and Infinity may stand in them.
  const json::ParseOptions lenient{.allow_non_finite = true};
  Json parsed;
  try {
    parsed = http::parse_answer(body, "", http::kChatAnswerValues, lenient);
  } catch (const json::ParseError&) {
    const auto span = braced_span().search(body);
    // This parse runs inside the handler, so its own ParseError goes to the caller. A reply with
    // no braces gives an empty record.
    parsed = span ? http::parse_answer(span->group(), "", http::kChatAnswerValues, lenient) : Json::object();
  }
  return normalize_asset_classification(parsed);
}

Json normalize_asset_classification(const Json& raw) { return normalize_asset_classification(raw, timeutil::now_ms()); }

Json normalize_asset_classification(const Json& raw, std::int64_t now_ms) {
  static const Json kEmpty = Json::object();
  const Json& src = raw.is_object() ? raw : kEmpty;
  // A categories member of another type counts as empty, so the tags and summary are still used.
  const Json* cats_src = src.contains("categories") && src["categories"].is_object() ? &src["categories"] : &kEmpty;

  Json categories = Json::object();
  Json flat = Json::array();
  auto add_flat = [&flat](const std::string& dimension, const std::string& label, const std::string& tag) {
    flat.push_back(Json{{"dimension", dimension}, {"label", label}, {"tag", tag}});
  };

  for (auto it = cats_src->begin(); it != cats_src->end(); ++it) {
    const std::string dimension = dimension_of(it.key());
    if (dimension.empty()) continue;
    Json values;
    if (it->is_string()) {
      values = Json::array();
      // Spaces do not separate: "red car、tree" gives "red car" and "tree".
      for (std::string& part : tag_separators().split(it->get_ref<const std::string&>())) values.push_back(std::move(part));
    } else if (it->is_array()) {
      values = *it;
    } else {
      continue;
    }
    const std::string label = label_of(dimension);
    Json tags = Json::array();
    std::set<std::string> taken;
    for (const Json& value : values) {
      if (tags.size() >= kMaxTagsPerDimension) break;
      std::string tag = helpers::safe_asset_tag(value);
      if (tag.empty() || !taken.insert(tag).second) continue;
      // Done before the push below, which moves the tag's text away.
      add_flat(dimension, label, tag);
      tags.push_back(std::move(tag));
    }
    // A later key that cleans to the same dimension replaces the list but keeps its place.
    if (!tags.empty()) categories[dimension] = std::move(tags);
  }

  Json free_tags = Json::array();
  if (src.contains("tags") && src["tags"].is_array()) {
    // A set of its own: a free tag may repeat one from a category.
    std::set<std::string> taken;
    for (const Json& value : src["tags"]) {
      if (free_tags.size() >= kMaxFreeTags) break;
      std::string tag = helpers::safe_asset_tag(value);
      if (tag.empty() || !taken.insert(tag).second) continue;
      add_flat("tags", "标签", tag);
      free_tags.push_back(std::move(tag));
    }
  }

  // A category key that cleans to "tags" shares its dimension with the free tags, so the same pair
  // can come twice; the first is kept.
  Json unique_flat = Json::array();
  std::set<std::string> seen;
  for (Json& entry : flat) {
    // A cleaned dimension holds no colon, so the joined key cannot mix up two pairs.
    const std::string key = entry["dimension"].get<std::string>() + "::" + entry["tag"].get<std::string>();
    if (seen.insert(key).second) unique_flat.push_back(std::move(entry));
  }

  const Json* summary = src.contains("summary") ? &src["summary"] : nullptr;
  // Built anew, so other members of the input, such as model and provider, are lost;
  // classify_image_with_provider adds them afterwards.
  Json out = Json::object();
  out["summary"] = text::cp_cut(text::trim(helpers::value_text(summary)), kMaxSummaryChars);
  out["categories"] = std::move(categories);
  out["tags"] = std::move(free_tags);
  out["flat"] = std::move(unique_flat);
  out["updated_at"] = now_ms;
  return out;
}

// The last dot counts only inside the last component: "a/pic.tar.gz" gives "a/pic.tar", while
// "a.b/pic" and ".env" stay whole.
std::string local_upload_stem(std::string_view rel) {
  const std::size_t slash = rel.find_last_of('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = rel.rfind('.');
  if (dot == std::string_view::npos || dot < start) return std::string(rel);
  // A dot counts only with some other character before it in the component.
  if (rel.substr(start, dot - start).find_first_not_of('.') == std::string_view::npos) return std::string(rel);
  return std::string(rel.substr(0, dot));
}

bool local_upload_sidecar_exists(const fs::path& upload_root, const fs::path& sidecar) {
  struct stat st{};
  if (::lstat(sidecar.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    // stat overwrites the link's own data, so the last test judges the target; a dangling link
    // fails here.
    if (::stat(sidecar.c_str(), &st) != 0 || !files::is_within(upload_root, sidecar)) return false;
  }
  return S_ISREG(st.st_mode);
}

// Uploads that differ only in extension share a sidecar: "a/pic.png" and "a/pic.jpg" both give
// "a/pic.classification.json".
fs::path local_upload_classification_path(const fs::path& upload_root, std::string_view rel) {
  return upload_root / (local_upload_stem(rel) + ".classification.json");
}

std::optional<Json> read_local_upload_classification(const fs::path& upload_root, std::string_view rel) {
  const fs::path path = local_upload_classification_path(upload_root, rel);
  if (!local_upload_sidecar_exists(upload_root, path)) return std::nullopt;
  const auto bytes = files::read(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  try {
    // JSON that is no object is not a failure here: it gives an empty record.
    return normalize_asset_classification(json::parse(*bytes, {.reject_bom = true}));
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

void write_local_upload_classification(const fs::path& upload_root, std::string_view rel, const Json& classification) {
  const fs::path path = local_upload_classification_path(upload_root, rel);
  files::write_atomic(path, json::dump_pretty(normalize_asset_classification(classification), 2));
}

}  // namespace morvat::libraries
