#pragma once
// Chat helpers: conversation titles, the images of the last turns, one prompt per subject for
// parallel image requests, the text of a streamed chunk, and server-sent-event framing.
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "helpers/common.hpp"

namespace morvat::helpers {

// White-space runs collapsed, trimmed, first 24 characters; "新对话" when nothing is left.
std::string display_title(std::string_view text);
template <std::same_as<Json> J>
std::string display_title(const J& text) {
  return display_title(std::string_view(value_text(text)));
}

// Image references {url, name, role: "source"} of the newest messages with an image_url, newest
// first; the walk stops once `limit` are found.
Json latest_chat_image_refs(const Json& conversation, long long limit = 1);

// One image prompt per subject ("生成两张猫和狗的海报", 2 -> "猫的海报", "狗的海报"); `count`
// copies of the request when it cannot be split that way; the request once when count <= 1.
// A command phrase ("生成两张") is removed only where it starts the subject, so words that merely
// contain a command character ("油画") stay whole.
std::vector<std::string> chat_split_parallel_prompts(const Json& prompt, long long count);

// The new text of one streamed chat-completion chunk ("" when none).
std::string text_delta_from_chat_chunk(const Json& data);

// "data: <json on one line, \", \" and \": \" separators, UTF-8 kept>\n\n".
std::string sse_event(const Json& data);

}  // namespace morvat::helpers
