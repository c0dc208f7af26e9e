#pragma once
// A local picture shown to a vision chat model: captions, and the classification tags of the
// asset library and the local asset folders. Each call is one blocking chat-completions request
// (no redirect, no retry, connect/read/write time-outs of REQUEST_TIMEOUT); run it on a worker or
// the outside-call executor, never on an I/O thread, and never while holding a store's lock.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat {
class Config;
}
namespace morvat::http {
class Client;
}
namespace morvat::providers {
class ProviderStore;
}

namespace morvat::libraries {

class AssetLibraryStore;

struct CaptionServices {
  const Config& config;
  const providers::ProviderStore& providers;
  http::Client& client;
  diagnostics::LineSink console = diagnostics::stdout_lines();
  const std::atomic<bool>* cancel = nullptr;
};

// (reply text, model sent). The text is "接口返回了空回复。" when the answer holds none. Failures:
// http errors (the upstream status with a friendly or "上游接口错误：" detail; 502 "请求上游接口失败："
// after a [NET-ERR] console line; 502 "解析上游响应失败："); the provider lookup's 400s; the
// system error of a file that cannot be read.
std::pair<std::string, std::string> caption_image_with_provider(const CaptionServices& s,
                                                                const std::filesystem::path& abs_path,
                                                                std::string_view prompt, std::string_view provider_id,
                                                                std::string_view model, std::string_view ms_model = {});

// The classification of the picture with `model` and `provider` (the primary platform's id when
// `provider_id` is empty) added. Throws what the caption call throws, and the parse error of a
// braced reply that is not JSON.
Json classify_image_with_provider(const CaptionServices& s, const std::filesystem::path& abs_path,
                                  std::string_view provider_id = {}, std::string_view model = {},
                                  std::string_view ms_model = {}, std::string_view prompt = {});

// The same, or nullopt after any failure, which is printed as "素材智能分类失败: <text>".
std::optional<Json> classify_asset_image_best_effort(const CaptionServices& s, const std::filesystem::path& abs_path,
                                                     std::string_view provider_id = {}, std::string_view model = {},
                                                     std::string_view ms_model = {}, std::string_view prompt = {});

// POST /api/asset-library/items/classify: up to 80 items, each classified with no lock held; the
// records land on the items that still exist, saved once when any succeeded.
http::Response classify_asset_library_items(http::Request& request, AssetLibraryStore& store, const Locations& loc,
                                            const CaptionServices& s);

}  // namespace morvat::libraries
