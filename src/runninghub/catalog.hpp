#pragma once
// The RunningHub model catalog of the settings page (image, chat and video ids completed with the
// built-in ones, the registry read's report and a message) and the model definition a run needs
// for one model text. Both read the registry afresh (registry_sources.hpp).
#include "core/json.hpp"
#include "runninghub/context.hpp"

namespace morvat::runninghub {

// total, image_models, chat_models, video_models, all, protocol "runninghub": ids each once, in
// code-point order; chat_models is always the built-in chat list.
Json runninghub_registry_payload(const Json& items);

// The whole catalog: the lists above, raw {registry_count, source, openapi_count, llm_count,
// llm_source, errors} and message. Fails only as the registry read does (400 without a key).
Json runninghub_models_payload(const Context& ctx, const Json& provider = Json());

// The first record of `registry` whose id, endpoint or "openapi/v2/" + endpoint equals the model
// text (trimmed of blanks, then of "/"), as it is; else a built definition {name_en, endpoint,
// output_type, params []}.
Json runninghub_model_definition_in(const Json& registry, const Json& model);
// The same over the registry read now (fallback records allowed).
Json runninghub_model_definition(const Context& ctx, const Json& provider, const Json& model);

}  // namespace morvat::runninghub
