/*
 * Registers media with the asset services of APIMart and Volcengine and reports their progress in
 * one common form. For either service a submit function returns an id, and the matching check
 * function takes that id and gives a status of Active, Failed or Processing. A check makes one
 * request and does not wait, so repeating it is up to the caller. The APIMart functions build
 * their own HTTP requests, while the Volcengine ones go through volcengine_ark_asset_call, which
 * signs the request and unwraps the result. Volcengine assets belong to a group, which is found or
 * created before the asset is submitted.
 */
#include "media/avatar_assets.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/keys.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/upstreams.hpp"
#include "core/value.hpp"
#include "http/answer_document.hpp"
#include "http/client.hpp"
#include "http/upstream_failure.hpp"
#include "media/handoff_rules.hpp"
#include "media/video_inputs.hpp"
#include "media/volcengine_signing.hpp"
#include "providers/protocols.hpp"

namespace morvat::media {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDefaultGroupName = "可信素材";

// A value rendered as text: "" when empty, a number in decimal; not trimmed.
std::string rendered(const Json* value) { return value::is_empty(value) ? "" : value::text_form(*value); }

std::string project_rule(const std::string& project_name) {
  // Emptiness is tested on both sides of the trim: "" is replaced before it and a name of blanks
  // only after it, so both end as "default".
  std::string project(text::trim(project_name.empty() ? std::string("default") : project_name));
  return project.empty() ? "default" : project;
}

// Upstream text quoted in a detail: the keys the call sent masked, cut to `limit` characters
// (never more than a quote of outside text), valid UTF-8. Only the head is read.
std::string quoted(std::string_view text, const http::ClientResponse& answer,
                   std::size_t limit = http::kOutsideQuoteChars) {
  return text::sanitize_utf8(answer.scrubber.quote(text, std::min(limit, http::kOutsideQuoteChars)));
}

std::string api_root_or_400(const CloudCall& call, const Json& provider) {
  std::string root = video_api_root(*call.config.settings(), provider);
  if (root.empty()) {
    // The message names the provider by its "name", or by its "id" when that is empty.
    std::string label = rendered(value::get(provider, "name"));
    if (label.empty()) label = rendered(value::get(provider, "id"));
    throw Error(400, label + " 未配置 Base URL");
  }
  return root;
}

bool one_of(const std::string& word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (word == w) return true;
  }
  return false;
}

