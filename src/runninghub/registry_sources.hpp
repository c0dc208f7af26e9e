#pragma once
// The RunningHub model registry gathered afresh at every call: the service's OpenAPI v2 model
// list, then the public registry file (never sent a key), then the copy shipped in the program
// folder; the first that yields records wins, the chat models of the LLM gateway are added, and
// the built-in list stands in when nothing was found. A source that fails becomes a short error
// text in the meta record (upstream text with the key masked), never a failure of the call.
//
// The calls block the calling thread (run them on the executor for outside calls), hold no lock
// and cache nothing. Without a RunningHub key they fail with 400 before anything is sent.
#include "core/json.hpp"
#include "runninghub/context.hpp"

namespace morvat::runninghub {

struct LlmModelList {
  Json models = Json::array();  // {name_en, endpoint, output_type "chat"} per id, ascending (null for a blank id)
  Json meta = Json::object();   // source (the URL that answered, else ""), count, errors (only when none did)
};

// The chat models of the LLM gateway: its two model-list URLs in order, the first that names a
// model wins.
LlmModelList fetch_runninghub_llm_models(const Context& ctx, const Json& provider = Json());

// The registry records (all kept, repeats too) followed by each chat model whose id is neither
// empty nor named before.
Json runninghub_registry_with_chat_models(const Json& records, const Json& chat_models);

struct RegistryRead {
  Json models = Json::array();
  // source ("openapi", "github", "local", "llm" or "fallback"), openapi_count, llm_count,
  // llm_source, errors.
  Json meta = Json::object();
};

// The registry for `provider` (an empty value: the "runninghub" entry). Without records anywhere:
// the built-in list when `include_fallback`, else 502 "拉取 RunningHub 模型注册表失败：<errors>".
RegistryRead fetch_runninghub_model_registry(const Context& ctx, const Json& provider = Json(),
                                             bool include_fallback = true);

}  // namespace morvat::runninghub
