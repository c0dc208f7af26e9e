/*
 * Lists two asset folders and the favourites, edits the favourites, deletes a listed file and
 * shows one in the desktop's file manager. The handlers that take an item read it from the request
 * body through item_of before they touch the disk. A favourite is known by a fingerprint made from
 * a source and a name, unless the request brings its own, and a deletion rebuilds that fingerprint
 * to find the entries to drop. The favourites are changed by loading the whole list, altering it
 * in memory and saving it back, with the passed mutex held throughout.
 */
#include "media/asset_browser.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "helpers/upload_names.hpp"
#include "http/binding.hpp"
#include "media/content_hashes.hpp"
#include "media/favorites.hpp"
#include "media/history.hpp"
#include "media/store.hpp"
#include "models/local_media.hpp"
#include "models/schema.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

namespace {

models::Img2ImgAssetItem item_of(http::Request& request) {
  http::Binder b(request);
  auto item = b.body<models::Img2ImgAssetItem>(models::validator<models::Img2ImgAssetItem>({}));
  b.finish();
  return std::move(*item);
}

// A missing or empty member gives "", so an entry without the key compares as empty text, and a
// value of another type is compared by its text form.
std::string member_text(const Json& entry, std::string_view key) {
  const Json* v = value::get(entry, key);
  return value::is_empty(v) ? std::string() : value::text_form(*v);
}

http::Response favorite_tab(Json favorites) {
  Json tabs = Json::object();
  tabs["favorite"] = std::move(favorites);
  Json answer = Json::object();
  answer["tabs"] = std::move(tabs);
  return http::Response::json(answer);
}

std::string or_else(const std::string& text, const std::string& fallback) { return text.empty() ? fallback : text; }

// The name a listing's URL stands for: a listing writes its prefix, "/" and the name
// percent-encoded (item_text), so the last segment of the URL's path is read back decoded.
std::string name_in_url(std::string_view url) {
  return text::percent_decode(helpers::last_path_segment(helpers::split_url(url).path));
}

// Whether `fingerprint` named one of the favourites, which then go.
bool drop_favourites(const Locations& loc, std::mutex& favorites_lock, const std::string& fingerprint) {
  // The lock spans the load and the save; released in between, another request could save its own
  // change and have it overwritten by this older list.
  std::lock_guard lock(favorites_lock);
  Json favorites = img2img_assets_favorites_load(loc);
  Json kept = Json::array();
  for (Json& entry : favorites) {
    if (member_text(entry, "fingerprint") != fingerprint) kept.push_back(std::move(entry));
  }
  // Moving an entry out leaves its slot in `favorites`, so the sizes differ exactly when an entry
  // was dropped. Equal sizes mean nothing matched, and the save is skipped.
  if (kept.size() == favorites.size()) return false;
  img2img_assets_favorites_save(loc, kept);
  return true;
}

// The file of `folder` (a listing's folder and its URL prefix) that `url` names; nullopt when the
// URL names no file directly in it (another folder's URL, a sub-folder, an empty name).
std::optional<std::string> listed_name(std::string_view url, const std::pair<fs::path, std::string>& folder) {
  const std::string path = helpers::split_url(url).path;
  // The slash is part of the comparison: with the prefix "/assets/input", a path such as
  // "/assets/input2/a.png" is refused.
  if (!path.starts_with(folder.second + "/")) return std::nullopt;
  const std::string name = name_in_url(url);
  // What follows the prefix must be the last segment alone. "/assets/input/sub/a.png" leaves
  // "sub/a.png" against the name "a.png" and is refused.
  if (text::percent_decode(path.substr(folder.second.size() + 1)) != name) return std::nullopt;
  // An encoded separator decodes alike on both sides of the test above, so it has to be caught
  // here. The length 3 is explicit because the set holds a NUL, which would otherwise end the
  // literal early.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
  return last_name_component(name);
}

}  // namespace

http::Response get_img2img_assets(const Locations& loc, ContentHashes& hashes, AssetFolderListings& listings) {
  // The compact form of {"tabs": {"input": [...], "output": [...], "favorite": [...]}}.
  std::string body = "{\"tabs\":{\"input\":";
  // The listing goes straight onto the end of `body`, so the calls and the literal fragments must
  // keep this alternating order for the result to be valid JSON.
  listings.listing(body, loc.output_input_dir, "/assets/input", "input", hashes);
  body.append(",\"output\":");
  listings.listing(body, loc.output_output_dir, "/assets/output", "output", hashes);
  body.append(",\"favorite\":").append(json::dump_compact(img2img_assets_favorites_load(loc))).append("}}");
  return http::Response::bytes(std::move(body), "application/json");
}

http::Response add_img2img_assets_favorite(http::Request& request, const Locations& loc, std::mutex& favorites_lock) {
  const models::Img2ImgAssetItem item = item_of(request);
  if (item.url.empty()) throw Error(400, "缺少素材地址");
  // A fingerprint sent with the item wins. Otherwise an empty source counts as "input" and an
  // empty name is replaced by the URL.
  const std::string fingerprint =
      or_else(item.fingerprint, helpers::img2img_assets_fingerprint(or_else(item.source, "input"), or_else(item.name, item.url)));
  {
    // The lookup and the insertion share one lock, so two simultaneous requests for the same item
    // leave a single entry.
    std::lock_guard lock(favorites_lock);
    Json favorites = img2img_assets_favorites_load(loc);
    const bool present = std::any_of(favorites.begin(), favorites.end(),
                                     [&](const Json& entry) { return member_text(entry, "fingerprint") == fingerprint; });
    // An item already present keeps its position and its times; the request still succeeds and
    // answers with the current list.
    if (!present) {
      Json entry = Json::object();
      entry["name"] = or_else(item.name, text::percent_decode(helpers::last_path_segment(item.url)));
      entry["url"] = item.url;
      entry["kind"] = or_else(item.kind, "image");
      entry["source"] = "favorite";
      entry["fingerprint"] = fingerprint;
      entry["created_at"] = timeutil::now_ms();
      entry["modified_at"] = timeutil::now_ms();
      // New entries go to the front, which keeps the latest addition first.
      favorites.insert(favorites.begin(), std::move(entry));
      img2img_assets_favorites_save(loc, favorites);
    }
  }
  return favorite_tab(img2img_assets_favorites_load(loc));
}