// One mutex per (project, group name): listing and creating a group is one step for this process.
std::mutex& group_lock(const std::string& project, const std::string& name) {
  // This mutex guards the map for the lookup alone. The group's own mutex is locked by the caller
  // after the return, so a slow request for one group does not hold up another. Entries are not
  // erased, which keeps the returned reference valid.
  static std::mutex registry_mutex;
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[{project, name}];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

// The common answer of both check functions; they fill `asset_uri` for "Active" alone and give a
// `detail` for the other states.
Json avatar_review_status(std::string_view status, std::string_view asset_uri, std::string_view detail) {
  Json out = Json::object();
  out["status"] = std::string(status);
  out["asset_uri"] = std::string(asset_uri);
  out["detail"] = std::string(detail);
  return out;
}

std::string submit_apimart_avatar_asset(const CloudCall& call, const Json& provider, const std::string& public_url,
                                        const std::string& name, const std::string& kind,
                                        const std::string& project_name, const std::string& group_name) {
  const std::string url = api_root_or_400(call, provider) + "/v1/seedance2/private-avatar";
  Json body = Json::object();
  body["project_name"] = project_rule(project_name);
  body["asset_type"] = apimart_avatar_asset_type(Json(kind));
  // The group's name is the one given, else the asset's name, else a fixed default. Both names are
  // cut to 60 characters, not bytes, so a Chinese name is not split inside a character.
  const std::string group = !group_name.empty() ? group_name : !name.empty() ? name : std::string("数字人素材");
  body["group"] = Json{{"name", text::cp_cut(group, 60)}};
  Json asset = Json::object();
  asset["url"] = public_url;
  asset["name"] = text::cp_cut(name.empty() ? std::string("asset") : name, 60);
  body["assets"] = Json::array({asset});
  const HeaderList headers = providers::api_headers(call.config, true, provider);
  http::RequestOptions options;
  options.method = "POST";
  options.url = url;
  options.headers = headers;
  options.body = json::dump_compact(body);
  options.timeouts = {.connect = 120s, .read = 120s, .write = 120s};
  // A redirect is not followed, so the request and its headers go to the configured address alone;
  // a 3xx answer ends in the error below.
  options.follow_redirects = false;
  options.cancel = call.cancel;
  const http::ClientResponse answer = call.client.request(options);
  if (answer.status != 200 && answer.status != 201) {
    throw Error(502, "APIMart 数字人注册失败（" + std::to_string(answer.status) + "）：" + quoted(answer.body, answer));
  }
  const Json doc = http::parse_answer(answer, http::kControlAnswerValues);
  const Json* data = value::get(doc, "data");
  // The task may sit inside a "data" object or at the top level. `task` refers into `doc` without
  // a copy, so `doc` has to outlive it.
  const Json& task = data != nullptr && data->is_object() ? *data : doc;
  const Json* id = value::get(task, "id");
  // "task_id" is read only when "id" is missing or empty. A numeric id becomes its decimal text,
  // so 42 is returned as "42".
  if (value::is_empty(id)) id = value::get(task, "task_id");
  std::string task_id(text::trim(rendered(id)));
  if (task_id.empty()) {
    throw Error(502, "APIMart 数字人注册返回中未找到任务 ID：" + quoted(value::text_form(doc), answer));
  }
  return task_id;
}

// Makes a single status request. A refused or unreadable answer throws, whereas a review that went
// wrong is returned as "Failed", so callers can tell a broken query from a rejected asset.
Json check_apimart_avatar_task(const CloudCall& call, const Json& provider, const std::string& task_id) {
  // The id is one path segment whatever it holds.
  const std::string url = api_root_or_400(call, provider) + "/v1/tasks/" + text::percent_encode(task_id, "");
  const HeaderList headers = providers::api_headers(call.config, true, provider);
  http::RequestOptions options;
  options.url = url;
  options.headers = headers;
  options.timeouts = {.connect = 60s, .read = 60s, .write = 60s};
  options.follow_redirects = false;
  options.cancel = call.cancel;
  const http::ClientResponse answer = call.client.request(options);
  if (answer.status != 200 && answer.status != 201) {
    throw Error(502, "查询审核状态失败（" + std::to_string(answer.status) + "）：" +
                         quoted(answer.body, answer, 200));
  }
  const Json doc = http::parse_answer(answer, http::kControlAnswerValues);
  const Json* data = value::get(doc, "data");
  const Json& node = data != nullptr && data->is_object() ? *data : doc;
  // Trimming and lower-casing let " Succeeded" match the lists below, which hold lower-case words
  // only.
  const std::string word = text::lower(text::trim(rendered(value::get(node, "status"))));
  if (one_of(word, {"succeeded", "completed", "success", "done", "active", "complete"})) {
    // The address is looked for in the whole answer, not just in `node`. Success without an
    // address is reported as "Failed", because "Processing" would keep a caller asking about a
    // task that has ended.
    const std::string uri = extract_apimart_avatar_asset_uri(doc);
    if (!uri.empty()) return avatar_review_status("Active", uri, "");
    return avatar_review_status("Failed", "", "审核完成，但未返回可用的 asset:// 地址（可能部分素材被拒）。");
  }
  if (one_of(word, {"cancelled", "expired", "rejected", "error", "fail", "canceled", "failed"})) {
    return avatar_review_status("Failed", "", "审核未通过（" + word + "）。");
  }
  // A missing or unknown status word counts as still running, so a state not listed above does not
  // end the review.
  return avatar_review_status("Processing", "", "审核中");
}

namespace {

// A result without the id it should carry, quoted by its head (200) with the access key ID masked
// like the call's failures.
std::string quoted_result(const CloudCall& call, const Json& result) {
  // volcengine_ark_asset_call hands back only JSON and not the answer with its scrubber, so a new
  // one is filled with the access key ID, read again from the configuration.
  keys::Scrubber sent;
  sent.add(keys::volcengine_access_key_value(call.config));
  return text::sanitize_utf8(sent.quote(json::dump_compact(result), 200));
}

}  // namespace

// Sends one signed action and returns its "Result" object. Missing keys throw a 400; an answer
// that is not JSON, carries an error object or has a status other than 200 or 201 throws a 502.
Json volcengine_ark_asset_call(const CloudCall& call, std::string_view action, const Json& body) {
  // The key pair is read afresh and kept out of every text.
  std::string access_key = keys::volcengine_access_key_value(call.config);
  std::string secret_key = keys::volcengine_secret_key_value(call.config);
  if (access_key.empty() || secret_key.empty()) {
    throw Error(400, "未配置火山引擎 AK/SK，请在 API 设置中填写 Access Key ID / Secret Access Key。");
  }
  // Serialised once because the signature is computed over this exact text, and the same string
  // must then be sent as the body.
  const std::string body_text = json::dump_compact(body);
  const Upstreams& upstreams = call.config.upstreams();
  const std::string& host = upstreams.volcengine_ark_asset_host;
  http::RequestOptions options;
  options.method = "POST";
  // The action and the host used here are also handed to the signer below, so a change to either
  // has to reach both places or the signature no longer fits the request.
  options.url = upstreams.volcengine_ark_asset_scheme + "://" + host + "/?Action=" + volcengine_query_encode(action) +
                "&Version=" + volcengine_query_encode(kVolcengineArkAssetVersion);
  options.headers = volcengine_sign_v4_headers(access_key, secret_key, action, body_text, host, call.time());
  // The secret key is needed for the signature only, so it is wiped before the request goes out.
  crypto::cleanse(secret_key);
  options.secrets.push_back(access_key);  // named inside the signed Authorization value
  options.body = body_text;
  options.timeouts = {.connect = 120s, .read = 120s, .write = 120s};
  options.follow_redirects = false;
  options.cancel = call.cancel;
  const http::ClientResponse answer = call.client.request(options);
  const std::string prefix = "火山 " + std::string(action);
  Json doc;
  try {
    // The body is parsed before the status is judged, since an error status can come with a JSON
    // error whose code and message say more than the number.
    doc = http::parse_answer(answer, http::kControlAnswerValues);
  } catch (const json::ParseError&) {
    throw Error(502, prefix + " 返回非 JSON（" + std::to_string(answer.status) + "）：" +
                         quoted(answer.body, answer));
  }
  const Json* meta = value::get(doc, "ResponseMetadata");
  const Json* error = meta != nullptr ? value::get(*meta, "Error") : nullptr;
  // An error object counts as failure even under status 200.
  if (error != nullptr && error->is_object()) {
    std::string code = rendered(value::get(*error, "Code"));
    // "CodeN" stands in when "Code" is missing or empty.
    if (code.empty()) code = rendered(value::get(*error, "CodeN"));
    const std::string message = rendered(value::get(*error, "Message"));
    throw Error(502, std::string(text::trim(prefix + " 失败：" + quoted(code + " " + message, answer))));
  }
  if (answer.status != 200 && answer.status != 201) {
    throw Error(502, prefix + " 失败（" + std::to_string(answer.status) + "）：" + quoted(answer.body, answer));
  }
  // Valid JSON that is no object becomes an empty object, so callers find their fields missing and
  // handle that case themselves.
  if (!doc.is_object()) return Json::object();
  const Json* result = value::get(doc, "Result");
  if (result != nullptr && result->is_object()) return *result;
  // Without a "Result" object the whole document is returned, and callers then look for their
  // fields at its top level.
  return doc;
}

// Returns the id of the group with this name and project, creating the group when the listing
// shows none.
std::string volcengine_ensure_asset_group(const CloudCall& call, const std::string& project_name,
                                          const std::string& group_name) {
  // The name takes its final form before the listing, so the search, the lock and the creation all
  // use the same text.
  std::string name = text::cp_cut(text::trim(group_name.empty() ? std::string(kDefaultGroupName) : group_name), 60);
  if (name.empty()) name = kDefaultGroupName;
  const std::string project = project_rule(project_name);
  // Held across both the listing and the creation. Otherwise two submissions for a new group could
  // each find nothing and create it twice. Other processes are not held back by it.
  std::lock_guard guard(group_lock(project, name));
  Json list_body = Json::object();
  list_body["Filter"] = Json{{"Name", name}, {"GroupType", "AIGC"}};
  list_body["PageNumber"] = 1;
  list_body["PageSize"] = 10;
  list_body["ProjectName"] = project;
  const Json listed = volcengine_ark_asset_call(call, "ListAssetGroups", list_body);
  if (const Json* items = value::get(listed, "Items"); items != nullptr && items->is_array()) {
    for (const Json& item : *items) {
      if (!item.is_object()) continue;
      std::string item_project = rendered(value::get(item, "ProjectName"));
      // An item without a project counts as "default", the same value project_rule gives an empty
      // name, so the two compare equal.
      if (item_project.empty()) item_project = "default";
      // Name and project are compared again here, so an entry that matches the filter only loosely
      // is not taken for the group.
      if (text::trim(rendered(value::get(item, "Name"))) != name || item_project != project) continue;
      std::string id(text::trim(rendered(value::get(item, "Id"))));
      // A matching entry without an id is passed over; if no other fits, the group is created.
      if (!id.empty()) return id;
    }
  }
  Json create_body = Json::object();
  create_body["Name"] = name;
  create_body["Description"] = name;
  create_body["ProjectName"] = project;
  const Json created = volcengine_ark_asset_call(call, "CreateAssetGroup", create_body);
  std::string id(text::trim(rendered(value::get(created, "Id"))));
  if (id.empty()) throw Error(502, "火山 CreateAssetGroup 未返回 GroupId：" + quoted_result(call, created));
  return id;
}

std::string submit_volcengine_avatar_asset(const CloudCall& call, const std::string& public_url,
                                           const std::string& name, const std::string& kind,
                                           const std::string& project_name, const std::string& group_name) {
  // The group comes first because the asset's body must carry its id; if this throws, no asset is
  // created.
  const std::string group_id = volcengine_ensure_asset_group(call, project_name, group_name);
  Json body = Json::object();
  body["GroupId"] = group_id;
  body["URL"] = public_url;
  body["AssetType"] = apimart_avatar_asset_type(Json(kind));
  body["Name"] = text::cp_cut(name.empty() ? std::string("asset") : name, 60);
  // The same rule as for the group, so an empty project name puts both in "default".
  body["ProjectName"] = project_rule(project_name);
  const Json created = volcengine_ark_asset_call(call, "CreateAsset", body);
  std::string id(text::trim(rendered(value::get(created, "Id"))));
  if (id.empty()) throw Error(502, "火山 CreateAsset 未返回 Asset Id：" + quoted_result(call, created));
  return id;
}

Json check_volcengine_avatar_task(const CloudCall& call, const std::string& asset_id, const std::string& project_name) {
  Json body = Json::object();
  body["Id"] = asset_id;
  body["ProjectName"] = project_rule(project_name);
  const Json result = volcengine_ark_asset_call(call, "GetAsset", body);
  // The state is trimmed but compared with its case as it stands, unlike the status word of
  // APIMart.
  const std::string state(text::trim(rendered(value::get(result, "Status"))));
  if (state == "Active") return avatar_review_status("Active", "asset://" + asset_id, "");
  if (state == "Failed") return avatar_review_status("Failed", "", "火山素材处理失败，无法用于推理。");
  // Any other state, a missing one included, is reported as still in progress.
  return avatar_review_status("Processing", "", "火山素材处理中");
}

}  // namespace morvat::media
