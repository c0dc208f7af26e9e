#pragma once
// Lookups and ordering in the asset-library document, media kinds and extensions of stored
// assets, AI tag cleaning, and paths inside registered shared folders.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::helpers {

// The first item with this id across the libraries' own categories (never the top-level copy),
// only in the library `library_id` when that is not empty. The record inside the document: do
// not keep it across a reload. nullptr when none.
Json* find_asset_item_in_library(Json& doc, std::string_view item_id, std::string_view library_id = {});
const Json* find_asset_item_in_library(const Json& doc, std::string_view item_id,
                                       std::string_view library_id = {});

// The first category of a library record with this id (inside the record), or nullptr.
Json* find_asset_category(Json& library, std::string_view category_id);
const Json* find_asset_category(const Json& library, std::string_view category_id);

// Sort key of an item: its created_at (a number or a text holding one) truncated toward zero;
// 0 for anything else.
double created_at_key(const Json& item);

// Orders every category's items newest first (stable), top-level categories and each library's.
void sort_asset_library_items(Json& doc);

// "workflow", "video", "audio" or "image" from the extension, then the media type.
std::string asset_library_media_kind(std::string_view path, std::string_view content_type = {});

// The file's own extension when it belongs to the kind's set, else the kind's fallback (the image
// set and ".png" for an unknown kind).
std::string asset_library_safe_extension(std::string_view path, std::string_view kind);

// One AI label cleaned: white space collapsed, leading "#"/"＃" and surrounding separators
// removed, cut to `limit` characters.
std::string safe_asset_tag(const Json& value, std::size_t limit = 24);

// The child `rel` of a registered shared folder as an absolute, normalised path. Throws
// http::Error 400 "非法路径" when it leads outside the folder, compared on link-resolved paths so
// that a symbolic link inside the folder cannot reach out of it.
std::filesystem::path shared_child_abs(const std::filesystem::path& folder_abs, std::string_view rel);

}  // namespace morvat::helpers
