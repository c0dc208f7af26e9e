#pragma once
// POST /api/canvas-llm: the language-model step of a canvas node. One stateless chat call with
// the node's message, system prompt, earlier turns, images (at most 8) and videos (at most 3,
// each shown as up to 6 key frames, else as a video part). Nothing is stored.
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "documents/chat_services.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "models/chat_canvas.hpp"

namespace morvat::documents {

// Key frames of one video reference as data URLs (media::video_reference_to_frame_data_urls with
// the canvas limits); empty when none can be made.
using VideoFrames = std::function<std::vector<std::string>(const Json& video)>;

// The upstream message list of a canvas request (system prompt, earlier turns, the user message
// with its media parts), and the console line's counts.
Json canvas_llm_messages(const ChatServices& services, const models::CanvasLLMRequest& request,
                         const VideoFrames& frames, std::string_view model);

// The handler; blocks its thread (run it on the outside-call executor). Empty `frames`: ffmpeg.
http::Response canvas_llm_route(http::Request& request, const ChatServices& services, const VideoFrames& frames = {});

}  // namespace morvat::documents
