#pragma once
// The record of the prompt an image request finally sends: the recorder stores it in the
// request's workflow parameters as final_compiled_prompt, writes one COMPILED_PROMPT_READY event
// with the whole prompt to the generation trace, and in debug mode (debug_mode is the JSON value
// true) stores a 30-member debug record as debug_prompt. The field builders are pure.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::http {
struct Context;
}
namespace morvat::diagnostics {
class GenerationTraceLog;
}

namespace morvat::generation {

inline constexpr std::string_view COMPILED_PROMPT_READY = "COMPILED_PROMPT_READY";

// What the recorder of one request sees of it.
struct CompiledPromptContext {
  Json provider = Json::object();  // the resolved provider entry
  std::string provider_id;         // the id the request asked for
  std::string model;
  const Json* reference_images = nullptr;  // the request's own list (not copied; may be null)
  std::int64_t source_reference_count = 0;
  std::string aspect_ratio;        // canonical; "" when none
  bool debug_enabled = false;
  bool utility_route = false;
  std::string endpoint;            // the provider's image-generation URL
};

// The eleven fields of the trace event, in order (the trace writer puts event and trace_id first).
Json compiled_prompt_trace_fields(const CompiledPromptContext& context, const Json& workflow_params,
                                  std::string_view final_prompt);

// The debug record stored as debug_prompt. Counts that cannot be read as whole numbers read as
// their defaults (generation_count 1, main_reference_image_count 0).
Json compiled_prompt_debug_record(const CompiledPromptContext& context, const Json& workflow_params);

// The recorder one request calls with its final prompt, just before the provider receives it.
using PromptRecorder = std::function<void(std::string_view final_prompt)>;

// A recorder bound to a request. `workflow_params` (an object) is the request's own and is changed
// in place; it, the log and the context must outlive the recorder.
PromptRecorder make_prompt_recorder(CompiledPromptContext context, Json& workflow_params,
                                    diagnostics::GenerationTraceLog& log, http::Context& trace_context);

}  // namespace morvat::generation
