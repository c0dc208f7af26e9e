/*
 * Carries a chat completion from platform choice to parsed answer. The resolved endpoint supplies
 * the address, headers and model for both POST forms, and its provider entry words the upstream
 * errors. A plain call runs from resolution through the body builder and the POST to the counted
 * parse. The streamed call shares the same request options but leaves status and transport
 * failures to its caller, whereas the plain one turns them into thrown errors.
 */
#include "documents/chat_call.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "core/error.hpp"
#include "generation/error_wording.hpp"
#include "http/answer_document.hpp"
#include "http/client.hpp"
#include "http/upstream_failure.hpp"
#include "providers/lookup.hpp"
#include "providers/protocols.hpp"

namespace morvat::documents {

namespace {

http::RequestOptions chat_post(const ChatCallDeps& deps, const ChatEndpoint& endpoint, const Json& body) {
  auto options = http::RequestOptions::post_json(endpoint.target.base_url + "/chat/completions", body);
  for (const auto& [name, value] : endpoint.target.headers) options.header(name, value);
  // Clamping keeps a zero or negative setting from giving 0 ms: 0 becomes 0.001 s, thus 1 ms,
  // while 2.5 gives 2500 ms.
  const auto each = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::llround(std::max(deps.timeout_seconds, 0.001) * 1000.0)));
  options.timeouts = http::Timeouts{.connect = each, .read = each, .write = each, .total = std::chrono::milliseconds(0)};
  options.follow_redirects = false;
  options.cancel = deps.cancel;
  options.max_response_bytes = http::kChatAnswerBytes;
  return options;
}

}  // namespace

ChatEndpoint resolve_chat_endpoint(const providers::ProviderStore& store, std::string_view provider,
                                   std::string_view model, std::string_view ms_model) {
  ChatEndpoint endpoint;
  endpoint.target = providers::resolve_chat_provider(store, provider, model, ms_model);
  // No entry is looked up for "modelscope", so the APIMart test below runs on an empty object.
  endpoint.provider = provider == "modelscope" ? Json::object() : providers::get_api_provider(store, provider);
  endpoint.apimart = providers::is_apimart_provider(endpoint.provider);
  return endpoint;
}

Json chat_request_body(const ChatEndpoint& endpoint, Json messages) {
  Json body = Json::object();
  body["model"] = endpoint.target.model;
  body["messages"] = std::move(messages);
  if (endpoint.apimart) body["stream"] = false;
  return body;
}

std::string chat_error_detail(const ChatEndpoint& endpoint, std::string_view body) {
  std::string friendly = generation::friendly_chat_error_detail(body, endpoint.target.model, endpoint.provider);
  if (!friendly.empty()) return friendly;
  // The client masked the keys of a failed answer.
  return std::string(kUpstreamErrorPrefix) + http::quote_outside(body, keys::Scrubber());
}

http::ClientResponse post_chat_completion(const ChatCallDeps& deps, const ChatEndpoint& endpoint, const Json& body) {
  http::ClientResponse response;
  try {
    response = deps.client.request(chat_post(deps, endpoint, body));
  } catch (const http::ClientError& e) {
    // Size gets its own wording because the upstream did answer; every other client error is
    // reported as a failed request.
    if (e.kind() == http::ClientError::Kind::TooLarge) {
      throw Error(502, std::string(kChatAnswerTooLargePrefix) + http::passed_bound(e, http::kChatAnswerBytes));
    }
    throw Error(502, std::string(kUpstreamRequestFailedPrefix) + e.message());
  }
  // Redirects are not followed, so a 302 arrives here and counts as a failure like a 500.
  if (response.status < 200 || response.status >= 300) {
    throw http::upstream_failure(response.status, chat_error_detail(endpoint, response.body), {}, keys::Scrubber());
  }
  return response;
}

Json chat_answer_document(const http::ClientResponse& answer) {
  try {
    return http::parse_answer(answer, http::kChatAnswerValues);
  } catch (const http::TooManyValues& e) {
    throw Error(502, std::string(kChatAnswerTooLargePrefix) + http::passed_bound(e, http::kChatAnswerBytes));
  }
}

http::ClientResponse stream_chat_completion(const ChatCallDeps& deps, const ChatEndpoint& endpoint,
                                            const Json& body, const std::function<void(std::string_view)>& sink,
                                            const std::atomic<bool>* cancel) {
  Json streamed = body;
  // Works on a copy, so the caller's body stays as it was; this also overrides the false that
  // chat_request_body sets for APIMart.
  streamed["stream"] = true;
  auto options = chat_post(deps, endpoint, streamed);
  // Replaces the deps.cancel set by chat_post: the caller's own flag decides when this stream
  // ends.
  options.cancel = cancel;
  // Read event by event, never held whole: the bound only ends a runaway stream.
  return deps.client.download(options, sink, http::kStreamedAnswerBytes, cancel);
}

}  // namespace morvat::documents
