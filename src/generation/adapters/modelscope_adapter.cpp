// The ModelScope image task adapter: submit a task, poll it on the deps' clock, return its first
// output image.
#include <string>

#include "core/config.hpp"
#include "core/settings.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/adapters/image_adapters.hpp"
#include "generation/aspect_ratio.hpp"
#include "helpers/common.hpp"
#include "helpers/image_parsing.hpp"
#include "helpers/protocols.hpp"
#include "http/error.hpp"
#include "http/upstream_failure.hpp"
#include "media/modelscope_urls.hpp"
#include "providers/answers.hpp"
#include "providers/image_tasks.hpp"
#include "providers/lookup.hpp"
#include "providers/store.hpp"

namespace morvat::generation {

namespace {

// Counts the entries looked at, not the URLs sent: if the second of five entries has no url, three
// URLs go out.
constexpr std::size_t kModelScopeReferences = 4;
constexpr int kModelScopeReferenceEdge = 1536;
constexpr std::string_view kDefaultModelScopeModel = "Tongyi-MAI/Z-Image-Turbo";
// Compared with the upper-cased task status. A status that is neither listed here nor SUCCEED
// keeps the task polling until the deadline.
constexpr tables::Texts<7> kFailureWords = {"FAILED", "REVOKED", "CANCELLED", "ERROR", "TIMEOUT", "CANCELED", "FAIL"};

// A JSON answer or member appended to a failure detail: texts as they are, anything else as JSON.
std::string detail_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : json::dump_compact(value);
}

// Anything but an array gives an empty list, and the caller then leaves image_url out of the
// payload.
Json reference_urls(const GenerationDeps& deps, const Json& reference_images) {
  Json urls = Json::array();
  if (!reference_images.is_array()) return urls;
  std::size_t seen = 0;
  for (const Json& ref : reference_images) {
    // An entry skipped among the first four is not replaced by a later one.
    if (seen++ == kModelScopeReferences) break;
    const std::string url = helpers::member_text(ref, "url");
    if (url.empty()) continue;
    urls.push_back(media::modelscope_image_url(deps.config.locations(), url, kModelScopeReferenceEdge, deps.console));
  }
  return urls;
}

}  // namespace

ImageAnswer generate_modelscope_provider_image(const AdapterRequest& req, const GenerationDeps& deps) {
  const std::string key = providers::modelscope_api_key(deps.config);
  if (key.empty()) throw http::Error(400, "未配置 ModelScope API Key，请在 API 设置中填写。");
  const helpers::SizePair size = helpers::parse_size_pair(req.size);
  Json refs = reference_urls(deps, req.reference_images);

  const http::HeaderList headers = {{"Authorization", "Bearer " + key},
                                    {"Content-Type", "application/json"},
                                    {"X-ModelScope-Async-Mode", "true"}};
  Json payload = Json::object();
  payload["model"] = helpers::selected_model(Json(req.model), kDefaultModelScopeModel);
  payload["prompt"] = std::string(text::trim(req.prompt));
  // An automatic ratio is taken from the size, so "auto" with 1920x1080 is sent as "16:9". The
  // size itself is not realigned here.
  if (!req.aspect_ratio.empty()) payload["aspect_ratio"] = canonical_aspect_ratio(req.aspect_ratio, req.size);
  // An unusable size leaves out all three size fields together.
  if (size.usable()) {
    payload["width"] = size.width;
    payload["height"] = size.height;
    payload["size"] = helpers::size_text(size.width, size.height);
  }
  if (!refs.empty()) payload["image_url"] = std::move(refs);

  const std::string api_root = providers::modelscope_image_api_root(deps.providers.options());
  const Settings& settings = *deps.config.settings();
  // The same setting bounds each single HTTP call here and, further down, the whole polling phase.
  const http::Timeouts timeouts = uniform_timeouts(settings.ai_request_timeout);

  http::RequestOptions submit = image_call_options("POST", api_root + "/images/generations", timeouts, deps.cancel);
  submit.headers = headers;
  submit.body = json::dump_compact(payload);
  const http::ClientResponse submitted = deps.client.request(submit);
  raise_unless_2xx(submitted);
  Json raw = submitted.json();

  const std::string task_id = helpers::member_text(raw, "task_id");
  // An answer without a task id may already hold the picture, so it is searched before giving up.
  // raw is moved only after extract_image has returned, which leaves it whole for the error text
  // in the catch block.
  if (task_id.empty()) {
    try {
      Json image = providers::extract_image(raw);
      return {std::move(image), std::move(raw)};
    } catch (const http::Error&) {
      throw http::Error(502, "ModelScope 未返回 task_id：" + http::quote_outside(detail_text(raw), submitted.scrubber));
    }
  }

  // The clock starts once the submission has been answered, so the time spent submitting does not
  // count.
  const double deadline = deps.clock.now() + settings.ai_request_timeout;
  // Starts as the submit answer, so the time-out error has something to quote even when no poll
  // was made.
  Json last_payload = std::move(raw);
  http::HeaderList poll_headers = headers;
  poll_headers.emplace_back("X-ModelScope-Task-Type", "image_generation");
  const std::string poll_url = api_root + "/tasks/" + task_id;
  // The deadline is tested only between rounds. With a time-out of 10 s, an interval of 4 s and
  // instant answers, polls happen at 4, 8 and 12 s: the round begun at 8 s still runs, and the
  // loop ends after it.
  while (deps.clock.now() < deadline) {
    // Waiting comes before the first query too, so the cancel check that follows sees a
    // cancellation made during the wait before another request goes out.
    deps.clock.sleep(settings.image_poll_interval);
    // Cancelling ends the wait; the upstream task is left as it is.
    if (deps.cancel != nullptr && deps.cancel->cancelled()) throw providers::ImageTaskCancelled();
    http::RequestOptions poll = image_call_options("GET", poll_url, timeouts, deps.cancel);
    poll.headers = poll_headers;
    const http::ClientResponse polled = deps.client.request(poll);
    raise_unless_2xx(polled);
    last_payload = polled.json();
    const Json& data = last_payload;
    const std::string status = text::upper(helpers::member_text(data, "task_status"));
    if (status == "SUCCEED") {
      const Json* images = value::get(data, "output_images");
      // The emptiness test must stay first: the type check dereferences the pointer, and front()
      // below needs an array with at least one element.
      if (value::is_empty(images) || !images->is_array()) {
        throw http::Error(502, "ModelScope 成功但没有返回图片：" + http::quote_outside(detail_text(data), polled.scrubber));
      }
      // The picture is copied into its own object before last_payload is moved into the answer,
      // because data and images both point into last_payload.
      Json image = Json::object();
      image["type"] = "url";
      image["value"] = images->front();
      return {std::move(image), std::move(last_payload)};
    }
    if (tables::contains(kFailureWords, status)) {
      const Json* detail = nullptr;
      // The first non-empty field wins: an empty error_info with message "busy" reports "busy".
      // When all three are empty, the whole answer is quoted instead.
      for (std::string_view field : {"error_info", "message", "detail"}) {
        const Json* v = value::get(data, field);
        if (!value::is_empty(v)) {
          detail = v;
          break;
        }
      }
      throw http::Error(502, "ModelScope 任务失败：" + http::quote_outside(detail_text(detail != nullptr ? *detail : data), polled.scrubber));
    }
  }
  // Reached when the deadline has passed without a final status, or straight after submission when
  // the time-out setting is not above zero.
  throw http::Error(504, "ModelScope 生图任务超时：" + http::quote_outside(detail_text(last_payload), submitted.scrubber));
}

}  // namespace morvat::generation
