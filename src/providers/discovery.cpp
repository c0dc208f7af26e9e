/*
 * Answers three questions about a model provider in JSON: does the connection work, does its
 * asynchronous task endpoint respond, and which models does it list. The entry points settle the
 * protocol first, then the key, and for HTTP upstreams open an UpstreamSession whose quote and
 * scrub calls mask the key in upstream text before it reaches a reply. Jimeng and RunningHub go to
 * built-in tables and service callbacks instead of a session here. When a Volcano Engine or OpenAI
 * model list is refused, the code tries Ark detection and, if that succeeds, answers with default
 * models. The connection test reports upstream failures as ok=false replies, while catalogue
 * fetching mostly throws http::Error. The peer's limits travel in DiscoveryContext, so a caller
 * serving another machine must take its context from context_for_peer first.
 */
#include "providers/discovery.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/catalogues.hpp"
#include "core/config.hpp"
#include "core/keys.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/protocols.hpp"
#include "helpers/provider_answers.hpp"
#include "http/error.hpp"
#include "http/outside_calls.hpp"
#include "http/upstream_failure.hpp"
#include "providers/entries.hpp"
#include "providers/form_resolution.hpp"
#include "providers/gemini.hpp"
#include "providers/gemini_endpoints.hpp"
#include "providers/lookup.hpp"
#include "providers/model_lists.hpp"
#include "providers/probes.hpp"
#include "providers/protocols.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

