#pragma once
// Lenient readers of what outside AI services answer: task ids, task data, wrapped answers,
// error pages, image references, and the one console line of a failed outside request.
#include <concepts>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "helpers/common.hpp"

namespace morvat {
class Environment;
}

namespace morvat::helpers {

// The upstream task id of a JSON answer: "task_id" when set, else an "id" beginning "task",
// else the same lookup one level down in "data" (an object, or the first element of a list).
std::optional<std::string> extract_task_id(const Json& data);

// The id after "task_id", "taskId" or "task id" (any case) and "=", ":" or "："; "" when none.
std::string extract_task_id_from_text(std::string_view text);
template <std::same_as<Json> J>
std::string extract_task_id_from_text(const J& text) {
  return extract_task_id_from_text(std::string_view(value_text(text)));
}

// The inner "data" object of an image-task answer, else the answer when it is an object, else {}.
Json image_task_data(const Json& payload);

// An APIMart envelope {"code": 200, "data": {...}} gives its "data"; anything else (and any
// answer with "choices") is returned as it is. The result refers into `raw`.
const Json& unwrap_apimart_response(const Json& raw);

// An HTML page rather than an API answer (looks at the first 200 characters only).
bool looks_like_html_response(std::string_view text);

// A generated image: a data:image/ URL, or an http(s), /output/ or /assets/ reference whose path
// ends in an image extension.
bool looks_like_generated_image_url(std::string_view value);
template <std::same_as<Json> J>
bool looks_like_generated_image_url(const J& value) {
  return looks_like_generated_image_url(std::string_view(value_text(value)));
}

// An image file of any origin (bare names too); "asset://" identifiers are not.
bool looks_like_image_media_url(std::string_view value);
template <std::same_as<Json> J>
bool looks_like_image_media_url(const J& value) {
  return looks_like_image_media_url(std::string_view(value_text(value)));
}

// The upstream says the images API is not offered (reads the body only; the caller checks the
// status).
bool images_api_unsupported(std::string_view response_body);

// Proxies as (scheme, address) pairs; nullopt when they could not be read.
using ProxyList = std::optional<std::vector<std::pair<std::string, std::string>>>;

// The proxies that the environment sets, read the usual way: every variable NAME_proxy (any case)
// with a value gives (name lower-cased, value); lower-case names win over others; under CGI
// (REQUEST_METHOD set) the upper-case HTTP_PROXY is ignored.
ProxyList proxies_from_environment(const Environment& env);

// The diagnostic line of a failed outside request:
// "[NET-ERR] <context> | url=<url> | sys_proxy=<proxies> | <Type: message> <- <cause> ..."
// at most 6 chain entries of at most 200 characters of message. URLs keep scheme, host and path
// only and proxies lose their user-info, so signed URLs and proxy passwords never reach the log.
// When `url` is empty and the error is an HTTP client error, its URL is used.
std::string net_error_line(std::string_view context, const std::exception_ptr& exc,
                           std::string_view url, const ProxyList& proxies);

// Prints net_error_line to `out` and flushes; never fails its caller.
void log_net_error(std::string_view context, const std::exception_ptr& exc,
                   std::string_view url, const ProxyList& proxies, std::ostream& out);

}  // namespace morvat::helpers
