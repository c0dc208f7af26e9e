#pragma once
// What every RunningHub run shares: the submit URL of a hosted model on the OpenAPI v2, lenient
// readers of either API family's answers (task id, state word, failure reason, output URLs, first
// image) and the extension a downloaded output is stored under. Pure functions; only
// runninghub_task_endpoint and runninghub_extract_image fail.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "providers/options.hpp"

namespace morvat::runninghub {

// The submit URL of a model (an endpoint path, "openapi/..." path, model id or absolute URL;
// empty: the first default image model) on the entry's base URL (the default one when it has
// none). An absolute URL is taken only when its scheme, host and port are the base URL's: 400
// "RunningHub 模型地址必须与 Base URL 同源：<url>" otherwise, so the key never leaves RunningHub.
std::string runninghub_task_endpoint(const providers::ProviderOptions& options, const Json& provider,
                                     std::string_view model);

// taskId, task_id, id (top level, then in `data`): the first that is not empty, as text; "".
std::string runninghub_extract_task_id(const Json& raw);
// status, state, taskStatus, task_status (top level, then in `data`): the first that is present
// and not null, as lower-case text ("" counts and ends the search); "".
std::string runninghub_query_status(const Json& raw);
// data.failedReason / failReason / message / error, then msg / message / error: the first
// non-empty one; an object gives its exception_message, else message, else its JSON text; "".
// Its head only (http::quote_outside): the reason quotes RunningHub.
std::string runninghub_fail_reason(const Json& raw);
// The output URLs of an answer's `data` (or a whole answer), in order, repeats kept.
std::vector<std::string> runninghub_extract_outputs(const Json& data);
// One of png, jpg, jpeg, webp, gif, bmp, mp4, webm, mov, mkv, m4v, mp3, wav, m4a, aac, ogg, flac:
// the URL's own extension when it is one of them, else one chosen by the content type, else png.
std::string runninghub_output_ext(std::string_view remote, std::string_view content_type = "");
// The first image of a hosted-model answer as an image result {type, value[, mime_type]}; the
// generic image reader when RunningHub's own shapes give none. 502 "RunningHub 返回格式不是 JSON 对象"
// for an answer that is no object, else the generic reader's 502s.
Json runninghub_extract_image(const Json& raw);

}  // namespace morvat::runninghub
