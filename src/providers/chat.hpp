#pragma once
// Where a chat completion goes: the chat base URL (the caller appends "/chat/completions"), the
// headers carrying the platform's key and the model to send. Computes only; sends nothing.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/error.hpp"
#include "providers/store.hpp"

namespace morvat::providers {

struct ChatTarget {
  std::string base_url;
  http::HeaderList headers;
  std::string model;
};

// `provider` exactly "modelscope" takes the ModelScope path (its key, its root, `ms_model` else
// `model` else the first ModelScope chat model); any other value (empty: the primary platform)
// is looked up leniently and addressed by its protocol for the chosen model. Failures are
// http::Error 400, raised before anything is sent.
ChatTarget resolve_chat_provider(const ProviderStore& store, std::string_view provider,
                                 std::string_view model, std::string_view ms_model);

// The default chat model of an entry: its first listed chat model (Volcano Engine prefers an
// "ep-" endpoint id, then a model that is not a vision model), else CHAT_MODEL.
std::string preferred_chat_model(const Json& provider, std::string_view chat_model_setting);

}  // namespace morvat::providers
