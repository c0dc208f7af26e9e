#pragma once
// The one chat-completion caller of the chat turns, the agent and the canvas call: where the
// call goes (provider resolution), the body, and the POST itself with one error mapper. The
// time-out AI_REQUEST_TIMEOUT applies to connecting, each read and each write; there is no total
// time-out, and redirects are not followed (a key never reaches another host).
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "providers/chat.hpp"

namespace morvat::http {
class Client;
struct ClientResponse;
}  // namespace morvat::http
namespace morvat::providers {
class ProviderStore;
}

namespace morvat::documents {

inline constexpr std::string_view kUpstreamErrorPrefix = "上游接口错误：";
inline constexpr std::string_view kUpstreamRequestFailedPrefix = "请求上游接口失败：";
inline constexpr std::string_view kChatAnswerTooLargePrefix = "上游接口返回的回复过大：超过 ";

struct ChatCallDeps {
  http::Client& client;
  double timeout_seconds;                      // AI_REQUEST_TIMEOUT
  const std::atomic<bool>* cancel = nullptr;   // set when the program stops
};

struct ChatEndpoint {
  providers::ChatTarget target;  // base URL, headers, model to send
  Json provider;                 // the provider entry; {} for "modelscope"
  bool apimart = false;          // the body carries "stream": false
};

// resolve_chat_provider, then the entry (get_api_provider, none for "modelscope"). Throws
// http::Error 400 as the registry does.
ChatEndpoint resolve_chat_endpoint(const providers::ProviderStore& store, std::string_view provider,
                                   std::string_view model, std::string_view ms_model);

// {"model", "messages"[, "stream": false for APIMart]}.
Json chat_request_body(const ChatEndpoint& endpoint, Json messages);

// The detail of a failed answer: friendly_chat_error_detail, else "上游接口错误：" + the head of
// the body (http::quote_outside).
std::string chat_error_detail(const ChatEndpoint& endpoint, std::string_view body);

// POSTs the body to <base>/chat/completions and returns the 2xx answer (body unparsed). A status
// outside 2xx throws http::upstream_failure with chat_error_detail; a transport failure
// throws http::Error 502 "请求上游接口失败：<message>", an answer past its bytes 502
// "上游接口返回的回复过大：超过 16 MiB".
// (The answer is read with chat_answer_document.)
http::ClientResponse post_chat_completion(const ChatCallDeps& deps, const ChatEndpoint& endpoint, const Json& body);

// The document of a 2xx answer, its values counted before it is parsed (http::kChatAnswerValues):
// past them Error 502 "上游接口返回的回复过大：超过 1000000 个值" and nothing is built. A body
// that is no JSON throws json::ParseError, which each caller answers its own way.
Json chat_answer_document(const http::ClientResponse& answer);

// The streamed form: the same request with "stream": true, the body handed to `sink` as it
// arrives. Returns the reply: for a 2xx its body is empty, otherwise it holds the error body.
// Transport failures throw http::ClientError as they are; `cancel` ends the read at once.
http::ClientResponse stream_chat_completion(const ChatCallDeps& deps, const ChatEndpoint& endpoint,
                                            const Json& body, const std::function<void(std::string_view)>& sink,
                                            const std::atomic<bool>* cancel);

}  // namespace morvat::documents