namespace {

// Name under which fetch_upstream_models looks for the saved Vertex token, first through
// read_api_env_value and then in the environment.
constexpr std::string_view kVertexTokenEnv = "VERTEX_AI_ACCESS_TOKEN";

// ---- shared helpers -----------------------------------------------------------------------------

Json refusal(int status, std::string message) {
  // A refusal is a normal return value, not an exception. Callers pass status 0 when the transport
  // raised an error and there was no HTTP status to report.
  Json out = Json::object();
  out["ok"] = false;
  out["status"] = status;
  out["message"] = std::move(message);
  return out;
}

bool is_http_base(std::string_view base) {
  return text::starts_with(base, "http://") || text::starts_with(base, "https://");
}

// The checked base of a model-list form: trimmed, trailing "/" removed, http(s) in lower case.
std::string checked_base(std::string_view raw) {
  // The empty test has to come before the scheme test: a blank field would fail both, and the user
  // should be told to fill it in rather than to correct its prefix.
  std::string base = detail::bare_url(raw);
  if (base.empty()) throw http::Error(400, "请先填写请求地址");
  if (!is_http_base(base)) throw http::Error(400, "请求地址必须以 http:// 或 https:// 开头");
  return base;
}

std::string missing_key_text(std::string_view protocol) {
  return std::string("请先填写或保存 ") + (protocol == "volcengine" ? "方舟 API Key" : "API Key");
}

// The typed key; for a request from this machine, else the saved key, when it belongs to the
// host `url` names.
std::string form_key(const DiscoveryContext& ctx, const Json& form, std::string_view protocol, std::string_view url,
                     bool local) {
  // A typed key is returned whatever the peer or host. A saved key needs both `local` and
  // saved_key_may_go_to to agree on `url`, so callers must pass the address they are about to
  // contact. An empty result means no usable key, and what to do about that is left to the caller.
  FormKey key = api_key_source_from_payload(ctx.config, form, ctx.store.options(), protocol);
  if (key.source == KeySource::Form) return key.key;
  if (!local || key.key.empty()) return {};
  return saved_key_may_go_to(key, url, ctx.store.load_api_providers()) ? key.key : std::string();
}

// Three sources in falling priority: a Gemini native protocol fixes the mode, then a mode detected
// from the base and the model ids wins, and only then does the requested mode count, after
// normalising. Passing false for gemini_rule skips the first step.
std::string image_mode(std::string_view protocol, std::string_view base, const std::vector<std::string>& all,
                       const Json& requested, const ProviderOptions& options, bool gemini_rule = true) {
  if (gemini_rule && is_gemini_native_protocol(protocol)) return std::string(GEMINI_NATIVE_IMAGE_MODE);
  std::string detected = helpers::detect_image_request_mode(base, id_list(all), options.gateways);
  return !detected.empty() ? detected : normalize_image_request_mode(requested);
}

template <std::size_t N>
Json table_list(const tables::Texts<N>& table) {
  Json out = Json::array();
  for (std::string_view id : table) out.push_back(std::string(id));
  return out;
}

// Image ids come first, then video ids, with no deduplication, so the counts reported from this
// list are the sum of the two table sizes.
Json jimeng_all() {
  Json all = table_list(catalogues::JIMENG_DEFAULT_IMAGE_MODELS);
  for (const Json& id : table_list(catalogues::JIMENG_DEFAULT_VIDEO_MODELS)) all.push_back(id);
  return all;
}

// A missing member and one of the wrong type both become an empty array, so the lists in a reply
// stay arrays whatever the source held. The result is a copy.
Json list_member(const Json& obj, std::string_view key) {
  const Json* v = value::get(obj, key);
  return v != nullptr && v->is_array() ? *v : Json::array();
}

// The Ark catalog after a refused or failed model list: the detection's message (or
// `fallback`) with `tail`, and raw = models_error followed by the detection's raw members.
Json ark_catalog(int status, const ProbeResult& detection, std::string_view fallback, std::string_view tail,
                 std::string models_error) {
  // The fallback replaces only an empty detection message, and the tail is added in either case,
  // so the user sees both what was reached and why default models are shown.
  std::string message = detection.message();
  if (message.empty()) message = fallback;
  Json raw = Json::object();
  raw["models_error"] = std::move(models_error);
  const Json* detected = value::get(detection.details, "raw");
  if (detected != nullptr && detected->is_object()) {
    // Members are assigned by name, so a detection member called models_error would replace the
    // one set above.
    for (const auto& [name, item] : detected->items()) raw[name] = item;
  }
  return volcengine_default_model_payload(status, message + std::string(tail), std::move(raw));
}

// The tails open with a full-width semicolon because ark_catalog joins them straight onto the
// message. The fallbacks therefore carry no closing punctuation.
constexpr std::string_view kVolcengineFallback = "方舟任务接口可达";
constexpr std::string_view kVolcengineRefusedTail = "；但 /api/v3/models 不可用，已使用默认 Seedance 模型。";
constexpr std::string_view kOpenAiFallback = "检测到方舟/Ark 兼容入口";
constexpr std::string_view kOpenAiRefusedTail = "；OpenAI /v1/models 不可用，已自动切换为方舟协议并使用默认 Seedance 模型。";
constexpr std::string_view kFailedTail = "；但模型列表请求失败，已使用默认 Seedance 模型。";

// The detection of a refused model list, for the two protocols that try it.
std::optional<Json> ark_after_refusal(UpstreamSession& session, std::string_view protocol, std::string_view base,
                                      std::string_view key, int answer_status, std::string_view answer_text) {
  // An empty optional tells the caller to report its own refusal; it is not an error. The
  // detection runs on the session that fetched the list, so it shares that session's key and
  // guard.
  if (protocol != "volcengine" && protocol != "openai") return std::nullopt;
  const ProbeResult detection = probe_volcengine_auto_detect(session, base, key);
  if (!detection.ok) return std::nullopt;
  const bool ark = protocol == "volcengine";
  // The detection's status wins unless it is 0, meaning it has none. With a list refused as 404, a
  // detection status of 400 gives 400, and a detection status of 0 gives 404.
  return ark_catalog(detection.status() != 0 ? detection.status() : answer_status, detection,
                     ark ? kVolcengineFallback : kOpenAiFallback, ark ? kVolcengineRefusedTail : kOpenAiRefusedTail,
                     session.quote(answer_text));
}

// The second attempt after a transport failure of an Ark form: a fresh session; any failure of
// its own ends it quietly.
std::optional<Json> ark_after_failure(const DiscoveryContext& ctx, std::string_view base, const std::string& key,
                                      const std::string& failure) {
  // The session is built inside the try so that a failure to set it up is swallowed like a failed
  // probe. The caller then reports the original transport failure, which is the more useful one.
  try {
    UpstreamSession session(ctx.client, ctx.timeouts.test, key, ctx.cancel, ctx.guard);
    const ProbeResult detection = probe_volcengine_auto_detect(session, base, key);
    if (!detection.ok) return std::nullopt;
    return ark_catalog(detection.status(), detection, kVolcengineFallback, kFailedTail,
                       failure);
  } catch (const std::exception&) {
    // A cancelled request can also surface as an exception here, so the stop is checked before the
    // failure is turned into an empty result.
    http::refuse_if_stopping(ctx.cancel);
    return std::nullopt;
  }
}

// A model list's answer within its bounds; an empty body lists nothing.
ModelListAnswer read_model_list(std::string_view body) {
  // Returning an empty object with no excess lets the test routes treat an empty body as a list of
  // zero models instead of as text that is not JSON.
  return body.empty() ? ModelListAnswer{Json::object(), std::nullopt} : read_model_list_answer(body);
}

// The catalog of a list, read from the answer as it came: only its ids are kept, and they are
// masked like any text of the answer a reply shows.
UpstreamModelCatalog listed_catalog(const UpstreamSession& session, std::string_view base, const Json& data,
                                    std::string_view protocol, const ProviderOptions& options) {
  // The Agnes defaults are applied to the ids as the upstream sent them, before masking, so that
  // masking cannot disturb that step.
  UpstreamModelCatalog catalog = apply_agnes_model_defaults(base, parse_upstream_models(data, protocol), options.gateways);
  if (session.scrubber().empty()) return catalog;
  // The loop runs over pointers so the ids are masked in place in all four lists. An id that
  // appears in several lists must be masked in each, or it would show unmasked in one of them.
  for (std::vector<std::string>* ids : {&catalog.image, &catalog.chat, &catalog.video, &catalog.all}) {
    for (std::string& id : *ids) id = session.scrub(id);
  }
  return catalog;
}

std::string redirect_text(std::string_view label, const UpstreamSession& session, const http::ClientResponse& r) {
  return "上游 " + std::string(label) + " 发生跳转" + location_suffix(session, r) +
         "，请填写 API Base URL，不要填写网页登录地址";
}

std::string html_text(std::string_view label) {
  return "上游 " + std::string(label) + " 返回网页 HTML，请检查请求地址是否为 API Base URL";
}

// ---- connection test branches -------------------------------------------------------------------

Json jimeng_test(const DiscoveryContext& ctx) {
  // No upstream is contacted here. Without a jimeng_status callback the status is an empty object,
  // so both flags are false and the reply has ok=false and status 0. The model tables are included
  // in either case.
  const Json status = ctx.services.jimeng_status ? ctx.services.jimeng_status() : Json::object();
  const bool installed = !value::is_empty(value::get(status, "installed"));
  const bool logged_in = !value::is_empty(value::get(status, "logged_in"));
  std::string message = helpers::value_text(value::get(status, "message"));
  if (message.empty()) message = "即梦 CLI 已登录";
  const Json* raw = value::get(status, "raw");
  Json all = jimeng_all();
  Json out = Json::object();
  out["ok"] = installed && logged_in;
  out["status"] = logged_in ? 200 : 0;
  out["message"] = std::move(message);
  out["model_count"] = all.size();
  out["image_models"] = table_list(catalogues::JIMENG_DEFAULT_IMAGE_MODELS);
  out["chat_models"] = Json::array();
  out["video_models"] = table_list(catalogues::JIMENG_DEFAULT_VIDEO_MODELS);
  out["all"] = std::move(all);
  out["raw"] = raw != nullptr ? *raw : Json();
  return out;
}

Json vertex_test(const DiscoveryContext& ctx, const Json& form, bool local) {
  // The address must be known before the key, because form_key checks a saved key against the host
  // it would go to. The provider record is therefore built twice: here without a key to get the
  // URL, and below with it.
  const std::string url = vertex_publisher_models_url(vertex_provider_from_payload(form));
  const std::string key = form_key(ctx, form, "gemini-vertex", url, local);
  if (key.empty()) throw http::Error(400, "请先填写或保存 Vertex OAuth Access Token");
  const Json record = vertex_provider_from_payload(form, key);
  // get_ref needs vertex_project_id to be present as a string, so this line depends on
  // vertex_provider_from_payload filling it in even when the form leaves it out.
  if (record["vertex_project_id"].get_ref<const std::string&>().empty()) {
    throw http::Error(400, "请先填写 Google Cloud Project ID");
  }

  UpstreamSession session(ctx.client, ctx.timeouts.vertex, key, ctx.cancel, ctx.guard);
  // Adds an empty `all` list to the common refusal, so a caller that reads the ids finds an array
  // on failure as well as on success.
  auto vertex_refusal = [](int status, std::string message) {
    Json out = refusal(status, std::move(message));
    out["all"] = Json::array();
    return out;
  };
  http::ClientResponse r;
  try {
    r = session.get_model_list(url, upstream_model_headers(key, "gemini-vertex"));
  } catch (const http::ClientError& e) {
    // The stop is checked first, then the oversized list, and only what remains is reported as a
    // failed connection. An oversized answer is returned as a refusal because the upstream did
    // respond.
    http::refuse_if_stopping(ctx.cancel);
    if (model_list_too_large(e)) return vertex_refusal(0, model_list_refusal("Vertex AI 模型列表接口", ModelListExcess::Bytes));
    throw http::Error(502, "Vertex AI 连接失败：" + session.quote(e.what()));
  }
  ModelListAnswer listed = read_model_list(r.body);
  // A body that is not JSON becomes an empty object, so the error lookup below finds nothing and
  // an error status is reported with the raw body text.
  const Json body = listed.data ? std::move(*listed.data) : Json::object();
  listed.data.reset();

  if (r.status >= 400) {
    const Json* error = value::get(body, "error");
    // The upstream's own wording is used only when error is an object with a non-empty message.
    // For {"error":"denied"} the whole body is quoted instead.
    const bool worded = error != nullptr && error->is_object() && !value::is_empty(value::get(*error, "message"));
    return vertex_refusal(r.status, session.quote(worded ? helpers::value_text((*error)["message"]) : r.body));
  }
  // Checked after the status, so an HTTP error is reported as such even when its body also exceeds
  // the list bounds.
  if (listed.excess) return vertex_refusal(r.status, model_list_refusal("Vertex AI 模型列表接口", *listed.excess));

  const Json* items = nullptr;
  // The list may come under either name. The first non-empty one is used and the two are not
  // merged.
  for (std::string_view key_name : {"publisherModels", "models"}) {
    const Json* v = value::get(body, key_name);
    if (!value::is_empty(v)) {
      items = v;
      break;
    }
  }
  // Counts the raw items, before blank and duplicate names are dropped, so an oversized list is
  // refused before its names are copied.
  if (items != nullptr && items->is_array() && items->size() > kModelListMaxModels) {
    return vertex_refusal(r.status, model_list_refusal("Vertex AI 模型列表接口", ModelListExcess::Models));
  }
  std::vector<std::string> ids;
  if (items != nullptr && items->is_array()) {
    for (const Json& item : *items) {
      std::string name;
      if (item.is_object()) {
        const Json* named = detail::first_non_empty(item, {"name", "id"});
        if (named != nullptr) name = helpers::value_text(*named);
      } else if (!value::is_empty(item)) {
        name = value::text_form(item);
      }
      // Masking happens on the full name, before it is shortened, so a key that spans the cut is
      // still recognised. Names that are blank after trimming are skipped.
      name = session.scrub(text::trim(name));
      if (name.empty()) continue;
      // Keeps what follows the last "/models/", which is 8 characters long:
      // "publishers/google/models/abc" becomes "abc". A name without that part, including one that
      // merely begins with "models/", is kept whole.
      const std::size_t cut = name.rfind("/models/");
      ids.push_back(cut == std::string::npos ? name : name.substr(cut + 8));
    }
  }
  // std::unique removes only neighbouring duplicates, so the sort must come first: b, a, b becomes
  // a, b. Names that differ only before "/models/" can turn into duplicates through the cut above.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> images;
  // An id counts as an image model if it contains "image" in any letter case. Ids without it
  // appear only in `all`, because the chat and video lists are returned empty.
  for (const std::string& id : ids) {
    if (text::lower(id).find("image") != std::string::npos) images.push_back(id);
  }
  Json out = Json::object();
  out["ok"] = true;
  out["status"] = r.status;
  out["model_count"] = ids.size();
  out["image_models"] = id_list(images);
  out["chat_models"] = Json::array();
  out["video_models"] = Json::array();
  out["all"] = id_list(ids);
  out["message"] = "Vertex AI 项目与 OAuth Token 验证通过";
  return out;
}

Json runninghub_record(std::string base, std::string key) {
  // Gives form values the shape of a provider entry, so that the URL helper and the registry
  // service can take them like a stored one.
  Json record = Json::object();
  record["id"] = "runninghub";
  record["name"] = "RunningHub";
  record["base_url"] = std::move(base);
  record["protocol"] = "runninghub";
  record["api_key"] = std::move(key);
  return record;
}

Json runninghub_catalog(const DiscoveryContext& ctx, const Json& record, bool stored_keys) {
  // A missing registry is a fault in how the program was set up, not in the request, so it raises
  // std::logic_error instead of an http::Error with a status for the user.
  if (!ctx.services.runninghub_models_payload) throw std::logic_error("no RunningHub model registry");
  return ctx.services.runninghub_models_payload(record, stored_keys);
}

Json runninghub_test(const DiscoveryContext& ctx, const Json& form, bool local) {
  const ProviderOptions& options = ctx.store.options();
  std::string base = form_field(form, "base_url");
  if (base.empty()) base = options.runninghub_default_base_url;
  // The record starts with an empty key because runninghub_openapi_url needs a record to name the
  // address, and that address decides whether a saved key may be used. An empty key is not refused
  // here but passed on to the registry service.
  Json record = runninghub_record(detail::bare_url(base), "");
  record["api_key"] = form_key(ctx, form, "runninghub", runninghub_openapi_url(options, record, "models"), local);
  const Json catalog = runninghub_catalog(ctx, record, local);
  const Json* total = value::get(catalog, "total");
  const Json* raw = value::get(catalog, "raw");
  Json out = Json::object();
  out["ok"] = true;
  out["status"] = 200;
  out["message"] = "RunningHub OpenAPI 可用，已拉取官方直连模型注册表。";
  out["model_count"] = total != nullptr ? *total : Json(0);
  for (std::string_view list : {"image_models", "chat_models", "video_models", "all"}) {
    out[std::string(list)] = list_member(catalog, list);
  }
  out["protocol"] = "runninghub";
  out["raw"] = raw != nullptr ? *raw : Json();
  return out;
}

Json model_list_test(const DiscoveryContext& ctx, const Json& form, const std::string& protocol, bool local) {
  const ProviderOptions& options = ctx.store.options();
  // The base is checked, the address derived from it and the key chosen for that address, in that
  // order. Mistakes in the form throw 400 before a session exists; once the request is under way,
  // upstream failures come back as ok=false replies.
  const std::string base = checked_base(helpers::value_text(value::get(form, "base_url")));
  const std::string url = upstream_models_url(base, protocol, options);
  const std::string key = form_key(ctx, form, protocol, url, local);
  if (key.empty()) throw http::Error(400, missing_key_text(protocol));
  const std::string label = models_endpoint_label(protocol);

  UpstreamSession session(ctx.client, ctx.timeouts.test, key, ctx.cancel, ctx.guard);
  try {
    const http::ClientResponse r = session.get_model_list(url, upstream_model_headers(key, protocol));
    // Redirects and HTML pages are tested before the general error status because both suggest a
    // website address was entered, which deserves its own hint. A 404 with an HTML body is thus
    // reported as a web page, and Ark detection is not tried for it.
    if (is_redirect_status(r.status)) return refusal(r.status, redirect_text(label, session, r));
    if (helpers::looks_like_html_response(r.body)) return refusal(r.status, html_text(label));
    if (r.status >= 400) {
      if (auto ark = ark_after_refusal(session, protocol, base, key, r.status, r.body)) return *ark;
      return refusal(r.status, session.quote(r.body));
    }
    ModelListAnswer listed = read_model_list(r.body);
    if (listed.excess) return refusal(r.status, model_list_refusal("上游 " + label, *listed.excess));
    // Neither JSON nor a page: a refusal of the upstream, not a failure of ours.
    if (!listed.data) return refusal(r.status, session.quote(r.body));
    const UpstreamModelCatalog catalog = listed_catalog(session, base, *listed.data, protocol, options);
    // The list was readable but named no models. For Volcano Engine a successful detection
    // supplies the default models, with the list's own status and masked answer. Otherwise the
    // reply below reports zero models.
    if (protocol == "volcengine" && catalog.all.empty()) {
      if (probe_volcengine_auto_detect(session, base, key).ok) {
        return volcengine_default_model_payload(r.status, "", session.scrub_json(*listed.data));
      }
    }
    // The parsed answer is needed for the default-model reply above and for nothing after it. The
    // catalogue holds its own strings, so the memory can be released before the reply is built.
    listed.data.reset();
    Json out = Json::object();
    out["ok"] = true;
    out["status"] = r.status;
    out["model_count"] = catalog.all.size();
    out["image_models"] = id_list(catalog.image);
    out["chat_models"] = id_list(catalog.chat);
    out["video_models"] = id_list(catalog.video);
    out["all"] = id_list(catalog.all);
    out["image_request_mode"] = image_mode(protocol, base, catalog.all, form.value("image_request_mode", Json()), options);
    return out;
  } catch (const http::ClientError& e) {
    http::refuse_if_stopping(ctx.cancel);
    if (model_list_too_large(e)) return refusal(0, model_list_refusal("上游 " + label, ModelListExcess::Bytes));
    const std::string failure = session.quote(e.what());
    // Only Volcano Engine gets a second attempt after a transport failure. The openai protocol
    // tries Ark only when the upstream answered with an error status.
    if (protocol == "volcengine") {
      if (auto ark = ark_after_failure(ctx, base, key, failure)) return *ark;
    }
    return refusal(0, failure);
  }
}

// ---- asynchronous endpoint probe ----------------------------------------------------------------

Json async_reply(bool ok, std::string_view protocol, int status, std::string message, Json raw) {
  // The HTTP status is stored as status_code here, whereas the connection test calls it status, so
  // the two reply shapes are not interchangeable.
  Json out = Json::object();
  out["ok"] = ok;
  out["protocol"] = std::string(protocol);
  out["status_code"] = status;
  out["message"] = std::move(message);
  out["raw"] = std::move(raw);
  return out;
}

Json ark_probe(UpstreamSession& session, const std::string& base, const std::string& key) {
  // Either of two probes is enough. The task endpoint is tried first and its success ends the
  // check; the bearer endpoint is contacted only if it fails. A successful probe that has no
  // status is reported as 200.
  const ProbeResult task = probe_volcengine_task_endpoint(session, base, key);
  if (task.ok) {
    return async_reply(true, "volcengine", task.status() != 0 ? task.status() : 200, "方舟/Ark 任务协议可用",
                       task.details.value("raw", Json()));
  }
  const ProbeResult bearer = probe_openai_compat_bearer_endpoint(session, base, key);
  Json raw = Json::object();
  raw["task_probe"] = task.details;
  if (bearer.details.contains("raw")) raw["openai_compat_probe"] = bearer.details["raw"];
  if (bearer.ok) {
    return async_reply(true, "volcengine", bearer.status() != 0 ? bearer.status() : 200,
                       "方舟/Ark Bearer 鉴权入口可用（OpenAI 兼容透传）", std::move(raw));
  }
  // When both probes fail, the bearer probe's status and message are preferred, each falling back
  // to the task probe's separately. The raw member keeps the details of both so neither failure is
  // lost.
  const int status = bearer.status() != 0 ? bearer.status() : task.status();
  std::string message = !bearer.message().empty() ? bearer.message()
                        : !task.message().empty() ? task.message()
                                                  : std::string("方舟/Ark 任务协议不可用");
  return async_reply(false, "volcengine", status, std::move(message), std::move(raw));
}

std::string task_probe_message(const UpstreamSession& session, const http::ClientResponse& r) {
  const std::string status = std::to_string(r.status);
  // The tests run from specific to general: 401, 403 and 404 must come before the 4xx range, which
  // would otherwise take them. Success is worded as unexpected because the probe asks for a task
  // that is not meant to exist.
  if (is_redirect_status(r.status)) return "/v1/tasks/ 发生跳转" + location_suffix(session, r);
  if (helpers::looks_like_html_response(r.body)) return "/v1/tasks/ 返回网页 HTML";
  if (r.status == 401 || r.status == 403) return "/v1/tasks/ 返回鉴权失败";
  if (r.status == 404) return "平台不支持 /v1/tasks/ 端点，可能不是 APIMart 异步协议";
  if (r.status >= 400 && r.status < 500) return "/v1/tasks/ 返回 " + status;
  if (r.status < 300) return "/v1/tasks/ 返回 " + status + "（意外成功）";
  return "/v1/tasks/ 服务端错误 " + status;
}

// The lower-cased error text of a task answer: error.message, or the error member itself.
std::string task_error_text(const Json& body) {
  if (!body.is_object()) return {};
  const Json* member = value::get(body, "error");
  // Both {"error":{"message":"Invalid task ID"}} and {"error":"Invalid task ID"} yield "invalid
  // task id". A missing or empty error is treated as an object without a message and yields an
  // empty string.
  const Json error = value::is_empty(member) ? Json::object() : *member;
  if (error.is_object()) {
    const Json* message = value::get(error, "message");
    return value::is_empty(message) ? std::string() : text::lower(value::text_form(*message));
  }
  return text::lower(value::text_form(error));
}

Json task_api_probe(const DiscoveryContext& ctx, UpstreamSession& session, const Json& form,
                    const std::string& protocol, const std::string& base, const std::string& key) {
  const std::string tasks_base = text::ends_with(base, "/v1") ? base : base + "/v1";
  // Reads the status of a made-up task id with a GET, so the endpoint and the key are exercised
  // without submitting any work.
  const http::ClientResponse r = session.get(tasks_base + "/tasks/healthcheck_probe_do_not_submit",
                                             {{"Authorization", keys::bearer_auth_value(key)},
                                              {"Accept", "application/json"}});
  const Json body = r.body.empty() ? Json("") : session.body_value(r.body);
  // This unmasked parse is used only to recognise the expected error. Replies carry `body`, which
  // went through the session.
  const std::optional<Json> answer = UpstreamSession::parse_body(r.body);
  // A 400 that complains about the task id is the success case: the endpoint exists and the
  // request got past the key check as far as looking at the id. The reply then says apimart,
  // whatever protocol the form named.
  if (r.status == 400 && answer && task_error_text(*answer).find("invalid task id") != std::string::npos) {
    return async_reply(true, "apimart", 400, "APIMart 异步任务端点可用，API Key 已通过认证", body);
  }
  Json async_probe = Json::object();
  async_probe["status"] = r.status;
  async_probe["message"] = task_probe_message(session, r);
  async_probe["raw"] = body;
  // A form that names apimart ends here with the failure. Other protocols go on to the OpenAI
  // model list, taking this result along in raw.
  if (protocol == "apimart") {
    return async_reply(false, "apimart", r.status, async_probe["message"].get<std::string>(), body);
  }

  const ProbeResult models = probe_openai_models_endpoint(session, base, key, ctx.store.options());
  const Json models_raw = models.details.value("raw", Json());
  if (!models.ok && protocol == "openai") {
    const ProbeResult detection = probe_volcengine_auto_detect(session, base, key);
    if (detection.ok) {
      // Takes the first status that is not 0 from the Ark detection, then the model list probe,
      // then the task request, whose response has already arrived.
      const int status = detection.status() != 0 ? detection.status() : models.status() != 0 ? models.status() : r.status;
      std::string message = detection.message();
      if (message.empty()) message = std::string(kOpenAiFallback);
      Json raw = Json::object();
      raw["async_probe"] = async_probe;
      raw["openai_probe"] = models_raw;
      const Json* detected = value::get(detection.details, "raw");
      if (detected != nullptr && detected->is_object()) {
        for (const auto& [name, item] : detected->items()) raw[name] = item;
      }
      return async_reply(true, "volcengine", status, message + "，已自动切换为方舟/Ark 任务协议", std::move(raw));
    }
  }
  std::string message = models.message();
  if (message.empty()) message = "OpenAI 兼容验证完成";
  Json raw = Json::object();
  raw["async_probe"] = std::move(async_probe);
  raw["openai_probe"] = models_raw;
  Json out = async_reply(models.ok, "openai", models.status() != 0 ? models.status() : r.status, std::move(message),
                         std::move(raw));
  const Json* count = value::get(models.details, "model_count");
  out["model_count"] = count != nullptr ? *count : Json(0);
  std::vector<std::string> all;
  // Copies the four lists into the reply, with an empty array for a missing one. The ids of `all`
  // are then gathered as text, since mode detection looks at the complete list.
  for (std::string_view list : {"image_models", "chat_models", "video_models", "all"}) {
    out[std::string(list)] = list_member(models.details, list);
  }
  for (const Json& id : out["all"]) all.push_back(helpers::value_text(id));
  // The reply presents the provider as openai, so the mode is worked out for that protocol with
  // the Gemini rule switched off, even if the form named another protocol.
  out["image_request_mode"] =
      image_mode("openai", base, all, form.value("image_request_mode", Json()), ctx.store.options(), false);
  return out;
}

// ---- catalog fetching ---------------------------------------------------------------------------

// The Ark catalog in the fetch routes' member order.
Json fetch_ark_reply(const Json& payload, bool with_protocol) {
  // Renames model_count to total and copies the other members unconditionally, so the payload must
  // contain all of them. with_protocol is set when Ark detection replaced a refused or failed
  // list, to tell the caller which protocol worked.
  Json out = Json::object();
  out["total"] = payload["model_count"];
  if (with_protocol) out["protocol"] = "volcengine";
  for (std::string_view key : {"image_models", "chat_models", "video_models", "all", "message", "raw"}) {
    out[std::string(key)] = payload[std::string(key)];
  }
  return out;
}

}  // namespace

