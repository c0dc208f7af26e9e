#pragma once
// The image-to-image asset browser: GET /api/img2img-assets (uploads, results, favourites),
// adding and removing favourites, deleting a file of the uploads or results folder, and showing
// a file in the desktop's file manager. Favourites change only under img2img_assets_lock; the
// delete and reveal routes carry the same-origin check.
#include <mutex>

#include "core/locations.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat::platform {
class Opener;
}  // namespace morvat::platform

namespace morvat::media {

class ContentHashes;
class AssetFolderListings;

// The two folders' listings come from `listings` (media/favorites.hpp), the favourites are read.
http::Response get_img2img_assets(const Locations& loc, ContentHashes& hashes, AssetFolderListings& listings);
http::Response add_img2img_assets_favorite(http::Request& request, const Locations& loc, std::mutex& favorites_lock);
http::Response remove_img2img_assets_favorite(http::Request& request, const Locations& loc,
                                              std::mutex& favorites_lock);
http::Response delete_img2img_asset_file(http::Request& request, const Locations& loc, std::mutex& favorites_lock);
http::Response reveal_img2img_asset(http::Request& request, const Locations& loc, platform::Opener& opener);

}  // namespace morvat::media
