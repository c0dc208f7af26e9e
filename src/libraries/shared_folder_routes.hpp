#pragma once
// The /api/shared-folders routes: list, register and unregister sub-folders of the program folder,
// show one as a tree of media files, serve one file, and import chosen files into an image
// category of the asset library. Registry writes hold SharedState::shared_folders_lock; reads take
// none (writes are atomic).
#include <mutex>

#include "http/request.hpp"
#include "http/response.hpp"
#include "libraries/asset_library_routes.hpp"

namespace morvat::libraries {

http::Response list_shared_folders(const Locations& loc);
http::Response register_shared_folder(http::Request& request, const Locations& loc, std::mutex& registry_lock);
http::Response unregister_shared_folder(http::Request& request, const Locations& loc, std::mutex& registry_lock);
http::Response get_shared_folder_tree(http::Request& request, const Locations& loc);
http::Response get_shared_folder_file(http::Request& request, const Locations& loc);
// Every path is checked before anything is copied; copies and tags are made with no lock held.
http::Response import_shared_folder_files(http::Request& request, const AssetLibraryServices& s);

}  // namespace morvat::libraries
