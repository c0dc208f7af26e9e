#pragma once
// The asset-library routes: the document, libraries and categories, adding media (copied into the
// library folder and tagged by a vision model), renaming, deleting, moving and cropping items.
// Every reply carries the whole document as saved under "library". Routes that wait on a model
// check and resolve under the store's lock, copy and classify with no lock held, then reload and
// apply only their own changes, found again by id.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat::libraries {

class AssetLibraryStore;

struct AssetLibraryServices {
  AssetLibraryStore& store;
  const Locations& loc;
  diagnostics::LineSink console = diagnostics::stdout_lines();
  // Tags one image best-effort: the classification, or nullopt when there is none. Called with no
  // lock held. Empty: nothing is classified.
  std::function<std::optional<Json>(const std::filesystem::path&)> classify = {};
};

// For the routes that add items (here and the shared-folder import): the category chosen under
// the lock, found again by id once the copies are made.
struct AddTarget {
  std::string library_id;
  std::string category_id;
  std::string dir;
  bool video_fallback = false;  // the single add's "videos" fallback chose or made it
};
// 400 "非法路径" when the category folder leads outside the library folder.
void check_category_dir(const AssetLibraryServices& s, const std::string& dir);
// Copies one source into the target's folder and tags it when it is an image (no lock held).
Json copy_and_classify(const AssetLibraryServices& s, const std::filesystem::path& source, const std::string& name,
                       const std::string& dir);
// Appends the new items to the target found again in `doc`; gone: the copies removed and 404
// "分类不存在". Returns the category.
Json& record_items(const AssetLibraryServices& s, Json& doc, const AddTarget& target, const std::vector<Json>& items);

http::Response get_asset_library(const AssetLibraryServices& s);
http::Response create_asset_library(http::Request& request, const AssetLibraryServices& s);
http::Response rename_asset_library(http::Request& request, const AssetLibraryServices& s);
http::Response delete_asset_library(http::Request& request, const AssetLibraryServices& s);
http::Response create_asset_library_category(http::Request& request, const AssetLibraryServices& s);
http::Response rename_asset_library_category(http::Request& request, const AssetLibraryServices& s);
http::Response delete_asset_library_category(http::Request& request, const AssetLibraryServices& s);

http::Response add_asset_library_item(http::Request& request, const AssetLibraryServices& s);
http::Response batch_add_asset_library_items(http::Request& request, const AssetLibraryServices& s);

http::Response rename_asset_library_item(http::Request& request, const AssetLibraryServices& s);
http::Response delete_asset_library_item(http::Request& request, const AssetLibraryServices& s);
http::Response batch_delete_asset_library_items(http::Request& request, const AssetLibraryServices& s);

http::Response batch_move_asset_library_items(http::Request& request, const AssetLibraryServices& s);
http::Response batch_crop_asset_library_items(http::Request& request, const AssetLibraryServices& s);

}  // namespace morvat::libraries