http::Response remove_img2img_assets_favorite(http::Request& request, const Locations& loc,
                                              std::mutex& favorites_lock) {
  const models::Img2ImgAssetItem item = item_of(request);
  const std::string fingerprint = or_else(
      item.fingerprint, helpers::img2img_assets_fingerprint(or_else(item.source, "favorite"), or_else(item.name, item.url)));
  // Declared outside the locked block so that the answer can be built from the saved list after
  // the mutex is released.
  Json kept = Json::array();
  {
    std::lock_guard lock(favorites_lock);
    for (Json& entry : img2img_assets_favorites_load(loc)) {
      // A match on either the fingerprint or the URL removes the entry. The URL covers an entry
      // whose fingerprint was made from another source, for instance "input" when this request
      // falls back to "favorite".
      if (member_text(entry, "fingerprint") != fingerprint && member_text(entry, "url") != item.url) {
        kept.push_back(std::move(entry));
      }
    }
    img2img_assets_favorites_save(loc, kept);
  }
  return favorite_tab(std::move(kept));
}

http::Response delete_img2img_asset_file(http::Request& request, const Locations& loc, std::mutex& favorites_lock) {
  const std::string source = request.path_param("source");
  const models::Img2ImgAssetItem item = item_of(request);
  const auto folder = img2img_assets_dir_for_source(loc, source);
  if (!folder) throw Error(400, "该分区不支持删除文件，收藏区请使用取消收藏");
  std::string raw = item.name;
  // Backslashes become slashes first, so "dir\a.png" and "dir/a.png" both shrink to "a.png" and no
  // folder part of the sent name survives.
  std::replace(raw.begin(), raw.end(), '\\', '/');
  raw = raw.substr(raw.rfind('/') == std::string::npos ? 0 : raw.rfind('/') + 1);
  std::optional<std::string> name;
  if (!raw.empty()) {
    // A sent name takes precedence; the URL is consulted only when no name is left after the cut.
    name = last_name_component(raw);
  } else if (!name_in_url(item.url).empty()) {
    // Named by the listing's own URL: read as the listing wrote it, and only in this folder.
    name = listed_name(item.url, *folder);
    if (!name) throw Error(404, "文件不存在或路径无效");
  }
  if (!name) throw Error(400, "文件名不能为空");

  const fs::path path = folder->first / *name;
  // Taken before the removal, because the 404 decision below needs to know whether the file
  // existed when the request came in.
  const bool there = is_file_directly_in(folder->first, path);
  if (there) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) throw Error(500, "删除失败：" + ec.message());
  }
  // A file that is gone still takes its favourites with it; a delete that found neither says so.
  if (!drop_favourites(loc, favorites_lock, helpers::img2img_assets_fingerprint(source, *name)) && !there) {
    throw Error(404, "文件不存在或路径无效");
  }
  Json answer = Json::object();
  answer["ok"] = true;
  answer["name"] = *name;
  return http::Response::json(answer);
}

http::Response reveal_img2img_asset(http::Request& request, const Locations& loc, platform::Opener& opener) {
  const models::Img2ImgAssetItem item = item_of(request);
  // The URL is tried first; source and name serve as a second way to the file when the URL leads
  // to none.
  std::optional<fs::path> found = output_file_from_url(loc, item.url);
  if (!found && !item.source.empty() && !item.name.empty()) {
    const auto folder = img2img_assets_dir_for_source(loc, item.source);
    const auto name = last_name_component(item.name);
    if (folder && name) {
      const fs::path candidate = fs::absolute(folder->first / *name);
      if (is_file_directly_in(folder->first, candidate)) found = candidate;
    }
  }
  std::error_code ec;
  // The error_code overload turns a file system error into the same 404 instead of an exception.
  if (!found || !fs::is_regular_file(*found, ec)) throw Error(404, "文件不存在或路径无效");

  // The path is made absolute and its "." and ".." parts are resolved as text, without following
  // links. The answer below still reports the path as it was found.
  const fs::path normal = fs::absolute(*found).lexically_normal();
  try {
    opener.reveal(normal);
  } catch (const platform::ResourceShortage&) {
    throw;  // work refused: the file manager's helper found no process or descriptor
  } catch (const std::exception&) {
    try {
      // When the file itself cannot be shown, opening its folder is the fallback, and only a
      // failure of that too becomes a 500.
      opener.open_folder(normal.parent_path());
    } catch (const platform::ResourceShortage&) {
      throw;
    } catch (const std::exception& e) {
      throw Error(500, std::string("打开文件夹失败：") + e.what());
    }
  }
  Json answer = Json::object();
  answer["ok"] = true;
  answer["path"] = found->string();
  return http::Response::json(answer);
}

}  // namespace morvat::media
