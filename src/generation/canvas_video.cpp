/*
 * Carries one canvas video request from its provider entry to a finished result. canvas_video
 * trims the prompt, resolves the provider and picks a branch; the Jimeng, RunningHub, Agnes and
 * Yuli veo branches hand the request on, while the rest build a body here, submit it, wait for the
 * task when needed and save each video. Except for Jimeng, the upstream work runs inside worded,
 * which turns client failures into user-facing errors with the branch's own wording. Helpers
 * therefore throw raw http::ClientError for an upstream refusal and leave its translation to that
 * one place.
 */
#include "generation/canvas_video.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/keys.hpp"
#include "core/scrubber.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/design_iteration.hpp"
#include "generation/image_saver.hpp"
#include "generation/video_agnes.hpp"
#include "generation/video_apimart.hpp"
#include "generation/video_ark.hpp"
#include "generation/video_bodies.hpp"
#include "generation/video_endpoints.hpp"
#include "generation/video_outputs.hpp"
#include "generation/video_refusals.hpp"
#include "generation/video_tasks.hpp"
#include "generation/video_yuli_veo.hpp"
#include "helpers/common.hpp"
#include "helpers/protocols.hpp"
#include "helpers/provider_answers.hpp"
#include "http/answer_document.hpp"
#include "http/upstream_failure.hpp"
#include "http/url.hpp"
#include "media/video_inputs.hpp"
#include "providers/lookup.hpp"
#include "providers/protocols.hpp"
#include "providers/store.hpp"

