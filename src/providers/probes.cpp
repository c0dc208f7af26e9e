/*
 * Sends small requests to a provider's endpoints and turns the answers into an ok flag with a
 * details object. Every request goes through UpstreamSession::send, which sets the time-outs, the
 * cancel flag and the URL guard. The task and bearer probes leave the verdict to classify, while
 * the model-list probe has its own order of tests because it also reads the catalog. Auto
 * detection combines the task and bearer probes and sends the second request only when the first
 * verdict is negative. Bodies pass through the session's masking before they enter the details.
 */
#include "providers/probes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/keys.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/provider_answers.hpp"
#include "http/answer_document.hpp"
#include "http/upstream_failure.hpp"
#include "providers/form_resolution.hpp"
#include "providers/model_lists.hpp"

namespace morvat::providers {

namespace {


// The four reasons of one kind of probe.
struct ProbeTexts {
  const char* key;
  const char* html;
  const char* reachable;
  const char* server_error;  // followed by the status
};

constexpr ProbeTexts kTaskProbe = {"方舟 API Key 无效或无权限", "任务接口返回 HTML，Base URL 可能不是 API 地址",
                                   "方舟任务查询端点可达", "方舟任务接口服务端错误 "};
constexpr ProbeTexts kBearerProbe = {"API Key 无效或无权限", "OpenAI 兼容入口返回 HTML，Base URL 可能不是 API 地址",
                                     "OpenAI 兼容 Bearer 鉴权入口可达", "OpenAI 兼容入口服务端错误 "};

Json details_of(int status, std::string message) {
  Json d = Json::object();
  d["status"] = status;
  d["message"] = std::move(message);
  return d;
}

ProbeResult empty_base() { return {false, details_of(0, "Base URL 为空")}; }

// Key refusal first, then an HTML page, then any status below 500 counts as reachable.
ProbeResult classify(const UpstreamSession& session, const http::ClientResponse& r, const ProbeTexts& texts) {
  // The order decides the reason: a 401 that comes with an HTML page is reported as a key problem.
  // A 404 for the unknown task, a 400 for the empty chat and an unfollowed redirect all give ok =
  // true, since the endpoint did answer. The HTML test reads the body as received, not the masked
  // copy.
  Json raw = session.body_value(r.body);
  ProbeResult out;
  std::string message;
  if (r.status == 401 || r.status == 403) {
    message = texts.key;
  } else if (helpers::looks_like_html_response(r.body)) {
    message = texts.html;
  } else if (r.status < 500) {
    out.ok = true;
    message = texts.reachable;
  } else {
    message = texts.server_error + std::to_string(r.status);
  }
  out.details = details_of(r.status, std::move(message));
  out.details["raw"] = std::move(raw);
  return out;
}

// Used for verdicts that are already positive, where a status missing from the details is shown as
// 200 and not as 0.
int status_or_200(const ProbeResult& probe) {
  const int status = probe.status();
  return status != 0 ? status : 200;
}

Json raw_of(const ProbeResult& probe) { return probe.details.value("raw", Json()); }

}  // namespace

// The key goes only into the scrubber. The session never adds it to a request, so callers put it
// in the headers themselves and must pass the same key here for it to be masked in quotes. The
// client is held by reference and the cancel flag by pointer, so both must outlive the session.
UpstreamSession::UpstreamSession(http::Client& client, std::chrono::milliseconds phase_timeout, std::string key,
                                 const std::atomic<bool>* cancel, std::optional<http::UrlGuard> guard)
    : client_(client),
      timeout_(phase_timeout),
      scrubber_(keys::Scrubber().add(key)),
      cancel_(cancel),
      guard_(guard) {}

http::ClientResponse UpstreamSession::send(http::RequestOptions options) {
  // These settings replace whatever the caller put in the options, so no request of a session can
  // follow a redirect or skip the guard. A total of 0 means no overall deadline.
  options.follow_redirects = false;
  options.timeouts.connect = timeout_;
  options.timeouts.read = timeout_;
  options.timeouts.write = timeout_;
  options.timeouts.total = std::chrono::milliseconds(0);
  options.cancel = cancel_;
  options.guard = guard_;
  try {
    http::ClientResponse response = client_.request(options);
    return_pages_.saw(response.body.size());
    return response;
  } catch (const http::ClientError& e) {
    // The partly read body is gone once the client has thrown, but up to the limit may have been
    // held, so the limit is reported as its size. The error still goes on to the caller.
    if (e.kind() == http::ClientError::Kind::TooLarge) return_pages_.saw(options.max_response_bytes);
    throw;
  }
}

http::ClientResponse UpstreamSession::get(const std::string& url, http::HeaderList headers) {
  http::RequestOptions options = http::RequestOptions::get(url);
  options.headers = std::move(headers);
  return send(std::move(options));
}

http::ClientResponse UpstreamSession::get_model_list(const std::string& url, http::HeaderList headers) {
  http::RequestOptions options = http::RequestOptions::get(url);
  options.headers = std::move(headers);
  options.max_response_bytes = kModelListMaxBytes;
  return send(std::move(options));
}

bool model_list_too_large(const http::ClientError& error) { return error.kind() == http::ClientError::Kind::TooLarge; }

http::ClientResponse UpstreamSession::post_json(const std::string& url, http::HeaderList headers, const Json& body) {
  // The GET options serve as the starting point, and the method is then replaced.
  http::RequestOptions options = http::RequestOptions::get(url);
  options.method = "POST";
  options.headers = std::move(headers);
  options.json(body);
  return send(std::move(options));
}

// Any std::exception while parsing becomes nullopt, the same result as for an empty body, so
// callers need no try block of their own.
std::optional<Json> UpstreamSession::parse_body(std::string_view body) {
  if (body.empty()) return std::nullopt;
  try {
    return http::parse_answer(body, "", http::kCatalogueAnswerValues);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json UpstreamSession::body_value(std::string_view body, bool* parsed) const {
  // Cleared before the first return, so an empty body also reports false although it yields an
  // object.
  if (parsed != nullptr) *parsed = false;
  if (body.empty()) return Json::object();
  std::optional<Json> value = parse_body(body);
  if (!value) return quote(body);
  if (parsed != nullptr) *parsed = true;
  return scrub_json(*value);
}

// The status is read back from the details, so the two cannot disagree. A missing or non-integer
// member gives 0.
int ProbeResult::status() const {
  const Json* s = value::get(details, "status");
  return s != nullptr && s->is_number_integer() ? s->get<int>() : 0;
}

std::string ProbeResult::message() const { return value::get_string(details, "message"); }

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string location_suffix(const UpstreamSession& session, const http::ClientResponse& response) {
  const std::string location = response.headers.value_or("location", "");
  return location.empty() ? std::string() : "：" + session.quote(location);
}

ProbeResult probe_volcengine_task_endpoint(UpstreamSession& session, std::string_view base_url,
                                           std::string_view api_key) {
  const std::string url = helpers::volcengine_task_probe_url(base_url);
  // With no URL to ask, the verdict is given with status 0 and no request is made.
  if (url.empty()) return empty_base();
  return classify(session, session.get(url, upstream_model_headers(api_key, "volcengine")), kTaskProbe);
}

ProbeResult probe_openai_compat_bearer_endpoint(UpstreamSession& session, std::string_view base_url,
                                                std::string_view api_key) {
  const std::string root = helpers::openai_compat_root_for_probe(base_url);
  if (root.empty()) return empty_base();
  // The body is {"messages": []} and names no model, so a server that accepts the key is expected
  // to refuse it with a 4xx, which classify counts as reachable.
  const Json body = {{"messages", Json::array()}};
  return classify(session, session.post_json(root + "/chat/completions", upstream_model_headers(api_key, "openai"), body),
                  kBearerProbe);
}

ProbeResult probe_openai_models_endpoint(UpstreamSession& session, std::string_view base_url,
                                         std::string_view api_key, const ProviderOptions& options) {
  constexpr std::string_view kSubject = "OpenAI /v1/models";
  http::ClientResponse r;
  try {
    r = session.get_model_list(upstream_models_url(base_url, "openai", options), upstream_model_headers(api_key, "openai"));
  } catch (const http::ClientError& e) {
    // Only an oversized answer becomes a verdict here; other client failures go on to the caller.
    // The status is 0 because the exception leaves no response to take one from.
    if (!model_list_too_large(e)) throw;
    return {false, details_of(0, model_list_refusal(kSubject, ModelListExcess::Bytes))};
  }
  ModelListAnswer parsed = r.body.empty() ? ModelListAnswer{} : read_model_list_answer(r.body);
  // An excess decides the verdict only for a 2xx answer. A 401 with an oversized body goes on to
  // the tests below and is reported as a key problem, with the quoted head of the body as its raw
  // part.
  if (parsed.excess && r.status >= 200 && r.status < 300) {
    return {false, details_of(r.status, model_list_refusal(kSubject, *parsed.excess))};
  }
  // The probe's verdict shows the answer as its raw part (a tree within the list's bounds).
  Json raw = parsed.data     ? session.scrub_json(*parsed.data)
             : parsed.excess ? Json(session.quote(r.body))
                             : session.body_value(r.body);
  // From here on only the masked copy in `raw` is used, so the first tree is released before the
  // catalog and the reply are built.
  parsed.data.reset();
  ProbeResult out;
  std::string message;
  // Redirects are tested first because the Location they carry explains the failure best. HTML is
  // tested before success because a web page usually answers 200 too.
  if (is_redirect_status(r.status)) {
    message = "OpenAI /v1/models 发生跳转" + location_suffix(session, r) + "，请填写 API Base URL，不要填写网页登录地址";
  } else if (r.status == 401 || r.status == 403) {
    message = "OpenAI API Key 无效或无权限";
  } else if (helpers::looks_like_html_response(r.body)) {
    message = "OpenAI /v1/models 返回网页 HTML，请检查请求地址是否为 API Base URL";
  } else if (r.status < 300) {
    // Ids are read from the masked tree, so they are the same texts as in the raw part. A
    // top-level array or a quoted text gives an empty catalog, and the endpoint still counts as
    // usable.
    UpstreamModelCatalog catalog = raw.is_object() ? parse_upstream_models(raw, "openai") : UpstreamModelCatalog{};
    // The defaults are added before counting, so the message and model_count include them.
    catalog = apply_agnes_model_defaults(base_url, catalog, options.gateways);
    message = "OpenAI 兼容模型列表端点可用";
    if (!catalog.all.empty()) message += "，找到 " + std::to_string(catalog.all.size()) + " 个模型";
    out.ok = true;
    out.details = details_of(r.status, std::move(message));
    // `raw` can be moved away now because the catalog holds its own strings.
    out.details["raw"] = std::move(raw);
    out.details["model_count"] = catalog.all.size();
    out.details["image_models"] = id_list(catalog.image);
    out.details["chat_models"] = id_list(catalog.chat);
    out.details["video_models"] = id_list(catalog.video);
    out.details["all"] = id_list(catalog.all);
    return out;
  } else if (r.status < 500 && r.status >= 400) {
    message = "OpenAI /v1/models 不可用 (HTTP " + std::to_string(r.status) + ")";
  } else {
    message = "OpenAI /v1/models 服务端错误 " + std::to_string(r.status);
  }
  out.details = details_of(r.status, std::move(message));
  out.details["raw"] = std::move(raw);
  return out;
}

ProbeResult probe_volcengine_auto_detect(UpstreamSession& session, std::string_view base_url,
                                         std::string_view api_key) {
  // A positive task verdict ends the detection with a single request. Any negative one, a refused
  // key included, leads on to the bearer probe.
  const ProbeResult task = probe_volcengine_task_endpoint(session, base_url, api_key);
  if (task.ok) {
    Json details = details_of(status_or_200(task), "检测到方舟/Ark 任务协议");
    details["raw"] = Json{{"task_probe", raw_of(task)}};
    return {true, std::move(details)};
  }
  const ProbeResult bearer = probe_openai_compat_bearer_endpoint(session, base_url, api_key);
  // The task probe's full details are kept here, so its status and reason stay visible even when
  // the bearer probe decides the outcome.
  Json raw = Json{{"task_probe", task.details}};
  // `bearer` is const, and operator[] on a const object needs the key to exist, so contains must
  // come first. The raw part is absent when no root URL could be formed.
  if (bearer.details.contains("raw")) raw["openai_compat_probe"] = bearer.details["raw"];
  if (bearer.ok) {
    Json details = details_of(status_or_200(bearer), "检测到方舟/Ark Bearer 鉴权入口（OpenAI 兼容透传）");
    details["raw"] = std::move(raw);
    return {true, std::move(details)};
  }
  // When both fail, the bearer probe speaks first and the task probe only fills gaps. With 503
  // from the task and 401 from the bearer, the reply shows 401 and the key message, while 503
  // stays under raw.task_probe.
  int status = bearer.status() != 0 ? bearer.status() : task.status();
  std::string message = !bearer.message().empty() ? bearer.message()
                        : !task.message().empty() ? task.message()
                                                  : std::string("未检测到方舟/Ark 兼容入口");
  Json details = details_of(status, std::move(message));
  details["raw"] = std::move(raw);
  return {false, std::move(details)};
}

}  // namespace morvat::providers
