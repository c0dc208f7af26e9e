#pragma once
// Readers of what AI services answer: the assistant's text of a chat completion and the generated
// image of an image answer or finished task. An image is handed over as an image result, a JSON
// object {"type": "url" | "b64", "value": ..., "mime_type"?: ...}; the saver adds its own members.
#include <optional>
#include <string>

#include "core/json.hpp"

namespace morvat::providers {

// The assistant text (APIMart envelope unwrapped; parts joined with line feeds); "" when none.
std::string text_from_chat_response(const Json& data);

// The image of an answer: Gemini inline data, a task's result.images, the generic search, then the
// first item of an OpenAI-style "data" list. Throws http::Error 502 "生图接口没有返回图片数据" when
// there is no "data" list to read, 502 "无法识别生图接口返回格式" when its first item holds no image.
Json extract_image(const Json& data);
// The same for an answer handed over: a value of 1 MiB or more (a picture the answer carries,
// possibly hundreds of megabytes) is moved out of `data` instead of copied, that member left null.
Json take_image(Json& data);

// The first recognisable image anywhere in `value`, searched down to nesting level 8; nullopt
// when there is none. Never fails.
std::optional<Json> extract_image_flexible(const Json& value, int depth = 0);

}  // namespace morvat::providers
