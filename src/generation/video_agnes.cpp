/*
 * Turns a canvas video request into one job on the Agnes gateway and saves the finished clips to
 * the output folder. generate_agnes_video drives the rest: it derives pixel size and frame count,
 * resolves reference images to URLs, submits the body, and follows the job unless the submission
 * already contains a video. A video id leads to the polling loop here, a bare task id to the
 * generic wait. The submission and the polls share agnes_exchange, which turns bad statuses and
 * non-JSON bodies into exceptions, so the later steps see only parsed JSON.
 */
#include "generation/video_agnes.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/numbers.hpp"
#include "core/settings.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/image_saver.hpp"
#include "generation/video_outputs.hpp"
#include "generation/video_tasks.hpp"
#include "helpers/common.hpp"
#include "helpers/protocols.hpp"
#include "http/answer_document.hpp"
#include "http/upstream_failure.hpp"
#include "media/video_inputs.hpp"
#include "providers/protocols.hpp"
#include "skills/readings.hpp"

namespace morvat::generation {

namespace {

// A whole-number reading for the frame maths: `fallback` when unreadable or zero.
std::int64_t whole_or(const Json& value, std::int64_t fallback) {
  // Zero counts as unset, but a negative number is passed on, so callers must clamp the result;
  // agnes_video_frame_count turns -3 seconds into 1.
  const std::int64_t n = skills::whole_number(value).value_or(0);
  return n == 0 ? fallback : n;
}

constexpr std::string_view kDefaultModel = "agnes-video-v2.0";
constexpr int kFrameRate = 24;
constexpr std::size_t kMaxImages = 4;

// A form-encoded query value: unreserved characters stay, a blank becomes "+".
std::string form_value(std::string_view value) {
  // The blank is exempted from the encoding and swapped afterwards; swapping first would hand the
  // encoder a plus sign to escape, and the gateway would read a literal plus.
  std::string out = text::percent_encode(value, " ");
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

// The gateway's answer to one request, as JSON; a status outside 2xx is the upstream status error
// (also below 400: redirects are not followed), a body that is no JSON its own 502.
Json agnes_exchange(const VideoCall& call, const http::RequestOptions& options) {
  const http::ClientResponse r = call.client.request(options);
  if (r.status < 200 || r.status > 299) {
    // The exception keeps the numeric status and at most 4096 characters of the body, so a caller
    // can still tell a 404 from a 500.
    throw http::ClientError(http::ClientError::Kind::Status, options.url, "HTTP " + std::to_string(r.status), r.status,
                            text::cp_cut(r.body, 4096));
  }
  try {
    return http::parse_answer(r, http::kControlAnswerValues);
  } catch (const json::ParseError&) {
    throw Error(502, "Agnes 视频接口返回非 JSON 响应（状态 " + std::to_string(r.status) + "）：" + http::quote_outside(r.body, http::sent_secrets(options)));
  }
}

std::string provider_label(const Json& provider) {
  std::string name = helpers::member_text(provider, "name");
  return name.empty() ? helpers::member_text(provider, "id") : name;
}

// The first set member of `keys` in `obj` (nullptr when none).
const Json* first_set(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* v = value::get(obj, key);
    // A member that is present but empty is passed over, so the order of keys is the order of
    // preference among members that hold something.
    if (!value::is_empty(v)) return v;
  }
  return nullptr;
}

}  // namespace

std::pair<int, int> agnes_video_dimensions(std::string_view aspect_ratio, std::string_view resolution) {
  std::string_view ratio = text::trim(aspect_ratio);
  // Only a truly empty ratio becomes 16:9 (1152x648 at scale 1); one made of blanks trims to
  // nothing, matches no base and keeps the 1152x768 starting size below.
  if (aspect_ratio.empty()) ratio = "16:9";
  struct Base {
    std::string_view ratio;
    int width;
    int height;
  };
  constexpr Base kBases[] = {{"16:9", 1152, 648}, {"9:16", 648, 1152}, {"4:3", 1024, 768}, {"3:4", 768, 1024},
                             {"1:1", 768, 768},   {"21:9", 1280, 544}, {"9:21", 544, 1280}};
  int width = 1152;
  int height = 768;
  for (const Base& base : kBases) {
    if (base.ratio == ratio) {
      width = base.width;
      height = base.height;
    }
  }
  const std::string tier = text::lower(text::trim(resolution));
  const double scale = tier == "480p" ? 0.625 : tier == "1080p" ? 1.5 : 1.0;
  const auto side = [scale](int base) {
    // For 16:9 at 1080p the height is 648 x 1.5 = 972, or 121.5 eighths, which rounds to the even
    // 122 and gives 976. For 21:9 at 480p it is 544 x 0.625 = 340, or 42.5 eighths, which gives 42
    // and so 336.
    return std::max(64, 8 * static_cast<int>(num::round_half_even(base * scale / 8.0)));
  };
  return {side(width), side(height)};
}

std::pair<int, int> agnes_video_frame_count(const Json& duration, const Json& fps) {
  const std::int64_t seconds = num::clamp<std::int64_t>(whole_or(duration, 5), 1, 18);
  const std::int64_t rate = num::clamp<std::int64_t>(whole_or(fps, 24), 1, 60);
  // 5 s at 24 fps asks for 120 frames; (120 - 1) / 8 = 14.875 rounds to 15, and 8 x 15 + 1 gives
  // 121. 18 s at 60 fps asks for 1080, is cut to 441, and n = 55 gives 441 again, so long clips at
  // high rates come out shorter than requested.
  const std::int64_t target = num::clamp<std::int64_t>(seconds * rate, 9, 441);
  const std::int64_t n = std::max<std::int64_t>(1, num::round_to_int(static_cast<double>(target - 1) / 8.0));
  return {static_cast<int>(num::clamp<std::int64_t>(8 * n + 1, 9, 441)), static_cast<int>(rate)};
}

std::string agnes_video_image_url(const media::Handoff& handoff, const models::AIReference& ref) {
  const std::string url(text::trim(ref.url));
  if (url.empty()) return "";
  if (url.starts_with("http://") || url.starts_with("https://")) return url;
  return helpers::member_text(media::upload_local_video_to_cloud(handoff, url, "auto"), "url");
}

// Each pass tries the URLs in order and stops at the first that answers; a pass in which both fail
// ends the wait and is not retried. The root comes from the settings and the provider, not from
// the base_url the job was submitted to, so both have to lead to the same gateway.
Json wait_for_agnes_video_task(const VideoCall& call, const Json& provider, const std::string& video_id,
                               const std::string& model) {
  const std::string root = media::video_api_root(*call.config.settings(), provider);
  if (root.empty()) throw Error(400, provider_label(provider) + " 未配置 Base URL");
  const keys::Scrubber sent = providers::provider_secrets(call.config, provider);
  const std::vector<std::string> urls = {
      root + "/agnesapi?video_id=" + form_value(video_id) + "&model_name=" + form_value(model),
      root + "/v1/videos/" + text::percent_encode(video_id, "")};

  const double deadline = call.clock.now() + call.config.settings()->video_poll_timeout;
  double delay = 5.0;
  Json last = Json::object();
  // The deadline is tested only before a pause, so a pass begun in time is completed even if it
  // ends later. The pauses run 5, 6.75, about 9.11 and then 12 seconds, because 9.11 x 1.35
  // exceeds the cap.
  while (call.clock.now() < deadline) {
    call.pause(delay);
    std::optional<Json> answer;
    std::exception_ptr last_error;
    for (const std::string& url : urls) {
      try {
        http::RequestOptions options = call.request("GET", url);
        options.headers = providers::api_headers(call.config, true, provider, model);
        answer = agnes_exchange(call, options);
        break;
      } catch (const http::ClientError& e) {
        // A cancelled request leaves at once; handled like the other failures it would be followed
        // by a request to the second URL.
        if (e.kind() == http::ClientError::Kind::Cancelled) throw;
        last_error = std::current_exception();
      } catch (const Error&) {
        last_error = std::current_exception();
      }
    }
    if (answer && !answer->is_object()) answer.reset();  // JSON null (or no object): nothing to read
    if (!answer) {
      // When both URLs failed this is the second one's failure, since each catch overwrites the
      // last. It is the first one's when the second answered with JSON that is no object.
      if (last_error) std::rethrow_exception(last_error);
      throw Error(502, "Agnes 视频任务查询失败：" + http::quote_outside(video_id, sent));
    }
    last = *answer;
    const Json* data = value::get(last, "data");
    // Status and reason are looked up in a nested data object when there is one, else at the top
    // level. task refers into last and is no copy, so it is valid only until last is assigned
    // again.
    const Json& task = data != nullptr && data->is_object() ? *data : last;
    const Json* status_value = first_set(task, {"status"});
    if (status_value == nullptr) status_value = first_set(last, {"status"});
    const std::string status = status_value == nullptr ? "" : text::upper(helpers::value_text(*status_value));

    // Success is tested before failure, so an answer that already carries a video URL is returned
    // even if its status word is a failure. A success word without a URL also ends the wait, and
    // generate_agnes_video then reports the missing video.
    if (tables::contains(tables::VIDEO_TASK_SUCCESS_STATUSES, status) || !video_output_urls(last).empty()) {
      return last;
    }
    if (tables::contains(tables::VIDEO_TASK_FAILURE_STATUSES, status)) {
      const Json* error = value::get(task, "error");
      // A named object and not a temporary, because reason may point into it until the throw
      // below.
      const Json error_object = error != nullptr && error->is_object() ? *error : Json::object();
      // The reason is sought from the task outwards: its message, its error's message, then the
      // top-level error and message. With none of them the whole answer is dumped as the reason.
      const Json* reason = first_set(task, {"message"});
      if (reason == nullptr) reason = first_set(error_object, {"message"});
      if (reason == nullptr) reason = first_set(last, {"error", "message"});
      throw Error(502, humanize_video_task_failure(reason != nullptr ? *reason : Json(json::dump(last)), sent));
    }
    delay = std::min(12.0, delay * 1.35);
  }
  // The id stands in when last is still empty, for instance when the timeout is zero and no pass
  // ran.
  throw Error(504, "Agnes 视频生成任务超时：" + http::quote_outside(value::is_empty(last) ? video_id : json::dump(last), sent));
}

VideoGenerationResult generate_agnes_video(const VideoCall& call, const models::CanvasVideoRequest& request,
                                           const Json& provider, const std::string& base_url,
                                           const std::string& requested_model) {
  const std::string model = helpers::selected_model(Json(requested_model), kDefaultModel);
  const auto [width, height] = agnes_video_dimensions(request.aspect_ratio, request.resolution);
  const auto [frames, rate] = agnes_video_frame_count(Json(request.duration), Json(kFrameRate));
  Json body = Json::object();
  body["model"] = model;
  body["prompt"] = request.prompt;
  body["width"] = width;
  body["height"] = height;
  body["num_frames"] = frames;
  body["frame_rate"] = rate;

  std::vector<std::string> image_urls;
  // Multimodal requests start in key-frame mode, and one first_frame or last_frame role switches
  // it on for others. The flag matters only with two or more usable images; a single one goes out
  // as image without a mode.
  bool key_frames = request.multimodal;
  const media::Handoff handoff = call.handoff();
  // The cap counts positions, not usable images: with five references of which the second has no
  // URL, the first, third and fourth are sent and the fifth is not reached.
  for (std::size_t i = 0; i < request.images.size() && i < kMaxImages; ++i) {
    std::string url = agnes_video_image_url(handoff, request.images[i]);
    if (url.empty()) continue;
    image_urls.push_back(std::move(url));
    const std::string role = text::lower(text::trim(request.images[i].role));
    if (role == "first_frame" || role == "last_frame") key_frames = true;
  }
  if (image_urls.size() == 1) {
    body["image"] = image_urls.front();
  } else if (image_urls.size() > 1) {
    Json extra = Json{{"image", image_urls}};
    if (key_frames) extra["mode"] = "keyframes";
    body["extra_body"] = std::move(extra);
  }
  // Tested for presence, so a seed of 0 is still sent.
  if (request.seed) body["seed"] = *request.seed;

  const std::string submit_url = base_url + "/v1/videos";
  http::RequestOptions options = call.request("POST", submit_url);
  options.headers = providers::api_headers(call.config, true, provider, model);
  options.json(body);
  const Json submitted = agnes_exchange(call, options);

  const std::string video_id(text::trim(helpers::member_text(submitted, "video_id")));
  std::string task_id(text::trim(helpers::member_text(submitted, "task_id")));
  if (task_id.empty()) task_id = std::string(text::trim(helpers::member_text(submitted, "id")));
  // A submission that already carries the video skips both waits. Otherwise the video id has
  // priority, and the task id is followed only when there is no video id.
  const bool has_videos = !video_output_urls(submitted).empty();

  Json result = submitted;
  if (!video_id.empty() && !has_videos) {
    result = wait_for_agnes_video_task(call, provider, video_id, model);
  } else if (!task_id.empty() && !has_videos) {
    result = wait_for_video_task(call, provider, Json(task_id), submit_url);
  }
  const std::vector<std::string> urls = video_output_urls(result);
  if (urls.empty()) {
    throw Error(502, "Agnes 视频生成成功但没有返回视频：" +
                         http::quote_outside(json::dump(result), providers::provider_secrets(call.config, provider)));
  }

  const MediaSaveDeps saving = call.saving();
  std::vector<std::string> videos;
  for (const std::string& url : urls) videos.push_back(save_remote_video_to_output(saving, url));
  VideoGenerationResult answer = Json::object();
  answer["videos"] = std::move(videos);
  // Falls back to the video id, so it is filled whenever the gateway gave either id; video_id
  // below is null, not empty, when there was none.
  answer["task_id"] = !task_id.empty() ? task_id : video_id;
  answer["video_id"] = video_id.empty() ? Json() : Json(video_id);
  answer["raw"] = std::move(result);
  return answer;
}

}  // namespace morvat::generation