namespace morvat::generation {

namespace {

constexpr std::string_view kDefaultVideoModel = "doubao-seedance-2-0-fast-260128";

// How one row of upstream failures is worded: the detail of an upstream status (passed on when
// it is 400-599, else 502), the prefix of a transport failure and its "[NET-ERR]" label.
struct FailureWording {
  // A function rather than ready text, because it runs only once a refusal has arrived and can
  // then read state that the work has filled in by that time.
  std::function<std::string(const http::ClientError& status_error)> status_detail;
  // Only a view: the text behind it must outlive the wording, which holds for the string literals
  // passed here. The label is an owned string because it is put together per request.
  std::string_view transport_prefix;
  std::string label;
};

// Runs `work`, turning the HTTP client's failures into the row's HTTP errors. A cut short call
// (the program stopping) passes as it is. Every detail leaves with the keys sent masked: task
// answers and "no video" replies quote 2xx bodies.
template <class Work>
auto worded(const VideoCall& call, const FailureWording& w, const keys::Scrubber& sent, Work&& work)
    -> decltype(work()) {
  try {
    return work();
  } catch (const Error& e) {
    // An Error already has its status and text, so only its secrets are dealt with. When scrubbed
    // gives nothing back, the plain rethrow keeps the original exception object and its dynamic
    // type.
    if (std::optional<Error> masked = sent.scrubbed(e)) throw *masked;
    throw;
  } catch (const http::ClientError& e) {
    // Tested before the other kinds, so that a stop is neither reported through net_error nor
    // turned into a 502.
    if (e.kind() == http::ClientError::Kind::Cancelled) throw;
    if (e.kind() == http::ClientError::Kind::Status) {
      throw http::upstream_failure(e.status(), w.status_detail(e), {}, sent);
    }
    call.net_error(w.label, std::current_exception());
    throw Error(502, std::string(w.transport_prefix) + e.message());
  }
}

// Builds the wording for branches whose refusal text is a fixed prefix plus the quoted upstream
// body. The quote uses a scrubber without keys, because worded passes the real one to
// upstream_failure together with the finished detail. The prefix is captured as a view, so pass
// literals or other text that outlives the wording.
FailureWording quoted(std::string_view status_prefix, std::string_view transport_prefix, std::string label) {
  return {[status_prefix](const http::ClientError& e) {
            return std::string(status_prefix) + http::quote_outside(e.body(), keys::Scrubber());
          },
          transport_prefix, std::move(label)};
}

// Gives a refused answer the same exception type as the client's own failures, so it reaches the
// Status branch of worded with its status and body, which status_detail needs.
http::ClientError status_error(const std::string& url, const http::ClientResponse& r) {
  return http::ClientError(http::ClientError::Kind::Status, url, "HTTP " + std::to_string(r.status), r.status,
                           r.body);
}

// The answer is kept with the URL that gave it, because wait_for_video_task is handed the
// candidate that took the submission and not simply the first one.
struct Submitted {
  Json raw;
  std::string submit_url;
};

// Posts the body to each candidate in turn until one answers JSON. A missing endpoint (404, 405,
// an HTML page) moves on to the next candidate; any other refusal ends the request at once, with
// its status (outside 400-599: 502).
Submitted submit(const VideoCall& call, const Json& provider, const std::vector<std::string>& urls, const Json& body) {
  std::optional<http::ClientResponse> html_response;
  std::optional<http::ClientResponse> last_response;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const bool is_last = i + 1 == urls.size();
    http::RequestOptions o = call.request("POST", urls[i]);
    o.headers = providers::api_headers(call.config, true, provider);
    o.json(body);
    http::ClientResponse r = call.client.request(o);
    if (r.status >= 300) {
      // With two candidates, a 404 from the first moves on, but a 404 from the second is thrown
      // and keeps its status. A 302 carrying an HTML page also counts as missing, yet fails the
      // 400 test below, so it ends the request at once and is answered as 502.
      const bool endpoint_missing = r.status == 404 || r.status == 405 || helpers::looks_like_html_response(r.body);
      if (endpoint_missing && !is_last && r.status >= 400) {
        last_response = std::move(r);
        continue;
      }
      throw status_error(urls[i], r);
    }
    try {
      // Only a ParseError is handled below; any other exception from reading the answer leaves
      // submit directly.
      return {http::parse_answer(r, http::kControlAnswerValues), urls[i]};
    } catch (const json::ParseError&) {
      if (helpers::looks_like_html_response(r.body)) {
        // Copied, not moved, because r is still needed for last_response on the next line.
        html_response = r;
        last_response = std::move(r);
        continue;
      }
      if (!is_last) {
        last_response = std::move(r);
        continue;
      }
      throw Error(502, "上游视频接口返回非 JSON 响应（状态 " + std::to_string(r.status) + "）：" +
                           http::quote_outside(r.body, keys::Scrubber()));
    }
  }
  // With a non-empty list the loop runs out only when the last candidate answered below 300 with
  // an HTML page, so that page is the one shown. With no candidates there is nothing to show, and
  // the message gives status 200 and an empty quote.
  const http::ClientResponse* shown = html_response ? &*html_response : last_response ? &*last_response : nullptr;
  throw Error(502, "上游视频接口返回了网页 HTML，而不是 JSON（状态 " + std::to_string(shown ? shown->status : 200) +
                       "）。\n\n这通常表示 API 设置里的 Base URL 指到了第三方聚合平台的管理后台/网页入口，或该平台不支持当前视频接口路径。"
                       "请确认 Base URL 是接口地址，例如以 /v1 结尾的 OpenAI 兼容地址，并确认该平台实际支持视频生成端点。\n\n原始响应：" +
                       (shown ? http::quote_outside(shown->body, keys::Scrubber()) : std::string()));
}

// The task id of a submit answer: extract_task_id, else its task_id, else its id as given.
Json submit_task_id(const Json& raw) {
  // Answers null when the upstream gave no usable id, for example when the answer is an array. The
  // caller then skips polling. An id taken from the loop below keeps its JSON type, so a number
  // stays a number.
  if (!raw.is_object()) return nullptr;
  if (auto id = helpers::extract_task_id(raw); id && !id->empty()) return *id;
  for (std::string_view key : {"task_id", "id"}) {
    const Json* v = value::get(raw, key);
    if (!value::is_empty(v)) return *v;
  }
  return nullptr;
}

}  // namespace

