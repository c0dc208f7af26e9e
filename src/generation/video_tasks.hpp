#pragma once
// Waiting for an upstream video task: its task URLs are asked after growing pauses (at least 2 s,
// else IMAGE_POLL_INTERVAL, times 1.6 up to 12 s) until it reports success, failure or
// VIDEO_POLL_TIMEOUT passes; and the wording of an upstream failure reason for the user.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "generation/video_call.hpp"

namespace morvat::generation {

// The final task answer: one whose status is a success word, or that names a result URL without
// a failure word. Fails with http::Error 400 "<name> 未配置 Base URL" (empty root), 502 with the
// humanized reason (a failure word), 502 "视频任务查询失败：<id>" (a pass whose answer is JSON
// null, or whose last failure was an answer that is no JSON object), 504 "视频生成任务超时：<last
// answer, else the id>"; a pass whose every URL failed otherwise passes the last failure on as it
// is (http::ClientError, kind Status also for a status outside 2xx below 400; http::Error 400 of
// a missing key). A cancelled signal ends the wait with providers::ImageTaskCancelled.
Json wait_for_video_task(const VideoCall& call, const Json& provider, const Json& task_id,
                         std::string_view submit_url = "");

// The reason as text, trimmed: the prominent-people text when it holds "PROMINENT_PEOPLE" (any
// case), the safety-filter text for "SAFETY", "CONTENT_FILTER" or "POLICY", else "视频生成任务失败：
// <reason>". An object or list reason is written as JSON; null and other empty values as "". The
// reason is quoted as every outside text is (http::quote_outside, `sent` masked).
std::string humanize_video_task_failure(const Json& reason, const keys::Scrubber& sent = keys::Scrubber());

// The failure reason of a task answer: fail_reason, message, error.message of its "data" object
// (else the answer), then the answer's error and message; the whole answer when none is set.
Json video_task_failure_reason(const Json& answer);

// The upper-cased status word of a task answer (not trimmed); "" when none is set.
std::string video_task_status(const Json& answer);

}  // namespace morvat::generation
