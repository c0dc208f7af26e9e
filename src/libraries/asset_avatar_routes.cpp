/*
 * Submits a library item to a platform's avatar review and later fetches the outcome, keeping one
 * record per platform under the item's "registrations". Both handlers copy the item in a short
 * store session, talk to the vendor with no session open, then reopen the store through land to
 * write the result. The item can therefore change or disappear during the vendor call, so land
 * finds it again, and the check compares task ids before it writes.
 */
#include "libraries/asset_avatar_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "helpers/asset_lookups.hpp"
#include "helpers/common.hpp"
#include "http/binding.hpp"
#include "libraries/asset_library.hpp"
#include "media/video_inputs.hpp"
#include "models/libraries.hpp"
#include "models/schema.hpp"
#include "models/settings.hpp"
#include "providers/lookup.hpp"
#include "providers/protocols.hpp"

namespace morvat::libraries {

namespace {

constexpr const char* kNoItem = "资产不存在";

std::pair<std::string, models::AssetAvatarRegisterRequest> bound(http::Request& request) {
  http::Binder binder(request);
  std::string item_id = binder.path("item_id");
  auto body = binder.body<models::AssetAvatarRegisterRequest>(
      models::validator<models::AssetAvatarRegisterRequest>(models::Limits{}));
  binder.finish();
  return {std::move(item_id), std::move(*body)};
}

std::string text_of(const Json& record, std::string_view key) { return helpers::member_text(record, key); }

// A copy of the item as it stands now (the lock is released before the vendor is asked).
Json item_now(AssetLibraryStore& store, const std::string& item_id, const std::string& library_id) {
  auto session = store.open();
  const Json* item = helpers::find_asset_item_in_library(session.view(), item_id, library_id);
  if (item == nullptr) throw Error(404, kNoItem);
  // The copy is made before the session is destroyed, so nothing outside this function points into
  // the store's document.
  return *item;
}

// The item's media kind as the platforms take it.
std::string avatar_kind(const Json& item) {
  const std::string kind = text::lower(text_of(item, "kind"));
  // "Video" gives "video"; a missing or unknown kind counts as "image".
  return kind == "video" || kind == "audio" ? kind : "image";
}

// The result is trimmed: " a " gives "a", and a text of blanks gives "default".
std::string or_default(std::string text) {
  const std::string trimmed(text::trim(text));
  return trimmed.empty() ? "default" : trimmed;
}

// Reloads, finds the item again and lets `change` act on it; answers {library, item}.
template <class Change>
http::Response land(AssetLibraryStore& store, const std::string& item_id, const std::string& library_id,
                    Change change) {
  // One session spans the lookup, the change and the save, so `change` works on the current state
  // and not on the copy taken before the vendor call.
  auto session = store.open();
  Json& doc = session.doc();
  Json* item = helpers::find_asset_item_in_library(doc, item_id, library_id);
  if (item == nullptr) throw Error(404, kNoItem);
  // A missing or malformed "registrations" is replaced by an empty object. The change is made on a
  // copy that is put back afterwards, so a throw from `change` leaves the item's entries as they
  // were.
  Json registrations = value::get(*item, "registrations") != nullptr && (*item)["registrations"].is_object()
                           ? (*item)["registrations"]
                           : Json::object();
  change(registrations);
  (*item)["registrations"] = std::move(registrations);
  session.save();
  const Json* saved = helpers::find_asset_item_in_library(doc, item_id, library_id);
  // The fragment starts with a comma because it is added to the library's already serialized text;
  // the item becomes null if the second lookup finds nothing.
  return asset_library_response(
      session.text(), ",\"item\":" + (saved != nullptr ? json::dump_compact(*saved) : std::string("null")));
}

}  // namespace

http::Response register_asset_library_avatar(http::Request& request, const AvatarServices& s) {
  const auto [item_id, body] = bound(request);
  const Json item = item_now(s.store, item_id, body.library_id);
  const Json provider = providers::get_api_provider(s.providers, body.provider_id);
  const std::string platform = providers::avatar_platform_for_provider(provider);
  // Tested after the item and provider lookups, so an unknown item is reported as 404 before the
  // platform matters.
  if (platform != "apimart" && platform != "volcengine") {
    std::string name = text_of(provider, "name");
    if (name.empty()) name = text_of(provider, "id");
    if (name.empty()) name = "该平台";
    throw Error(400, "「" + name + "」暂不支持数字人/真人认证（目前仅 APIMart 可用，火山等平台待接入官方资产 API）。");
  }
  const std::string kind = avatar_kind(item);
  const std::string url = text_of(item, "url");
  std::string name = text_of(item, "name");
  if (name.empty()) name = "asset";

  std::string project;
  std::string task_id;
  if (platform == "apimart") {
    project = or_default(body.project_name);
    const std::string uploaded = s.vendors.apimart_upload(provider, url, kind);
    // The upload answers either an address or a text starting with "ERR:". A value that does not
    // pass this test is refused, and "ERR:no file" gives the reason "no file", the part after the
    // first four characters.
    if (!media::valid_apimart_video_image_input(Json(uploaded))) {
      const std::string reason = uploaded.starts_with("ERR:") ? uploaded.substr(4) : "无法获取公网可访问地址";
      throw Error(400, "素材无法提交到 APIMart：" + reason + "\n请配置 PUBLIC_BASE_URL，或确认本地文件存在。");
    }
    task_id = s.vendors.apimart_submit(provider, uploaded, name, kind, project, body.group_name);
  } else {
    // The project comes from the provider's settings here, not from the request as for apimart. An
    // empty setting takes the built-in project name, while one of blanks only ends up as
    // "default".
    std::string configured = text_of(provider, "volcengine_project_name");
    project = or_default(configured.empty() ? std::string(models::VOLCENGINE_DEFAULT_PROJECT_NAME) : configured);
    const std::string public_url = s.vendors.volcengine_public_url(url);
    if (public_url.starts_with("ERR:")) throw Error(400, public_url.substr(4));
    task_id = s.vendors.volcengine_submit(public_url, name, kind, project, body.group_name);
  }

  // The new record replaces the platform's earlier one as a whole, so the address of a former
  // approval is cleared; records of other platforms stay.
  Json record = Json::object();
  record["provider_id"] = text_of(provider, "id");
  record["project_name"] = project;
  record["task_id"] = task_id;
  record["status"] = "Processing";
  record["detail"] = "已提交，审核中";
  record["asset_uri"] = "";
  record["asset_id"] = "";
  record["registered_at"] = timeutil::now_ms();
  // The record is written only after the vendor has accepted the task. If the item was deleted
  // meanwhile, land answers 404 and nothing is recorded.
  return land(s.store, item_id, body.library_id, [&](Json& registrations) { registrations[platform] = record; });
}

http::Response check_asset_library_avatar(http::Request& request, const AvatarServices& s) {
  const auto [item_id, body] = bound(request);
  const Json item = item_now(s.store, item_id, body.library_id);
  const Json* stored = value::get(item, "registrations");
  const Json registrations = stored != nullptr && stored->is_object() ? *stored : Json::object();
  const Json provider = providers::get_api_provider(s.providers, body.provider_id);
  const std::string platform = providers::avatar_platform_for_provider(provider);
  if (platform != "apimart" && platform != "volcengine") throw Error(400, "该平台暂不支持数字人/真人认证审核。");
  const Json* found = value::get(registrations, platform);
  // A missing or malformed record becomes an empty object, which has no task id and so ends in the
  // 400 below.
  const Json registration = found != nullptr && found->is_object() ? *found : Json::object();
  const std::string task_id(text::trim(text_of(registration, "task_id")));
  if (task_id.empty()) throw Error(400, "该素材还没有提交到这个平台的认证审核。");

  // Asks with the project name stored at registration, so a later change of the provider's setting
  // does not affect a task already submitted.
  const Json result = platform == "apimart"
                          ? s.vendors.apimart_check(provider, task_id)
                          : s.vendors.volcengine_check(task_id, or_default(text_of(registration, "project_name")));

  return land(s.store, item_id, body.library_id, [&](Json& now) {
    // The registration as it stands after the wait; the answer applies to the task asked about.
    Json current = value::get(now, platform) != nullptr && now[platform].is_object() ? now[platform] : registration;
    // If the item was registered again during the wait, the record holds another task id and this
    // answer is dropped. land still saves and returns the item as it now stands.
    if (std::string(text::trim(text_of(current, "task_id"))) != task_id) return;
    const std::string status = text_of(result, "status");
    current["status"] = status;
    current["detail"] = text_of(result, "detail");
    const std::string uri = text_of(result, "asset_uri");
    if (status == "Active" && !uri.empty()) {
      current["asset_uri"] = uri;
      current["asset_id"] = text::replace_all(uri, "asset://", "");
    }
    now[platform] = std::move(current);
  });
}

}  // namespace morvat::libraries