VideoGenerationResult canvas_video(const CanvasVideoServices& s, models::CanvasVideoRequest request,
                                   bool peer_is_loopback) {
  const VideoCall& call = s.call;
  // Done before any branch, so each generator sees the trimmed prompt. The request is a by-value
  // copy, so the caller's own stays as it was.
  request.prompt = normalize_reference_request(request.prompt);
  const Json provider = providers::get_api_provider(call.providers, request.provider_id);
  const std::string name = video_provider_name(provider);

  // Jimeng and RunningHub are settled before the base URL and key checks, so entries of these two
  // kinds are not refused here for lacking either.
  if (providers::is_jimeng_provider(provider)) {
    if (!s.jimeng) throw Error(501, "视频平台 " + name + " 的生成接口尚未接入");
    return s.jimeng(request, peer_is_loopback, *call.cancel);
  }
  if (providers::is_runninghub_provider(provider)) {
    // RunningHub's calls mask their own key.
    return worded(call,
                  quoted("RunningHub 视频接口错误：", "请求 RunningHub 视频接口失败：",
                         "视频(RunningHub) 网络/TLS错误 model=" + request.model),
                  keys::Scrubber(), [&] { return s.runninghub(request, provider); });
  }

  const std::string base_url = media::video_api_root(*call.config.settings(), provider);
  if (base_url.empty()) throw Error(400, name + " 未配置 Base URL");
  // The value is read only to refuse early with a 400; the submit request gets its headers from
  // providers::api_headers.
  const auto key = call.config.env().get(keys::provider_key_env(helpers::member_text(provider, "id")));
  if (!key || key->empty()) throw Error(400, "未配置 " + name + " 的 API Key，请在 API 设置中填写。");
  const keys::Scrubber sent = providers::provider_secrets(call.config, provider);

  const helpers::GatewayHosts& hosts = call.providers.options().gateways;
  const bool apimart = providers::is_apimart_provider(provider);
  const bool volcengine = providers::is_volcengine_provider(provider);
  const bool yuli = helpers::is_yuli_provider(provider, hosts);
  const bool agnes = helpers::is_agnes_provider(provider, request.model, hosts);
  // A Volcano Engine entry whose root has a path is treated as a proxy: it skips the Ark body and,
  // unless it is also a Yuli entry, gets the generic one.
  const bool volc_is_proxy = volcengine && video_root_has_path(base_url);
  const std::vector<std::string> submit_urls = video_submit_url_candidates(hosts, provider, base_url);
  const std::string requested_model = helpers::selected_model(Json(request.model), kDefaultVideoModel);

  // Tested before Yuli, so an entry that matches both goes to the Agnes generator.
  if (agnes) {
    return worded(call,
                  quoted("Agnes 视频接口错误：", "请求 Agnes 视频接口失败：", "视频(Agnes) 网络/TLS错误 model=" + requested_model), sent,
                  [&] { return generate_agnes_video(call, request, provider, base_url, requested_model); });
  }
  if (yuli && yuli_is_veo_openai_model(Json(requested_model))) {
    return worded(call,
                  quoted("上游视频接口错误：", "请求上游视频接口失败：", "视频(玉玉) 网络/TLS错误 model=" + requested_model), sent,
                  [&] { return generate_yuli_openai_video(call, request, provider, base_url, requested_model); });
  }

  // Declared outside the work because the wording below refers to it and reads its model at the
  // moment of failure. If building the body fails, for instance during an upload, it is still
  // unset and the requested model is named instead.
  Json body;
  const FailureWording shared{
      [&](const http::ClientError& e) {
        std::string model = value::get_string(body, "model");
        if (model.empty()) model = request.model;
        return explain_video_refusal(e.body(), provider, model);
      },
      "请求上游视频接口失败：", "视频 网络/TLS错误 provider=" + helpers::member_text(provider, "id") + " model=" + request.model};
  return worded(call, shared, sent, [&] {
    const media::CloudCall cloud = call.cloud_call();
    if (apimart) {
      body = build_apimart_video_body(request, apimart_uploader(cloud, provider), call.config);
    } else if (volcengine && !volc_is_proxy) {
      const media::FrameOptions frames(http::UrlGuard{call.server_port});
      media::AudioProbeOptions audio;
      audio.env = call.config.env().envp();
      body = build_volcengine_video_body(request, ArkBodyDeps{.call = cloud, .frames = frames, .audio = audio});
    } else if (yuli) {
      body = yuli_classic_video_body(call.config.locations(), request);
    } else {
      body = generic_video_body(call.config.locations(), request);
    }
    Submitted submitted = submit(call, provider, submit_urls, body);
    // The id must be read before the answer is moved into result on the next line.
    const Json task_id = submit_task_id(submitted.raw);
    Json result = std::move(submitted.raw);
    // Polling needs an id and an answer without videos. An upstream that returns its videos at
    // once is not polled, and one that returns neither ends in the 502 below.
    if (!value::is_empty(task_id) && video_output_urls(result).empty()) {
      result = wait_for_video_task(call, provider, task_id, submitted.submit_url);
    }
    const std::vector<std::string> urls = video_output_urls(result);
    if (urls.empty()) throw Error(502, "视频生成成功但没有返回视频：" + http::quote_outside(json::dump(result), sent));
    std::vector<std::string> local_urls;
    const MediaSaveDeps saving = call.saving();
    // The local list keeps the upstream order. An exception from one save ends the whole request,
    // even if earlier videos were already stored.
    for (const std::string& url : urls) local_urls.push_back(save_remote_video_to_output(saving, url));
    return make_video_generation_result(std::move(local_urls), task_id, std::move(result));
  });
}

}  // namespace morvat::generation
