/*
 * Runs one canvas video request on a hosted model from start to saved files. The model's
 * definition supplies the endpoint and the parameter list; the references are uploaded first,
 * because the body holds their URLs. The submitted answer is used directly when it already names
 * videos, otherwise the task is waited for by its id. The output URLs are then collected by the
 * generic video reader or, failing that, by RunningHub's own, and each is handed to the saver.
 */
#include "runninghub/video_runs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/video_outputs.hpp"
#include "http/upstream_failure.hpp"
#include "runninghub/catalog.hpp"
#include "runninghub/image_runs.hpp"
#include "runninghub/schemas.hpp"
#include "runninghub/tasks.hpp"
#include "runninghub/uploads.hpp"
#include "runninghub/values.hpp"

namespace morvat::runninghub {

namespace {

constexpr std::size_t kMaxReferences = 10;

// Strict on purpose of type: the text "true" or the number 1 does not count.
bool is_true(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

std::string field_key(const Json* field) { return field != nullptr ? detail::member_text(*field, "fieldKey") : ""; }

// Rounds to whole milliseconds and lifts a negative setting to zero: 1.5 gives 1500 ms, -2 gives
// 0.
http::Timeouts uniform(double seconds) {
  const auto t = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * 1000)));
  return {.connect = t, .read = t, .write = t};
}

}  // namespace

Json runninghub_video_body(const Json& params, const models::CanvasVideoRequest& payload,
                           const std::vector<std::string>& references) {
  std::string ratio(text::trim(payload.aspect_ratio));
  if (ratio.empty()) ratio = "16:9";
  // Zero means not set and becomes 5; the rest is held to 1 to 60, so 90 gives 60 and -3 gives 1.
  const std::int64_t duration = std::clamp<std::int64_t>(payload.duration == 0 ? 5 : payload.duration, 1, 60);
  const std::string resolution = text::lower(payload.resolution.empty() ? std::string("720p") : payload.resolution);

  Json body = Json::object();
  body["prompt"] = payload.prompt;
  // A member is written only when the schema has a field of that name, and the wanted value goes
  // through runninghub_schema_value with that field.
  if (const Json* f = runninghub_schema_field(params, {"aspectRatio"})) body["aspectRatio"] = runninghub_schema_value(f, Json(ratio));
  if (const Json* f = runninghub_schema_field(params, {"ratio"})) body["ratio"] = runninghub_schema_value(f, Json(ratio));
  if (const Json* f = runninghub_schema_field(params, {"size"})) {
    body["size"] = runninghub_schema_value(f, Json(runninghub_size_for_aspect(Json(ratio))));
  }
  if (const Json* f = runninghub_schema_field(params, {"duration"})) {
    // The duration is offered to the schema as text, "5" rather than 5.
    body["duration"] = runninghub_schema_value(f, Json(std::to_string(duration)));
  }
  if (const Json* f = runninghub_schema_field(params, {"resolution"})) body["resolution"] = runninghub_schema_value(f, Json(resolution));
  if (runninghub_schema_field(params, {"generateAudio"}) != nullptr) body["generateAudio"] = payload.generate_audio;
  if (runninghub_schema_field(params, {"watermark"}) != nullptr) body["watermark"] = payload.watermark;

  if (!references.empty()) {
    const Json* field =
        runninghub_schema_field(params, {"imageUrls", "imageUrl", "firstFrameImage", "lastFrameImage", "referenceImages"});
    std::string key = field_key(field);
    // With no matching field, or one whose key is blank, the references still go out, under
    // imageUrls.
    if (key.empty()) key = "imageUrls";
    if (key == "firstFrameImage" || key == "first_frame_image") {
      // A first-frame model takes at most two references: the first here, the second under the
      // last-frame key. A third is dropped.
      body[key] = references.front();
      const std::string last_key = field_key(runninghub_schema_field(params, {"lastFrameImage", "last_frame_image"}));
      // The last frame goes under its field's own key (none when that key is blank).
      if (references.size() >= 2 && !last_key.empty()) body[last_key] = references[1];
    } else if (key.ends_with('s') || is_true(field != nullptr ? value::get(*field, "multipleInputs") : nullptr)) {
      // A key ending in "s", such as imageUrls or referenceImages, takes the whole list even for a
      // single reference; another key does so when its field sets multipleInputs to true.
      body[key] = references;
    } else {
      body[key] = references.front();
    }
  }
  return runninghub_apply_schema_defaults(body, params);
}

