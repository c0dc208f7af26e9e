#pragma once
// POST /api/chat/agent: a turn that a small intent router first classifies as chat,
// generate_image or edit_image; a keyword heuristic decides when the router fails and fills in
// what its answer leaves unusable. Chat turns answer in text; image turns make one to four
// pictures one after another and store one agent message listing them; a turn that fails before
// that message is stored removes the pictures it saved.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "documents/chat_services.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "models/chat_canvas.hpp"

namespace morvat::documents {

// The router's system prompt (seven lines, no final line break).
std::string_view agent_router_prompt();

// {action, prompt, reply} from the keywords of the message.
Json heuristic_agent_decision(std::string_view message, std::size_t refs, bool has_previous_image);
// {action, prompt, reply} read from the router's answer text; never fails.
Json parse_agent_decision(std::string_view raw_text, std::string_view message, std::size_t refs,
                          bool has_previous_image);
// The decision {action, prompt, reply, router_model}: one router call, absorbed failures. The
// chat endpoint's resolution errors are thrown.
Json decide_chat_agent_action(const ChatServices& services, const models::ChatRequest& request,
                              const Json& conversation, const Json& refs);

// 1 to 4 from "3张" (a digit not inside a longer number) else "两张" (a number word), else 1.
std::int64_t chat_requested_image_count(std::string_view message);
// The enabled platform with image models for `provider_id`, else `fallback_id`, else the
// primary (else first) such platform; without any, the registry's entry for the ids.
Json pick_chat_image_provider(const ChatServices& services, std::string_view provider_id,
                              std::string_view fallback_id);
// "WxH" of a stored picture a reference names; "" otherwise.
std::string image_size_from_reference(const ChatServices& services, const Json& ref);

// The handler; blocks its thread (run it on the outside-call executor).
http::Response chat_agent_route(http::Request& request, const ChatServices& services);

}  // namespace morvat::documents
