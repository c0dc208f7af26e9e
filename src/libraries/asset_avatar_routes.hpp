#pragma once
// Avatar (digital-human) review of one asset-library item with APIMart or Volcano Engine: submit
// it, and ask the platform for the review's state. The item is read under the store's lock, the
// vendor is called with no lock held, and the outcome lands on the item found again by id.
#include <functional>
#include <string>

#include "core/json.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat::providers {
class ProviderStore;
}

namespace morvat::libraries {

class AssetLibraryStore;

// The vendor calls, filled by the App with the media hand-off's functions (tests with fakes).
// Each blocks; failures are http errors whose details pass to the client.
struct AvatarVendors {
  // The media's URL usable by APIMart, or "ERR:" + a reason.
  std::function<std::string(const Json& provider, const std::string& url, const std::string& kind)> apimart_upload;
  // The review task id.
  std::function<std::string(const Json& provider, const std::string& public_url, const std::string& name,
                            const std::string& kind, const std::string& project, const std::string& group)>
      apimart_submit;
  // {"status", "asset_uri", "detail"}.
  std::function<Json(const Json& provider, const std::string& task_id)> apimart_check;
  // A public http(s) URL, or "ERR:" + a reason.
  std::function<std::string(const std::string& url)> volcengine_public_url;
  // The asset id.
  std::function<std::string(const std::string& public_url, const std::string& name, const std::string& kind,
                            const std::string& project, const std::string& group)>
      volcengine_submit;
  std::function<Json(const std::string& asset_id, const std::string& project)> volcengine_check;
};

struct AvatarServices {
  AssetLibraryStore& store;
  const providers::ProviderStore& providers;
  AvatarVendors vendors;
};

http::Response register_asset_library_avatar(http::Request& request, const AvatarServices& s);
http::Response check_asset_library_avatar(http::Request& request, const AvatarServices& s);

}  // namespace morvat::libraries