Json generate_runninghub_video(const Context& ctx, const RunServices& run, const models::CanvasVideoRequest& payload,
                               const Json& provider, const generation::MediaSaveDeps& saving) {
  const Json definition = runninghub_model_definition(ctx, provider, Json(payload.model));
  const std::string endpoint = detail::member_text(definition, "endpoint");
  // The endpoint is settled before the uploads, so a model address on another origin fails with
  // 400 while nothing has been sent.
  const std::string url =
      runninghub_task_endpoint(ctx.store.options(), provider, endpoint.empty() ? payload.model : endpoint);
  const Json* params_value = value::get(definition, "params");
  // Without a parameter list the schema is empty, and the body comes down to the prompt and any
  // references under imageUrls.
  const Json params = params_value != nullptr && params_value->is_array() ? *params_value : Json::array();

  // The poll time-out serves the submit as well as the wait; the reference uploads use their own.
  const http::Timeouts timeouts = uniform(ctx.config.settings()->video_poll_timeout);
  std::vector<std::string> references;
  for (std::size_t i = 0; i < payload.images.size() && i < kMaxReferences; ++i) {
    // A blank image still uses up one of the ten places, since the limit counts positions in the
    // request and not uploaded references.
    if (payload.images[i].url.empty()) continue;
    std::string ref = runninghub_upload_reference(ctx, provider, Json{{"url", payload.images[i].url}});
    // An address that gives "" is left out without an error, and the later references move up.
    if (!ref.empty()) references.push_back(std::move(ref));
  }
  const Json body = runninghub_video_body(params, payload, references);
  const Json submitted = runninghub_openapi_post(ctx, provider, url, body, timeouts);
  const std::string task_id = runninghub_extract_task_id(submitted);

  Json answer = submitted;
  // Without a task id there is nothing to wait for, so the submit answer is read as the final one.
  if (!task_id.empty() && generation::video_output_urls(submitted).empty()) {
    answer = wait_for_runninghub_openapi_task(ctx, run, provider, task_id, timeouts, "video");
  }
  std::vector<std::string> urls = generation::video_output_urls(answer);
  if (urls.empty()) {
    // An answer that is no object is itself taken as the output list; an object without `data`
    // yields no outputs.
    const Json* data = answer.is_object() ? value::get(answer, "data") : &answer;
    for (std::string& u : runninghub_extract_outputs(data != nullptr ? *data : Json())) {
      // Outputs in any other form are dropped, since the saver below is to get only web addresses
      // and local media URLs.
      if (u.starts_with("http://") || u.starts_with("https://") || u.starts_with("/output/") ||
          u.starts_with("/assets/")) {
        urls.push_back(std::move(u));
      }
    }
  }
  if (urls.empty()) throw Error(502, "RunningHub 视频生成成功但没有返回视频：" + http::quote_outside(detail::text_of(answer), keys::Scrubber()));
  Json videos = Json::array();
  for (const std::string& u : urls) videos.push_back(generation::save_remote_video_to_output(saving, u));
  // `answer` is moved out here, which is possible because the URLs were copied from it before.
  // `task_id` is "" when the submit named no task.
  return Json{{"videos", std::move(videos)}, {"task_id", task_id}, {"raw", std::move(answer)}};
}

}  // namespace morvat::runninghub