DiscoveryContext context_for_peer(const DiscoveryContext& ctx, const Json& form, bool local) {
  // Works on a copy, so the caller's context keeps its own guard. A local request gets that copy
  // unchanged; a remote one gets a guard built with this server's port, or 0 when no port callback
  // is set, which every session opened from the context then receives.
  DiscoveryContext scoped = ctx;
  if (local) return scoped;
  scoped.guard = http::UrlGuard{ctx.server_port ? ctx.server_port() : 0};
  // Refused before any key is looked up or anything sent; an unusable address is left to the
  // form's own checks, a name that does not resolve to the transport's wording.
  const std::string base = detail::bare_url(helpers::value_text(value::get(form, "base_url")));
  if (!base.empty() && http::parse_url(base)) {
    const http::GuardDecision decision = http::check_url(*scoped.guard, base);
    if (decision.outcome == http::GuardDecision::Outcome::Blocked) {
      throw http::Error(400, "请求地址不允许：" + decision.message);
    }
  }
  return scoped;
}

Json test_provider_connection(const DiscoveryContext& ctx, const Json& form, bool local) {
  // Three protocols have a check of their own. Every other value, including openai and volcengine,
  // is tested by fetching its model list.
  const std::string protocol = protocol_from_payload(form, ctx.store.options());
  if (protocol == "jimeng") return jimeng_test(ctx);
  if (protocol == "gemini-vertex") return vertex_test(ctx, form, local);
  if (protocol == "runninghub") return runninghub_test(ctx, form, local);
  return model_list_test(ctx, form, protocol, local);
}

