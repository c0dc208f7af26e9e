/*
 * Produces images on RunningHub and holds the two polling loops for OpenAPI tasks. A request is
 * first matched against the saved apps and workflows, and on a hit the whole run goes to the entry
 * code. Otherwise it passes through model definition, reference uploads, body and submit, in that
 * order. The submit reply may already hold the image; if not, its task id is polled until an
 * answer can be read. Submit and queries share one POST helper, so headers, size limit, cancel
 * flag and key masking are the same for both. No state is kept here between calls.
 */
#include "runninghub/image_runs.hpp"

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/adapters/image_adapters.hpp"
#include "generation/aspect_ratio.hpp"
#include "generation/video_outputs.hpp"
#include "helpers/image_parsing.hpp"
#include "http/answer_document.hpp"
#include "http/client.hpp"
#include "http/upstream_failure.hpp"
#include "providers/protocols.hpp"
#include "runninghub/catalog.hpp"
#include "runninghub/classic.hpp"
#include "runninghub/credentials.hpp"
#include "runninghub/entries.hpp"
#include "runninghub/entry_runs.hpp"
#include "runninghub/schemas.hpp"
#include "runninghub/tasks.hpp"
#include "runninghub/uploads.hpp"
#include "runninghub/values.hpp"

namespace morvat::runninghub {

namespace {

using namespace std::chrono_literals;

// References beyond the tenth are dropped without an error. The limit counts positions in the
// request, so an upload that yields no URL still uses one up.
constexpr std::size_t kMaxReferences = 10;
// Counted from the start of the waiting; uploads and submit are not included.
constexpr double kDeadlineSeconds = 1800;

// Whole words in lower case: the image poller compares the status just as runninghub_query_status
// returns it. The video poller upper-cases it first, hence the capitals in its two lists, where a
// word added in lower case could not match.
constexpr std::array<std::string_view, 8> kImageFinished = {"finished", "finish", "succeeded", "success",
                                                            "completed", "complete", "done", "3"};
constexpr std::array<std::string_view, 6> kImageFailed = {"failed", "fail", "error", "cancelled", "canceled", "4"};
constexpr std::array<std::string_view, 7> kVideoFinished = {"FINISHED", "SUCCEEDED", "SUCCESS", "COMPLETED",
                                                            "COMPLETE", "DONE", "3"};
constexpr std::array<std::string_view, 7> kVideoFailed = {"FAILED", "FAIL", "ERROR", "CANCELLED",
                                                          "CANCELED", "CANCEL", "4"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view w) {
  for (std::string_view x : words) {
    if (x == w) return true;
  }
  return false;
}

std::string query_url(const Context& ctx, const Json& provider) {
  return providers::runninghub_openapi_url(ctx.store.options(), provider, "query");
}

}  // namespace

Json runninghub_openapi_post(const Context& ctx, const Json& provider, const std::string& url, const Json& body,
                             const http::Timeouts& timeouts, bool may_repeat) {
  http::RequestOptions options;
  options.method = "POST";
  options.url = url;
  options.headers = runninghub_json_headers(ctx, provider);
  options.body = json::dump_compact(body);
  options.timeouts = timeouts;
  options.follow_redirects = false;  // the bearer key goes to this URL only
  options.cancel = ctx.cancel;
  // A repeated query only reads the state again, whereas a submit sent twice could create a second
  // task.
  options.may_repeat = may_repeat;
  options.max_response_bytes = http::kImageAnswerBytes;  // a finished run may carry its picture
  const http::ClientResponse response = ctx.client.request(options);
  // Tested before the body is decoded, so a refused request is reported by its status and not as
  // unreadable JSON.
  generation::raise_unless_2xx(response);
  // Masked like the classic replies: failures and time-outs quote these answers.
  return response.scrubber.scrub_json(http::parse_answer(response, http::kImageAnswerValues));
}

Json runninghub_image_body(const Json& params, std::string_view prompt, std::string_view size,
                           std::string_view aspect_ratio, const std::vector<std::string>& references) {
  // The first call gets both ratio and size. Only when it returns nothing does the second derive a
  // ratio from the size alone.
  std::string ratio = generation::canonical_aspect_ratio(aspect_ratio, size);
  if (ratio.empty()) ratio = runninghub_aspect_from_size(Json(std::string(size)), "1:1");
  const std::string resolution = runninghub_resolution_from_size(Json(std::string(size)), "2k");

  Json body = Json::object();
  body["prompt"] = std::string(prompt);
  // One of the two names is sent, not both; aspectRatio wins when the schema lists both.
  if (const Json* f = runninghub_schema_field(params, {"aspectRatio"})) {
    body["aspectRatio"] = runninghub_schema_value(f, Json(ratio));
  } else if (const Json* r = runninghub_schema_field(params, {"ratio"})) {
    body["ratio"] = runninghub_schema_value(r, Json(ratio));
  }
  if (const Json* f = runninghub_schema_field(params, {"resolution"})) {
    body["resolution"] = runninghub_schema_value(f, Json(resolution));
  }
  const helpers::SizePair pixels = helpers::parse_size_pair(size);
  // Width and height are looked up separately, so a schema that knows just one of them is sent
  // just that one.
  if (pixels.usable()) {
    if (runninghub_schema_field(params, {"width"}) != nullptr) body["width"] = pixels.width;
    if (runninghub_schema_field(params, {"height"}) != nullptr) body["height"] = pixels.height;
  }
  if (const Json* f = runninghub_schema_field(params, {"quality"})) {
    body["quality"] = runninghub_schema_value(f, Json("medium"));
  }
  // Unlike the parameters above, references are sent even when the schema has no field for them,
  // then under "imageUrls". The key decides the form: three references go out as a list under
  // "images", while under "imageUrl" without multipleInputs the first goes out as a plain text and
  // the other two are left out.
  if (!references.empty()) {
    const Json* field = runninghub_schema_field(params, {"imageUrls", "imageUrl", "images", "image"});
    std::string key = field != nullptr ? detail::member_text(*field, "fieldKey") : std::string();
    if (key.empty()) key = "imageUrls";
    const Json* multiple = field != nullptr ? value::get(*field, "multipleInputs") : nullptr;
    if (key.ends_with('s') || (multiple != nullptr && multiple->is_boolean() && multiple->get<bool>())) {
      body[key] = references;
    } else {
      body[key] = references.front();
    }
  }
  // Last, so that the defaults meet a body that already holds the values of the request.
  return runninghub_apply_schema_defaults(body, params);
}

generation::ImageAnswer generate_runninghub_provider_image(const Context& ctx, const RunServices& run,
                                                           const WorkflowStore& workflows,
                                                           const generation::AdapterRequest& request) {
  const Json model(request.model);
  const Json entry = runninghub_entry_config_from_model(ctx.store, workflows, request.provider, model);
  // Decided before anything is uploaded, because an entry run does its own uploads for the classic
  // API.
  if (!entry.is_null()) {
    return generate_runninghub_entry_image(ctx, run, request.prompt, request.reference_images, request.provider, entry,
                                           request.workflow_params);
  }

  const Json definition = runninghub_model_definition(ctx, request.provider, model);
  const std::string endpoint = detail::member_text(definition, "endpoint");
  // Without an endpoint in the definition the model id itself takes its place.
  const std::string url = runninghub_task_endpoint(ctx.store.options(), request.provider,
                                                   endpoint.empty() ? request.model : endpoint);
  const Json* params_value = value::get(definition, "params");
  // Anything but a list becomes an empty one, so the body builder can rely on getting a list.
  const Json params = params_value != nullptr && params_value->is_array() ? *params_value : Json::array();

  // These limits hold per request: the poller receives the same value and applies it to each of
  // its queries.
  const http::Timeouts timeouts{.connect = 20s, .read = 1800s, .write = 180s};
  std::vector<std::string> references;
  // One after another, which keeps the order of the request. This comes before the submit, so an
  // upload that throws ends the run with no task created.
  if (request.reference_images.is_array()) {
    for (std::size_t i = 0; i < request.reference_images.size() && i < kMaxReferences; ++i) {
      std::string ref = runninghub_upload_reference(ctx, request.provider, request.reference_images[i]);
      if (!ref.empty()) references.push_back(std::move(ref));
    }
  }
  const Json body = runninghub_image_body(params, request.prompt, request.size, request.aspect_ratio, references);
  const Json submitted = runninghub_openapi_post(ctx, request.provider, url, body, timeouts);
  // The exception is the normal way to learn that the reply has no image. Only Error is caught;
  // anything else leaves the function.
  try {
    return {runninghub_extract_image(submitted), submitted};
  } catch (const Error&) {
    // No image yet: a task to wait for.
  }
  const std::string task_id = runninghub_extract_task_id(submitted);
  if (task_id.empty()) throw Error(502, "RunningHub 未返回 taskId 或图片结果：" + http::quote_outside(detail::text_of(submitted), keys::Scrubber()));
  Json answer = wait_for_runninghub_image_task(ctx, run, request.provider, task_id, timeouts);
  // Extracted before the answer is moved out by the return. If a finished task has no image, this
  // throws and the error reaches the caller.
  Json image = runninghub_extract_image(answer);
  return {std::move(image), std::move(answer)};
}

Json wait_for_runninghub_image_task(const Context& ctx, const RunServices& run, const Json& provider,
                                    const std::string& task_id, const http::Timeouts& timeouts) {
  const std::string url = query_url(ctx, provider);
  const double deadline = run.clock.now() + kDeadlineSeconds;
  Json last;
  // Each round pauses before it asks, so the first query comes two seconds after the wait begins.
  // The deadline is tested between rounds only; a query already under way runs on under its own
  // timeouts.
  while (run.clock.now() < deadline) {
    run.pause(2);
    last = runninghub_openapi_post(ctx, provider, url, Json{{"taskId", task_id}}, timeouts, true);
    const std::string state = runninghub_query_status(last);
    // Returned without looking for an image; the extraction in the caller does that.
    if (one_of(kImageFinished, state)) return last;
    if (one_of(kImageFailed, state)) throw Error(502, "RunningHub 任务失败：" + http::quote_outside(detail::text_of(last), keys::Scrubber()));
    // Reached only for a state in neither list: an image that can already be read ends the wait
    // early.
    try {
      Json image = runninghub_extract_image(last);
      // The caller runs runninghub_extract_image on this answer again, so the wrapping must stay a
      // shape that function can read.
      return Json{{"data", {{"results", Json::array({std::move(image)})}}}};
    } catch (const Error&) {
      // Nothing to show yet.
    }
  }
  throw Error(504, "RunningHub 生图任务超时：" + http::quote_outside(detail::text_of(last), keys::Scrubber()));
}

Json wait_for_runninghub_openapi_task(const Context& ctx, const RunServices& run, const Json& provider,
                                      const std::string& task_id, const http::Timeouts& timeouts,
                                      std::string_view output_kind) {
  const std::string url = query_url(ctx, provider);
  const double deadline = run.clock.now() + kDeadlineSeconds;
  Json last;
  while (run.clock.now() < deadline) {
    run.pause(3);
    last = runninghub_openapi_post(ctx, provider, url, Json{{"taskId", task_id}}, timeouts, true);
    // Upper-cased to fit the word lists, so "Success" and "success" both end the wait.
    const std::string state = text::upper(runninghub_query_status(last));
    if (one_of(kVideoFinished, state)) return last;
    if (one_of(kVideoFailed, state)) {
      const std::string reason = runninghub_fail_reason(last);
      throw Error(502, "RunningHub 任务失败：" + (reason.empty() ? runninghub_reply_text(last) : reason));
    }
    // Tested after the failure words, so a failed task that still lists a URL counts as failed.
    // Other kinds end by state alone.
    if (output_kind == "video" && !generation::video_output_urls(last).empty()) return last;
  }
  // An empty last answer has nothing to quote, so the task id identifies the run instead.
  throw Error(504, "RunningHub 任务超时：" + (value::is_empty(last) ? task_id : runninghub_reply_text(last)));
}

generation::ImageAdapter runninghub_image_adapter(const WorkflowStore& workflows, RandomSource& random,
                                                  std::function<int()> server_port) {
  // The store and the random source are captured by reference and must outlive the adapter, while
  // the port function is moved into it. The port is asked for on each call, and is 0 when no
  // function was given.
  return [&workflows, &random, server_port = std::move(server_port)](const generation::AdapterRequest& request,
                                                                     const generation::GenerationDeps& deps) {
    const Context ctx{.config = deps.config, .store = deps.providers, .client = deps.client,
                      .cancel = deps.cancel != nullptr ? deps.cancel->flag() : nullptr,
                      .server_port = server_port ? server_port() : 0};
    // The clock of the dependencies is used when its now is set; otherwise a steady clock bound to
    // the same cancel signal takes over.
    const RunServices run{.clock = deps.clock.now ? deps.clock : providers::steady_wait_clock(deps.cancel),
                          .cancel = deps.cancel, .random = &random};
    return generate_runninghub_provider_image(ctx, run, workflows, request);
  };
}

}  // namespace morvat::runninghub
