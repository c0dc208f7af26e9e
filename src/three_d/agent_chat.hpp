#pragma once
// The one chat-completion exchange of the 3D modelling agent and its logs: the request body
// shape, the JSON-mode fallback for providers that refuse `response_format`, the request log
// (the shape of a request, never its texts or image data) and the failure log (a refused reply,
// redacted and cut).
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/client.hpp"
#include "three_d/agent_context.hpp"
#include "three_d/agent_settings.hpp"

namespace morvat::three_d {

// Sends `payload` once (twice after a refusal that names JSON mode) to chat_base +
// "/chat/completions" with `headers`; `timeout` seconds bound connecting, each read and each
// write (none: REQUEST_TIMEOUT). Redirects are not followed. Returns the assistant's text ("" for
// no choices). Throws http::ClientError (transport kinds, Status for a final status outside 2xx,
// Cancelled), json::ParseError for a body that is not JSON, and the text extraction's errors.
// `payload` is never changed.
std::string three_d_post_chat(const AgentServices& services, const Json& payload, const http::HeaderList& headers,
                              std::string_view chat_base, std::optional<double> timeout,
                              const ThreeDJobContext& context, bool json_mode_fallback = true);

// The request summary {phase, provider, endpoint, model, route_key, route_source, stream,
// message_count, message_roles, content_part_types, has_reference_image, image_transport,
// image_url_length}.
Json three_d_chat_request_summary(std::string_view endpoint, const Json& payload, std::string_view reference,
                                  std::string_view provider_id, std::string_view phase, const ThreeDAgentRoute* route);
// Prints "[GRSAI 3D CHAT] request <summary>", the route line, the bare-path warning when due, and
// writes the THREE_D_CHAT_REQUEST record.
void three_d_log_chat_request(const AgentServices& services, const ThreeDJobContext& context,
                              std::string_view endpoint, const Json& payload, std::string_view reference,
                              std::string_view provider_id, std::string_view phase);
// Prints "[GRSAI 3D CHAT] FAILED_REASON = HTTP_<status> | body = <redacted body>" and writes the
// THREE_D_CHAT_RESPONSE_ERROR record.
void three_d_log_chat_failure(const AgentServices& services, const http::ClientResponse& reply);

// The text of a failure as the agent stores it: a ClientError's message with its status, a child
// that could not start for want of resources as work refused (http::kNoThreadForWork), else
// what(); never a key (callers redact it).
std::string agent_error_text(const std::exception& error);

}  // namespace morvat::three_d