Json probe_async_endpoint(const DiscoveryContext& ctx, const Json& form, bool local) {
  const std::string base = detail::bare_url(helpers::value_text(value::get(form, "base_url")));
  if (base.empty()) throw http::Error(400, "请先填写请求地址");
  const std::string protocol = protocol_from_payload(form, ctx.store.options());
  // The key is checked against the base rather than one endpoint, because the probes below request
  // several paths under it.
  const std::string key = form_key(ctx, form, protocol, base, local);
  if (key.empty()) throw http::Error(400, "请先填写或保存 API Key");

  UpstreamSession session(ctx.client, ctx.timeouts.test, key, ctx.cancel, ctx.guard);
  try {
    if (protocol == "volcengine") return ark_probe(session, base, key);
    return task_api_probe(ctx, session, form, protocol, base, key);
  } catch (const http::ClientError& e) {
    // Unlike the connection test, which returns ok=false, a transport failure here is thrown as
    // 502. Once the stop check has passed, its text is masked by quote first.
    http::refuse_if_stopping(ctx.cancel);
    throw http::Error(502, session.quote(e.what()));
  }
}

Json fetch_upstream_models_from_payload(const DiscoveryContext& ctx, const Json& form, bool local) {
  const ProviderOptions& options = ctx.store.options();
  const std::string protocol = protocol_from_payload(form, options);
  // Vertex reuses the connection test, so its reply has that shape: model_count instead of total,
  // and an upstream refusal arrives as ok=false rather than as an exception.
  if (protocol == "gemini-vertex") return test_provider_connection(ctx, form, local);
  const std::string raw_base = helpers::value_text(value::get(form, "base_url"));
  std::string key;
  if (protocol == "runninghub") {
    std::string base = form_field(form, "base_url");
    if (base.empty()) base = options.runninghub_default_base_url;
    // A record holding just the base is enough to derive the address against which the key is
    // checked. The full record, with the key in it, is built on the next lines.
    const Json record = Json{{"base_url", detail::bare_url(base)}};
    key = form_key(ctx, form, protocol, runninghub_openapi_url(options, record, "models"), local);
    return runninghub_catalog(ctx, runninghub_record(detail::bare_url(base), key), local);
  } else if (protocol != "jimeng") {
    key = form_key(ctx, form, protocol, detail::bare_url(raw_base), local);
  }
  return fetch_models_from_upstream(ctx, raw_base, key, protocol,
                                    helpers::value_text(value::get(form, "image_request_mode")));
}

