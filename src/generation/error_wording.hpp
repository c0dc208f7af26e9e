#pragma once
// One Chinese sentence of guidance for the commonest upstream failures of image generation and
// chat, read from the raw answer body; "" when no rule applies (the caller then words the raw
// text itself). Ordered substring tests: the first rule that matches answers. Pure functions.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace morvat::generation {

// Image generation: gateway time-outs first, then the gpt-image-2 size rules (only for bodies
// that speak of a size, resolution or dimension), edge and minimum-pixel limits, invalid sizes,
// content-safety refusals, rate limits, bad keys and unknown models.
std::string friendly_image_error_detail(std::string_view text, std::string_view size = {},
                                        std::string_view model = {});

// The failure a route answers for a refused image call (its status and the client-masked body):
// the friendly sentence, else "上游生图接口错误：" + the head of the body, through
// http::upstream_failure.
Error image_upstream_failure(int status, std::string_view body, std::string_view size, std::string_view model);

// Chat: the endpoint-id and access rules of Volcano Engine Ark (for a provider on that protocol),
// then bad keys and rate limits.
std::string friendly_chat_error_detail(std::string_view text, std::string_view model = {},
                                       const Json& provider = nullptr);

}  // namespace morvat::generation
