/*
 * Searches and sorts the asset-library document in place, and settles media kinds, file
 * extensions, labels and paths for stored assets. The lookups walk libraries, categories and
 * items, pass over malformed records, and return pointers into the document instead of copies.
 * Sorting takes its order from created_at_key, which turns any value into a finite number. The
 * path function stands apart: it checks a relative path twice, first by its text and then with
 * links resolved.
 */
#include "helpers/asset_lookups.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

#include "core/files.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "http/error.hpp"

namespace morvat::helpers {

namespace {

// One media kind with the extensions it accepts and the one used when a file's own does not fit.
// The views refer to string literals, so they stay valid for the whole run.
struct KindRow {
  std::string_view kind;
  std::vector<std::string_view> exts;
  std::string_view fallback;
};

const KindRow kImage{"image", {".png", ".jpg", ".jpeg", ".webp", ".gif"}, ".png"};
const KindRow kVideo{"video", {".mp4", ".mov", ".webm", ".m4v", ".mkv", ".avi"}, ".mp4"};
const KindRow kAudio{"audio", {".mp3", ".wav", ".m4a", ".aac", ".ogg", ".flac"}, ".mp3"};
const KindRow kWorkflow{"workflow", {".json", ".zip"}, ".zip"};

// The comparison is exact: the extension must carry its dot and be lower case, as in the rows.
bool in_row(const KindRow& row, std::string_view ext) {
  return std::find(row.exts.begin(), row.exts.end(), ext) != row.exts.end();
}

bool has_string_id(const Json& record, std::string_view id) {
  const Json* v = value::get(record, "id");
  // An id stored as a number does not match: {"id": 7} is not found by "7".
  return v && v->is_string() && v->get_ref<const std::string&>() == id;
}

// J is Json or const Json, so one search serves both public overloads and the result is as const
// as the document.
template <class J>
J* find_item(J& doc, std::string_view item_id, std::string_view library_id) {
  if (!doc.is_object()) return nullptr;
  auto libraries = doc.find("libraries");
  if (libraries == doc.end() || !libraries->is_array()) return nullptr;
  for (auto& library : *libraries) {
    // A record of the wrong shape is skipped, not treated as the end of the search, so one damaged
    // library or category does not hide the items after it.
    if (!library.is_object()) continue;
    // A library that matches but lacks the item does not stop the loop, so a second one with the
    // same id is searched as well.
    if (!library_id.empty() && !has_string_id(library, library_id)) continue;
    auto cats = library.find("categories");
    if (cats == library.end() || !cats->is_array()) continue;
    for (auto& category : *cats) {
      if (!category.is_object()) continue;
      auto items = category.find("items");
      if (items == category.end() || !items->is_array()) continue;
      for (auto& item : *items) {
        if (item.is_object() && has_string_id(item, item_id)) return &item;
      }
    }
  }
  return nullptr;
}

template <class J>
J* find_category(J& library, std::string_view category_id) {
  if (!library.is_object()) return nullptr;
  auto cats = library.find("categories");
  if (cats == library.end() || !cats->is_array()) return nullptr;
  for (auto& category : *cats) {
    if (category.is_object() && has_string_id(category, category_id)) return &category;
  }
  return nullptr;
}

void sort_items(Json& category) {
  if (!category.is_object()) return;
  auto items = category.find("items");
  if (items == category.end() || !items->is_array() || items->size() < 2) return;
  // Keys are computed once and stay aligned with the items' original positions; the sort moves
  // indices, not JSON records.
  std::vector<double> keys;
  keys.reserve(items->size());
  for (const auto& item : *items) keys.push_back(created_at_key(item));
  if (std::is_sorted(keys.begin(), keys.end(), std::greater<>())) return;  // already newest first
  std::vector<std::size_t> order(items->size());
  std::iota(order.begin(), order.end(), 0);
  // Keys 5, 9, 5 give the order 1, 0, 2: the newest first, and the two equal ones as they stood.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  Json sorted = Json::array();
  // The order holds each index once, so no item is read after it was moved from. The old array is
  // then replaced whole.
  for (std::size_t i : order) sorted.push_back(std::move((*items)[i]));
  *items = std::move(sorted);
}

void sort_categories(Json* categories) {
  if (!categories || !categories->is_array()) return;
  for (auto& category : *categories) sort_items(category);
}

// Runs of the separators that surround AI labels.
bool is_tag_edge(char32_t c) {
  return c == U' ' || c == U',' || c == U'，' || c == U'、' || c == U';' || c == U'；' || c == U'|' ||
         c == U'/';
}

}  // namespace

Json* find_asset_item_in_library(Json& doc, std::string_view item_id, std::string_view library_id) {
  return find_item(doc, item_id, library_id);
}

const Json* find_asset_item_in_library(const Json& doc, std::string_view item_id,
                                       std::string_view library_id) {
  return find_item(doc, item_id, library_id);
}

Json* find_asset_category(Json& library, std::string_view category_id) {
  return find_category(library, category_id);
}

const Json* find_asset_category(const Json& library, std::string_view category_id) {
  return find_category(library, category_id);
}

// Handles the loose forms a document may hold: "1700000000.9" gives 1700000000, true gives 1, and
// a list or unreadable text gives 0, which sorts after every positive time.
double created_at_key(const Json& item) {
  if (!item.is_object()) return 0;
  const Json* created = value::get(item, "created_at");
  if (value::is_empty(created)) return 0;
  double x = 0;
  if (created->is_boolean()) {
    x = created->get<bool>() ? 1 : 0;
  } else if (created->is_number()) {
    x = created->get<double>();
  } else if (created->is_string()) {
    auto parsed = num::parse_float(created->get_ref<const std::string&>());
    if (!parsed) return 0;
    x = *parsed;
  } else {
    return 0;
  }
  // NaN would break the strict ordering that the sort comparison relies on, so non-finite values
  // become 0.
  if (!std::isfinite(x)) return 0;
  return std::trunc(x);
}

void sort_asset_library_items(Json& doc) {
  if (!doc.is_object()) return;
  // Each record is its own copy in a parsed document, so top-level categories and library
  // categories are simply sorted where they stand; sorting is stable, so doing both is harmless.
  if (doc.contains("categories")) sort_categories(&doc["categories"]);
  // The presence tests matter because operator[] on a mutable object inserts a null member for a
  // missing key, and sorting would then change the document's shape.
  if (doc.contains("libraries") && doc["libraries"].is_array()) {
    for (auto& library : doc["libraries"]) {
      if (library.is_object() && library.contains("categories")) sort_categories(&library["categories"]);
    }
  }
}

std::string asset_library_media_kind(std::string_view path, std::string_view content_type) {
  std::string ext = file_extension(path);
  std::string ct = text::lower(content_type);
  // The order decides conflicts. A workflow is recognised by extension alone, so "a.zip" sent as
  // "video/mp4" is a workflow; "a.ogg" sent as "video/ogg" is a video, since the video test
  // precedes the audio one.
  if (in_row(kWorkflow, ext)) return "workflow";
  if (in_row(kVideo, ext) || text::starts_with(ct, "video/")) return "video";
  if (in_row(kAudio, ext) || text::starts_with(ct, "audio/")) return "audio";
  return "image";
}

std::string asset_library_safe_extension(std::string_view path, std::string_view kind) {
  // The image row stands unless a kind matches: "a.gif" with an unknown kind keeps ".gif", while
  // "a.webm" with "audio" gets ".mp3".
  const KindRow* row = &kImage;
  for (const KindRow* r : {&kImage, &kVideo, &kAudio, &kWorkflow}) {
    if (r->kind == kind) row = r;
  }
  std::string ext = file_extension(path);
  if (in_row(*row, ext)) return ext;
  return std::string(row->fallback);
}

std::string safe_asset_tag(const Json& value, std::size_t limit) {
  // Work is done on code points, so the separators outside ASCII compare as single characters and
  // the limit cannot split one.
  std::u32string s = text::to_u32(text::collapse_ws(value_text(value)));
  std::size_t start = 0;
  while (start < s.size() && (s[start] == U'#' || s[start] == U'＃')) ++start;
  std::size_t end = s.size();
  while (start < end && is_tag_edge(s[start])) ++start;
  while (end > start && is_tag_edge(s[end - 1])) --end;
  // Both trimming loops keep start at or below end, so the difference cannot wrap; a label made of
  // separators alone gives "". "#，风景、" gives "风景".
  std::size_t len = std::min(limit, end - start);
  return text::to_utf8(std::u32string_view(s).substr(start, len));
}

std::filesystem::path shared_child_abs(const std::filesystem::path& folder_abs, std::string_view rel) {
  namespace fs = std::filesystem;
  // Trailing slashes must go: "/data/x/" would iterate with an empty last component and match none
  // of its children. The root "/" is kept.
  auto normal = [](const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
  };
  // System calls end a path at a NUL, so the path opened would differ from the one checked.
  if (rel.find('\0') != std::string_view::npos) throw http::Error(400, "非法路径");
  // Backslashes become slashes first, so that "..\a" is seen as a parent step by the component
  // check.
  std::string cleaned = text::replace_all(rel, "\\", "/");
  // Leading slashes are dropped because joining a folder with an absolute path discards the
  // folder.
  std::string_view tail = cleaned;
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);

  std::error_code ec;
  fs::path base = normal(fs::absolute(folder_abs, ec));
  if (ec) throw http::Error(400, "非法路径");
  // Normalising resolves the dots: under "/data/x", "a/../b" becomes "/data/x/b" and passes, while
  // "../x2/a" becomes "/data/x2/a" and fails at the third component.
  fs::path candidate = normal(base / fs::path(std::string(tail)));

  // Lexically inside the folder, component by component ("/data/x2" is not inside "/data/x") ...
  auto b = base.begin();
  auto c = candidate.begin();
  for (; b != base.end(); ++b, ++c) {
    // The end test comes first, since a candidate shorter than the folder has no component left to
    // compare.
    if (c == candidate.end() || *b != *c) throw http::Error(400, "非法路径");
  }
  // ... and still inside once symbolic links are resolved.
  if (!files::is_within(base, candidate)) throw http::Error(400, "非法路径");
  // This is the normalised path, not the link target; links were resolved only for the check.
  return candidate;
}

}  // namespace morvat::helpers
