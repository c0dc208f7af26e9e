#pragma once
// The routes of the local asset folders: the listing, upload and URL import, folder and file
// management, captions and classification. The tree has no lock: new files are claimed under
// names that never replace anything, renames and moves never replace a destination, folders are
// made by a mkdir that fails on an existing one, and sidecars are replaced atomically.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "diagnostics/console.hpp"
#include "helpers/remote_download.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "libraries/local_assets.hpp"

namespace morvat::libraries {

// The vision chat model calls, each blocking its thread and failing with http::Error.
struct VisionCalls {
  // (abs_path, instruction, provider, model, ms_model) -> (caption text, model used).
  std::function<std::pair<std::string, std::string>(const std::filesystem::path&, std::string_view,
                                                    std::string_view, std::string_view, std::string_view)>
      caption;
  // (abs_path, provider, model, ms_model, extra wish) -> fresh classification with model and
  // provider. Throws, also json::ParseError for a reply whose braces hold no JSON.
  std::function<Json(const std::filesystem::path&, std::string_view, std::string_view, std::string_view,
                     std::string_view)>
      classify;
  // The same, never failing: nullopt after the console line "素材智能分类失败: ...".
  std::function<std::optional<Json>(const std::filesystem::path&, std::string_view, std::string_view,
                                    std::string_view, std::string_view)>
      classify_best_effort;
  // The calls' cancel flag, up once the program stops.
  const std::atomic<bool>* cancel = nullptr;
};

// How the URL import reaches the hosts its requests name.
struct UrlImportOptions {
  http::Client* client = nullptr;
  int server_port = 0;  // refused as a target (with link-local addresses), at every hop
  std::uint64_t max_bytes = helpers::kRemoteMediaMaxBytes;
  http::Timeouts timeouts{.connect = std::chrono::seconds(20), .read = std::chrono::seconds(120),
                          .write = std::chrono::seconds(30)};
  const std::atomic<bool>* cancel = nullptr;
};

struct LocalAssetServices {
  LocalUploads tree;
  VisionCalls vision;
  UrlImportOptions import;
  diagnostics::LineSink console = diagnostics::stdout_lines();
};

// GET /api/local-assets
http::Response list_local_assets(const LocalAssetServices& services);
// POST /api/local-assets/upload (multipart: files, folder); classifies every stored image.
http::Response upload_local_assets(http::Request& request, const LocalAssetServices& services);
// POST /api/local-assets/import-urls: downloads and inline data, one result per entry.
http::Response import_local_assets_from_urls(http::Request& request, const LocalAssetServices& services);
// POST and PATCH /api/local-assets/folders, PATCH /api/local-assets/items,
// POST /api/local-assets/delete and /api/local-assets/move: same-origin pages only.
http::Response create_local_asset_folder(http::Request& request, const LocalAssetServices& services);
http::Response rename_local_asset_folder(http::Request& request, const LocalAssetServices& services);
http::Response rename_local_asset_item(http::Request& request, const LocalAssetServices& services);
http::Response delete_local_assets(http::Request& request, const LocalAssetServices& services);
http::Response move_local_assets(http::Request& request, const LocalAssetServices& services);
// POST /api/local-assets/caption and /classify (batches), PATCH /api/local-assets/caption.
http::Response caption_local_assets(http::Request& request, const LocalAssetServices& services);
http::Response classify_local_assets(http::Request& request, const LocalAssetServices& services);
http::Response save_local_asset_caption(http::Request& request, const LocalAssetServices& services);

}  // namespace morvat::libraries
