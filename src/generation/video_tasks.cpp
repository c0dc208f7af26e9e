/*
 * Polls the candidate URLs of a submitted video task in passes and turns what comes back into a
 * final answer or an error with text for the user. Each pass tries the URLs in order and stops at
 * the first readable answer; the status is then matched against the success and failure word
 * tables. The readers of status and failure reason accept both a flat answer and one wrapped in a
 * "data" object. Text from outside goes through the provider's scrubber before it enters the task
 * failure and timeout messages.
 */
#include "generation/video_tasks.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/settings.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/video_endpoints.hpp"
#include "generation/video_outputs.hpp"
#include "http/upstream_failure.hpp"
#include "helpers/common.hpp"
#include "http/answer_document.hpp"
#include "media/video_inputs.hpp"
#include "providers/protocols.hpp"
#include "providers/store.hpp"

namespace morvat::generation {

namespace {

// Seconds. With the defaults the pauses run 2, 3.2, 5.12, 8.192 and then 12, since 13.1 is over
// the cap.
constexpr double kFirstPause = 2.0;
constexpr double kPauseGrowth = 1.6;
constexpr double kLongestPause = 12.0;

// "" for a missing or empty value, a text as it is, anything else as JSON.
std::string reason_text(const Json* v) {
  if (value::is_empty(v)) return "";
  return v->is_string() ? v->get<std::string>() : json::dump(*v);
}

// Gives the wrapped object when there is one, else the answer itself, so callers can read fields
// the same way from both shapes. The reference points into the argument, which must outlive it.
const Json& task_data(const Json& answer) {
  const Json* data = value::get(answer, "data");
  return data != nullptr && data->is_object() ? *data : answer;
}

// The order of the list is the precedence. Null pointers are allowed and skipped, so lookups can
// be passed in unchecked.
const Json* first_set(std::initializer_list<const Json*> values) {
  for (const Json* v : values) {
    if (!value::is_empty(v)) return v;
  }
  return nullptr;
}

// The answer of one task URL; a parse failure or an answer that is JSON but no object (nor null)
// is reported as such, so the pass can word it.
struct BadAnswer : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Json ask(const VideoCall& call, const Json& provider, const std::string& url) {
  http::RequestOptions o = call.request("GET", url);
  o.headers = providers::api_headers(call.config, true, provider);
  const http::ClientResponse r = call.client.request(o);
  if (r.status < 200 || r.status > 299) {
    // Redirect statuses count as failures here too. The body is cut so that a large error page is
    // not carried along in the exception.
    throw http::ClientError(http::ClientError::Kind::Status, url, "HTTP " + std::to_string(r.status), r.status,
                            text::cp_cut(r.body, 4096));
  }
  Json doc;
  try {
    doc = http::parse_answer(r, http::kControlAnswerValues);
  } catch (const std::exception& e) {
    // Whatever the parser throws becomes BadAnswer, which lets the wait tell an unreadable answer
    // from a failed request.
    throw BadAnswer(e.what());
  }
  if (!doc.is_object() && !doc.is_null()) throw BadAnswer("task answer is no JSON object");
  return doc;
}

}  // namespace

std::string video_task_status(const Json& answer) {
  const Json& data = task_data(answer);
  // The wrapped fields come first: {"data":{"task_status":"done"},"status":"ok"} gives "DONE",
  // because the outer status may describe the query and not the task.
  const Json* status = first_set({value::get(data, "status"), value::get(data, "task_status"),
                                  value::get(answer, "status"), value::get(answer, "task_status")});
  return status == nullptr ? "" : text::upper(value::text_form(*status));
}

Json video_task_failure_reason(const Json& answer) {
  const Json& data = task_data(answer);
  const Json* error = value::get(data, "error");
  const Json* error_message = error != nullptr && error->is_object() ? value::get(*error, "message") : nullptr;
  // For {"data":{"error":{"message":"quota"}},"message":"ok"} the first two lookups are null and
  // the result is "quota"; the outer message is reached only when the inner fields are unset.
  const Json* reason = first_set({value::get(data, "fail_reason"), value::get(data, "message"), error_message,
                                  value::get(answer, "error"), value::get(answer, "message")});
  return reason != nullptr ? *reason : Json(json::dump(answer));
}

std::string humanize_video_task_failure(const Json& reason, const keys::Scrubber& sent) {
  const std::string whole = reason_text(&reason);
  // Upper case serves the keyword search alone; the quoted code keeps its original case.
  const std::string upper = text::upper(whole);
  const std::string code = http::quote_outside(text::trim(whole), sent);
  // Tested before the general filter words, since a reason such as "SAFETY_PROMINENT_PEOPLE"
  // matches both and should get the more specific advice.
  if (upper.find("PROMINENT_PEOPLE") != std::string::npos) {
    return "视频生成被上游内容安全策略拦截：检测到提示词或参考图里包含知名人物 / 真人面孔（错误码：" + code +
           "）。\n"
           "\n"
           "这不是代码错误，而是 veo（Google）的内容审核规则——它会拒绝生成涉及真实/知名人物的视频。\n"
           "\n"
           "建议这样处理：\n"
           "  1. 去掉提示词里的人名、明星、公众人物等指向具体真人的描述；\n"
           "  2. 换用非真人参考图，例如插画、AI 头像、卡通形象、商品图、场景图；\n"
           "  3. 如果用了真人照片做参考图，先做模糊/遮挡/转成明显的二次元插画风，或干脆只用文字提示词测试。";
  }
  if (upper.find("SAFETY") != std::string::npos || upper.find("CONTENT_FILTER") != std::string::npos ||
      upper.find("POLICY") != std::string::npos) {
    return "视频生成被上游内容安全策略拦截（错误码：" + code +
           "）。\n"
           "\n"
           "这是 veo 的内容审核规则，提示词或参考图触发了安全过滤。\n"
           "请调整提示词/参考图后重试，避免涉及真人、暴力、敏感或受限内容。";
  }
  return "视频生成任务失败：" + code;
}

Json wait_for_video_task(const VideoCall& call, const Json& provider, const Json& task_id,
                         std::string_view submit_url) {
  const auto settings = call.config.settings();
  const std::string base_url = media::video_api_root(*settings, provider);
  if (base_url.empty()) throw Error(400, video_provider_name(provider) + " 未配置 Base URL");
  const std::vector<std::string> task_urls =
      video_task_url_candidates(call.providers.options().gateways, provider, base_url, task_id, submit_url);
  const keys::Scrubber sent = providers::provider_secrets(call.config, provider);
  // This masked form is for messages; the task URLs are built from the id as given.
  const std::string id = http::quote_outside(video_task_id_text(task_id), sent);
  const double deadline = call.clock.now() + settings->video_poll_timeout;
  // The 12 s cap is applied when the pause grows, not here, so a longer configured interval is
  // used in full for the first pause.
  double delay = std::max(kFirstPause, settings->image_poll_interval);
  Json last_payload = Json::object();

  // The deadline is checked before the pause, so the last query can start after it has passed.
  // With a timeout of zero no query is made and the 504 names the id.
  while (call.clock.now() < deadline) {
    call.pause(delay);
    std::optional<Json> raw;
    std::exception_ptr last_error;
    bool last_was_bad_answer = false;
    for (const std::string& url : task_urls) {
      // One URL's failure moves on to the next and is kept in case none answers. Cancellation is
      // the exception: it ends the whole wait at once.
      try {
        raw = ask(call, provider, url);
        break;
      } catch (const BadAnswer&) {
        last_error = std::current_exception();
        last_was_bad_answer = true;
      } catch (const http::ClientError& e) {
        if (e.kind() == http::ClientError::Kind::Cancelled) throw providers::ImageTaskCancelled();
        last_error = std::current_exception();
        last_was_bad_answer = false;
      } catch (const Error&) {
        last_error = std::current_exception();
        last_was_bad_answer = false;
      }
    }
    // A pass without a usable answer ends the wait; it is not retried after another pause.
    if (!raw || raw->is_null()) {
      // An answer that cannot be read is the gateway's fault, not the request's: 502.
      if (last_error && !last_was_bad_answer) std::rethrow_exception(last_error);
      throw Error(502, "视频任务查询失败：" + id);
    }
    last_payload = *raw;
    const std::string status = video_task_status(*raw);
    if (tables::contains(tables::VIDEO_TASK_SUCCESS_STATUSES, status)) return *raw;
    // The failure word is worked out before the URLs are looked at, so a failed task that still
    // names a file is reported as failed. An unknown or missing status with a URL counts as
    // finished.
    const bool failed = tables::contains(tables::VIDEO_TASK_FAILURE_STATUSES, status);
    if (!failed && !video_output_urls(*raw).empty()) return *raw;
    if (failed) throw Error(502, humanize_video_task_failure(video_task_failure_reason(*raw), sent));
    delay = std::min(delay * kPauseGrowth, kLongestPause);
  }
  throw Error(504, "视频生成任务超时：" + (value::is_empty(last_payload) ? id : http::quote_outside(json::dump(last_payload), sent)));
}

}  // namespace morvat::generation
