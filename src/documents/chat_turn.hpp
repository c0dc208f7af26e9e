#pragma once
// POST /api/chat: one chat turn answered whole. The user's message is stored first; then the
// recent history goes to the chat model (text mode) or one picture is generated from the
// message (mode "image"), and the answer is stored after it. Traced: the route is registered
// inside trace_generation_chat, so every failure becomes the uniform failure reply.
#include <string>

#include "core/json.hpp"
#include "documents/chat_services.hpp"
#include "generation/image_saver.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "models/chat_canvas.hpp"

namespace morvat::documents {

// The handler; blocks its thread (run it on the outside-call executor).
http::Response chat_turn(http::Request& request, const ChatServices& services);

// The assistant text message of a text turn: the history window behind SYSTEM_PROMPT, one
// non-streamed call. Throws http::Error (upstream status / 502 transport / 400 resolution); a 2xx
// body that is no JSON is a plain failure.
Json chat_text_reply(const ChatServices& services, const models::ChatRequest& request, const Json& conversation);

// Image mode: one picture from the message and the turn's image references, with the connection
// and remote-policy fallbacks, saved into the results folder; returns the assistant image
// message. `workflow_params` is the request's object, changed in place. `started_ms` is the
// turn's start on services.monotonic_ms. The stored picture is noted in `saved`, so a turn that
// cannot store its message leaves no picture behind.
Json generate_chat_image_reply(const ChatServices& services, http::Context& trace_context,
                               const models::ChatRequest& request, Json& workflow_params,
                               const Json& image_refs, double started_ms, generation::SavedPictures& saved);

}  // namespace morvat::documents