Json fetch_upstream_models(const DiscoveryContext& ctx, std::string_view provider_id, bool local) {
  const Json entry = get_api_provider_exact(ctx.store, provider_id);
  const std::string protocol = helpers::provider_protocol(entry);
  const std::string id = detail::member_of(entry, "id");
  if (protocol == "gemini-vertex") {
    std::string token = ctx.config.read_api_env_value(kVertexTokenEnv);
    if (token.empty()) token = ctx.config.env().value(kVertexTokenEnv);
    // Builds a form from the saved entry so that a stored Vertex provider runs through the same
    // code as one typed by the user. Location and publisher get "us-central1" and "google" when
    // the entry lacks them.
    Json form = Json::object();
    form["base_url"] = detail::member_of(entry, "base_url");
    form["api_key"] = token;
    form["provider_id"] = id;
    form["protocol"] = "gemini-vertex";
    form["vertex_project_id"] = detail::member_of(entry, "vertex_project_id");
    form["vertex_location"] = detail::member_or(entry, "vertex_location", Json("us-central1"));
    form["vertex_publisher"] = detail::member_or(entry, "vertex_publisher", Json("google"));
    return test_provider_connection(ctx, form, local);
  }
  std::string key;
  // RunningHub tries its wallet key first and falls back to the ordinary provider key. Other
  // providers have only the latter.
  if (id == "runninghub") key = ctx.config.env().value(keys::runninghub_wallet_key_env());
  if (key.empty()) key = ctx.config.env().value(keys::provider_key_env(id));
  if (key.empty()) {
    // The error names the provider as the user knows it, or by the requested id when the entry has
    // no name.
    std::string name = detail::member_of(entry, "name");
    if (name.empty()) name = std::string(provider_id);
    throw http::Error(400, name + " 未配置 API Key");
  }
  std::string mode = detail::member_of(entry, "image_request_mode");
  if (mode.empty()) mode = "openai";
  return fetch_models_from_upstream(ctx, detail::member_of(entry, "base_url"), key, protocol, mode);
}

