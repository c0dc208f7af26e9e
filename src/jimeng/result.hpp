#pragma once
// Reading what the Jimeng tool printed: the one JSON reply among log lines and fragments, then,
// at any depth of it, the submit id, the queue position, a failure reason and the media it names.
// Pure functions; the walks use explicit stacks, so a deep reply cannot exhaust the call stack.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvat::jimeng {

// The reply in the tool's text: {} for blank text; a value decoded right at the (trimmed) start
// wins at once; otherwise the best-scored value decoded at any "[" or "{" (an array 1, an object
// 10 per reply key among its lower-cased top-level keys, the earliest of equal scores);
// {"text": trimmed text} when nothing decodes.
Json jimeng_extract_json(std::string_view text);

// The first truthy submitid / submit_id / taskid / task_id (keys compared lower-cased), depth
// first in document order, as text; "" when none.
std::string jimeng_submit_id(const Json& reply);
// The first non-empty "queue_info" object, outermost first; {} when none.
Json jimeng_queue_info(const Json& reply);
// The first reason (fail_reason, failReason, error, message, msg) of an object whose status says
// it failed or whose reason mentions "fail" or "invalid param"; "" when none.
std::string jimeng_failure_reason(const Json& reply);

// A URL or local path of produced media: http(s)://, /output/, /assets/, file:// or a media
// file extension before "?", "#" or the end.
bool is_media_value(std::string_view value);
// Every media value of the reply once, in the order of first appearance (the media keys of an
// object before its other nested values).
std::vector<std::string> jimeng_output_values(const Json& reply);

}  // namespace morvat::jimeng