Json fetch_models_from_upstream(const DiscoveryContext& ctx, std::string_view base_url, std::string_view api_key,
                                std::string_view protocol_in, std::string_view image_request_mode) {
  const ProviderOptions& options = ctx.store.options();
  // An unsupported protocol name is handled as openai instead of being refused. Jimeng and
  // RunningHub are settled next, before the address and key checks, which do not apply to them.
  const std::string protocol(tables::contains(tables::SUPPORTED_PROVIDER_PROTOCOLS, protocol_in) ? protocol_in : "openai");
  if (protocol == "jimeng") {
    Json all = jimeng_all();
    Json out = Json::object();
    out["total"] = all.size();
    out["image_models"] = table_list(catalogues::JIMENG_DEFAULT_IMAGE_MODELS);
    out["chat_models"] = Json::array();
    out["video_models"] = table_list(catalogues::JIMENG_DEFAULT_VIDEO_MODELS);
    out["all"] = std::move(all);
    return out;
  }
  if (protocol == "runninghub") {
    return runninghub_catalog(
        ctx,
        runninghub_record(base_url.empty() ? options.runninghub_default_base_url : std::string(base_url),
                          std::string(api_key)),
        true);
  }
  const std::string base = checked_base(base_url);
  const std::string key(text::trim(api_key));
  if (key.empty()) throw http::Error(400, missing_key_text(protocol));
  const std::string url = upstream_models_url(base, protocol, options);
  const std::string label = models_endpoint_label(protocol);

  UpstreamSession session(ctx.client, ctx.timeouts.fetch, key, ctx.cancel, ctx.guard);
  try {
    const http::ClientResponse r = session.get_model_list(url, upstream_model_headers(key, protocol));
    // The same order of checks as in model_list_test, but here each failure is thrown: 400 for an
    // address that looks like a website, and 502 for an answer that cannot be used as a list.
    if (is_redirect_status(r.status)) throw http::Error(400, redirect_text(label, session, r));
    if (helpers::looks_like_html_response(r.body)) throw http::Error(400, html_text(label));
    if (r.status >= 400) {
      // The protocol is included because a form sent as openai may have turned out to be Ark, and
      // the caller has to learn of the switch.
      if (auto ark = ark_after_refusal(session, protocol, base, key, r.status, r.body)) return fetch_ark_reply(*ark, true);
      throw http::upstream_failure(r.status, "上游 " + label + " 失败：", r.body, session.scrubber());
    }
    ModelListAnswer listed = read_model_list_answer(r.body);  // an empty body is no JSON here
    if (listed.excess) throw http::Error(502, model_list_refusal("上游 " + label, *listed.excess));
    if (!listed.data) throw http::Error(502, "上游 " + label + " 返回的内容不是 JSON：" + session.quote(r.body));
    const UpstreamModelCatalog catalog = listed_catalog(session, base, *listed.data, protocol, options);
    // Unlike the connection test, an empty Volcano Engine list leads straight to the default
    // models without another probe. The protocol is left out because it did not change.
    if (protocol == "volcengine" && catalog.all.empty()) {
      return fetch_ark_reply(volcengine_default_model_payload(r.status, "", session.scrub_json(*listed.data)), false);
    }
    listed.data.reset();
    const bool gemini = is_gemini_native_protocol(protocol);
    Json out = Json::object();
    out["total"] = catalog.all.size();
    out["image_models"] = id_list(catalog.image);
    out["chat_models"] = id_list(catalog.chat);
    out["video_models"] = id_list(catalog.video);
    out["all"] = id_list(catalog.all);
    out["image_request_mode"] = image_mode(protocol, base, catalog.all, Json(std::string(image_request_mode)), options);
    // Filled only for Gemini native protocols, where it repeats the image list. For the rest it is
    // an empty array, so the member is present either way.
    out["discovered_image_models"] = gemini ? id_list(catalog.image) : Json::array();
    return out;
  } catch (const http::ClientError& e) {
    http::refuse_if_stopping(ctx.cancel);
    // An answer past the list's bound is the upstream's answer, not a failure to reach it.
    if (model_list_too_large(e)) throw http::Error(502, model_list_refusal("上游 " + label, ModelListExcess::Bytes));
    // The text is masked once and serves both uses below: as models_error in an Ark reply, or as
    // the end of the 502 message when the second attempt finds nothing.
    const std::string failure = session.quote(e.what());
    if (protocol == "volcengine") {
      if (auto ark = ark_after_failure(ctx, base, key, failure)) return fetch_ark_reply(*ark, true);
    }
    throw http::Error(502, "请求上游模型列表失败：" + failure);
  }
}

}  // namespace morvat::providers
